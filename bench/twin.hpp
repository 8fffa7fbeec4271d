// What the benchmark's twins share with bandfocus: the same reader flags,
// encoder and safe write around an effect of their own.
#pragma once

#include <functional>
#include <string>

#include "codec/picture_io.hpp"
#include "tests/whole_picture.hpp"

namespace bandfocus::bench {

// TWIN FILE: reads FILE, applies `effect` and saves the result as
// FILE.tiltshift.jpg. Exit status 0 when saved, 1 when not, 2 on usage.
inline int runTwin(int argc, char** argv, const std::function<cv::Mat(cv::Mat)>& effect) {
    if (argc != 2) {
        return 2;
    }
    const std::string input = argv[1];
    cv::Mat image = toWorkingImage(readPicture(input));
    if (image.empty()) {
        return 1;
    }
    return replaceFile(input + ".tiltshift.jpg", encodeJpeg(effect(image))) ? 0 : 1;
}

}  // namespace bandfocus::bench
