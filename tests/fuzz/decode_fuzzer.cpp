// libFuzzer target: arbitrary bytes through the tool's whole path, from the
// reader's flags to the encoded JPEG.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "effect/band_blur.hpp"
#include "effect/tone_curve.hpp"
#include "tool/picture_io.hpp"

namespace {

// Larger pictures only cost time here: every path through the effect is
// taken by small ones.
constexpr double kMaxPixels = 1 << 20;

const bandfocus::ToneTable& toneTable() {
    static const bandfocus::ToneTable table = bandfocus::buildToneTable(bandfocus::kToneGamma);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One thread: reproducible runs, and findings point at one stack.
    cv::setNumThreads(1);
    cv::setUseOptimized(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
    cv::Mat picture;
    try {
        picture = cv::imdecode(bytes, bandfocus::kReadFlags);
    } catch (const cv::Exception&) {
        return 0;  // the tool reports this as a picture it cannot load
    }
    if (picture.empty() || static_cast<double>(picture.total()) > kMaxPixels) {
        return 0;
    }
    cv::Mat image = bandfocus::toWorkingImage(picture);
    bandfocus::applyBandBlur(
        image, bandfocus::defaultTiling(image),
        [](const cv::Mat& from, cv::Mat& to) { bandfocus::applyToneTable(from, to, toneTable()); });
    const std::vector<unsigned char> jpeg = bandfocus::encodeJpeg(image);
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        __builtin_trap();  // not a JPEG
    }
    return 0;
}
