// libjxl's parallel runner for the JPEG XL source: its work shared out
// over the run's executor, and joined by the reading thread while it waits
// for rows.
#include <algorithm>
#include <mutex>
#include <new>

#include "codec/jxl_rows.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

JxlParallelRetCode JxlRows::runInParallel(void* self, void* opaque, JxlParallelRunInit init,
                                          JxlParallelRunFunction run, std::uint32_t begin,
                                          std::uint32_t end) {
    return static_cast<JxlRows*>(self)->runParallel(opaque, init, run, begin, end);
}

// libjxl's work shared out over the executor's threads, and, where the
// decoding runs ahead, the reading thread's while it waits for rows.
JxlParallelRetCode JxlRows::runParallel(void* opaque, JxlParallelRunInit init,
                                        JxlParallelRunFunction run, std::uint32_t begin,
                                        std::uint32_t end) noexcept {
    const std::uint32_t values = end > begin ? end - begin : 0;
    const int helpers =
        executor_ == nullptr
            ? 0
            : static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(threads_),
                                                       values > 0 ? values - 1 : 0));
    const bool reader = ahead_ != nullptr;
    const std::size_t threads = static_cast<std::size_t>(helpers) + (reader ? 2 : 1);
    if (!initialise(init, opaque, threads)) {
        return -1;
    }
    Region region{run, opaque, {begin}, end, threads - 1, libjxlNoMemory_};
    if (reader) {
        const std::lock_guard<std::mutex> lock(aheadMutex_);
        region_ = &region;
        changed_.notify_all();
    }
    if (helpers > 0) {
        try {
            TaskGroup group(*executor_);
            for (int thread = 1; thread <= helpers; ++thread) {
                group.run([&region, thread] { region.work(static_cast<std::size_t>(thread)); });
            }
            region.work(0);
            group.wait();
        } catch (...) {
            // No task could be queued: what is left is done below.
        }
    }
    region.work(0);
    if (reader) {
        std::unique_lock<std::mutex> lock(aheadMutex_);
        region_ = nullptr;
        changed_.wait(lock, [&region] { return region.joined == 0; });
    }
    return region.failed ? -1 : 0;
}

bool JxlRows::initialise(JxlParallelRunInit init, void* opaque, std::size_t threads) noexcept {
    try {
        return init(opaque, threads) == 0;
    } catch (const std::bad_alloc&) {
        libjxlNoMemory_ = true;
        return false;
    } catch (...) {
        return false;
    }
}

void JxlRows::Region::work(std::size_t thread) noexcept {
    try {
        for (std::uint32_t value = next++; value < end && !failed; value = next++) {
            run(opaque, value, thread);
        }
    } catch (const std::bad_alloc&) {
        noMemory = true;
        failed = true;
    } catch (...) {
        failed = true;
    }
}

}  // namespace bandfocus
