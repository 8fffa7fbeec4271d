// The codec floor: reads a picture and saves it exactly as bandfocus does
// (same reader flags, same encoder, same safe write), with no effect.
// codec_twin FILE writes FILE.tiltshift.jpg.

#include "bench/twin.hpp"

int main(int argc, char** argv) {
    return bandfocus::bench::runTwin(argc, argv, [](cv::Mat image) { return image; });
}
