// The codec floor: reads a picture and saves it exactly as bandfocus does
// (same reader flags, same encoder, same safe write), with no effect.
// codec_twin FILE writes FILE.tiltshift.jpg.

#include <string>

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
    return bandfocus::replaceFile(input + ".tiltshift.jpg", bandfocus::encodeJpeg(image)) ? 0 : 1;
}
