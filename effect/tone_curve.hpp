// Tone curve: a fixed power curve, through a 256-entry table, that darkens
// the mid-tones while keeping black and white.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

namespace bandfocus {

// The curve parameter the tool always uses.
inline constexpr double kToneGamma = 0.8;

using ToneTable = std::array<std::uint8_t, 256>;

// entry[v] = floor(255 * (v / 255) ^ (1 / gamma)).
ToneTable buildToneTable(double gamma);

// Maps every sample of `source` through the table for `gamma` into
// `destination` (same size and type; it may be `source` itself).
void applyToneCurve(const cv::Mat& source, cv::Mat& destination, double gamma);

// The same with a table built once, for callers that map many pieces.
void applyToneTable(const cv::Mat& source, cv::Mat& destination, const ToneTable& table);

}  // namespace bandfocus
