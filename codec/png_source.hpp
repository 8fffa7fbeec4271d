// A PNG file decoded a row at a time by libpng, set up as the image
// library's PNG reader sets it up, so that the rows are the samples that
// reader gives, without the whole picture in memory.
#pragma once

#include <memory>

#include "codec/rows.hpp"

namespace bandfocus {

// True when `file` starts with the bytes by which OpenCV's reader
// picks its PNG decoder. Reads from the current position.
bool startsAsPng(std::FILE* file);

// The PNG picture in `file`, read from its start, as rows. Null (and the
// file closed) for a picture this decoder does not take, judged from the
// header chunk alone before libpng reads anything: an interlaced one, one
// wider or taller than a JPEG can be, or a header chunk that is not one,
// which OpenCV's reader then meets as it always does. Throws
// LoadFailure when libpng cannot read the header, std::bad_alloc.
std::unique_ptr<RowSource> openPngRows(File file);

// The colour profile of the PNG in `file`, from its header alone, for a
// picture that OpenCV's reader reads whole; libpng's words kept quiet, as
// that reader says them.
ColourProfile pngColourProfile(std::FILE* file);

}  // namespace bandfocus
