// The run's flow of rows: source -> band blur -> tone curve -> sink, top to
// bottom, with only a few rows of the picture held at any time.
//
// Decoded rows go into an input ring. A block of the result (a row range at
// one level, and a range of columns on wide pictures) is blurred as soon
// as every input row its kernel reads has arrived, from those untouched
// rows, and mapped through the tone table into an output ring, from which
// the encoder takes finished rows in order. An input row is dropped once
// no block left to blur reads it; an output row once it is encoded.
//
// Every thread of the run, the caller's included, takes whatever step is
// ready next: encoding, then decoding (one thread at a time each, in
// order; a thread that has just decoded goes on decoding), then blurring
// blocks (any number at once). One thread alone
// decodes, blurs and encodes in turn; more overlap the three.
#pragma once

#include <cstddef>

#include "codec/rows.hpp"
#include "effect/tone_curve.hpp"

namespace bandfocus {

// How the pipeline cuts and holds the picture.
struct PipelineShape {
    int blockRows;    // rows of a block, at most
    int tileColumns;  // columns of a block, at most
    int inputRows;    // rows the input ring holds
    int outputRows;   // rows the output ring holds
};

// The shape for a picture streamed by `threads` threads: rings for two rows
// of blocks in flight when there is more than one thread, one otherwise.
PipelineShape pipelineShape(int threads);

// The same with rings for `rowsInFlight` rows of blocks (1 or more): what a
// video's frames take, a picture too small to keep many threads busy with
// two rows of blocks but many of them.
PipelineShape pipelineShapeFor(int rowsInFlight);

// Bytes of picture rows the pipeline holds with `shape` (rings and blur
// scratch), whatever the height.
std::size_t pipelineBytes(const PipelineShape& shape, int width, int threads);

// Streams `source` through the band blur and `tone` into `sink`, on the
// calling thread and, as `helpers` tasks on `executor`, as many more of
// its threads as are free for them (a plan's pipelineHelpers). Returns once the sink has taken its
// last row and finished; throws the first failure of any step (LoadFailure from the source,
// WriteFailure from the sink, std::bad_alloc or cv::Exception), after every thread has stopped.
void streamPicture(RowSource& source, RowSink& sink, const ToneTable& tone, Executor& executor,
                   int helpers, const PipelineShape& shape);

}  // namespace bandfocus
