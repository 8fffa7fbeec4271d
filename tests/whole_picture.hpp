// The whole-picture way of the tool, for tests and the benchmark's twins:
// a picture as OpenCV's reader gives it made three-channel, OpenCV's JPEG
// writer, and a file replaced whole the way the tool replaces its result.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace bandfocus {

// A grey picture widened to three equal channels; colour ones as they are.
cv::Mat toWorkingImage(const cv::Mat& picture);

// The JPEG file OpenCV's writer would make of `image`, in memory. Throws
// cv::Exception when the encoder fails.
std::vector<unsigned char> encodeJpeg(const cv::Mat& image);

// Puts `bytes` at `path` through a ReplacementFile.
bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace bandfocus
