#include "tool/threads.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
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
