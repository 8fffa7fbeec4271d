// Draws the sample picture: a town seen from a hill, the kind of view the
// tilt-shift look suits. make_sample OUT.jpg [WIDTH HEIGHT [SEED]]
//
// Everything is drawn from a fixed seed, so the picture is the same on every
// machine with the same library; a SEED draws another town.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The upper bound of rng.uniform is exclusive, hence spread + 1: a spread of 40 shifts a channel
// by -40 to 40. Each channel takes its own draw, so the hue moves as well as the brightness.
cv::Scalar jitter(cv::RNG& rng, cv::Scalar colour, int spread) {
    for (int c = 0; c < 3; ++c) {
        colour[c] = std::clamp(colour[c] + rng.uniform(-spread, spread + 1), 0.0, 255.0);
    }
    return colour;
}

void drawSky(cv::Mat& image, int horizon) {
    for (int y = 0; y < horizon; ++y) {
        const double f = static_cast<double>(y) / std::max(1, horizon);
        const cv::Scalar colour(235 - 40 * f, 200 - 20 * f, 150 + 60 * f);
        image.row(y).setTo(colour);
    }
}

void drawHills(cv::Mat& image, cv::RNG& rng, int horizon) {
    const int w = image.cols;
    // The outline runs from the bottom left corner along a random ridge to the bottom right. The
    // rectangle below repaints everything from the horizon down, so just the part above it stays
    // visible.
    std::vector<cv::Point> hill{{0, image.rows}};
    for (int x = 0; x <= w; x += std::max(1, w / 40)) {
        hill.emplace_back(x, horizon - rng.uniform(0, std::max(1, image.rows / 12)));
    }
    hill.emplace_back(w, image.rows);
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{hill}, cv::Scalar(70, 120, 90));
    cv::rectangle(image, cv::Point(0, horizon), cv::Point(w, image.rows), cv::Scalar(60, 140, 80),
                  cv::FILLED);
}

// base is the bottom left corner of the wall. A size of 60 gives a wall 60 to 90 wide and 40 to 60
// high, with the roof's peak 30 above it.
void drawHouse(cv::Mat& image, cv::RNG& rng, cv::Point base, int size) {
    const cv::Scalar wall = jitter(rng, cv::Scalar(170, 200, 225), 40);
    const cv::Scalar roof = jitter(rng, cv::Scalar(50, 60, 170), 40);
    const int width = size + rng.uniform(0, size / 2 + 1);
    const int height = size * 2 / 3 + rng.uniform(0, size / 3 + 1);
    const cv::Point topLeft(base.x, base.y - height);
    cv::rectangle(image, topLeft, base + cv::Point(width, 0), wall, cv::FILLED);
    std::vector<cv::Point> gable{topLeft - cv::Point(size / 8, 0),
                                 cv::Point(base.x + width / 2, topLeft.y - size / 2),
                                 cv::Point(base.x + width + size / 8, topLeft.y)};
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{gable}, roof);
    // At size 60, a wall 60 wide gets two windows and one 90 wide gets three. The size must be at
    // least 3, or the step could be 0.
    for (int wx = base.x + width / 6; wx + size / 6 < base.x + width; wx += width / 3) {
        cv::rectangle(image, cv::Point(wx, topLeft.y + height / 4),
                      cv::Point(wx + size / 6, topLeft.y + height / 4 + size / 6),
                      cv::Scalar(90, 70, 40), cv::FILLED);
    }
}

// Rows go from far to near, so nearer houses paint over farther ones. With 800 rows and the
// horizon at 228, the first row stands at 254 with size 19, the next at 279 with size 25. Bases
// run past the bottom edge so that roofs still show there.
void drawTown(cv::Mat& image, cv::RNG& rng, int horizon) {
    const int w = image.cols;
    const int h = image.rows;
    // Rows of houses, smaller towards the horizon.
    for (int y = horizon + h / 30; y < h + h / 10; y += std::max(4, (y - horizon) / 5 + h / 40)) {
        const int size = std::max(4, (y - horizon) / 4 + h / 60);
        for (int x = -rng.uniform(0, size); x < w; x += size * 2 + rng.uniform(0, size)) {
            drawHouse(image, rng, cv::Point(x, y), size);
        }
        // A road with cars in front of every third row.
        if (rng.uniform(0, 3) == 0) {
            const int road = std::max(2, size / 3);
            cv::rectangle(image, cv::Point(0, y + 2), cv::Point(w, y + 2 + road),
                          cv::Scalar(90, 90, 95), cv::FILLED);
            // Cars start at least size apart, which is more than their length, so they never
            // overlap.
            for (int x = rng.uniform(0, size * 3); x < w; x += rng.uniform(size, size * 6)) {
                cv::rectangle(image, cv::Point(x, y + 3), cv::Point(x + road, y + 1 + road),
                              jitter(rng, cv::Scalar(128, 128, 128), 127), cv::FILLED);
            }
        }
        // Trees.
        for (int i = 0; i < w / std::max(1, size * 3); ++i) {
            const cv::Point centre(rng.uniform(0, std::max(1, w)), y - rng.uniform(0, size + 1));
            cv::circle(image, centre, std::max(2, size / 3),
                       jitter(rng, cv::Scalar(40, 110, 50), 25), cv::FILLED, cv::LINE_AA);
        }
    }
}

// Fine noise so that the picture compresses like a photograph; a strip of
// rows at a time, so that huge pictures need little more than themselves.
void addGrain(cv::Mat& image, cv::RNG& rng) {
    constexpr int kStrip = 256;
    cv::Mat grain;
    cv::Mat wide;
    for (int y = 0; y < image.rows; y += kStrip) {
        // A view into the image, so converting back into it changes the picture itself.
        cv::Mat strip = image.rowRange(y, std::min(image.rows, y + kStrip));
        grain.create(strip.size(), CV_16SC3);
        rng.fill(grain, cv::RNG::NORMAL, 0, 4);
        strip.convertTo(wide, CV_16SC3);
        // Signed 16-bit samples hold negative grain and sums above 255; the conversion back
        // saturates, so bright pixels do not wrap to dark.
        wide += grain;
        wide.convertTo(strip, CV_8UC3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4 && argc != 5) {
        std::fputs("usage: make_sample OUT.jpg [WIDTH HEIGHT [SEED]]\n", stderr);
        return 2;
    }
    // atoi gives 0 for text that is not a number, which the size check then turns away.
    const int width = argc >= 4 ? std::atoi(argv[2]) : 1200;
    const int height = argc >= 4 ? std::atoi(argv[3]) : 800;
    if (width < 16 || height < 16) {
        std::fputs("make_sample: the picture must be at least 16 x 16\n", stderr);
        return 2;
    }
    // One generator feeds hills, town and grain, so adding or reordering a draw changes the random
    // choices after it.
    cv::RNG rng(argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 20261221);
    // The pixels start uninitialised: the sky fills the rows above the horizon and the hills the
    // rest, so both must come before the town and the grain.
    cv::Mat image(height, width, CV_8UC3);
    const int horizon = height * 2 / 7;
    drawSky(image, horizon);
    drawHills(image, rng, horizon);
    drawTown(image, rng, horizon);
    addGrain(image, rng);
    if (!cv::imwrite(argv[1], image)) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
