#include "threads/plan.hpp"

#include <algorithm>

namespace bandfocus {

namespace {

// Measured on 2, 24 and 100 MP: a helper pays from about 1 MP on (decoding
// and encoding then overlap); past three the run is no faster, as decoding
// alone takes that long, but costs more CPU and memory.
constexpr std::size_t kPixelsPerHelper = std::size_t{1} << 20;

}  // namespace

int helpersWorthHaving(std::size_t pixels, int cores, int processors, int busy,
                       int decodingHelpers) {
    const std::size_t byWork = std::min<std::size_t>(
        pixels / kPixelsPerHelper, kMaxPipelineHelpers + std::max(decodingHelpers, 0));
    // Others' threads spread over the processors they were counted on, of
    // which this run may use `cores`.
    const long busyHere =
        static_cast<long>(std::max(0, busy)) * cores / std::max(processors, std::max(cores, 1));
    const int idle = static_cast<int>(std::max(0L, cores - busyHere - 1));
    return static_cast<int>(std::min<std::size_t>(byWork, static_cast<std::size_t>(idle)));
}

int runningInMask(const std::vector<int>& lastProcessors, const std::vector<bool>& mask) {
    return static_cast<int>(
        std::count_if(lastProcessors.begin(), lastProcessors.end(), [&](int cpu) {
            return cpu >= 0 && static_cast<std::size_t>(cpu) < mask.size() && mask[cpu];
        }));
}

int helpersWorthHaving(std::size_t pixels, const MachineLoad& load, int decodingHelpers) {
    const int inMask = static_cast<int>(std::count(load.mask.begin(), load.mask.end(), true));
    if (inMask > 0 && inMask < load.online && load.scanned) {
        return helpersWorthHaving(pixels, load.cores, inMask,
                                  runningInMask(load.lastProcessors, load.mask), decodingHelpers);
    }
    return helpersWorthHaving(pixels, load.cores, load.online, load.runningOnMachine,
                              decodingHelpers);
}

bool mayHaveHelpers(std::size_t pixels) {
    return pixels >= kPixelsPerHelper;
}

ThreadPlan planThreads(int helpers, const DecodingThreads& decoding) {
    helpers = std::max(helpers, 0);
    ThreadPlan plan;
    if (decoding.sharesOut) {
        plan.decodingThreads = std::min(helpers, std::max(decoding.useful, 0));
        plan.pipelineHelpers = std::min(helpers, kMaxPipelineHelpers);
        plan.ringThreads = 1;
    } else {
        plan.decodingThreads = std::min({helpers, 1, std::max(decoding.useful, 0)});
        plan.pipelineHelpers = helpers;
        plan.ringThreads = helpers + 1;
    }
    plan.executorThreads =
        plan.pipelineHelpers + (decoding.inChildProcess ? 0 : plan.decodingThreads);
    return plan;
}

}  // namespace bandfocus
