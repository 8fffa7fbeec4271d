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

// Where the rows of one part go once they are final. The rows its
// neighbours' windows read (kMaxBlurRadius at either inner edge) wait in
// `top` and `bottom` until every part is done; the rest go straight into
// the picture, through the finisher.
class PartSink {
  public:
    PartSink(cv::Mat& image, int begin, int end, const RowFinisher& finish)
        : image_(image),
          finish_(finish),
          topBegin_(begin),
          topEnd_(begin > 0 ? std::min(end, begin + kMaxBlurRadius) : begin),
          bottomBegin_(end < image.rows ? std::max(topEnd_, end - kMaxBlurRadius) : end),
          bottomEnd_(end) {
        if (topEnd_ > topBegin_) {
            top_.create(topEnd_ - topBegin_, image.cols, image.type());
        }
        if (bottomEnd_ > bottomBegin_) {
            bottom_.create(bottomEnd_ - bottomBegin_, image.cols, image.type());
        }
    }

    // Rows begin..end-1 of the composite, held in `from` (which may be
    // those very rows of the picture, for sharp ones).
    void deliver(int begin, int end, const cv::Mat& from) const {
        const auto part = [&](int a, int b) { return from.rowRange(a - begin, b - begin); };
        const int heldTop = std::clamp(topEnd_, begin, end);
        const int heldBottom = std::clamp(bottomBegin_, heldTop, end);
        if (heldTop > begin) {
            part(begin, heldTop).copyTo(top_.rowRange(begin - topBegin_, heldTop - topBegin_));
        }
        if (heldBottom > heldTop) {
            finishRows(finish_, part(heldTop, heldBottom), image_.rowRange(heldTop, heldBottom));
        }
        if (end > heldBottom) {
            part(heldBottom, end)
                .copyTo(bottom_.rowRange(heldBottom - bottomBegin_, end - bottomBegin_));
        }
    }

    // Once no window reads the picture any more.
    void deliverHeld() const {
        if (!top_.empty()) {
            finishRows(finish_, top_, image_.rowRange(topBegin_, topEnd_));
        }
        if (!bottom_.empty()) {
            finishRows(finish_, bottom_, image_.rowRange(bottomBegin_, bottomEnd_));
        }
    }

  private:
    cv::Mat& image_;
    const RowFinisher& finish_;
    int topBegin_;
    int topEnd_;
    int bottomBegin_;
    int bottomEnd_;
    cv::Mat top_;
    cv::Mat bottom_;
};

// Where part p of `parts` starts, for p = 0..parts: the parts take about
// equal work, a row's work growing with its kernel side (the two passes of
// a k x k blur take about 2k operations a sample) beside a little for
// writing it back.
std::vector<int> partBounds(const std::vector<RowRun>& runs, int height, int parts) {
    const auto work = [](int level) { return static_cast<double>(2 * level + 4); };
    double total = 0;
    for (const RowRun& run : runs) {
        total += work(run.level) * (run.end - run.begin);
    }
    std::vector<int> bounds{0};
    double done = 0;
    for (const RowRun& run : runs) {
        for (int row = run.begin; row < run.end; ++row) {
            done += work(run.level);
            if (static_cast<int>(bounds.size()) < parts &&
                done >= total * static_cast<double>(bounds.size()) / parts) {
                bounds.push_back(row + 1);
            }
        }
    }
    while (static_cast<int>(bounds.size()) < parts + 1) {
        bounds.push_back(height);
    }
    bounds.back() = height;
    return bounds;
}

// The runs, cut to rows begin..end-1.
std::vector<RowRun> runsWithin(const std::vector<RowRun>& runs, int begin, int end) {
    std::vector<RowRun> within;
    for (const RowRun& run : runs) {
        if (run.end > begin && run.begin < end) {
            within.push_back({std::max(run.begin, begin), std::min(run.end, end), run.level});
        }
    }
    return within;
}

