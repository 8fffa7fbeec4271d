// The band blur against the long-way composition, sample for sample.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "effect/band_blur.hpp"
#include "effect/tone_curve.hpp"
#include "tests/oracle.hpp"
#include "tests/support.hpp"
#include "tool/pipeline.hpp"

namespace bandfocus {
namespace {

// Rows at which the first difference lies, for a readable failure.
std::string firstDifference(const cv::Mat& actual, const cv::Mat& expected) {
    for (int y = 0; y < actual.rows; ++y) {
        if (cv::norm(actual.row(y), expected.row(y), cv::NORM_INF) != 0) {
            return "first differing row " + std::to_string(y) + " of " +
                   std::to_string(actual.rows);
        }
    }
    return "equal";
}

// The band blur block by block, each from the untouched picture, as the
// pipeline computes it but on one thread and with the whole picture at hand.
cv::Mat blurredByBlocks(const cv::Mat& picture, int blockRows, int tileColumns) {
    cv::Mat result(picture.size(), picture.type());
    cv::Mat scratch;
    for (const RowBlock& block : rowBlocks(picture.cols, picture.rows, blockRows, tileColumns)) {
        const cv::Mat window = picture.rowRange(windowBegin(block), windowEnd(block, picture.rows));
        blurBlock(window, block, picture.cols, picture.rows, scratch)
            .copyTo(result(cv::Range(block.begin, block.end),
                           cv::Range(block.columnBegin, block.columnEnd)));
    }
    return result;
}

// The blocks the tool cuts pictures into.
const PipelineShape kToolShape = pipelineShape(8);

void expectSameAsOracle(const cv::Mat& picture, int blockRows = kToolShape.blockRows,
                        int tileColumns = kToolShape.tileColumns) {
    cv::Mat expected = picture.clone();
    oracle::compositeBands(expected);
    const cv::Mat actual = blurredByBlocks(picture, blockRows, tileColumns);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0)
        << picture.cols << "x" << picture.rows << ", blocks of " << blockRows << " rows and "
        << tileColumns << " columns: " << firstDifference(actual, expected);
}

// The library fact the band blur stands on: a window of rows blurred as a
// picture of its own (BORDER_ISOLATED) gives, on the rows that have the
// kernel's reach of real rows or the true edge around them, exactly the
// samples of the whole-picture blur.
TEST(LibraryGaussianBlur, IsolatedWindowMatchesWholePicture) {
    const cv::Mat picture = testing::noisePicture(300, 211, CV_8UC3, 1);
    for (const int k : kBlurLevels) {
        const int r = k / 2;
        cv::Mat whole;
        cv::GaussianBlur(picture, whole, cv::Size(k, k), 0, 0, cv::BORDER_REPLICATE);
        // [first, last) rows wanted; the window adds r real rows where there are any.
        const std::pair<int, int> wanted[] = {{0, 40}, {100, 101}, {120, 200}, {250, 300}};
        for (const auto& [first, last] : wanted) {
            const int top = std::max(0, first - r);
            const int bottom = std::min(picture.rows, last + r);
            cv::Mat window;
            cv::GaussianBlur(picture.rowRange(top, bottom), window, cv::Size(k, k), 0, 0,
                             cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
            EXPECT_EQ(cv::norm(window.rowRange(first - top, last - top),
                               whole.rowRange(first, last), cv::NORM_INF),
                      0)
                << "k " << k << " rows " << first << "-" << last;
        }
    }
}

TEST(BandBlur, MatchesOracleForEveryHeightUpTo250) {
    const int widths[] = {1, 2, 3, 5, 17, 64};
    for (int height = 1; height <= 250; ++height) {
        const int width = widths[height % std::size(widths)];
        expectSameAsOracle(testing::noisePicture(height, width, CV_8UC3, height));
    }
}

TEST(BandBlur, MatchesOracleForAssortedSizes) {
    const cv::Size sizes[] = {{1, 1},     {1, 300},     {2, 1000},  {3, 4001},
                              {641, 479}, {1920, 1080}, {4001, 97}, {33, 2999}};
    for (const cv::Size& size : sizes) {
        expectSameAsOracle(testing::noisePicture(size.height, size.width, CV_8UC3, size.area()));
    }
}

TEST(BandBlur, MatchesOracleForWidenedGreyPicture) {
    cv::Mat colour;
    cv::cvtColor(testing::noisePicture(333, 71, CV_8UC1, 5), colour, cv::COLOR_GRAY2BGR);
    expectSameAsOracle(colour);
}

// However the picture is cut into blocks, the samples stay the same: rows
// of one block (and columns of one) are the extreme, blocks shorter than
// the kernel's reach read rows of several blocks above and below, and tiles
// narrower than it read columns of several tiles beside them.
TEST(BandBlur, MatchesOracleForEveryBlockShape) {
    const std::vector<int> blockRows = testing::thinned({1, 2, 7, 15, 16, 31, 64, 128, 1024});
    const std::vector<int> tileColumns = testing::thinned({1, 2, 5, 15, 16, 40, 2048});
    const cv::Size sizes[] = {{1, 1}, {13, 9}, {13, 19}, {37, 20}, {3, 39}, {61, 157}, {100, 250}};
    for (const cv::Size& size : sizes) {
        const cv::Mat picture =
            testing::noisePicture(size.height, size.width, CV_8UC3, 99 + size.area());
        for (const int rows : blockRows) {
            for (const int columns : tileColumns) {
                expectSameAsOracle(picture, rows, columns);
            }
        }
    }
}

// Wide pictures are cut into tiles by default; their seams must not show.
TEST(BandBlur, MatchesOracleAcrossTheDefaultTiles) {
    expectSameAsOracle(testing::noisePicture(260, 7001, CV_8UC3, 17));
}

}  // namespace
}  // namespace bandfocus
