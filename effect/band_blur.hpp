// Graduated band blur: horizontal bands of the picture replaced by Gaussian
// blurs of the whole picture, heavy at the top, a sharp band at 0.7-0.85 of
// the height, moderate again below.
#pragma once

#include <array>
#include <functional>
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

// How applyBandBlur walks the picture: the rows are cut into `parts`
// parts of equal height, blurred at once, each on a thread of its own;
// within a part, runs are cut into pieces of at most `pieceRows` rows, and
// `piecesPerStrip` pieces are blurred at once.
struct BlurTiling {
    int pieceRows;
    int piecesPerStrip;
    int parts = 1;
};

// The most parts worth cutting `image` into: each holds rows of its own
// beside its pieces, and all scratch stays within about a ninth of the
// picture (at least 4 MiB); parts are at least 256 rows high.
int maxBlurParts(const cv::Mat& image);

// A tiling whose scratch stays small against the picture: one part per
// thread the library may use (cv::getNumThreads), at most maxBlurParts,
// each blurred one tall piece at a time.
BlurTiling defaultTiling(const cv::Mat& image);

// Receives rows of the composite once they are final: `from` holds them
// (it may be `to` itself for rows that stay sharp), `to` is where they go
// in the picture. Called from several threads at once, on disjoint rows.
using RowFinisher = std::function<void(const cv::Mat& from, cv::Mat& to)>;

// Replaces every row of `image` (8-bit, 3 channels) in place by the Gaussian
// blur of the whole picture at the row's level, border replicated, leaving
// the sharp rows as they are. The result equals blurring the whole picture
// at every level and pasting the bands, but only the rows that end up at a
// level are blurred at it, and only a few pieces of scratch are held.
// With `finish`, every row goes through it on its way into the picture (and
// the sharp ones in place), while it is still in the cache.
void applyBandBlur(cv::Mat& image);
void applyBandBlur(cv::Mat& image, const BlurTiling& tiling, const RowFinisher& finish = {});

}  // namespace bandfocus
