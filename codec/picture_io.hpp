// Reading pictures: JPEG, PNG and TIFF streamed a few rows at a time where
// they can be, HEIF and AVIF through libheif, JPEG XL through libjxl,
// anything else read whole by OpenCV's reader.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codec/rows.hpp"

namespace bandfocus {

// Any colour, samples reduced to 8 bits, alpha dropped, and the picture in
// the orientation its file stores: OpenCV's reader would otherwise turn it by
// the EXIF orientation tag.
inline constexpr int kReadFlags = cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION;

// Reads the whole picture at `path` with OpenCV's reader, the decoder
// chosen by the file's content. Empty when no picture could be had.
cv::Mat readPicture(const std::string& path);

// Where libheif and libjxl, with their codecs, decode: in a child process
// of the run's own (openInChildProcess), so that a crash of theirs on a
// hostile file is a picture that cannot be loaded; or in this process,
// where the fuzzer must see them.
enum class ForeignDecoding { inChildProcess, inThisProcess };

// The picture at `path` as rows, equal to what readPicture gives widened to
// three channels. A JPEG, PNG or TIFF (told by its leading bytes, as the
// reader tells them) that its row decoder takes (see openJpegRows,
// openPngRows, openTiffRows) is decoded as its rows are read, and may be
// as large as a JPEG can be; a HEIF or AVIF (told by its file-type box, or
// by libheif where the brands are none the tool knows) is read by libheif
// (openHeifRows), and a JPEG XL (told by its codestream's first bytes or
// its container's signature) by libjxl (openJxlRows), where `foreign`
// says; any other picture is
// read whole first, within OpenCV's reader's limits. Null when the picture
// cannot be loaded; throws LoadFailure for a JPEG or PNG whose header
// cannot be read, a HEIF that libheif cannot read and a JPEG XL that
// libjxl cannot read (or that they die on),
// cv::Exception from OpenCV's reader, std::bad_alloc.
std::unique_ptr<RowSource> openPicture(const std::string& path,
                                       ForeignDecoding foreign = ForeignDecoding::inChildProcess);

}  // namespace bandfocus
