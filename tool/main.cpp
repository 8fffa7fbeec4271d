// bandfocus FILE: writes a tilt-shift version of the picture FILE to
// FILE.tiltshift.jpg.
//
// Exit status: 0 after the result is saved, and after the usage line;
// 1 when the picture cannot be loaded, processed or written.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <opencv2/core.hpp>

#include "codec/jpeg_sink.hpp"
#include "codec/picture_io.hpp"
#include "effect/tone_curve.hpp"
#include "tool/executor.hpp"
#include "tool/pipeline.hpp"
#include "tool/replace_file.hpp"
#include "tool/threads.hpp"

namespace {

constexpr const char* kBanner = "<<< bandfocus  version 0.1  by the bandfocus authors >>>\n";
constexpr const char* kOutputSuffix = ".tiltshift.jpg";
constexpr const char* kLoadError = "Error: cannot load image file.\n";
constexpr const char* kProcessError = "Error: cannot process image file.\n";
constexpr const char* kWriteError = "Error: cannot write image file.\n";

// The library reports memory it could not have as cv::Exception too.
bool outOfMemory(const cv::Exception& error) {
    return error.code == cv::Error::StsNoMem;
}

// The picture at `input` as rows; null with `error` set when it cannot be
// loaded, or memory for it cannot be had.
std::unique_ptr<bandfocus::RowSource> load(const std::string& input, const char*& error) {
    try {
        std::unique_ptr<bandfocus::RowSource> source = bandfocus::openPicture(input);
        error = source ? nullptr : kLoadError;
        return source;
    } catch (const std::bad_alloc&) {
        error = kProcessError;
    } catch (const cv::Exception& failure) {
        // Otherwise the reader refuses what it cannot decode, such as a
        // size beyond its limits: to the user, a picture it cannot load.
        error = outOfMemory(failure) ? kProcessError : kLoadError;
    } catch (...) {
        error = kLoadError;
    }
    return nullptr;
}

// Streams the picture through the effect into `file`, on the threads
// `executor` starts for it; the message to end with when that fails, null
// when every row is written.
const char* process(bandfocus::RowSource& source, bandfocus::Executor& executor,
                    bandfocus::ReplacementFile& file) {
    try {
        const int width = source.width();
        const int height = source.height();
        const bandfocus::ThreadPlan plan = bandfocus::planThreadsNow(
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
            source.decodingThreads(), cv::getNumberOfCPUs());
        executor.start(plan.executorThreads);
        source.decodeOn(executor, plan.decodingThreads);
        const std::unique_ptr<bandfocus::RowSink> sink = bandfocus::jpegSink(
            width, height, [&file](const unsigned char* data, std::size_t size) {
                return file.write(data, size);
            });
        bandfocus::streamPicture(source, *sink, bandfocus::buildToneTable(bandfocus::kToneGamma),
                                 executor, plan.pipelineHelpers,
                                 bandfocus::pipelineShape(plan.ringThreads));
        return nullptr;
    } catch (const bandfocus::LoadFailure&) {
        return kLoadError;
    } catch (const bandfocus::WriteFailure&) {
        return kWriteError;
    } catch (...) {
        return kProcessError;
    }
}

// The run after the banner; null when the result is saved as `output`,
// otherwise the message to end with. Nothing of the new output is left
// once it returns with a message.
const char* tiltShift(const std::string& input, std::string& output) {
    const char* error = nullptr;
    // Started once the picture is open (a decoder in a child process is
    // forked before any thread), and stopped after the source is gone.
    bandfocus::Executor executor;
    const std::unique_ptr<bandfocus::RowSource> source = load(input, error);
    if (!source) {
        return error;
    }
    try {
        output = input + kOutputSuffix;
        bandfocus::ReplacementFile file;
        if (!file.open(output)) {
            return kWriteError;
        }
        if (const char* failure = process(*source, executor, file)) {
            return failure;
        }
        return file.commit() ? nullptr : kWriteError;
    } catch (...) {
        // Memory for the name or the save ran out.
        return kWriteError;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Over a file-size limit, a write should fail and be reported, not kill
    // the tool halfway with a temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::fputs(kBanner, stdout);
    if (argc != 2) {
        std::fputs("Usage: bandfocus filename\n", stdout);
        return 0;
    }
    bandfocus::prepareThreads();
    std::string output;
    if (const char* error = tiltShift(argv[1], output)) {
        std::fputs(error, stdout);
        std::fflush(stdout);
        // A failure inside the library may have left a lock of its own
        // taken, which its teardown at a normal exit would wait for.
        std::_Exit(1);
    }
    std::printf("generated image(%s).\n", output.c_str());
    return 0;
}
