// JPEG fixtures made by libjpeg itself, in every kind the format has, for
// the tests and the fuzzer's seeds.
#pragma once

#include <cstddef>  // jpeglib.h needs size_t and FILE first
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include <opencv2/core.hpp>

namespace bandfocus::testing {

// How a fixture is encoded, beyond libjpeg's defaults.
struct Kind {
    const char* name;
    J_COLOR_SPACE input = JCS_RGB;     // the samples given: RGB, GRAYSCALE or CMYK
    J_COLOR_SPACE stored = JCS_YCbCr;  // the file's colour space
    int hSampling = 2;                 // of the first component
    int vSampling = 2;
    bool progressive = false;
    bool arithmetic = false;
    bool exif = false;
    int restartRows = 0;  // rows of MCUs between restart markers
};

// A JPEG of `samples` (interleaved, as many channels as `kind.input` has)
// made by libjpeg as `kind` says.
std::vector<unsigned char> makeJpeg(const cv::Mat& samples, const Kind& kind);

}  // namespace bandfocus::testing
