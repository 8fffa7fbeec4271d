/*
 * Carries a picture from decoded pixels to a saved file in three stateless steps: widened to three
 * channels, encoded in memory, written out.
 */
#include "tests/whole_picture.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tool/replace_file.hpp"

namespace bandfocus {

cv::Mat toWorkingImage(const cv::Mat& picture) {
    if (picture.channels() != 1) {
        // A cv::Mat copy shares its pixels, so writing to the result would change `picture` too.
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

bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    ReplacementFile file;
    // Stops at the first step that fails, so commit() follows only a successful write.
    return file.open(path) && file.write(bytes.data(), bytes.size()) && file.commit();
}

}  // namespace bandfocus
