// bandfocus FILE: writes a tilt-shift version of the picture FILE to
// FILE.tiltshift.jpg.
//
// Exit status: 0 after the result is saved, and after the usage line;
// 1 when the picture cannot be loaded, processed or written.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "effect/band_blur.hpp"
#include "effect/tone_curve.hpp"
#include "tool/picture_io.hpp"

namespace {

constexpr const char* kBanner = "<<< bandfocus  version 0.1  by the bandfocus authors >>>\n";
constexpr const char* kOutputSuffix = ".tiltshift.jpg";

int fail(const char* message) {
    std::fputs(message, stdout);
    return 1;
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
    const std::string input = argv[1];

    cv::Mat picture;
    try {
        picture = bandfocus::readPicture(input);
    } catch (const std::exception&) {
        // The reader throws for sizes it refuses; to the user that is a
        // picture that cannot be loaded like any other.
        picture.release();
    }
    if (picture.empty()) {
        return fail("Error: cannot load image file.\n");
    }

    std::vector<unsigned char> jpeg;
    try {
        cv::Mat image = bandfocus::toWorkingImage(picture);
        picture.release();
        // The tone curve maps each row as the band blur finishes it, while
        // the row is still in the cache, rather than in a second pass.
        const bandfocus::ToneTable tone = bandfocus::buildToneTable(bandfocus::kToneGamma);
        bandfocus::applyBandBlur(image, bandfocus::defaultTiling(image),
                                 [&tone](const cv::Mat& from, cv::Mat& to) {
                                     bandfocus::applyToneTable(from, to, tone);
                                 });
        jpeg = bandfocus::encodeJpeg(image);
    } catch (const std::exception&) {
        return fail("Error: cannot process image file.\n");
    }

    const std::string output = input + kOutputSuffix;
    if (!bandfocus::replaceFile(output, jpeg)) {
        return fail("Error: cannot write image file.\n");
    }
    std::printf("generated image(%s).\n", output.c_str());
    return 0;
}
