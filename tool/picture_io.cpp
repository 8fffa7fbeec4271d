/*
 * Reads a picture, widens a grey one to three channels and encodes an image as JPEG in memory,
 * keeping no state between calls.
 */
#include "tool/picture_io.hpp"

#include <opencv2/imgproc.hpp>

namespace bandfocus {

cv::Mat readPicture(const std::string& path) {
    return cv::imread(path, kReadFlags);
}

cv::Mat toWorkingImage(const cv::Mat& picture) {
    if (picture.channels() != 1) {
        // Shares its pixels with `picture`; only the grey case allocates new ones.
        return picture;
    }
    cv::Mat colour;
    cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
    return colour;
}

std::vector<unsigned char> encodeJpeg(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", image, bytes)) {
        CV_Error(cv::Error::StsError, "JPEG encoder failed");
    }
    return bytes;
}

}  // namespace bandfocus
