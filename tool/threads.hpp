// How many threads the library may use: as many as help, and no more than
// the system lets the tool start.
#pragma once

#include <cstddef>

namespace bandfocus {

// How many threads besides the calling one are worth having for a picture
// of `pixels` pixels, when the run may use `cores` of the machine's
// `online` processors and `busy` other threads are running on the machine
// right now: one per 4 MiB pixels, seven at most, and none for cores that
// others keep busy (when a folder runs at once, every run on one thread
// costs least and loses nothing).
int helpersWorthHaving(std::size_t pixels, int cores, int online, int busy);

// The number of threads other than the caller's that are running on the
// machine right now (from /proc/loadavg); 0 when it cannot be told.
int busyThreads();

// Gives threads started from now on small stacks (the library's workers
// need little) and a shared heap, then tells the library to use the calling thread and as
// many of `wanted` more as can be started right now: none where the
// system refuses (a process limit, no memory), so that the work runs
// on fewer threads instead of failing.
void useStartableThreads(int wanted);

}  // namespace bandfocus
