#include "threads/plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace bandfocus {

namespace {

// Measured on 2, 24 and 100 MP: a helper pays from about 1 MP on (decoding
// and encoding then overlap); past three the run is no faster, as decoding
// alone takes that long, but costs more CPU and memory.
constexpr std::size_t kPixelsPerHelper = std::size_t{1} << 20;

// Reading the processors' times takes 10 ms of a processor
// (tool/threads.cpp): measured on 1 MP, a run with its one helper and the
// reading took 39 ms where one without both took 35; on 2 MP, 47 against
// 55.
constexpr std::size_t kPixelsForTimes = 2 * kPixelsPerHelper;

// /proc/stat's fields up to steal; guest time after them is counted in user.
constexpr std::size_t kStatFields = 8;
// No processor numbered beyond this is believed.
constexpr std::size_t kMaxProcessors = std::size_t{1} << 16;

// Reads the decimal number that `text` starts with and takes it off.
template <typename Number>
bool readNumber(std::string_view& text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Reads the next of a line's fields, each after a space.
bool readField(std::string_view& line, unsigned long long& number) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == 0 || start == std::string_view::npos) {
        return false;
    }
    line.remove_prefix(start);
    return readNumber(line, number);
}

int processorsIn(const std::vector<bool>& mask) {
    return static_cast<int>(std::count(mask.begin(), mask.end(), true));
}

// The share of the interval that processor `cpu` was busy, when its
// counters were there at both ends and moved forward.
bool busyShare(const MachineLoad& load, std::size_t cpu, double& share) {
    if (cpu >= load.before.size() || cpu >= load.after.size()) {
        return false;
    }
    const ProcessorTime& before = load.before[cpu];
    const ProcessorTime& after = load.after[cpu];
    if (!before.present || !after.present || after.busy < before.busy || after.idle < before.idle) {
        return false;
    }
    const unsigned long long busy = after.busy - before.busy;
    const unsigned long long all = busy + (after.idle - before.idle);
    if (all == 0) {
        return false;
    }
    share = static_cast<double>(busy) / static_cast<double>(all);
    return true;
}

// The processors of the mask (`inMask` of them) that others kept busy over
// the interval; false when none could be told but the run's own. The
// counters move in ticks of 10 ms, so over an interval of one tick about
// one in ten has not moved; those, those that went back and those missing
// are taken to be as busy as the rest. The processor the run spun on is
// its own; when which it was is not known, one of those found busy is.
bool busyInMask(const MachineLoad& load, int inMask, int& busy) {
    const auto own = static_cast<std::size_t>(load.ownProcessor);
    const bool ownKnown = load.ownProcessor >= 0 && own < load.mask.size() && load.mask[own];
    double shares = 0;
    int told = 0;
    for (std::size_t cpu = 0; cpu < load.mask.size(); ++cpu) {
        double share = 0;
        if (load.mask[cpu] && !(ownKnown && cpu == own) && busyShare(load, cpu, share)) {
            shares += share;
            ++told;
        }
    }
    if (told == 0) {
        return false;
    }
    const int others = ownKnown ? inMask - 1 : inMask;
    const double estimate = shares * others / told - (ownKnown ? 0 : 1);
    busy = static_cast<int>(std::lround(std::max(0.0, estimate)));
    return true;
}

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

ProcessorTimes parseProcessorTimes(std::string_view text) {
    ProcessorTimes times;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // "cpu" alone is the whole machine's line.
        if (line.substr(0, 3) != "cpu") {
            continue;
        }
        line.remove_prefix(3);
        std::size_t processor = 0;
        if (!readNumber(line, processor) || processor >= kMaxProcessors) {
            continue;
        }
        unsigned long long fields[kStatFields] = {};
        std::size_t count = 0;
        while (count < kStatFields && readField(line, fields[count])) {
            ++count;
        }
        if (count < 4) {
            continue;
        }
        // Guest time is already in user time.
        const ProcessorTime time{
            true, fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7],
            fields[3] + fields[4]};
        if (times.size() <= processor) {
            times.resize(processor + 1);
        }
        times[processor] = time;
    }
    return times;
}

int parseRunningThreads(std::string_view text) {
    // "0.52 0.58 0.59 3/291 25436": past three fields, runnable/all.
    for (int field = 0; field < 3; ++field) {
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos) {
            return 0;
        }
        text.remove_prefix(space + 1);
    }
    int running = 0;
    if (!readNumber(text, running) || text.empty() || text.front() != '/') {
        return 0;
    }
    return std::max(0, running - 1);
}

int helpersWorthHaving(std::size_t pixels, const MachineLoad& load, int decodingHelpers) {
    const int inMask = processorsIn(load.mask);
    int busy = 0;
    if (inMask > 0 && inMask < load.online && busyInMask(load, inMask, busy)) {
        return helpersWorthHaving(pixels, load.cores, inMask, busy, decodingHelpers);
    }
    return helpersWorthHaving(pixels, load.cores, load.online, load.runningOnMachine,
                              decodingHelpers);
}

int frameHelpersWorthHaving(std::size_t framePixels, const MachineLoad& load) {
    const std::size_t frame = std::min(framePixels, kMaxProcessors * kPixelsPerHelper);
    const std::size_t perFrame = frame / kPixelsPerHelper;
    const int more = perFrame > static_cast<std::size_t>(kMaxPipelineHelpers)
                         ? static_cast<int>(perFrame) - kMaxPipelineHelpers
                         : 0;
    return helpersWorthHaving(frame * kFramesPlanned, load, more);
}

bool processorTimesMatter(std::size_t pixels, const MachineLoad& load, int decodingHelpers) {
    const int inMask = processorsIn(load.mask);
    return pixels >= kPixelsForTimes && inMask > 0 && inMask < load.online &&
           helpersWorthHaving(pixels, load.cores, inMask, load.runningOnMachine, decodingHelpers) <
               helpersWorthHaving(pixels, load.cores, inMask, 0, decodingHelpers);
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
