// Draws the README's figures from a picture and bandfocus's result for it:
//   figures INPUT RESULT PAIR.jpg MAP.jpg
// PAIR: the input and the result side by side. MAP: the result beside a plot
// of its rows: the blur each row was given, and how much of the input's fine
// detail the result keeps there, measured on the two files.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "effect/band_blur.hpp"

namespace {

constexpr int kThumbWidth = 480;

cv::Mat thumbnail(const cv::Mat& picture) {
    cv::Mat small;
    const double scale = static_cast<double>(kThumbWidth) / picture.cols;
    cv::resize(picture, small, cv::Size(), scale, scale, cv::INTER_AREA);
    return small;
}

// Mean absolute Laplacian of each row: how much fine detail the row holds.
std::vector<double> rowDetail(const cv::Mat& picture) {
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    cv::Mat edges;
    cv::Laplacian(grey, edges, CV_32F);
    edges = cv::abs(edges);
    std::vector<double> detail(static_cast<std::size_t>(picture.rows));
    for (int y = 0; y < picture.rows; ++y) {
        detail[static_cast<std::size_t>(y)] = cv::mean(edges.row(y))[0];
    }
    return detail;
}

void label(cv::Mat& image, const std::string& text, cv::Point at, double size = 0.45) {
    cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(40, 40, 40), 1,
                cv::LINE_AA);
}

cv::Mat bandMap(const cv::Mat& input, const cv::Mat& result) {
    const cv::Mat thumb = thumbnail(result);
    const int h = thumb.rows;
    const int plotWidth = 360;
    const int left = 44;
    cv::Mat plot(h, plotWidth, CV_8UC3, cv::Scalar(255, 255, 255));
    const double rowScale = static_cast<double>(input.rows) / h;
    const std::vector<int> levels = bandfocus::rowLevels(input.rows);
    const std::vector<double> before = rowDetail(input);
    const std::vector<double> after = rowDetail(result);

    // Sharp rows shaded; the blur given to each row as a step line; the
    // detail kept as a second line. Both read left (none) to right.
    const int span = plotWidth - left - 20;
    std::vector<cv::Point> blur;
    std::vector<cv::Point> kept;
    for (int y = 0; y < h; ++y) {
        const int first = static_cast<int>(y * rowScale);
        const int last = std::max(first + 1, static_cast<int>((y + 1) * rowScale));
        int level = 0;
        double detailBefore = 0;
        double detailAfter = 0;
        for (int row = first; row < last; ++row) {
            level = std::max(level, levels[static_cast<std::size_t>(row)]);
            detailBefore += before[static_cast<std::size_t>(row)];
            detailAfter += after[static_cast<std::size_t>(row)];
        }
        if (level == bandfocus::kSharp) {
            cv::line(plot, {left, y}, {plotWidth - 1, y}, cv::Scalar(200, 235, 200));
        }
        blur.emplace_back(left + level * span / 31, y);
        const double ratio = detailBefore > 0 ? std::min(1.0, detailAfter / detailBefore) : 0;
        kept.emplace_back(left + static_cast<int>(ratio * span), y);
    }
    cv::polylines(plot, blur, false, cv::Scalar(40, 40, 200), 2, cv::LINE_AA);
    cv::polylines(plot, kept, false, cv::Scalar(200, 120, 30), 1, cv::LINE_AA);
    for (const int k : bandfocus::kBlurLevels) {
        cv::line(plot, {left + k * span / 31, h - 12}, {left + k * span / 31, h - 6},
                 cv::Scalar(40, 40, 40));
    }
    label(plot, "blur (kernel side 0-31)", {left + 50, 16}, 0.45);
    cv::putText(plot, "detail kept (0-100 %)", {left + 50, 34}, cv::FONT_HERSHEY_SIMPLEX, 0.45,
                cv::Scalar(200, 120, 30), 1, cv::LINE_AA);
    label(plot, "sharp", {left + 60, (h * 78) / 100}, 0.45);
    label(plot, "row 0", {2, 14}, 0.35);
    label(plot, "row H", {2, h - 4}, 0.35);

    cv::Mat figure;
    cv::hconcat(thumb, plot, figure);
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: figures INPUT RESULT PAIR.jpg MAP.jpg\n", stderr);
        return 2;
    }
    const cv::Mat input = cv::imread(argv[1], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    const cv::Mat result = cv::imread(argv[2], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    if (input.empty() || result.empty() || input.size() != result.size()) {
        std::fputs("figures: cannot read two pictures of the same size\n", stderr);
        return 1;
    }
    cv::Mat pair;
    cv::hconcat(thumbnail(input), thumbnail(result), pair);
    const bool ok = cv::imwrite(argv[3], pair, {cv::IMWRITE_JPEG_QUALITY, 85}) &&
                    cv::imwrite(argv[4], bandMap(input, result), {cv::IMWRITE_JPEG_QUALITY, 90});
    return ok ? 0 : 1;
}
