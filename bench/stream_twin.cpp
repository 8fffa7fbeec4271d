// The streaming codec floor: a JPEG decoded a few rows at a time and saved
// exactly as bandfocus does (same decoder and encoder set-up, same safe
// write), with no effect. The decoder fills a ring of rows that the encoder
// empties on a second thread; with --one-thread one thread does both in
// turn. stream_twin [--one-thread] FILE writes FILE.tiltshift.jpg.

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/jpeg_sink.hpp"
#include "codec/jpeg_source.hpp"
#include "tool/replace_file.hpp"

namespace {

// Must be at least kStepRows: with less, fill() would wait for room that even an empty ring does
// not have.
constexpr int kRingRows = 256;
// The most rows moved in one step, and so the size of the pointer arrays in readStep and
// writeStep.
constexpr int kStepRows = 16;

// Rows through a ring: `read` fills rows in order, `write` empties them.
class Ring {
  public:
    // Keeps references, so source and sink must outlive the ring. rowBytes_ is declared before
    // rows_ and so is ready when rows_ is sized from it.
    Ring(bandfocus::RowSource& source, bandfocus::RowSink& sink)
        : source_(source),
          sink_(sink),
          rowBytes_(static_cast<std::size_t>(source.width()) * 3),
          rows_(rowBytes_ * kRingRows) {}

    // Fills the ring; a failure stops the writer too.
    void read() {
        try {
            fill();
        } catch (...) {
            // The flag changes under the lock, so the writer cannot miss it between testing its
            // condition and falling asleep.
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            changed_.notify_all();
            throw;
        }
    }

    // Takes rows as soon as there are some, even fewer than a full step, and finishes the sink
    // only after the last row.
    void write() {
        for (int row = 0; row < source_.height();) {
            int ready = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return read_ > row || stopped_; });
                // Tested before the rows are used, so a failed read ends the writing even if good
                // rows are still waiting.
                if (stopped_) {
                    throw std::runtime_error("reading failed");
                }
                // A copy suffices once the lock is gone, because read_ only grows.
                ready = read_;
            }
            // At least 1 after the wait. With row 16 and ready 48, 16 of the 32 rows are taken,
            // and the next pass need not wait.
            const int count = std::min(kStepRows, ready - row);
            // Encodes without the lock, so decoding goes on meanwhile. These slots cannot be
            // overwritten, because written_ moves past them only afterwards.
            writeStep(row, count);
            row += count;
            const std::lock_guard<std::mutex> lock(mutex_);
            written_ = row;
            changed_.notify_all();
        }
        sink_.finish();
    }

    // Both in turn, on the calling thread.
    void alternate() {
        for (int row = 0; row < source_.height();) {
            // One thread fills and then empties the same slots, so neither the lock nor the
            // counters are needed.
            const int count = std::min(kStepRows, source_.height() - row);
            readStep(row, count);
            writeStep(row, count);
            row += count;
        }
        sink_.finish();
    }

  private:
    void fill() {
        for (int row = 0; row < source_.height();) {
            const int count = std::min(kStepRows, source_.height() - row);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Waits until the step fits without covering unwritten rows. At row 256 with
                // nothing written, 272 is over 256; once 16 rows are written, 272 - 16 = 256 fits,
                // and slots 0 to 15 are used again.
                changed_.wait(lock, [&] { return row + count - written_ <= kRingRows; });
            }
            // Decodes without the lock; the writer does not touch these slots until read_ has
            // moved past them.
            readStep(row, count);
            row += count;
            const std::lock_guard<std::mutex> lock(mutex_);
            read_ = row;
            changed_.notify_all();
        }
    }

    // Row 300 lies in slot 44, where row 44 was before, so the address is good only while the row
    // is between written_ and read_ or being filled.
    unsigned char* slot(int row) {
        return rows_.data() + static_cast<std::size_t>(row % kRingRows) * rowBytes_;
    }
    void readStep(int row, int count) {
        unsigned char* rows[kStepRows];
        for (int i = 0; i < count; ++i) {
            rows[i] = slot(row + i);
        }
        source_.readRows(rows, count);
    }
    void writeStep(int row, int count) {
        const unsigned char* rows[kStepRows];
        for (int i = 0; i < count; ++i) {
            rows[i] = slot(row + i);
        }
        sink_.writeRows(rows, count);
    }

    bandfocus::RowSource& source_;
    bandfocus::RowSink& sink_;
    std::size_t rowBytes_;
    std::vector<unsigned char> rows_;
    // Guards read_, written_ and stopped_, but not the pixels: the two counters decide which
    // thread may touch a slot.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Rows filled so far, as written_ counts rows emptied; in threaded use written_ <= read_ <=
    // written_ + kRingRows.
    int read_ = 0;
    int written_ = 0;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const bool oneThread = argc == 3 && std::strcmp(argv[1], "--one-thread") == 0;
    if (argc != 2 && !oneThread) {
        return 2;
    }
    // The file is the last argument with or without the option.
    const std::string input = argv[argc - 1];
    try {
        bandfocus::File file(std::fopen(input.c_str(), "rb"));
        if (!file || !bandfocus::startsAsJpeg(file.get())) {
            return 1;
        }
        const auto source = bandfocus::openJpegRows(std::move(file));
        bandfocus::ReplacementFile output;
        if (!source || !output.open(input + ".tiltshift.jpg")) {
            return 1;
        }
        // The callback refers to `output`, which is declared earlier and therefore outlives the
        // sink.
        const auto sink =
            bandfocus::jpegSink(source->width(), source->height(), source->colourProfile(),
                                [&output](const unsigned char* data, std::size_t size) {
                                    return output.write(data, size);
                                });
        Ring ring(*source, *sink);
        if (oneThread) {
            ring.alternate();
        } else {
            // An exception may not leave a thread's function, so the reader stores it here; it is
            // looked at only after join(), which orders the two accesses.
            std::exception_ptr failure;
            std::thread reader([&] {
                try {
                    ring.read();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            ring.write();
            reader.join();
            if (failure) {
                return 1;
            }
        }
        // Reached only after the sink has finished, so the whole JPEG has been handed to `output`
        // before the commit.
        return output.commit() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
