// The long way round, for comparison: five whole-picture blurs, a mask and
// seven masked copies, the tone curve into a second image, then the same
// encoder and safe write as bandfocus. literal_twin FILE writes
// FILE.tiltshift.jpg.

#include <string>

#include "effect/tone_curve.hpp"
#include "tests/oracle.hpp"
#include "tool/picture_io.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string input = argv[1];
    cv::Mat image = bandfocus::toWorkingImage(bandfocus::readPicture(input));
    if (image.empty()) {
        return 1;
    }
    bandfocus::oracle::compositeBands(image);
    cv::Mat finished(image.size(), image.type());
    bandfocus::applyToneCurve(image, finished, bandfocus::kToneGamma);
    return bandfocus::replaceFile(input + ".tiltshift.jpg", bandfocus::encodeJpeg(finished)) ? 0
                                                                                             : 1;
}
