// libFuzzer target: arbitrary bytes through the tool's whole path: the
// streamed JPEG decoder (for bytes that start as a JPEG) or the library's
// reader with the tool's flags, the band blur and tone curve in the row
// pipeline, and the JPEG encoder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codec/jpeg_sink.hpp"
#include "codec/picture_io.hpp"
#include "effect/tone_curve.hpp"
#include "tool/pipeline.hpp"

namespace {

// Larger pictures only cost time here: every path through the effect is
// taken by small ones.
constexpr double kMaxPixels = 1 << 20;

const bandfocus::ToneTable& toneTable() {
    static const bandfocus::ToneTable table = bandfocus::buildToneTable(bandfocus::kToneGamma);
    return table;
}

// The bytes as rows, as the tool would read them from a file.
std::unique_ptr<bandfocus::RowSource> openBytes(const std::uint8_t* data, std::size_t size) {
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
    return bandfocus::openRows(
        bandfocus::File(size > 0 ? ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                                 : nullptr),
        [&bytes] { return cv::imdecode(bytes, bandfocus::kReadFlags); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One thread: reproducible runs, and findings point at one stack.
    cv::setNumThreads(1);
    cv::setUseOptimized(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<bandfocus::RowSource> source;
    try {
        source = openBytes(data, size);
    } catch (const bandfocus::LoadFailure&) {
        return 0;  // the tool reports these as a picture it cannot load
    } catch (const cv::Exception&) {
        return 0;
    }
    if (!source || static_cast<double>(source->width()) * source->height() > kMaxPixels) {
        return 0;
    }
    std::vector<unsigned char> jpeg;
    const std::unique_ptr<bandfocus::RowSink> sink = bandfocus::jpegSink(
        source->width(), source->height(), [&jpeg](const unsigned char* bytes, std::size_t count) {
            jpeg.insert(jpeg.end(), bytes, bytes + count);
            return true;
        });
    try {
        bandfocus::streamPicture(*source, *sink, toneTable(), 0, bandfocus::pipelineShape(1));
    } catch (const bandfocus::LoadFailure&) {
        return 0;  // data broken past the header
    }
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        __builtin_trap();  // not a JPEG
    }
    return 0;
}
