#include "codec/colour_profile.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "codec/liblcms2.hpp"

namespace bandfocus {

namespace {

// An ICC profile's header is 128 bytes, its size first; the tag count
// follows it.
constexpr std::size_t kIccHeader = 128;
constexpr std::uint32_t kIccRgb = 0x52474220;  // "RGB "

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

// The VP8X flag for an ICCP chunk.
constexpr unsigned char kWebpIccFlag = 0x20;

}  // namespace

bool describesResult(const ColourProfile& profile) {
    // lcms2 takes a header whose size differs from the bytes' (it goes by
    // the smaller) and passes over a tag whose bytes lie beyond them: the
    // size is compared here, and the tags it kept with the table's count.
    if (profile.size() < kIccHeader + 4 || profile.size() > kMaxJpegProfile ||
        bigEndian32(profile.data()) != profile.size()) {
        return false;
    }
    const std::uint32_t tags = bigEndian32(&profile[kIccHeader]);
    const auto outline = lcms2Outline(profile.data(), profile.size());
    return tags > 0 && outline && outline->colourSpace == kIccRgb && outline->tags == tags;
}

ColourProfile webpColourProfile(std::FILE* file) {
    // "RIFF", the size of what follows, "WEBP"; then the VP8X chunk (its
    // header and ten bytes, flags first), which the ICCP chunk must follow.
    std::array<unsigned char, 38> head{};
    std::rewind(file);
    if (std::fread(head.data(), 1, head.size(), file) != head.size() ||
        std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(&head[8], "WEBPVP8X", 8) != 0 ||
        littleEndian32(&head[16]) != 10 || (head[20] & kWebpIccFlag) == 0 ||
        std::memcmp(&head[30], "ICCP", 4) != 0) {
        return {};
    }
    // The ICCP chunk, its bytes within the RIFF chunk's.
    const std::uint64_t riffEnd = std::uint64_t{littleEndian32(&head[4])} + 8;
    // An ICC profile is padded to four bytes: an odd chunk holds a broken one.
    const std::uint64_t size = littleEndian32(&head[34]);
    if (size == 0 || size % 2 != 0 || size > kMaxJpegProfile || head.size() + size > riffEnd) {
        return {};
    }
    ColourProfile profile(size);
    if (std::fread(profile.data(), 1, profile.size(), file) != profile.size()) {
        return {};
    }
    return profile;
}

}  // namespace bandfocus
