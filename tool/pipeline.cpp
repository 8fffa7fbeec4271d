#include "tool/pipeline.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "effect/band_blur.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

namespace {

// Rows a step decodes or encodes at once: short steps keep the rows that
// are read and written in the cache, and let other steps in between.
constexpr int kReadRows = 16;
constexpr int kWriteRows = 32;
// More threads than any run starts.
constexpr int kMaxThreads = 64;

// A window of up to this many rows is never split by the ring's end: the
// ring's first rows are repeated after its last.
int repeatedRows(const PipelineShape& shape) {
    return shape.blockRows + 2 * kMaxBlurRadius;
}

class Pipeline {
  public:
    Pipeline(RowSource& source, RowSink& sink, const ToneTable& tone, const PipelineShape& shape)
        : source_(source),
          sink_(sink),
          tone_(tone),
          shape_(shape),
          width_(source.width()),
          height_(source.height()),
          blocks_(rowBlocks(width_, height_, shape.blockRows, shape.tileColumns)),
          done_(blocks_.size(), false),
          oldestRead_(blocks_.size() + 1, height_),
          input_(shape.inputRows + repeatedRows(shape), width_, CV_8UC3),
          output_(shape.outputRows, width_, CV_8UC3) {
        CV_Assert(shape.inputRows >= shape.blockRows + 2 * kMaxBlurRadius + 1 &&
                  shape.outputRows >= shape.blockRows);
        // The oldest input row that block i or any later one reads.
        for (std::size_t i = blocks_.size(); i-- > 0;) {
            oldestRead_[i] = std::min(oldestRead_[i + 1], windowBegin(blocks_[i]));
        }
    }

    // One thread's share of the run: steps until the picture is through or
    // a step failed.
    void work() {
        cv::Mat scratch;
        Step::Kind last = Step::none;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!failure_ && written_ < height_) {
            const Step step = nextStep(last);
            if (step.kind == Step::none) {
                changed_.wait(lock);
                continue;
            }
            lock.unlock();
            try {
                run(step, scratch);
            } catch (...) {
                lock.lock();
                if (!failure_) {
                    failure_ = std::current_exception();
                }
                break;
            }
            lock.lock();
            last = step.kind;
            complete(step);
            // This thread takes one of the steps now ready; others wake for
            // the rest (waking all on every step costs more than it gains).
            for (int ready = readySteps(); ready > 1; --ready) {
                changed_.notify_one();
            }
        }
        changed_.notify_all();
    }

    void rethrowFailure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

  private:
    struct Step {
        enum Kind { none, read, blur, write } kind = none;
        int first = 0;  // the first row read or written, or the block blurred
        int count = 0;  // rows read or written
    };

    // The rows of the result that are final: all above the first block not
    // yet done.
    int finishedRows() const {
        return firstUndone_ < blocks_.size() ? blocks_[firstUndone_].begin : height_;
    }

    // The rows past the last one read that the input ring may take: a
    // slot takes a new row once no block left reads the row before.
    int readableEnd() const { return oldestRead_[firstUndone_] + shape_.inputRows; }

    bool canWrite() const { return !writing_ && written_ < finishedRows(); }
    bool canRead() const { return !reading_ && read_ < height_ && read_ < readableEnd(); }
    // Block i's input has all arrived and its output has room.
    bool canBlur(std::size_t i) const {
        return i < blocks_.size() && windowEnd(blocks_[i], height_) <= read_ &&
               blocks_[i].end <= written_ + shape_.outputRows;
    }

    // What is ready, the steps that free rows first; but a thread that
    // has just decoded (or encoded) goes on doing so while it can, so that
    // the codec's state stays in one core's cache. Called locked; marks the
    // step taken.
    Step nextStep(Step::Kind last) {
        if (last == Step::read && canRead()) {
            return takeRead();
        }
        if (canWrite()) {
            writing_ = true;
            return {Step::write, written_, std::min(kWriteRows, finishedRows() - written_)};
        }
        if (canRead()) {
            return takeRead();
        }
        if (canBlur(nextBlock_)) {
            return {Step::blur, static_cast<int>(nextBlock_++), 0};
        }
        return {};
    }

    Step takeRead() {
        reading_ = true;
        return {Step::read, read_, std::min({kReadRows, height_ - read_, readableEnd() - read_})};
    }

    // How many steps could start now, at most one per thread. Called locked.
    int readySteps() const {
        int ready = (canWrite() ? 1 : 0) + (canRead() ? 1 : 0);
        for (std::size_t i = nextBlock_; ready < kMaxThreads && canBlur(i); ++i) {
            ++ready;
        }
        return ready;
    }

    void complete(const Step& step) {
        switch (step.kind) {
            case Step::read:
                read_ += step.count;
                reading_ = false;
                break;
            case Step::write:
                written_ += step.count;
                writing_ = false;
                break;
            case Step::blur:
                done_[static_cast<std::size_t>(step.first)] = true;
                while (firstUndone_ < blocks_.size() && done_[firstUndone_]) {
                    ++firstUndone_;
                }
                break;
            case Step::none:
                break;
        }
    }

