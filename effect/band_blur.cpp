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

// Rows of the picture that one blurred piece reads: the piece and `radius`
// rows on each side, clipped to the picture.
struct Piece {
    int begin;
    int end;
    int level;
    int windowBegin() const { return std::max(0, begin - level / 2); }
    int windowEnd(int height) const { return std::min(height, end + level / 2); }
};

std::vector<Piece> cutPieces(const std::vector<RowRun>& runs, int pieceRows) {
    std::vector<Piece> pieces;
    for (const RowRun& run : runs) {
        if (run.level == kSharp) {
            continue;
        }
        for (int row = run.begin; row < run.end; row += pieceRows) {
            pieces.push_back({row, std::min(run.end, row + pieceRows), run.level});
        }
    }
    return pieces;
}

// Blurs one piece's window of the untouched picture into `scratch`. The
// window is blurred as a picture of its own (BORDER_ISOLATED): the library
// then takes the same arithmetic as for the whole picture, and the piece's
// rows, which see only real rows or the picture's true edges, come out equal
// to the whole-picture blur.
void blurWindow(const cv::Mat& image, const Piece& piece, cv::Mat& scratch) {
    const int top = piece.windowBegin();
    const int bottom = piece.windowEnd(image.rows);
    cv::Mat out = scratch.rowRange(0, bottom - top);
    cv::GaussianBlur(image.rowRange(top, bottom), out, cv::Size(piece.level, piece.level), 0, 0,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
}

// Copies picture rows [begin, end) from `from`, whose first row is picture
// row `fromRow`, into `to`, whose first row is picture row `toRow`.
void copyRows(const cv::Mat& from, int fromRow, cv::Mat& to, int toRow, int begin, int end) {
    if (begin < end) {
        from.rowRange(begin - fromRow, end - fromRow)
            .copyTo(to.rowRange(begin - toRow, end - toRow));
    }
}

}  // namespace

BlurTiling defaultTiling(const cv::Mat& image) {
    const std::size_t rowBytes = std::max<std::size_t>(1, image.cols * image.elemSize());
    const std::size_t imageBytes = rowBytes * static_cast<std::size_t>(image.rows);
    // Scratch of about a tenth of the picture, but never so little that the
    // rows blurred twice at piece edges dominate.
    const std::size_t budget = std::max<std::size_t>(8u << 20, imageBytes / 10);
    constexpr int kMinPieceRows = 32;
    constexpr int kMaxPieceRows = 1024;
    const std::size_t halo = std::size_t{2} * kMaxBlurRadius;
    const std::size_t minPieceBytes = (kMinPieceRows + halo) * rowBytes;
    const int threads = std::max(1, cv::getNumThreads());
    const int pieces = std::clamp(static_cast<int>(budget / minPieceBytes), 1, threads);
    const std::size_t rowsPerPiece = budget / (static_cast<std::size_t>(pieces) * rowBytes);
    const int pieceRows = static_cast<int>(std::clamp<std::size_t>(
        rowsPerPiece > halo ? rowsPerPiece - halo : 0, kMinPieceRows, kMaxPieceRows));
    return {pieceRows, pieces};
}

void applyBandBlur(cv::Mat& image) {
    applyBandBlur(image, defaultTiling(image));
}

void applyBandBlur(cv::Mat& image, const BlurTiling& tiling) {
    CV_Assert(image.type() == CV_8UC3);
    CV_Assert(tiling.pieceRows > 0 && tiling.piecesPerStrip > 0);
    const int height = image.rows;
    const std::vector<Piece> pieces = cutPieces(levelRuns(height), tiling.pieceRows);

    // Pieces are blurred a strip at a time, top to bottom, each from the
    // untouched picture. A strip's results may only be pasted where no later
    // window reads: its last kMaxBlurRadius rows wait in `pending` until the
    // next strip has been blurred. Strips start at least that many rows
    // apart, so `pending` never holds more than one strip's tail.
    std::vector<cv::Mat> scratch;
    cv::Mat pending(kMaxBlurRadius, image.cols, image.type());
    std::vector<RowRun> pendingRows;
    int pendingRow = 0;

    for (std::size_t first = 0; first < pieces.size();) {
        std::size_t last = first + 1;
        while (last < pieces.size() &&
               (last - first < static_cast<std::size_t>(tiling.piecesPerStrip) ||
                pieces[last].begin - pieces[first].begin < kMaxBlurRadius)) {
            ++last;
        }
        const std::size_t count = last - first;
        for (std::size_t i = scratch.size(); i < count; ++i) {
            scratch.emplace_back(tiling.pieceRows + 2 * kMaxBlurRadius, image.cols, image.type());
        }

        const auto blurPieces = [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                blurWindow(image, pieces[first + i], scratch[i]);
            }
        };
        if (count == 1) {
            // Let a lone window use the library's own threads.
            blurPieces(cv::Range(0, 1));
        } else {
            cv::parallel_for_(cv::Range(0, static_cast<int>(count)), blurPieces,
                              static_cast<double>(count));
        }

        for (const RowRun& rows : pendingRows) {
            copyRows(pending, pendingRow, image, 0, rows.begin, rows.end);
        }
        pendingRows.clear();

        const int keepFrom = last < pieces.size() ? pieces[last].begin - kMaxBlurRadius : height;
        for (std::size_t i = 0; i < count; ++i) {
            const Piece& piece = pieces[first + i];
            const int windowRow = piece.windowBegin();
            copyRows(scratch[i], windowRow, image, 0, piece.begin, std::min(piece.end, keepFrom));
            const int tail = std::max(piece.begin, keepFrom);
            if (tail < piece.end) {
                copyRows(scratch[i], windowRow, pending, keepFrom, tail, piece.end);
                pendingRows.push_back({tail, piece.end, piece.level});
            }
        }
        pendingRow = keepFrom;
        first = last;
    }
}

}  // namespace bandfocus
