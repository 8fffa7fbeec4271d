// How many threads a run takes: as many as help, on cores others leave
// idle.
#pragma once

#include <cstddef>

namespace bandfocus {

// How many threads besides the calling one are worth having for a picture
// of `pixels` pixels, when the run may use `cores` of the machine's
// `online` processors and `busy` other threads are running on the machine
// right now: one per MiB pixels, three at most, and none for cores that
// others keep busy (when a folder runs at once, every run on one thread
// costs least and loses nothing). A source whose decoding shares its work
// out over `decodingHelpers` threads of its own may have that many more.
inline constexpr int kMaxPipelineHelpers = 3;
int helpersWorthHaving(std::size_t pixels, int cores, int online, int busy,
                       int decodingHelpers = 0);

// The number of threads other than the caller's that are running on the
// machine right now (from /proc/loadavg); 0 when it cannot be told.
int busyThreads();

// Gives threads started from now on small stacks (the run's threads need
// little) and a shared heap, and keeps the library from starting threads of
// its own.
void prepareThreads();

}  // namespace bandfocus