    unsigned char* inputRow(int row) { return input_.ptr(row % shape_.inputRows); }
    unsigned char* outputRow(int row) { return output_.ptr(row % shape_.outputRows); }

    void run(const Step& step, cv::Mat& scratch) {
        switch (step.kind) {
            case Step::read:
                read(step.first, step.count);
                break;
            case Step::blur:
                blur(blocks_[static_cast<std::size_t>(step.first)], scratch);
                break;
            case Step::write:
                write(step.first, step.count);
                break;
            case Step::none:
                break;
        }
    }

    void read(int first, int count) {
        std::array<unsigned char*, kReadRows> rows{};
        for (int i = 0; i < count; ++i) {
            rows[static_cast<std::size_t>(i)] = inputRow(first + i);
        }
        source_.readRows(rows.data(), count);
        for (int row = first; row < first + count; ++row) {
            const int slot = row % shape_.inputRows;
            if (slot < repeatedRows(shape_)) {
                std::memcpy(input_.ptr(shape_.inputRows + slot), input_.ptr(slot), input_.step);
            }
        }
    }

    void blur(const RowBlock& block, cv::Mat& scratch) {
        const int top = windowBegin(block);
        const cv::Mat window(windowEnd(block, height_) - top, width_, CV_8UC3, inputRow(top),
                             input_.step);
        const cv::Mat rows = blurBlock(window, block, width_, height_, scratch);
        // Into the output ring, in two parts where the block wraps round it.
        for (int row = block.begin; row < block.end;) {
            const int slot = row % shape_.outputRows;
            const int count = std::min(block.end - row, shape_.outputRows - slot);
            cv::Mat into = output_(cv::Range(slot, slot + count),
                                   cv::Range(block.columnBegin, block.columnEnd));
            applyToneTable(rows.rowRange(row - block.begin, row - block.begin + count), into,
                           tone_);
            row += count;
        }
    }

    void write(int first, int count) {
        std::array<const unsigned char*, kWriteRows> rows{};
        for (int i = 0; i < count; ++i) {
            rows[static_cast<std::size_t>(i)] = outputRow(first + i);
        }
        sink_.writeRows(rows.data(), count);
        if (first + count == height_) {
            sink_.finish();
        }
    }

    RowSource& source_;
    RowSink& sink_;
    const ToneTable& tone_;
    const PipelineShape shape_;
    const int width_;
    const int height_;
    const std::vector<RowBlock> blocks_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::vector<bool> done_;
    std::size_t firstUndone_ = 0;
    std::size_t nextBlock_ = 0;
    int read_ = 0;
    int written_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    std::exception_ptr failure_;

    std::vector<int> oldestRead_;
    cv::Mat input_;
    cv::Mat output_;
};

}  // namespace

PipelineShape pipelineShape(int threads) {
    // Measured on 24 MP: blocks of 64 to 512 rows, and tiles of 2048 to
    // 8192 columns, cost the same CPU within a few per cent (the rows a
    // window reads beyond its block against the cache its rows stay in, and
    // the library's set-up of each blur), so the smaller ones, which keep
    // the rings and each thread's scratch small.
    return pipelineShapeFor(threads > 1 ? 2 : 1);
}

PipelineShape pipelineShapeFor(int rowsInFlight) {
    constexpr int kBlockRows = 96;
    constexpr int kTileColumns = 2048;
    const int inFlight = std::max(1, rowsInFlight);
    return {kBlockRows, kTileColumns, inFlight * kBlockRows + 2 * kMaxBlurRadius + kReadRows,
            inFlight * kBlockRows + kWriteRows};
}

std::size_t pipelineBytes(const PipelineShape& shape, int width, int threads) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    const std::size_t tile = static_cast<std::size_t>(
        std::min(width, columnTiles(width, shape.tileColumns)[1] + 2 * kMaxBlurRadius));
    const std::size_t scratch =
        static_cast<std::size_t>(shape.blockRows + 2 * kMaxBlurRadius) * tile * 3;
    return rowBytes *
               static_cast<std::size_t>(shape.inputRows + repeatedRows(shape) + shape.outputRows) +
           scratch * static_cast<std::size_t>(threads);
}

void streamPicture(RowSource& source, RowSink& sink, const ToneTable& tone, Executor& executor,
                   int helpers, const PipelineShape& shape) {
    Pipeline pipeline(source, sink, tone, shape);
    {
        // Each helper's share is one long task; those no thread takes run
        // once the picture is through, and find nothing left to do.
        TaskGroup helping(executor);
        for (int i = 0; i < helpers; ++i) {
            helping.run([&pipeline] { pipeline.work(); });
        }
        pipeline.work();
        helping.wait();
    }
    pipeline.rethrowFailure();
}

}  // namespace bandfocus
