// The thread plan on the machine as it is now: what the run reads of the
// machine's load, and how its threads are set up.
#pragma once

#include <cstddef>

#include "threads/plan.hpp"

namespace bandfocus {

// The machine as it is now, for a picture of `pixels` pixels whose run may
// use `cores` processors and whose decoding shares its work out over
// `decodingHelpers` threads: the affinity mask, the load average's count
// of runnable threads and, where they could change the helpers
// (processorTimesMatter), the processors' times over 10 ms that this
// thread spends spinning. The reading's cost does not grow with the
// threads the machine has.
MachineLoad currentLoad(std::size_t pixels, int cores, int decodingHelpers = 0);

// currentLoad for a stream of frames of any size, read before the process
// that decodes them starts, whose threads would count as others' work.
MachineLoad currentLoadForFrames(int cores);

// The plan for a picture of `pixels` pixels from such a source on the
// machine as it is now, the run allowed `cores` processors; all zero for a
// picture too small for helpers, which reads nothing of the machine.
ThreadPlan planThreadsNow(std::size_t pixels, const DecodingThreads& decoding, int cores);

// Gives threads started from now on small stacks (the run's threads need
// little) and a shared heap, and keeps the library from starting threads of
// its own.
void prepareThreads();

}  // namespace bandfocus
