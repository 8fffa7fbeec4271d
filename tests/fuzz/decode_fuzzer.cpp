// libFuzzer target: arbitrary bytes through the tool's whole path: the
// bytes become a file that is opened as the tool opens its input, so that
// they reach the streamed JPEG, PNG, TIFF and HEIF decoders (bytes that
// start as one of those) or the library's reader with the tool's flags,
// then the band blur and tone curve in the row pipeline, and the JPEG
// encoder.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codec/jpeg_sink.hpp"
#include "codec/picture_io.hpp"
#include "effect/tone_curve.hpp"
#include "threads/executor.hpp"
#include "tool/pipeline.hpp"

namespace {

// Larger pictures only cost time here: every path through the effect is
// taken by small ones.
constexpr double kMaxPixels = 1 << 20;

const bandfocus::ToneTable& toneTable() {
    static const bandfocus::ToneTable table = bandfocus::buildToneTable(bandfocus::kToneGamma);
    return table;
}

// The file the input is written to: in memory, and named by its entry
// under /proc, so that the reader opens it by name as it opens the tool's
// input. (The reader's in-memory decoding would spool some formats to a
// temporary file of its own, and leave it behind when it throws.)
int inputFile = -1;
std::string inputPath;

// The bytes as rows, as the tool reads them from a file.
std::unique_ptr<bandfocus::RowSource> openBytes(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(inputFile, 0) != 0 ||
        ::pwrite(inputFile, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();  // the harness itself failed, not the code under test
    }
    // libheif in this process, where its faults show.
    return bandfocus::openPicture(inputPath, bandfocus::ForeignDecoding::inThisProcess);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    inputFile = ::memfd_create("decode_fuzzer-input", MFD_CLOEXEC);
    if (inputFile < 0) {
        std::perror("decode_fuzzer: memfd_create");
        std::abort();
    }
    inputPath = "/proc/self/fd/" + std::to_string(inputFile);
    // One thread: reproducible runs, and findings point at one stack.
    cv::setNumThreads(1);
    cv::setUseOptimized(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The failures the tool reports with a message: a picture it cannot
    // load (LoadFailure, the reader's cv::Exception) and one the encoder
    // cannot take (wider than JPEG allows: std::runtime_error). Anything
    // else, a crash or a logic error among them, is a finding.
    try {
        const std::unique_ptr<bandfocus::RowSource> source = openBytes(data, size);
        if (!source || static_cast<double>(source->width()) * source->height() > kMaxPixels) {
            return 0;
        }
        std::vector<unsigned char> jpeg;
        const std::unique_ptr<bandfocus::RowSink> sink =
            bandfocus::jpegSink(source->width(), source->height(), source->colourProfile(),
                                [&jpeg](const unsigned char* bytes, std::size_t count) {
                                    jpeg.insert(jpeg.end(), bytes, bytes + count);
                                    return true;
                                });
        bandfocus::Executor noThreads;
        bandfocus::streamPicture(*source, *sink, toneTable(), noThreads, 0,
                                 bandfocus::pipelineShape(1));
        if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
            __builtin_trap();  // not a JPEG
        }
    } catch (const std::runtime_error&) {
    } catch (const cv::Exception&) {
    }
    return 0;
}
