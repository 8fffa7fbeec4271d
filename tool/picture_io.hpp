// Reading pictures and encoding results for the command-line tool.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace bandfocus {

// Any colour, samples reduced to 8 bits, alpha dropped, and the picture in
// the orientation its file stores: the reader would otherwise turn it by
// the EXIF orientation tag.
inline constexpr int kReadFlags = cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION;

// Reads the picture at `path`, the decoder chosen by the file's content.
// Empty when no picture could be had.
cv::Mat readPicture(const std::string& path);

// A grey picture widened to three equal channels; colour ones as they are.
cv::Mat toWorkingImage(const cv::Mat& picture);

// The JPEG file the library's writer would make of `image`, in memory.
// Throws cv::Exception when the encoder fails.
std::vector<unsigned char> encodeJpeg(const cv::Mat& image);

}  // namespace bandfocus
