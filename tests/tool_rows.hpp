// The rows the tool reads from a picture file, as the pipeline reads them.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace bandfocus::testing {

// The picture at `path` as the tool reads its rows, RGB, a few rows at a
// time, the source allowed `threads` of its own; empty when it cannot be
// loaded.
cv::Mat toolRows(const std::string& path, int threads);

// Both empty, or of one size and type with every sample equal.
bool sameRows(const cv::Mat& a, const cv::Mat& b);

// Where two such pictures first differ, in words, for a failure's message.
std::string firstDifference(const cv::Mat& a, const cv::Mat& b);

}  // namespace bandfocus::testing
