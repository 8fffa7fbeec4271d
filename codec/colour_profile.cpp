#include "codec/colour_profile.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace bandfocus {

namespace {

// An ICC profile's header is 128 bytes; the data colour space is at 16.
constexpr std::size_t kIccHeader = 128;
constexpr std::size_t kIccColourSpace = 16;

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

// The VP8X flag for an ICCP chunk.
constexpr unsigned char kWebpIccFlag = 0x20;

}  // namespace

bool describesResult(const ColourProfile& profile) {
    return profile.size() >= kIccHeader && profile.size() <= kMaxJpegProfile &&
           std::memcmp(profile.data() + kIccColourSpace, "RGB ", 4) == 0;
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
    const std::uint64_t size = littleEndian32(&head[34]);
    if (size == 0 || size > kMaxJpegProfile || head.size() + size > riffEnd) {
        return {};
    }
    ColourProfile profile(size);
    if (std::fread(profile.data(), 1, profile.size(), file) != profile.size()) {
        return {};
    }
    return profile;
}

}  // namespace bandfocus
