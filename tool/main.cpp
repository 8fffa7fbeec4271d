// bandfocus FILE: writes a tilt-shift version of the picture FILE to
// FILE.tiltshift.jpg.
//
// Exit status: 0 after the result is saved, and after the usage line;
// 1 when the picture cannot be loaded, processed or written.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "effect/band_blur.hpp"
#include "effect/tone_curve.hpp"
#include "tool/picture_io.hpp"
#include "tool/replace_file.hpp"
#include "tool/threads.hpp"

namespace {

constexpr const char* kBanner = "<<< bandfocus  version 0.1  by the bandfocus authors >>>\n";
constexpr const char* kOutputSuffix = ".tiltshift.jpg";
constexpr const char* kLoadError = "Error: cannot load image file.\n";
constexpr const char* kProcessError = "Error: cannot process image file.\n";
constexpr const char* kWriteError = "Error: cannot write image file.\n";

// Ends the run on an error. A failure inside the library may have left
// its thread pool locked, and the pool's teardown at a normal exit would
// then wait for ever: so the message is flushed and the process ends here.
[[noreturn]] void fail(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
    std::_Exit(1);
}

// The library reports memory it could not have as cv::Exception too.
bool outOfMemory(const cv::Exception& error) {
    return error.code == cv::Error::StsNoMem;
}

cv::Mat load(const char* input) {
    try {
        cv::Mat picture = bandfocus::readPicture(input);
        if (picture.empty()) {
            fail(kLoadError);
        }
        return picture;
    } catch (const std::bad_alloc&) {
        fail(kProcessError);
    } catch (const cv::Exception& error) {
        // Otherwise the reader refuses what it cannot decode, such as a
        // size beyond its limits: to the user, a picture it cannot load.
        fail(outOfMemory(error) ? kProcessError : kLoadError);
    } catch (...) {
        fail(kLoadError);
    }
}

std::vector<unsigned char> process(cv::Mat picture) {
    try {
        cv::Mat image = bandfocus::toWorkingImage(picture);
        picture.release();
        // No more threads than the band blur has parts for.
        bandfocus::useStartableThreads(std::min(
            bandfocus::maxBlurParts(image) - 1,
            bandfocus::helpersWorthHaving(image.total(), cv::getNumberOfCPUs(),
                                          static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)),
                                          bandfocus::busyThreads())));
        // The tone curve maps each row as the band blur finishes it, while
        // the row is still in the cache, rather than in a second pass.
        const bandfocus::ToneTable tone = bandfocus::buildToneTable(bandfocus::kToneGamma);
        bandfocus::applyBandBlur(image, bandfocus::defaultTiling(image),
                                 [&tone](const cv::Mat& from, cv::Mat& to) {
                                     bandfocus::applyToneTable(from, to, tone);
                                 });
        return bandfocus::encodeJpeg(image);
    } catch (...) {
        fail(kProcessError);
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
    const std::vector<unsigned char> jpeg = process(load(argv[1]));
    try {
        const std::string output = std::string(argv[1]) + kOutputSuffix;
        if (!bandfocus::replaceFile(output, jpeg)) {
            fail(kWriteError);
        }
        std::printf("generated image(%s).\n", output.c_str());
    } catch (...) {
        // Memory for the name or the save ran out.
        fail(kWriteError);
    }
    return 0;
}
