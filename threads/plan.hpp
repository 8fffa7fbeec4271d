// How many threads a run takes and who of the run has them (the thread
// plan), from what is known of the picture, its source and the machine;
// reading the machine is the tool's (tool/threads.hpp).
#pragma once

#include <cstddef>
#include <string_view>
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

// Frames a stream of frames' threads are planned for at once: as many as
// for a picture of that many frames.
inline constexpr std::size_t kFramesPlanned = 16;

// A processor's time as /proc/stat counts it: clock ticks since boot.
struct ProcessorTime {
    bool present = false;         // whether /proc/stat has its line
    unsigned long long busy = 0;  // user, nice, system, irq, softirq and steal
    unsigned long long idle = 0;  // idle and waiting for I/O
};
using ProcessorTimes = std::vector<ProcessorTime>;  // by processor number

// The per-processor lines of /proc/stat's text ("cpuN user nice system
// idle iowait irq softirq steal ..."); empty when it has none.
ProcessorTimes parseProcessorTimes(std::string_view text);

// The runnable threads other than the reading one, from /proc/loadavg's
// text (its fourth field, "runnable/all"); 0 when it cannot be told.
int parseRunningThreads(std::string_view text);

// What a run knows of the machine when it decides on its helpers.
struct MachineLoad {
    int cores = 1;             // processors the run may use (its mask, or its quota)
    int online = 1;            // processors online
    std::vector<bool> mask;    // the run's affinity mask, by processor number
    int runningOnMachine = 0;  // other runnable threads anywhere (the load average's count)
    // The processors' times at either end of an interval that the run
    // spent spinning on `ownProcessor` (-1 when it could not be told);
    // empty when they were not read (processorTimesMatter) or could not be.
    ProcessorTimes before;
    ProcessorTimes after;
    int ownProcessor = -1;
};

// helpersWorthHaving for the machine as `load` finds it. A run on every
// processor counts the load average's runnable threads, among them those
// of the runs a batch starts at the same moment. A run whose mask leaves
// processors out counts those of its processors that others kept busy
// over the interval, so that work on other processors, and idle threads
// anywhere, do not hold it back; as each spends the interval spinning,
// runs that read the times at the same moment see each other. Without the
// times, or when they tell nothing of its processors, it counts the
// machine's runnable threads, spread over every processor.
int helpersWorthHaving(std::size_t pixels, const MachineLoad& load, int decodingHelpers = 0);

// helpersWorthHaving for a stream of frames of `framePixels` pixels each,
// planned as kFramesPlanned of them, whose rows come decoded from a
// process of its own (a video's): with no decoding of the run's to set the
// pace, its blurs keep one helper per MiB pixels of a frame busy, and at
// least as many as a picture's.
int frameHelpersWorthHaving(std::size_t framePixels, const MachineLoad& load);

// Whether the processors' times are worth reading for a picture of
// `pixels` pixels on the machine as `load` finds it: for a mask that
// leaves processors out, when even the machine's runnable threads all on
// the run's processors would leave it fewer helpers than none would, and
// for a picture of 2 MiB pixels or more, whose helpers win more than the
// reading costs.
bool processorTimesMatter(std::size_t pixels, const MachineLoad& load, int decodingHelpers = 0);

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
