// Which rows end up at which blur level.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "effect/band_blur.hpp"
#include "tests/support.hpp"

namespace bandfocus {
namespace {

// First row, last row (included), level.
struct Span {
    int first;
    int last;
    int level;
};

std::vector<Span> spansOf(int height) {
    std::vector<Span> spans;
    for (const RowRun& run : levelRuns(height)) {
        spans.push_back({run.begin, run.end - 1, run.level});
    }
    return spans;
}

bool operator==(const Span& a, const Span& b) {
    return a.first == b.first && a.last == b.last && a.level == b.level;
}

void PrintTo(const Span& s, std::ostream* os) {
    *os << s.first << "-" << s.last << ":" << s.level;
}

constexpr int S = kSharp;

struct GeometryCase {
    int height;
    std::vector<Span> spans;
};

TEST(BandGeometry, RowMapsOfTellingHeights) {
    const GeometryCase cases[] = {
        // t = 0: every band but the last collapses onto row 0.
        {1, {{0, 0, 13}}},
        {9, {{0, 8, 13}}},
        // t = 1: no sharp row at all.
        {10, {{0, 2, 31}, {3, 3, 27}, {4, 4, 21}, {5, 5, 13}, {6, 8, 5}, {9, 9, 13}}},
        {19, {{0, 2, 31}, {3, 3, 27}, {4, 4, 21}, {5, 5, 13}, {6, 8, 5}, {9, 18, 13}}},
        {20,
         {{0, 5, 31},
          {6, 7, 27},
          {8, 9, 21},
          {10, 11, 13},
          {12, 14, 5},
          {15, 16, S},
          {17, 18, 5},
          {19, 19, 13}}},
        // t = 3, odd: 8.5t and 9.5t truncate to 25 and 28.
        {39,
         {{0, 8, 31},
          {9, 11, 27},
          {12, 14, 21},
          {15, 17, 13},
          {18, 21, 5},
          {22, 24, S},
          {25, 27, 5},
          {28, 38, 13}}},
        {100,
         {{0, 29, 31},
          {30, 39, 27},
          {40, 49, 21},
          {50, 59, 13},
          {60, 70, 5},
          {71, 84, S},
          {85, 94, 5},
          {95, 99, 13}}},
        {1080,
         {{0, 323, 31},
          {324, 431, 27},
          {432, 539, 21},
          {540, 647, 13},
          {648, 756, 5},
          {757, 917, S},
          {918, 1025, 5},
          {1026, 1079, 13}}},
    };
    for (const GeometryCase& c : cases) {
        EXPECT_EQ(spansOf(c.height), c.spans) << "height " << c.height;
    }
}

TEST(BandGeometry, BandTableOfTenEightyRows) {
    const auto bands = bandTable(1080);
    const int expected[7][3] = {{0, 324, 31},  {324, 432, 27}, {432, 540, 21},  {540, 648, 13},
                                {648, 756, 5}, {918, 1026, 5}, {1026, 1080, 13}};
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_EQ(bands[i].top, expected[i][0]) << "band " << i;
        EXPECT_EQ(bands[i].bottom, expected[i][1]) << "band " << i;
        EXPECT_EQ(bands[i].level, expected[i][2]) << "band " << i;
    }
}

// Holds for every height: the runs tile the rows, the sharp band is
// floor(8.5t) - 7t - 1 rows (none for t < 2), and the rows the division by
// ten leaves over fall into the closing level-13 band.
TEST(BandGeometry, RunsTileEveryHeight) {
    for (int height = 1; height <= 5000; ++height) {
        const std::vector<RowRun> runs = levelRuns(height);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front().begin, 0);
        EXPECT_EQ(runs.back().end, height);
        EXPECT_EQ(runs.back().level, 13);
        EXPECT_LE(runs.back().begin, height / 10 * 10) << height;
        int sharp = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_LT(runs[i].begin, runs[i].end);
            if (i > 0) {
                EXPECT_EQ(runs[i].begin, runs[i - 1].end);
                EXPECT_NE(runs[i].level, runs[i - 1].level);
            }
            if (runs[i].level == kSharp) {
                sharp += runs[i].end - runs[i].begin;
            }
        }
        const int t = height / 10;
        EXPECT_EQ(sharp, std::max(0, static_cast<int>(8.5 * t) - 7 * t - 1)) << height;
    }
}

// The blocks cover every sample once, in order, each within one run and
// no larger than asked; tiles split the width into near-equal parts.
TEST(BandGeometry, BlocksCoverThePictureOnce) {
    const cv::Size sizes[] = {{1, 1}, {7, 19}, {100, 250}, {3073, 1080}, {9000, 31}};
    const std::vector<std::pair<int, int>> shapes =
        testing::thinned<std::pair<int, int>>({{1, 1}, {16, 5}, {128, 3072}, {1000, 4000}});
    for (const cv::Size& size : sizes) {
        const std::vector<int> levels = rowLevels(size.height);
        for (const auto& [rows, columns] : shapes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         ", blocks " + std::to_string(rows) + "x" + std::to_string(columns));
            // Counted in plain loops: blocks of one sample are millions of
            // blocks, which an OpenCV call and an assertion each would make
            // slow (under emulation, minutes).
            std::vector<int> covered(static_cast<std::size_t>(size.area()), 0);
            int lastBegin = 0;
            int outOfOrder = 0;
            int tooLarge = 0;
            int wrongLevels = 0;
            for (const RowBlock& block : rowBlocks(size.width, size.height, rows, columns)) {
                outOfOrder += block.begin < lastBegin;
                lastBegin = block.begin;
                tooLarge +=
                    block.end - block.begin > rows || block.columnEnd - block.columnBegin > columns;
                for (int row = block.begin; row < block.end; ++row) {
                    wrongLevels += levels[static_cast<std::size_t>(row)] != block.level;
                    for (int column = block.columnBegin; column < block.columnEnd; ++column) {
                        ++covered[static_cast<std::size_t>(row) * size.width + column];
                    }
                }
            }
            EXPECT_EQ(outOfOrder, 0);
            EXPECT_EQ(tooLarge, 0);
            EXPECT_EQ(wrongLevels, 0);
            EXPECT_EQ(*std::min_element(covered.begin(), covered.end()), 1);
            EXPECT_EQ(*std::max_element(covered.begin(), covered.end()), 1);
            const std::vector<int> tiles = columnTiles(size.width, columns);
            for (std::size_t i = 1; i + 1 < tiles.size(); ++i) {
                EXPECT_LE(std::abs((tiles[i + 1] - tiles[i]) - (tiles[1] - tiles[0])), 1);
            }
        }
    }
}

}  // namespace
}  // namespace bandfocus
