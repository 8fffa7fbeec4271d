// A decoder that is not ours, kept at arm's length: its rows read in a
// child process of the tool's own and handed back through a socket, so that
// a decoder's crash on a hostile file (a stack overflow, an abort, a bad
// pointer, on any thread of the library's) ends the child, never the run.
#pragma once

#include <memory>

#include "codec/rows.hpp"

namespace bandfocus {

// How a decoder opens `file` as rows: null when it is no picture it takes;
// throws LoadFailure, std::bad_alloc and anything else as it will.
using RowOpener = std::unique_ptr<RowSource> (*)(File file);

// `open(file)` with every call on the rows it gives made in a child
// process, forked now: the same width, height, decoding helpers and rows.
// What the child throws reaches the caller as the same kind of failure
// (LoadFailure, std::bad_alloc, std::runtime_error for anything else), and
// a child killed by a signal, or gone before the last row, as LoadFailure
// (the reason on standard error). Where no child can be started (a
// process limit), or the child could start no thread its decoder needs
// before it gave a row, `open` runs here instead, as it would have alone.
std::unique_ptr<RowSource> openInChildProcess(File file, RowOpener open);

}  // namespace bandfocus
