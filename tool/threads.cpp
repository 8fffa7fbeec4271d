#include "tool/threads.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

namespace bandfocus {

namespace {

constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

// The whole of a /proc file; empty when it cannot be read.
std::string readText(const char* path) {
    std::string text;
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t size = 0;
    while ((size = ::read(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(size));
    }
    ::close(file);
    return size < 0 ? std::string() : text;
}

// Linux's own: the web page's module has no /proc and no affinity mask, and
// so reads nothing more than the load average (currentLoad).
#ifndef __EMSCRIPTEN__

// /proc/stat counts in ticks of 10 ms (USER_HZ, 100 a second on every
// Linux): over a shorter interval most processors' counters do not move at
// all, over one tick about nine in ten do, which is the shortest interval
// that tells an idle processor from a busy one. It is only spent where the
// load average's count could hold the run back, on a picture whose helpers
// win more (processorTimesMatter).
constexpr auto kTimesInterval = std::chrono::milliseconds(10);

// The processors' times over kTimesInterval, which this thread spends
// spinning rather than asleep: runs that read the times at the same moment
// (a batch starting together) then see each other's processors busy.
void readProcessorTimes(MachineLoad& load) {
    const int own = ::sched_getcpu();
    load.before = parseProcessorTimes(readText("/proc/stat"));
    if (load.before.empty()) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + kTimesInterval;
    while (std::chrono::steady_clock::now() < end) {
    }
    load.after = parseProcessorTimes(readText("/proc/stat"));
    load.ownProcessor = ::sched_getcpu() == own ? own : -1;
}

#endif

}  // namespace

ThreadPlan planThreadsNow(std::size_t pixels, const DecodingThreads& decoding, int cores) {
    if (!mayHaveHelpers(pixels)) {
        return planThreads(0, decoding);
    }
    const int sharedOut = decoding.sharesOut ? decoding.useful : 0;
    return planThreads(helpersWorthHaving(pixels, currentLoad(pixels, cores, sharedOut), sharedOut),
                       decoding);
}

MachineLoad currentLoad(std::size_t pixels, int cores, int decodingHelpers) {
    MachineLoad load;
    load.cores = cores;
    load.online = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    load.runningOnMachine = parseRunningThreads(readText("/proc/loadavg"));
#ifndef __EMSCRIPTEN__
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
        load.mask.resize(CPU_SETSIZE);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            load.mask[cpu] = CPU_ISSET(cpu, &mask);
        }
        if (processorTimesMatter(pixels, load, decodingHelpers)) {
            readProcessorTimes(load);
        }
    }
#else
    (void)pixels;
    (void)decodingHelpers;
#endif
    return load;
}

MachineLoad currentLoadForFrames(int cores) {
    // As for frames that keep a helper per processor busy: the times are
    // read wherever the load could take helpers away.
    return currentLoad(std::numeric_limits<std::size_t>::max(), cores, cores);
}

void prepareThreads() {
    // Every thread's own heap would reserve 64 MiB of address space (and
    // twice that while it is made), so under an address-space limit more
    // threads could fail where fewer succeed; two heaps serve them all.
    // (glibc's; the web page's C library has one heap.)
#ifdef M_ARENA_MAX
    ::mallopt(M_ARENA_MAX, 2);
#endif
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_setstacksize(&attributes, kWorkerStack);
        ::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
    // The run's own threads share the work out; the library's calls run on
    // the thread that makes them and start no pool of their own.
    cv::setNumThreads(1);
}

}  // namespace bandfocus
