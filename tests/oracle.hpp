// The band blur and tone curve composed step by step the long way: five
// whole-picture blurs, a three-channel mask and seven masked copies. Tests
// and benchmarks hold the tool's output against it.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace bandfocus::oracle {

// Turns `source` (8-bit, 3 channels) into the band composite in place.
void compositeBands(cv::Mat& source);

// The finished picture: the band composite of `source` through the tone
// curve, in a separate image.
cv::Mat finishedPicture(const cv::Mat& source);

// The JPEG bytes the tool should write for the picture file at `path`.
std::vector<unsigned char> expectedJpeg(const std::string& path);

}  // namespace bandfocus::oracle
