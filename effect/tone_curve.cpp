#include "effect/tone_curve.hpp"

#include <cmath>

namespace bandfocus {

ToneTable buildToneTable(double gamma) {
    const double exponent = 1.0 / gamma;
    ToneTable table{};
    for (int v = 0; v < 256; ++v) {
        // The cast truncates; it does not round to the nearest integer.
        table[static_cast<std::size_t>(v)] =
            static_cast<std::uint8_t>(std::pow(v / 255.0, exponent) * 255.0);
    }
    return table;
}

void applyToneCurve(const cv::Mat& source, cv::Mat& destination, double gamma) {
    applyToneTable(source, destination, buildToneTable(gamma));
}

void applyToneTable(const cv::Mat& source, cv::Mat& destination, const ToneTable& table) {
    // Wraps the table's bytes; no copy.
    const cv::Mat lut(1, static_cast<int>(table.size()), CV_8UC1,
                      const_cast<std::uint8_t*>(table.data()));
    cv::LUT(source, lut, destination);
}

}  // namespace bandfocus
