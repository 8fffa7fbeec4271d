// A JPEG file decoded a few rows at a time by libjpeg-turbo, set up as the
// OpenCV's JPEG reader sets it up, so that the rows are the samples
// that reader gives, without the whole picture in memory.
#pragma once

#include <cstdio>
#include <memory>

#include "codec/rows.hpp"

namespace bandfocus {

// True when `file` starts with the bytes by which OpenCV's reader
// picks its JPEG decoder. Reads from the current position.
bool startsAsJpeg(std::FILE* file);

// The JPEG picture in `file`, read from its start, as rows. Null (and the
// file closed) for a picture this decoder does not take: one with four
// channels (CMYK, YCCK), which OpenCV's reader converts with code of
// its own, or with a number of channels no JPEG reader makes a picture
// of. Throws LoadFailure when the header cannot be read, std::bad_alloc.
std::unique_ptr<RowSource> openJpegRows(File file);

}  // namespace bandfocus
