#include "tool/threads.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

namespace bandfocus {

namespace {

constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

// Threads that wait until released, so that they all exist at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

extern "C" void* waitAtGate(void* argument) {
    Gate& gate = *static_cast<Gate*>(argument);
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.opened.wait(lock, [&gate] { return gate.open; });
    return nullptr;
}

}  // namespace

int helpersWorthHaving(std::size_t pixels, int cores, int online, int busy) {
    // Measured on 24 MP: past six helpers the run is no faster (reading
    // and saving are single-threaded) but costs more CPU; below about 4 MP
    // a helper saves less than it costs.
    constexpr std::size_t kPixelsPerHelper = std::size_t{4} << 20;
    constexpr int kMaxHelpers = 7;
    const std::size_t byWork = std::min<std::size_t>(pixels / kPixelsPerHelper, kMaxHelpers);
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

void useStartableThreads(int wanted) {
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
    Gate gate;
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
    for (int i = 0; i < wanted; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, waitAtGate, &gate) != 0) {
            break;
        }
        started.push_back(thread);
    }
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (const pthread_t thread : started) {
        ::pthread_join(thread, nullptr);
    }
    cv::setNumThreads(static_cast<int>(started.size()) + 1);
}

}  // namespace bandfocus
