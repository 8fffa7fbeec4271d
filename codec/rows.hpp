// Pictures as rows: what the band blur reads from and what it hands on to.
// Rows are W pixels of three 8-bit samples in red-green-blue order (the
// order the JPEG codec works in; the effect treats all channels alike).
#pragma once

#include <stdexcept>

namespace bandfocus {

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
    // How many threads besides the reading one the source may start to
    // decode faster, before the first row is read; none until told.
    virtual void allowThreads(int threads) { (void)threads; }
    // How many threads besides the reading one its decoding alone could
    // keep busy: more than the pipeline's own needs are worth having only
    // for a decoder that shares its work out (tiles decoded apart).
    virtual int decodingHelpers() const { return 0; }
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
