// Graduated band blur: horizontal bands of the picture replaced by Gaussian
// blurs of the whole picture, heavy at the top, a sharp band at 0.7-0.85 of
// the height, moderate again below.
//
// What each row gets (bandTable, rowLevels, levelRuns, rowBlocks) is kept
// apart from how a block of rows is computed (blurBlock): the band blur of
// a picture is its blocks, each blurred from the untouched rows its window
// covers, in any order and on any thread.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace bandfocus {

// Kernel sides of the five blur levels, lightest first.
inline constexpr std::array<int, 5> kBlurLevels{5, 13, 21, 27, 31};

// Level value of rows that keep their own pixels.
inline constexpr int kSharp = 0;

// Rows above and below a row that its heaviest blur reads.
inline constexpr int kMaxBlurRadius = 31 / 2;

// One band of the composite: rows top..bottom, both included, take the blur
// of kernel side `level`. `bottom` may lie past the last row; it is clipped.
struct Band {
    int top;
    int bottom;
    int level;
};

// The seven bands for a picture `height` rows high, in the order they are
// pasted; a later band wins the rows it shares with an earlier one.
std::array<Band, 7> bandTable(int height);

// Which level each row ends up with once every band is pasted (kSharp for
// the rows no band covers).
std::vector<int> rowLevels(int height);

// Rows begin..end-1 all end up with `level`.
struct RowRun {
    int begin;
    int end;
    int level;
};

// rowLevels as maximal runs of equal level, top to bottom.
std::vector<RowRun> levelRuns(int height);

// A block of the result: rows begin..end-1, columns
// columnBegin..columnEnd-1, all at `level`.
struct RowBlock {
    int begin;
    int end;
    int level;
    int columnBegin;
    int columnEnd;
};

// The input rows a block's blur reads: its own and the kernel's reach
// above and below, clipped to the picture.
int windowBegin(const RowBlock& block);
int windowEnd(const RowBlock& block, int height);

// The picture cut into blocks, top to bottom and left to right within a
// row of blocks: each run of levelRuns into blocks of at most `blockRows`
// rows, and the width into `columnTiles(width, tileColumns)`.
std::vector<RowBlock> rowBlocks(int width, int height, int blockRows, int tileColumns);

// Column bounds of the tiles that cut `width` into near-equal parts of at
// most `tileColumns` columns: tiles[i]..tiles[i+1]-1.
std::vector<int> columnTiles(int width, int tileColumns);

// The block's rows of the band blur. `window` holds the input rows
// windowBegin(block)..windowEnd(block, height)-1, all columns. For a blurred
// block, its window's columns around the block (the kernel's reach on each
// side, clipped) are blurred as a picture of their own into `scratch`
// (reallocated when too small), and the block's part of it is returned;
// for a sharp block, the window's part itself. Either way the samples equal
// those of the whole-picture blur, border replicated.
cv::Mat blurBlock(const cv::Mat& window, const RowBlock& block, int width, int height,
                  cv::Mat& scratch);

}  // namespace bandfocus
