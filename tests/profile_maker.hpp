// ICC profiles and the containers' ways of carrying one, made by hand, for
// the tests and the fuzzer's seeds: whole ones, and the broken ones a
// result must not carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bandfocus::testing {

// An ICC profile of `size` bytes for data in colour space `space` ("RGB ",
// "GRAY", "CMYK"): a header that libpng's and lcms2's checks accept and one
// tag of random bytes filling the rest.
std::vector<unsigned char> iccProfile(std::size_t size, const char* space, unsigned seed);

// `profile` with its header saying it has `size` bytes.
std::vector<unsigned char> withSizeField(std::vector<unsigned char> profile, std::uint32_t size);

// `jpeg` with `profile` in APP2 ICC_PROFILE markers of at most `perMarker`
// bytes after its JFIF header, the marker numbered `leftOut` (from 1) not
// written.
std::vector<unsigned char> withJpegProfile(const std::vector<unsigned char>& jpeg,
                                           const std::vector<unsigned char>& profile,
                                           std::size_t perMarker = 65519, std::size_t leftOut = 0);

// What is wrong with an iCCP chunk.
enum class IccpFault {
    none,
    cutShort,  // its compressed bytes cut short, so that they do not inflate
    badCrc,
};

// An iCCP chunk, length to CRC, of `inflated` deflated.
std::vector<unsigned char> iccpChunk(const std::vector<unsigned char>& inflated,
                                     IccpFault fault = IccpFault::none);

// `png` with `chunks` after its header chunk.
std::vector<unsigned char> withPngChunks(const std::vector<unsigned char>& png,
                                         const std::vector<std::vector<unsigned char>>& chunks);

}  // namespace bandfocus::testing
