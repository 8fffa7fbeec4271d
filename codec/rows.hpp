// Pictures as rows: what the band blur reads from and what it hands on to.
// Rows are W pixels of three 8-bit samples in red-green-blue order (the
// order the JPEG codec works in; the effect treats all channels alike).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "codec/colour_profile.hpp"
#include "threads/plan.hpp"

namespace bandfocus {

class Executor;  // threads/executor.hpp

// A picture file, closed when it goes, and the stdio buffer it was given
// (bufferFile), freed after it is closed.
struct FileCloser {
    std::unique_ptr<char[]> buffer;
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Gives `file`, before its first read, a stdio buffer of `size` bytes that
// it owns and takes along when moved: a size alone, without a buffer, is
// ignored by glibc and musl alike. Throws std::bad_alloc.
inline void bufferFile(File& file, std::size_t size) {
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(size);
    if (std::setvbuf(file.get(), buffer.get(), _IOFBF, size) == 0) {
        file.get_deleter().buffer = std::move(buffer);
    }
}

// The picture's data cannot be decoded (past a header that could).
class LoadFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The result cannot be written where it goes.
class WriteFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Rows of a picture, read once, top to bottom.
class RowSource {
  public:
    RowSource() = default;
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;
    virtual ~RowSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Fills the next `count` rows, each width() * 3 bytes. Throws
    // LoadFailure when the data cannot be decoded, std::bad_alloc when
    // memory for it cannot be had.
    virtual void readRows(unsigned char* const* rows, int count) = 0;
    // The ICC profile the picture's file carries, read with its header;
    // empty when it has none, or none that its own format accepts.
    virtual ColourProfile colourProfile() const { return {}; }
    // What its decoding can do with threads: nothing, unless it says.
    virtual DecodingThreads decodingThreads() const { return {}; }
    // Before the first row: the executor that the source's decoding may
    // give tasks to, `threads` of whose threads the run's plan leaves for
    // them. Until told, the reading thread decodes alone. The executor
    // outlives the source.
    virtual void decodeOn(Executor& executor, int threads) {
        (void)executor;
        (void)threads;
    }
};

// Rows of the result, written once, top to bottom.
class RowSink {
  public:
    RowSink() = default;
    RowSink(const RowSink&) = delete;
    RowSink& operator=(const RowSink&) = delete;
    virtual ~RowSink() = default;
    // Takes the next `count` rows. Throws WriteFailure.
    virtual void writeRows(const unsigned char* const* rows, int count) = 0;
    // After the last row.
    virtual void finish() = 0;
};

}  // namespace bandfocus
