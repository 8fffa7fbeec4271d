/*
 * Turns a picture's height into a blur level for each row, groups those rows into blocks, and
 * computes the pixels of one block at a time. The plan flows from bandTable through rowLevels and
 * levelRuns to rowBlocks; a caller then cuts out the rows between windowBegin and windowEnd and
 * hands them to blurBlock. Nothing is kept between calls except the scratch buffer the caller
 * passes in.
 */
#include "effect/band_blur.hpp"

#include <algorithm>
#include <cstddef>

#include <opencv2/imgproc.hpp>

namespace bandfocus {

// Bounds are multiples of a tenth of the height, rounded down: 109 rows give t = 10, a sharp gap
// at rows 71 to 84, and a last band from 95 that takes in the leftover rows. Below 10 rows t is 0,
// so the last band covers the whole picture.
std::array<Band, 7> bandTable(int height) {
    const int t = height / 10;
    // Truncation towards zero; t is never negative, so this is the floor.
    const int t85 = static_cast<int>(8.5 * t);
    const int t95 = static_cast<int>(9.5 * t);
    return {{
        {0, 3 * t, 31},
        {3 * t, 4 * t, 27},
        {4 * t, 5 * t, 21},
        {5 * t, 6 * t, 13},
        {6 * t, 7 * t, 5},
        {t85, t95, 5},
        {t95, height, 13},
    }};
}

std::vector<int> rowLevels(int height) {
    std::vector<int> levels(static_cast<std::size_t>(std::max(height, 0)), kSharp);
    for (const Band& band : bandTable(height)) {
        for (int row = band.top; row <= std::min(band.bottom, height - 1); ++row) {
            levels[static_cast<std::size_t>(row)] = band.level;
        }
    }
    return levels;
}

std::vector<RowRun> levelRuns(int height) {
    std::vector<RowRun> runs;
    const std::vector<int> levels = rowLevels(height);
    for (int row = 0; row < height; ++row) {
        const int level = levels[static_cast<std::size_t>(row)];
        if (runs.empty() || runs.back().level != level) {
            runs.push_back({row, row, level});
        }
        runs.back().end = row + 1;
    }
    return runs;
}

int windowBegin(const RowBlock& block) {
    return std::max(0, block.begin - block.level / 2);
}

int windowEnd(const RowBlock& block, int height) {
    return std::min(height, block.end + block.level / 2);
}

std::vector<int> columnTiles(int width, int tileColumns) {
    // Rounds up: 10 columns in tiles of at most 4 make 3 tiles, with bounds 0, 3, 6, 10.
    const int count = std::max(1, (width + tileColumns - 1) / std::max(1, tileColumns));
    std::vector<int> bounds;
    for (int i = 0; i <= count; ++i) {
        bounds.push_back(static_cast<int>(static_cast<long long>(width) * i / count));
    }
    return bounds;
}

std::vector<RowBlock> rowBlocks(int width, int height, int blockRows, int tileColumns) {
    const std::vector<int> tiles = columnTiles(width, tileColumns);
    std::vector<RowBlock> blocks;
    for (const RowRun& run : levelRuns(height)) {
        // blockRows is the step, so it must be positive for the loop to advance.
        for (int row = run.begin; row < run.end; row += blockRows) {
            for (std::size_t i = 0; i + 1 < tiles.size(); ++i) {
                blocks.push_back(
                    {row, std::min(run.end, row + blockRows), run.level, tiles[i], tiles[i + 1]});
            }
        }
    }
    return blocks;
}

// The returned Mat shares memory with window or scratch, so a blurred block must be used or copied
// before scratch serves another call.
cv::Mat blurBlock(const cv::Mat& window, const RowBlock& block, int width, int height,
                  cv::Mat& scratch) {
    const int top = windowBegin(block);
    CV_Assert(window.rows == windowEnd(block, height) - top && window.cols == width);
    const cv::Range rows(block.begin - top, block.end - top);
    if (block.level == kSharp) {
        return window(rows, cv::Range(block.columnBegin, block.columnEnd));
    }
    const int reach = block.level / 2;
    const int left = std::max(0, block.columnBegin - reach);
    const int right = std::min(width, block.columnEnd + reach);
    scratch.create(std::max(scratch.rows, window.rows), std::max(scratch.cols, right - left),
                   window.type());
    // Already has the output's size and type, so the blur writes into scratch.
    cv::Mat blurred = scratch(cv::Rect(0, 0, right - left, window.rows));
    // Blurred as a picture of its own (BORDER_ISOLATED), the window takes
    // the library's fixed-point arithmetic, the same as the whole picture
    // does; the block's samples, whose kernels see only real samples or the
    // picture's true edges, come out equal to the whole-picture blur.
    cv::GaussianBlur(window.colRange(left, right), blurred, cv::Size(block.level, block.level), 0,
                     0, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    return blurred(rows, cv::Range(block.columnBegin - left, block.columnEnd - left));
}

}  // namespace bandfocus
