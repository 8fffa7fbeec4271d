#include "effect/band_blur.hpp"

#include <algorithm>
#include <cstddef>

#include <opencv2/imgproc.hpp>

namespace bandfocus {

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

namespace {

// Rows begin..end-1, all of which end up at `level` (kSharp: they keep their
// own pixels).
struct Piece {
    int begin;
    int end;
    int level;

    // What the piece's blur reads: the piece and the kernel's reach of rows
    // on each side, clipped to the picture.
    [[nodiscard]] int windowBegin() const { return std::max(0, begin - level / 2); }
    [[nodiscard]] int windowEnd(int height) const { return std::min(height, end + level / 2); }
};

// Pieces blurred together, the first of them starting at row `begin`.
struct Strip {
    std::vector<Piece> pieces;
    int begin;
};

// Runs cut into pieces of at most pieceRows rows, grouped into strips of
// piecesPerStrip pieces, or more where the strip would otherwise start
// fewer than kMaxBlurRadius rows after the previous one.
std::vector<Strip> planStrips(const std::vector<RowRun>& runs, const BlurTiling& tiling) {
    std::vector<Strip> strips;
    for (const RowRun& run : runs) {
        for (int row = run.begin; row < run.end; row += tiling.pieceRows) {
            if (strips.empty() ||
                (static_cast<int>(strips.back().pieces.size()) >= tiling.piecesPerStrip &&
                 row - strips.back().begin >= kMaxBlurRadius)) {
                strips.push_back({{}, row});
            }
            strips.back().pieces.push_back(
                {row, std::min(run.end, row + tiling.pieceRows), run.level});
        }
    }
    return strips;
}

// Blurs one piece's window of the untouched picture into `scratch` and
// returns the piece's rows of it. The window is blurred as a picture of its
// own (BORDER_ISOLATED): the library then takes the same arithmetic as for
// the whole picture, and the piece's rows, which see only real rows or the
// picture's true edges, come out equal to the whole-picture blur.
cv::Mat blurPiece(const cv::Mat& image, const Piece& piece, cv::Mat& scratch) {
    const int top = piece.windowBegin();
    const int bottom = piece.windowEnd(image.rows);
    cv::Mat out = scratch.rowRange(0, bottom - top);
    cv::GaussianBlur(image.rowRange(top, bottom), out, cv::Size(piece.level, piece.level), 0, 0,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    return out.rowRange(piece.begin - top, piece.end - top);
}

void finishRows(const RowFinisher& finish, const cv::Mat& from, cv::Mat to) {
    if (from.empty()) {
        return;
    }
    if (finish) {
        finish(from, to);
    } else if (from.data != to.data) {
        from.copyTo(to);
    }
}

void runInParallel(int count, const std::function<void(int)>& task) {
    if (count == 1) {
        // A lone task may use the library's own threads.
        task(0);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, count),
        [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                task(i);
            }
        },
        count);
}

}  // namespace

BlurTiling defaultTiling(const cv::Mat& image) {
    // One window at a time, as tall as scratch of about a ninth of the
    // picture (at least 4 MiB) allows, blurred by the library's own threads:
    // they share the window's rows, so fewer rows are blurred twice than
    // with one shorter window per thread.
    constexpr int kMinPieceRows = 48;
    constexpr int kMaxPieceRows = 1024;
    constexpr int kHalo = 2 * kMaxBlurRadius;
    const std::size_t rowBytes = std::max<std::size_t>(1, image.cols * image.elemSize());
    const std::size_t budget =
        std::max<std::size_t>(std::size_t{4} << 20, rowBytes * image.rows / 9);
    const int budgetRows = static_cast<int>(std::min<std::size_t>(budget / rowBytes, 1 << 20));
    return {std::clamp(budgetRows - kHalo, kMinPieceRows, kMaxPieceRows), 1};
}

void applyBandBlur(cv::Mat& image) {
    applyBandBlur(image, defaultTiling(image));
}

void applyBandBlur(cv::Mat& image, const BlurTiling& tiling, const RowFinisher& finish) {
    CV_Assert(image.type() == CV_8UC3);
    CV_Assert(tiling.pieceRows > 0 && tiling.piecesPerStrip > 0);
    const int height = image.rows;
    const std::vector<Strip> strips = planStrips(levelRuns(height), tiling);

    // Strips are blurred one after another, top to bottom, each piece from
    // the untouched picture. A strip's results go into the picture only where
    // no later window reads: its last kMaxBlurRadius rows wait in `pending`
    // until the next strip has been blurred. Strips start at least that many
    // rows apart, so `pending` never holds more than one strip's tail.
    std::vector<cv::Mat> scratch;
    std::vector<cv::Mat> blurred;
    cv::Mat pending(kMaxBlurRadius, image.cols, image.type());
    std::vector<Piece> pendingPieces;

    for (std::size_t s = 0; s < strips.size(); ++s) {
        const std::vector<Piece>& pieces = strips[s].pieces;
        const int count = static_cast<int>(pieces.size());
        while (static_cast<int>(scratch.size()) < count) {
            // A window is never taller than the picture.
            scratch.emplace_back(std::min(height, tiling.pieceRows + 2 * kMaxBlurRadius),
                                 image.cols, image.type());
        }
        blurred.resize(pieces.size());
        runInParallel(count, [&](int i) {
            blurred[i] =
                pieces[i].level == kSharp ? cv::Mat() : blurPiece(image, pieces[i], scratch[i]);
        });

        // The previous strip's tail is no longer read by any window. It
        // starts kMaxBlurRadius rows above this strip.
        const int pendingRow = strips[s].begin - kMaxBlurRadius;
        for (const Piece& piece : pendingPieces) {
            const cv::Mat rows = image.rowRange(piece.begin, piece.end);
            finishRows(finish,
                       piece.level == kSharp
                           ? rows
                           : pending.rowRange(piece.begin - pendingRow, piece.end - pendingRow),
                       rows);
        }
        pendingPieces.clear();

        const int keepFrom = s + 1 < strips.size() ? strips[s + 1].begin - kMaxBlurRadius : height;
        runInParallel(count, [&](int i) {
            const Piece& piece = pieces[i];
            const int split = std::clamp(keepFrom, piece.begin, piece.end);
            const cv::Mat rows = image.rowRange(piece.begin, split);
            finishRows(finish,
                       piece.level == kSharp ? rows : blurred[i].rowRange(0, split - piece.begin),
                       rows);
            if (piece.level != kSharp && split < piece.end) {
                blurred[i]
                    .rowRange(split - piece.begin, piece.end - piece.begin)
                    .copyTo(pending.rowRange(split - keepFrom, piece.end - keepFrom));
            }
        });
        for (const Piece& piece : pieces) {
            if (piece.end > keepFrom) {
                pendingPieces.push_back({std::max(piece.begin, keepFrom), piece.end, piece.level});
            }
        }
    }
}

}  // namespace bandfocus
