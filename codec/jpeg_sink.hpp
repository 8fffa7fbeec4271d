// Rows encoded by libjpeg-turbo as they come, set up as OpenCV's
// writer sets up its JPEG encoder when given no parameters, so that the
// bytes are the file that writer makes, without the whole picture or the
// whole file in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "codec/rows.hpp"

namespace bandfocus {

// Takes the next `size` encoded bytes; false when they cannot be written.
// May throw std::bad_alloc.
using ByteWriter = std::function<bool(const unsigned char* data, std::size_t size)>;

// A sink for a width x height picture whose bytes go to `write`, with
// `profile` in APP2 markers after the JFIF header where it describesResult
// (otherwise the bytes are those without it). Throws std::bad_alloc, and
// std::runtime_error for a picture JPEG cannot hold (over 65500 pixels a
// side).
std::unique_ptr<RowSink> jpegSink(int width, int height, const ColourProfile& profile,
                                  ByteWriter write);

}  // namespace bandfocus
