// How many threads a run takes and who of the run has them (the thread
// plan), from what is known of the picture, its source and the machine;
// reading the machine is the tool's (tool/threads.hpp).
#pragma once

#include <cstddef>
#include <vector>

namespace bandfocus {

// What a source's decoding can do with the run's threads, for the run's
// thread plan (planThreads).
struct DecodingThreads {
    // Threads besides the reading one that its decoding can keep busy.
    int useful = 0;
    // Whether those decode parts apart (a grid's tiles), so that the run
    // is worth more threads for them; otherwise they only overlap part of
    // what the reading thread decodes, within the pipeline's own share.
    bool sharesOut = false;
    // Decoded in a process of its own, on threads of that process.
    bool inChildProcess = false;
};

// How many threads besides the calling one are worth having for a picture
// of `pixels` pixels, when the run may use `cores` processors and `busy`
// other threads are running on the `processors` processors they were
// counted on: one per MiB pixels, three at most, and none for processors
// that others keep busy (when a folder runs at once, every run on one
// thread costs least and loses nothing). A source whose decoding shares its
// work out over `decodingHelpers` threads of its own may have that many
// more.
inline constexpr int kMaxPipelineHelpers = 3;
int helpersWorthHaving(std::size_t pixels, int cores, int processors, int busy,
                       int decodingHelpers = 0);

// What a run knows of the machine when it decides on its helpers.
struct MachineLoad {
    int cores = 1;             // processors the run may use (its mask, or its quota)
    int online = 1;            // processors online
    std::vector<bool> mask;    // the run's affinity mask, by processor number
    int runningOnMachine = 0;  // other runnable threads anywhere (the load average's count)
    // The processor each other runnable thread last ran on, with
    // `scanned` false when they could not all be read in time.
    std::vector<int> lastProcessors;
    bool scanned = false;
};

// How many of `lastProcessors` are in `mask`.
int runningInMask(const std::vector<int>& lastProcessors, const std::vector<bool>& mask);

// helpersWorthHaving for the machine as `load` finds it: a run whose mask
// leaves processors out counts only the threads on its own processors, so
// that others' work elsewhere does not hold it to one thread; a run on
// every processor (or whose scan ran out of time) counts every runnable
// thread, spread over the machine.
int helpersWorthHaving(std::size_t pixels, const MachineLoad& load, int decodingHelpers = 0);

// Whether a picture of `pixels` pixels may have helpers at all, so that a
// small one reads nothing of the machine's load.
bool mayHaveHelpers(std::size_t pixels);

// Who of the run has which threads, worked out once, before the first
// row, and then given to the executor, the pipeline and the source.
struct ThreadPlan {
    int pipelineHelpers = 0;  // threads besides the calling one taking the pipeline's steps
    int decodingThreads = 0;  // threads the source's decoding may have besides its reading one
    int executorThreads = 0;  // threads the run's executor starts: both of the above, less
                              // those of a decoder in a child process, which has its own
    int ringThreads = 1;      // the threads the pipeline's rings are shaped for
};

// The plan for a run worth `helpers` threads besides the calling one
// (helpersWorthHaving) whose source decodes as `decoding` says. A source
// whose decoding shares its work out takes as many of the helpers as it
// can use, and the pipeline its usual few, its rings shaped for one row of
// blocks in flight, as decoding then sets the pace; any other source may
// decode on one helper alongside the pipeline's.
ThreadPlan planThreads(int helpers, const DecodingThreads& decoding);

}  // namespace bandfocus
