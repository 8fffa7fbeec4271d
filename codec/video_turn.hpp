// Turning a video's frames as a player shows them: what the stream's display
// matrix asks for, read as FFmpeg's own player and converter read it (a
// quarter turn either way, a half turn, a mirror), and the rows turned so.
#pragma once

#include <cstdint>

namespace bandfocus {

struct FrameTurn {
    bool transpose = false;  // rows become columns (first)
    bool mirror = false;     // then left and right swapped
    bool flip = false;       // then top and bottom swapped
};

// The turn for a display matrix (nine 16.16 and 2.30 fixed-point numbers,
// as MP4's track header holds them); none for a null one, and none for a
// rotation by other than a multiple of a quarter turn, which no camera
// writes.
FrameTurn turnForDisplayMatrix(const std::int32_t* matrix);

// `pixels`, `width` x `height` pixels of three bytes without padding,
// turned by `turn` into `turned`, as many bytes: height x width pixels
// where it transposes.
void turnFrame(const unsigned char* pixels, int width, int height, const FrameTurn& turn,
               unsigned char* turned);

}  // namespace bandfocus
