// Small pieces that every row source shares.
#pragma once

#include <cstdint>

namespace bandfocus {

// The largest side a JPEG, and so the result, can have.
inline constexpr std::uint32_t kMaxJpegSide = 65500;

// Whether a picture of this size can be decoded as rows: one that can be
// written as a JPEG at all. Larger ones are left to the whole-picture
// reader, whose limits then apply.
inline bool streamableSize(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && height >= 1 && width <= kMaxJpegSide && height <= kMaxJpegSide;
}

// A grey row of `width` samples as three equal channels.
inline void widenGrey(const unsigned char* from, std::uint32_t width, unsigned char* to) {
    for (std::uint32_t x = 0; x < width; ++x, to += 3) {
        to[0] = to[1] = to[2] = from[x];
    }
}

}  // namespace bandfocus
