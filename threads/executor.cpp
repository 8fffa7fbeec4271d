/*
 * Runs queued tasks on worker threads and on the threads that wait for them, with one mutex
 * guarding the queue, the counters and the groups' state. TaskGroup::run() queues a task, and
 * either a worker in serve() or the group's own wait() takes it and passes it to runTask(), which
 * runs it unlocked and records the outcome. `queued_` wakes workers for tasks, retirement or
 * shutdown; `finished_` wakes those waiting for a group or for a loan.
 */
#include "threads/executor.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace bandfocus {

namespace {

// How many threads, up to `wanted`, can be running at once besides those
// there are, found by starting them.
int startableThreads(int wanted) {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
    for (int i = 0; i < wanted; ++i) {
        try {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                // Every probe thread is held here until all have been started, so the count is of
                // threads alive together, not one after another.
                released.wait(lock, [&] { return go; });
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    released.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return static_cast<int>(threads.size());
}

}  // namespace

Executor::~Executor() {
    {
        // Set under the mutex, so that a worker about to wait on `queued_` cannot miss it.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void Executor::start(int threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    threads_.reserve(threads_.size() + static_cast<std::size_t>(std::max(threads, 0)));
    for (int i = 0; i < threads; ++i) {
        const std::size_t index = threads_.size();
        // `exited_` stays in step with `threads_`. The new thread's serve() blocks on the mutex
        // until start() returns, so it sees both complete.
        exited_.push_back(false);
        try {
            threads_.emplace_back([this, index] { serve(index); });
        } catch (const std::system_error&) {
            // The system lets no more threads start: fewer do the work.
            exited_.pop_back();
            break;
        }
        ++running_;
    }
}

int Executor::threads() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int Executor::lendThreads(int wanted) {
    if (wanted <= 0) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Threads with no task, or just started, that no queued task is about
    // to take.
    const int free = std::max(0, running_ - busy_ - static_cast<int>(queue_.size()) - toRetire_);
    const int lent = std::min(wanted, free);
    toRetire_ += lent;
    queued_.notify_all();
    finished_.wait(lock, [this] { return toRetire_ == 0; });
    std::vector<std::thread> stopped;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (exited_[i] && threads_[i].joinable()) {
            // Moving the handle out leaves an unjoinable one in its slot, so the other threads'
            // indices hold and nobody joins it twice.
            stopped.push_back(std::move(threads_[i]));
        }
    }
    lock.unlock();
    for (std::thread& thread : stopped) {
        thread.join();
    }
    return lent + startableThreads(wanted - lent);
}

void Executor::serve(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The queue comes before both reasons to stop, so shutdown drains it and a retiring thread
        // leaves no task behind.
        if (!queue_.empty()) {
            Queued next = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            runTask(*next.group, next.task);
            lock.lock();
            --busy_;
            continue;
        }
        if (stopping_) {
            break;
        }
        if (toRetire_ > 0) {
            --toRetire_;
            exited_[index] = true;
            break;
        }
        queued_.wait(lock);
    }
    --running_;
    finished_.notify_all();
}

void Executor::runTask(TaskGroup& group, const std::function<void()>& task) {
    std::exception_ptr failure;
    try {
        task();
    } catch (...) {
        failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure recorded is kept; the group's other tasks still run.
    if (failure && !group.failure_) {
        group.failure_ = failure;
    }
    // The group may be gone as soon as its waiter sees this.
    --group.pending_;
    finished_.notify_all();
}

TaskGroup::~TaskGroup() {
    try {
        wait();
    } catch (...) {
        // Failures are the waiter's; a group given up on has none.
    }
}

void TaskGroup::run(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(executor_.mutex_);
    executor_.queue_.push_back({this, std::move(task)});
    ++pending_;
    executor_.queued_.notify_one();
}

void TaskGroup::wait() {
    std::unique_lock<std::mutex> lock(executor_.mutex_);
    std::deque<Executor::Queued>& queue = executor_.queue_;
    while (pending_ > 0) {
        // Takes only this group's tasks, so a waiter is never held up running another group's.
        const auto mine =
            std::find_if(queue.begin(), queue.end(),
                         [this](const Executor::Queued& q) { return q.group == this; });
        if (mine == queue.end()) {
            // What is still pending is now running on other threads; runTask() signals as each
            // ends.
            executor_.finished_.wait(lock);
            continue;
        }
        const std::function<void()> task = std::move(mine->task);
        queue.erase(mine);
        // The task may call run(), which takes this same mutex.
        lock.unlock();
        executor_.runTask(*this, task);
        lock.lock();
    }
    // Cleared as it is taken, so a later wait() or the destructor does not throw it again.
    const std::exception_ptr failure = std::exchange(failure_, nullptr);
    lock.unlock();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace bandfocus
