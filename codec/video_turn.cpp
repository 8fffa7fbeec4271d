#include "codec/video_turn.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace bandfocus {

namespace {

// How far the picture is turned clockwise to be shown, in whole degrees
// from 0 to 359, as FFmpeg's tools read it off the matrix.
double clockwiseDegrees(const std::int32_t* matrix) {
    const double scale0 = std::hypot(static_cast<double>(matrix[0]), matrix[3]);
    const double scale1 = std::hypot(static_cast<double>(matrix[1]), matrix[4]);
    if (scale0 == 0.0 || scale1 == 0.0) {
        return 0.0;
    }
    double clockwise =
        std::round(std::atan2(matrix[1] / scale1, matrix[0] / scale0) * 180.0 / M_PI);
    clockwise -= 360.0 * std::floor(clockwise / 360.0 + 0.9 / 360.0);
    return clockwise;
}

}  // namespace

FrameTurn turnForDisplayMatrix(const std::int32_t* matrix) {
    FrameTurn turn;
    if (matrix == nullptr) {
        return turn;
    }
    const double theta = clockwiseDegrees(matrix);
    if (std::fabs(theta - 90.0) < 1.0) {
        // A quarter turn clockwise, or transposed alone where mirrored.
        turn.transpose = true;
        turn.mirror = matrix[3] <= 0;
    } else if (std::fabs(theta - 180.0) < 1.0) {
        turn.mirror = matrix[0] < 0;
        turn.flip = matrix[4] < 0;
    } else if (std::fabs(theta - 270.0) < 1.0) {
        // A quarter turn the other way, or transposed and both swapped
        // where mirrored.
        turn.transpose = true;
        turn.flip = true;
        if (matrix[3] < 0) {
            turn.mirror = true;
        }
    } else if (std::fabs(theta) < 1.0) {
        turn.flip = matrix[4] < 0;
    }
    return turn;
}

void turnFrame(const unsigned char* pixels, int width, int height, const FrameTurn& turn,
               unsigned char* turned) {
    const int outWidth = turn.transpose ? height : width;
    const int outHeight = turn.transpose ? width : height;
    for (int y = 0; y < outHeight; ++y) {
        const int fromY = turn.flip ? outHeight - 1 - y : y;
        unsigned char* to = turned + std::size_t{3} * static_cast<std::size_t>(y) *
                                         static_cast<std::size_t>(outWidth);
        for (int x = 0; x < outWidth; ++x) {
            const int fromX = turn.mirror ? outWidth - 1 - x : x;
            // In the transposed picture, (x, y) is the stored (y, x).
            const int storedX = turn.transpose ? fromY : fromX;
            const int storedY = turn.transpose ? fromX : fromY;
            std::memcpy(to + std::size_t{3} * static_cast<std::size_t>(x),
                        pixels + std::size_t{3} * (static_cast<std::size_t>(storedY) *
                                                       static_cast<std::size_t>(width) +
                                                   static_cast<std::size_t>(storedX)),
                        3);
        }
    }
}

}  // namespace bandfocus
