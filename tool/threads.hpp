// How many threads the library may use: as many as help, and no more than
// the system lets the tool start.
#pragma once

namespace bandfocus {

// Gives threads started from now on small stacks (the library's workers
// need little) and a shared heap, then tells the library to use the calling thread and as
// many of `wanted` more as can be started right now: none where the
// system refuses (a process limit, no memory), so that the work runs
// on fewer threads instead of failing.
void useStartableThreads(int wanted);

}  // namespace bandfocus
