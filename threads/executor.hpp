// The run's threads: one small pool that the pipeline and the sources'
// decoders give their work to as tasks, rather than starting threads of
// their own. With no threads at all every task runs on the thread that
// waits for it, so the same code serves a run that may start none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bandfocus {

class TaskGroup;

class Executor {
  public:
    // No threads until start(): tasks run on the threads that wait for
    // them.
    Executor() = default;
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    // Runs what is still queued, then stops every thread.
    ~Executor();

    // Starts up to `threads` more threads: as many as the system lets
    // start, so that a process limit makes the run slower, never failed.
    void start(int threads);

    // The threads running.
    int threads() const;

    // For a library that starts threads of its own: stops up to `wanted`
    // of the threads that have nothing to do, so that their room (under a
    // process limit) is the library's, and returns how many threads, up
    // to `wanted`, could then run besides the others: those stopped, and
    // as many more as could be started just now.
    int lendThreads(int wanted);

  private:
    friend class TaskGroup;
    struct Queued {
        TaskGroup* group;
        std::function<void()> task;
    };

    void serve(std::size_t index);
    // Runs one task of `group`'s and counts it done. Called unlocked.
    void runTask(TaskGroup& group, const std::function<void()>& task);

    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Queued> queue_;
    std::vector<std::thread> threads_;
    std::vector<bool> exited_;  // by thread, once it has stopped for a loan
    int busy_ = 0;              // threads running a task
    int toRetire_ = 0;          // threads asked to stop for a loan
    int running_ = 0;           // threads not stopped
    bool stopping_ = false;
};

// Tasks that someone waits for together. Its tasks may add more to it.
class TaskGroup {
  public:
    explicit TaskGroup(Executor& executor) : executor_(executor) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Waits for every task; a failure nobody waited for is dropped.
    ~TaskGroup();

    // Queues `task` for the first free thread.
    void run(std::function<void()> task);

    // Returns once every task of the group is done, having run on this
    // thread those that no thread took; throws the first task's failure.
    void wait();

  private:
    friend class Executor;

    Executor& executor_;
    // Guarded by the executor's mutex:
    int pending_ = 0;
    std::exception_ptr failure_;
};

}  // namespace bandfocus
