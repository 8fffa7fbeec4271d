/*
 * Computes the expected picture with plain OpenCV calls on whole images, for comparison with the
 * tool's output. A file is read, widened to three channels if grey, given its blurred bands,
 * passed through the tone table and encoded as JPEG in memory.
 */
#include "tests/oracle.hpp"

#include <array>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "effect/tone_curve.hpp"

namespace bandfocus::oracle {

void compositeBands(cv::Mat& source) {
    CV_Assert(source.type() == CV_8UC3);
    const int w = source.cols;
    const int h = source.rows;
    constexpr std::array<int, 5> sides{5, 13, 21, 27, 31};
    std::array<cv::Mat, 5> levels;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        levels[i].create(h, w, CV_8UC3);
    }
    cv::Mat mask(h, w, CV_8UC3);
    // All blurs are taken before the first paste, since pasting overwrites the source.
    for (std::size_t i = 0; i < sides.size(); ++i) {
        cv::GaussianBlur(source, levels[i], cv::Size(sides[i], sides[i]), 0, 0,
                         cv::BORDER_REPLICATE);
    }
    const int t = h / 10;
    const int t85 = static_cast<int>(t * 8.5);
    const int t95 = static_cast<int>(t * 9.5);
    struct Paste {
        int top;
        int bottom;
        const cv::Mat& level;
    };
    // Order matters: cv::rectangle includes its bottom row, so neighbours share a row and the
    // later paste wins. For h = 100, t is 10, t85 is 85 and t95 is 95, leaving rows 71 to 84
    // sharp. Below 10 rows t is 0, and the last paste covers everything.
    const Paste pastes[] = {
        {0, 3 * t, levels[4]},     {3 * t, 4 * t, levels[3]}, {4 * t, 5 * t, levels[2]},
        {5 * t, 6 * t, levels[1]}, {6 * t, 7 * t, levels[0]}, {t85, t95, levels[0]},
        {t95, h, levels[1]},
    };
    for (const Paste& paste : pastes) {
        mask.setTo(cv::Scalar::all(0));
        cv::rectangle(mask, cv::Point(0, paste.top), cv::Point(w, paste.bottom),
                      cv::Scalar::all(255), cv::FILLED, cv::LINE_8, 0);
        paste.level.copyTo(source, mask);
    }
}

cv::Mat finishedPicture(const cv::Mat& source) {
    cv::Mat composite = source.clone();
    compositeBands(composite);
    // The library's own table lookup, not the tool's.
    const ToneTable table = buildToneTable(kToneGamma);
    // Wraps the table without copying, so `table` must outlive `lut`; the cast only satisfies
    // Mat's constructor.
    const cv::Mat lut(1, static_cast<int>(table.size()), CV_8UC1,
                      const_cast<std::uint8_t*>(table.data()));
    cv::Mat finished;
    cv::LUT(composite, lut, finished);
    return finished;
}

std::vector<unsigned char> expectedJpeg(const std::string& path) {
    cv::Mat picture = cv::imread(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION);
    CV_Assert(!picture.empty());
    if (picture.channels() == 1) {
        cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
    }
    std::vector<unsigned char> bytes;
    CV_Assert(cv::imencode(".jpg", finishedPicture(picture), bytes));
    return bytes;
}

}  // namespace bandfocus::oracle
