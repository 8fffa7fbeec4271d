/*
 * Builds ICC profiles byte by byte and wraps them in JPEG markers or PNG chunks, working on whole
 * byte vectors and returning new ones. A profile goes straight into the JPEG splicer, but for PNG
 * it is first deflated into a finished chunk, which is then spliced in. Faults go in at the step
 * that makes the damaged part, so the rest stays well formed.
 */
#include "tests/profile_maker.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include <zlib.h>

namespace bandfocus::testing {

namespace {

using Bytes = std::vector<unsigned char>;

// Overwrites four bytes already there; at + 4 must not pass the end, since nothing here grows the
// vector.
void putBigEndian32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
}

void appendBigEndian32(Bytes& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    putBigEndian32(bytes, bytes.size() - 4, value);
}

}  // namespace

Bytes iccProfile(std::size_t size, const char* space, unsigned seed) {
    // 128 header bytes, a 4-byte tag count and one 12-byte tag entry; size must be at least this.
    constexpr std::size_t kTagData = 144;
    Bytes profile(size);
    // A fixed generator, so the same seed gives the same bytes on every run.
    std::mt19937 random(seed);
    for (std::size_t i = kTagData; i < size; ++i) {
        profile[i] = static_cast<unsigned char>(random());
    }
    putBigEndian32(profile, 0, static_cast<std::uint32_t>(size));
    putBigEndian32(profile, 8, 0x04300000);  // version 4.3
    std::memcpy(&profile[12], "mntr", 4);
    std::memcpy(&profile[16], space, 4);
    std::memcpy(&profile[20], "XYZ ", 4);
    std::memcpy(&profile[36], "acsp", 4);
    putBigEndian32(profile, 68, 0x0000F6D6);  // the D50 illuminant
    putBigEndian32(profile, 72, 0x00010000);
    putBigEndian32(profile, 76, 0x0000D32D);
    putBigEndian32(profile, 128, 1);  // one tag
    std::memcpy(&profile[132], "wtpt", 4);
    putBigEndian32(profile, 136, static_cast<std::uint32_t>(kTagData));
    putBigEndian32(profile, 140, static_cast<std::uint32_t>(size - kTagData));
    return profile;
}

// Only the field changes, not the vector's length, so the two can disagree.
Bytes withSizeField(Bytes profile, std::uint32_t size) {
    putBigEndian32(profile, 0, size);
    return profile;
}

Bytes withJpegProfile(const Bytes& jpeg, const Bytes& profile, std::size_t perMarker,
                      std::size_t leftOut) {
    // Two bytes each for SOI and the APP0 marker, then a length that counts itself: 4 + 16 = 20
    // for a plain JFIF header.
    const std::size_t afterApp0 = 4 + ((std::size_t{jpeg[4]} << 8) | jpeg[5]);
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(afterApp0));
    // Rounded up: 100000 bytes at 65519 each make 2 markers, of 65519 and 34481. The total is
    // written in one byte, so it must stay within 255.
    const std::size_t markers = (profile.size() + perMarker - 1) / perMarker;
    for (std::size_t m = 0; m < markers; ++m) {
        const std::size_t from = m * perMarker;
        const std::size_t size = std::min(perMarker, profile.size() - from);
        // Numbers start at 1, so 0 leaves none out. The others keep their number and the full
        // total, which makes the gap visible.
        if (m + 1 == leftOut) {
            continue;
        }
        // The default perMarker gives 2 + 14 + 65519 = 65535, the most a 16-bit length holds.
        const std::size_t length = 2 + 14 + size;
        const Bytes head{0xFF, 0xE2, static_cast<unsigned char>(length >> 8),
                         static_cast<unsigned char>(length & 0xFF)};
        out.insert(out.end(), head.begin(), head.end());
        const char* name = "ICC_PROFILE";
        out.insert(out.end(), name, name + 12);  // with its zero
        out.push_back(static_cast<unsigned char>(m + 1));
        out.push_back(static_cast<unsigned char>(markers));
        out.insert(out.end(), profile.begin() + static_cast<std::ptrdiff_t>(from),
                   profile.begin() + static_cast<std::ptrdiff_t>(from + size));
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(afterApp0), jpeg.end());
    return out;
}

Bytes iccpChunk(const Bytes& inflated, IccpFault fault) {
    uLongf size = compressBound(static_cast<uLong>(inflated.size()));
    Bytes deflated(size);
    if (compress(deflated.data(), &size, inflated.data(), static_cast<uLong>(inflated.size())) !=
        Z_OK) {
        throw std::runtime_error("zlib cannot deflate the profile");
    }
    // Cut before the length and CRC are computed, so both match the shortened data and only
    // inflating fails.
    deflated.resize(fault == IccpFault::cutShort ? size / 2 : size);
    Bytes chunk{'i', 'C', 'C', 'P', 'i', 'c', 'c', 0, 0};
    chunk.insert(chunk.end(), deflated.begin(), deflated.end());
    Bytes out;
    // The length leaves out the four type bytes, while the CRC below covers them.
    appendBigEndian32(out, static_cast<std::uint32_t>(chunk.size() - 4));
    out.insert(out.end(), chunk.begin(), chunk.end());
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size())));
    appendBigEndian32(out, fault == IccpFault::badCrc ? crc ^ 1 : crc);
    return out;
}

Bytes withPngChunks(const Bytes& png, const std::vector<Bytes>& chunks) {
    // The signature, then IHDR: length 4, type 4, data 13, CRC 4. An iCCP chunk has to come before
    // the palette and image data.
    constexpr std::size_t kAfterHeader = 8 + 25;
    Bytes out(png.begin(), png.begin() + kAfterHeader);
    for (const Bytes& chunk : chunks) {
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    out.insert(out.end(), png.begin() + kAfterHeader, png.end());
    return out;
}

}  // namespace bandfocus::testing