// Blurs the rows of `runs` in place, strip after strip, top to bottom, each
// piece from the untouched picture. A strip's results go on only where no
// later window reads: its last kMaxBlurRadius rows wait in `pending` until
// the next strip has been blurred. Strips start at least that many rows
// apart, so `pending` never holds more than one strip's tail.
void blurRuns(cv::Mat& image, const std::vector<RowRun>& runs, const BlurTiling& tiling,
              const PartSink& sink) {
    if (runs.empty()) {
        return;
    }
    const int height = image.rows;
    const int last = runs.back().end;
    const std::vector<Strip> strips = planStrips(runs, tiling);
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
            sink.deliver(piece.begin, piece.end,
                         piece.level == kSharp
                             ? image.rowRange(piece.begin, piece.end)
                             : pending.rowRange(piece.begin - pendingRow, piece.end - pendingRow));
        }
        pendingPieces.clear();

        const int keepFrom = s + 1 < strips.size() ? strips[s + 1].begin - kMaxBlurRadius : last;
        runInParallel(count, [&](int i) {
            const Piece& piece = pieces[i];
            const int split = std::clamp(keepFrom, piece.begin, piece.end);
            if (split > piece.begin) {
                sink.deliver(piece.begin, split,
                             piece.level == kSharp ? image.rowRange(piece.begin, split)
                                                   : blurred[i].rowRange(0, split - piece.begin));
            }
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

// Scratch for the whole picture: about a ninth of it, at least 4 MiB.
int scratchRows(const cv::Mat& image) {
    const std::size_t rowBytes = std::max<std::size_t>(1, image.cols * image.elemSize());
    const std::size_t budget =
        std::max<std::size_t>(std::size_t{4} << 20, rowBytes * image.rows / 9);
    return static_cast<int>(std::min<std::size_t>(budget / rowBytes, 1 << 20));
}

// Rows a part holds beside its pieces: the window's reach on both sides,
// the pending tail and the rows held back at both inner edges.
constexpr int kPartOverheadRows = 5 * kMaxBlurRadius;
constexpr int kMinPieceRows = 64;
constexpr int kMinPartRows = 256;

}  // namespace

int maxBlurParts(const cv::Mat& image) {
    return std::clamp(scratchRows(image) / (kMinPieceRows + kPartOverheadRows), 1,
                      std::max(1, image.rows / kMinPartRows));
}

BlurTiling defaultTiling(const cv::Mat& image) {
    // One part per thread the library may use, as many as scratch allows,
    // each blurred on its own thread in pieces as tall as its share of
    // scratch allows: one job for the thread pool, rather than one per
    // piece and per row block, and few rows blurred twice.
    constexpr int kMaxPieceRows = 1024;
    const int parts = std::min(maxBlurParts(image), std::max(1, cv::getNumThreads()));
    return {
        std::clamp(scratchRows(image) / parts - kPartOverheadRows, kMinPieceRows, kMaxPieceRows), 1,
        parts};
}

void applyBandBlur(cv::Mat& image) {
    applyBandBlur(image, defaultTiling(image));
}

void applyBandBlur(cv::Mat& image, const BlurTiling& tiling, const RowFinisher& finish) {
    CV_Assert(image.type() == CV_8UC3);
    CV_Assert(tiling.pieceRows > 0 && tiling.piecesPerStrip > 0 && tiling.parts > 0);
    const int height = image.rows;
    const std::vector<RowRun> runs = levelRuns(height);
    const int parts = std::max(1, std::min(tiling.parts, height));
    const std::vector<int> bounds = partBounds(runs, height, parts);
    std::vector<PartSink> sinks;
    sinks.reserve(static_cast<std::size_t>(parts));
    for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
        sinks.emplace_back(image, bounds[p], bounds[p + 1], finish);
    }
    // A part reads at most kMaxBlurRadius rows beyond its own, which its
    // neighbours hold back until all parts are done.
    runInParallel(parts, [&](int p) {
        const auto part = static_cast<std::size_t>(p);
        blurRuns(image, runsWithin(runs, bounds[part], bounds[part + 1]), tiling, sinks[part]);
    });
    for (const PartSink& sink : sinks) {
        sink.deliverHeld();
    }
}

}  // namespace bandfocus
