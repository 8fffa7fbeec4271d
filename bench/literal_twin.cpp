// The long way round, for comparison: five whole-picture blurs, a mask and
// seven masked copies, the tone curve into a second image, then the same
// encoder and safe write as bandfocus. literal_twin FILE writes
// FILE.tiltshift.jpg.

#include "bench/twin.hpp"
#include "effect/tone_curve.hpp"
#include "tests/oracle.hpp"

int main(int argc, char** argv) {
    return bandfocus::bench::runTwin(argc, argv, [](cv::Mat image) {
        bandfocus::oracle::compositeBands(image);
        cv::Mat finished(image.size(), image.type());
        bandfocus::applyToneCurve(image, finished, bandfocus::kToneGamma);
        return finished;
    });
}
