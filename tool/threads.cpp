#include "tool/threads.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include <opencv2/core.hpp>

namespace bandfocus {

namespace {

constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

}  // namespace

int helpersWorthHaving(std::size_t pixels, int cores, int online, int busy, int decodingHelpers) {
    // Measured on 2, 24 and 100 MP: a helper pays from about 1 MP on
    // (decoding and encoding then overlap); past three the run is no
    // faster, as decoding alone takes that long, but costs more CPU and
    // memory.
    constexpr std::size_t kPixelsPerHelper = std::size_t{1} << 20;
    const std::size_t byWork = std::min<std::size_t>(
        pixels / kPixelsPerHelper, kMaxPipelineHelpers + std::max(decodingHelpers, 0));
    // Others' threads spread over all the machine's processors, of which
    // this run may use `cores`.
    const long busyHere =
        static_cast<long>(std::max(0, busy)) * cores / std::max(online, std::max(cores, 1));
    const int idle = static_cast<int>(std::max(0L, cores - busyHere - 1));
    return static_cast<int>(std::min<std::size_t>(byWork, static_cast<std::size_t>(idle)));
}

int busyThreads() {
    // The fourth field: runnable threads / all threads, this one included.
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr) {
        return 0;
    }
    double load[3];
    int running = 0;
    int all = 0;
    const int fields =
        std::fscanf(file, "%lf %lf %lf %d/%d", &load[0], &load[1], &load[2], &running, &all);
    std::fclose(file);
    return fields == 5 ? std::max(0, running - 1) : 0;
}

void prepareThreads() {
    // Every thread's own heap would reserve 64 MiB of address space (and
    // twice that while it is made), so under an address-space limit more
    // threads could fail where fewer succeed; two heaps serve them all.
    ::mallopt(M_ARENA_MAX, 2);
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
