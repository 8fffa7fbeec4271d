// A TIFF file decoded a strip, or a row of tiles, at a time by libtiff, in
// the way OpenCV's TIFF reader decodes a picture it reads at 8
// bits: through libtiff's RGBA interface, whose output it turns into its
// own channels with code of its own. The rows are the samples that reader
// gives, without the whole picture in memory.
#pragma once

#include <memory>
#include <string>

#include "codec/rows.hpp"

namespace bandfocus {

// True when `file` starts with the bytes by which OpenCV's reader
// picks its TIFF decoder (TIFF or BigTIFF, either byte order). Reads from
// the current position.
bool startsAsTiff(std::FILE* file);

// The first picture of the TIFF in `file` (whose name is `path`) as rows.
// Null (and the file closed) for one that cannot be read top to bottom a
// strip or a row of tiles (a stripe) at a time, or that OpenCV's reader would refuse or
// treat apart, so that OpenCV's reader then meets it as it always does:
//  - one that is not stored top to bottom (any orientation but top-left
//    and top-right: OpenCV's reader turns or flips the whole picture);
//  - strips or tiles more than kMaxTiffPieceRows rows high, such as one
//    strip for the whole picture, or tiles of more than 2^24 pixels;
//  - one wider or taller than a JPEG can be;
//  - anything libtiff's RGBA interface does not take, or whose header the
//    reader cannot make sense of.
// Throws std::bad_alloc.
std::unique_ptr<RowSource> openTiffRows(File file, const std::string& path);

// The colour profile of the first picture of the TIFF in `file`, from its
// header alone, for a picture that OpenCV's reader reads whole.
ColourProfile tiffColourProfile(std::FILE* file, const std::string& path);

// The tallest strip or tile that is decoded as a stripe of rows.
inline constexpr int kMaxTiffPieceRows = 512;

}  // namespace bandfocus
