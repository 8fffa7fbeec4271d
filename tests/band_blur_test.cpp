// The band blur against the long-way composition, sample for sample.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "effect/band_blur.hpp"
#include "effect/tone_curve.hpp"
#include "tests/oracle.hpp"
#include "tests/support.hpp"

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

void expectSameAsOracle(const cv::Mat& picture, const BlurTiling* tiling = nullptr) {
    cv::Mat expected = picture.clone();
    oracle::compositeBands(expected);
    cv::Mat actual = picture.clone();
    if (tiling != nullptr) {
        applyBandBlur(actual, *tiling);
    } else {
        applyBandBlur(actual);
    }
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0)
        << picture.cols << "x" << picture.rows << ": " << firstDifference(actual, expected);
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

// However the rows are cut into parts, pieces and strips, the samples stay
// the same: tiny pieces make strips cross run edges, hold back pending rows
// and span several runs; parts shorter than the rows their neighbours read
// hold back all their rows, and parts of one row each are the extreme.
TEST(BandBlur, MatchesOracleForEveryTiling) {
    const BlurTiling tilings[] = {{1, 1},       {1, 4},       {2, 3},      {7, 1},      {15, 2},
                                  {16, 2},      {31, 5},      {64, 8},     {1024, 1},   {1024, 16},
                                  {1, 1, 2},    {2, 3, 3},    {7, 1, 5},   {16, 2, 40}, {64, 1, 16},
                                  {1024, 1, 7}, {1, 4, 5000}, {1024, 1, 2}};
    const int heights[] = {1, 9, 10, 19, 20, 31, 39, 100, 157, 250, 1080};
    for (const int height : heights) {
        const cv::Mat picture = testing::noisePicture(height, 13, CV_8UC3, 99 + height);
        for (const BlurTiling& tiling : tilings) {
            SCOPED_TRACE("piece rows " + std::to_string(tiling.pieceRows) + ", pieces " +
                         std::to_string(tiling.piecesPerStrip) + ", parts " +
                         std::to_string(tiling.parts));
            expectSameAsOracle(picture, &tiling);
        }
    }
}

TEST(BandBlur, DefaultTilingKeepsScratchSmall) {
    const cv::Mat big(6000, 4000, CV_8UC3);
    const BlurTiling tiling = defaultTiling(big);
    // Each part: its pieces' windows, the pending tail, the held edges.
    const double scratchRows =
        static_cast<double>(tiling.parts) *
        (tiling.piecesPerStrip * (tiling.pieceRows + 2 * kMaxBlurRadius) + 3 * kMaxBlurRadius);
    EXPECT_LE(scratchRows / big.rows, 0.12);
    EXPECT_GE(tiling.pieceRows, 32);
    EXPECT_LE(tiling.parts, maxBlurParts(big));
}

// The tool's own path: the tone curve applied by the band blur as each row
// is finished. A row toned twice, or not at all, would show.
TEST(BandBlur, FinisherSeesEveryRowOnceAfterCompositing) {
    const ToneTable tone = buildToneTable(kToneGamma);
    const RowFinisher toneRows = [&tone](const cv::Mat& from, cv::Mat& to) {
        applyToneTable(from, to, tone);
    };
    const cv::Size sizes[] = {{1, 1}, {5, 19}, {37, 250}, {700, 1001}, {2000, 1500}};
    const BlurTiling small{9, 3, 4};
    for (const cv::Size& size : sizes) {
        const cv::Mat picture =
            testing::noisePicture(size.height, size.width, CV_8UC3, size.area());
        const cv::Mat expected = oracle::finishedPicture(picture);
        for (const BlurTiling& tiling : {defaultTiling(picture), small}) {
            cv::Mat actual = picture.clone();
            applyBandBlur(actual, tiling, toneRows);
            EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0)
                << size << ": " << firstDifference(actual, expected);
        }
    }
}

}  // namespace
}  // namespace bandfocus
