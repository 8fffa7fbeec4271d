// How many threads a run takes, who has them, and the executor that runs
// their tasks.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "threads/executor.hpp"
#include "threads/plan.hpp"
#include "tool/threads.hpp"

namespace bandfocus {
namespace {

TEST(Threads, HelpersFollowTheWorkAndTheIdleCores) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        std::size_t pixels;
        int cores;
        int processors;
        int busy;
        int helpers;
        int decodingHelpers = 0;
    };
    const Case cases[] = {
        {kMiB / 2, 16, 16, 0, 0},    // small: not worth a helper
        {kMiB, 16, 16, 0, 1},        // one per MiB pixels
        {2 * kMiB, 16, 16, 0, 2},    //
        {24 * kMiB, 16, 16, 0, 3},   // never more than three
        {24 * kMiB, 2, 2, 0, 1},     // no more than the cores
        {24 * kMiB, 1, 1, 0, 0},     // one core: the caller alone
        {24 * kMiB, 16, 16, 13, 2},  // others keep 13 cores busy
        {24 * kMiB, 16, 16, 15, 0},  // a whole folder at once
        {24 * kMiB, 16, 16, 40, 0},
        {24 * kMiB, 2, 16, 2, 1},   // two busy elsewhere, two cores of 16 here
        {24 * kMiB, 2, 16, 16, 0},  // the whole machine busy
        {0, 16, 16, 0, 0},
        {24 * kMiB, 16, 16, -3, 3},  // a reading that makes no sense counts as idle
        {24 * kMiB, 4, 0, 0, 3},     // an unknown machine size
        {24 * kMiB, 3, 0, 0, 2},
        {48 * kMiB, 16, 16, 0, 11, 8},  // the pipeline's three and a decoder's own eight
        {48 * kMiB, 4, 4, 0, 3, 8},     // still no more than the cores
        {48 * kMiB, 16, 16, 15, 0, 8},  // nor in a batch
        {2 * kMiB, 16, 16, 0, 2, 8},    // and one per MiB pixels
        {24 * kMiB, 16, 16, 0, 4, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helpersWorthHaving(c.pixels, c.cores, c.processors, c.busy, c.decodingHelpers),
                  c.helpers)
            << c.pixels << " pixels, " << c.cores << " of " << c.processors << " cores, " << c.busy
            << " busy, decoding on " << c.decodingHelpers;
    }
}

// A mask from processor numbers, on a machine of `online` processors.
std::vector<bool> maskOf(std::initializer_list<int> processors, int online) {
    std::vector<bool> mask(static_cast<std::size_t>(online));
    for (int cpu : processors) {
        mask[static_cast<std::size_t>(cpu)] = true;
    }
    return mask;
}

TEST(Threads, RunningThreadsCountOnlyOnTheMasksProcessors) {
    const std::vector<bool> mask = maskOf({2, 3, 5}, 8);
    EXPECT_EQ(runningInMask({}, mask), 0);
    EXPECT_EQ(runningInMask({0, 1, 4, 6, 7}, mask), 0);
    EXPECT_EQ(runningInMask({2, 2, 3, 7, 5}, mask), 4);
    // Numbers that name no processor of the mask, or none at all.
    EXPECT_EQ(runningInMask({-1, 8, 1000}, mask), 0);
}

TEST(Threads, AConfinedRunLooksAtItsOwnProcessors) {
    constexpr std::size_t kLarge = std::size_t{300} << 20;
    struct Case {
        const char* what;
        std::vector<bool> mask;
        int runningOnMachine;
        std::vector<int> lastProcessors;
        bool scanned;
        int helpers;
    };
    const Case cases[] = {
        // 8 of 16 processors, the other 8 busy: the run's own are idle.
        {"others busy elsewhere",
         maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16),
         8,
         {8, 9, 10, 11, 12, 13, 14, 15},
         true,
         3},
        {"its own processors busy",
         maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16),
         7,
         {0, 1, 2, 3, 4, 5, 6},
         true,
         0},
        {"half of its own busy",
         maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16),
         12,
         {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15},
         true,
         3},
        {"a batch in its cpuset", maskOf({4, 5, 6, 7}, 16), 3, {4, 5, 7}, true, 0},
        {"two processors, one busy", maskOf({6, 7}, 8), 5, {0, 1, 2, 3, 7}, true, 0},
        {"two processors, none busy", maskOf({6, 7}, 8), 5, {0, 1, 2, 3, 4}, true, 1},
        // The scan ran out of time: the machine's count, spread over all.
        {"no scan", maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16), 8, {}, false, 3},
        {"no scan, busy", maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16), 16, {}, false, 0},
        // The whole machine: the load average's count, whatever a scan says.
        {"every processor", maskOf({0, 1, 2, 3}, 4), 3, {}, true, 0},
        {"every processor, idle", maskOf({0, 1, 2, 3}, 4), 0, {0, 1, 2}, true, 3},
        {"no mask known", {}, 0, {}, false, 3},
    };
    for (const Case& c : cases) {
        MachineLoad load;
        load.online = static_cast<int>(c.mask.empty() ? 4 : c.mask.size());
        load.mask = c.mask;
        load.cores =
            c.mask.empty() ? 4 : static_cast<int>(std::count(c.mask.begin(), c.mask.end(), true));
        load.runningOnMachine = c.runningOnMachine;
        load.lastProcessors = c.lastProcessors;
        load.scanned = c.scanned;
        EXPECT_EQ(helpersWorthHaving(kLarge, load), c.helpers) << c.what;
    }
}

TEST(Threads, TheMachineAsItIsNow) {
    // This process's own threads are never counted, and a run on every
    // processor reads no thread of the others.
    const MachineLoad load = currentLoad(2);
    EXPECT_EQ(load.cores, 2);
    EXPECT_GE(load.online, 1);
    EXPECT_GE(std::count(load.mask.begin(), load.mask.end(), true), 1);
    EXPECT_GE(load.runningOnMachine, 0);
    EXPECT_FALSE(mayHaveHelpers((std::size_t{1} << 20) - 1));
    EXPECT_TRUE(mayHaveHelpers(std::size_t{1} << 20));
}

TEST(Threads, AConfinedRunSeesTheThreadsOnItsProcessors) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            mine.push_back(cpu);
        }
    }
    if (mine.size() < 3 || static_cast<long>(mine.size()) != ::sysconf(_SC_NPROCESSORS_ONLN)) {
        GTEST_SKIP() << "needs three processors and all of them";
    }
    // A process that keeps the mask's first processor busy.
    const pid_t spinner = ::fork();
    ASSERT_GE(spinner, 0);
    if (spinner == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(mine[0], &one);
        ::sched_setaffinity(0, sizeof one, &one);
        for (;;) {
        }
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(mine[0], &two);
    CPU_SET(mine[1], &two);
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    // On a loaded machine the scan may run out of time, or catch the
    // spinner between two turns: a few tries.
    bool scanned = false;
    int seen = 0;
    int inMask = 0;
    for (int attempt = 0; attempt < 50 && seen == 0; ++attempt) {
        ::usleep(20000);
        const MachineLoad load = currentLoad(2);
        inMask = static_cast<int>(std::count(load.mask.begin(), load.mask.end(), true));
        if (load.scanned) {
            scanned = true;
            seen = runningInMask(load.lastProcessors, load.mask);
        }
    }
    ::sched_setaffinity(0, sizeof all, &all);
    ::kill(spinner, SIGKILL);
    ::waitpid(spinner, nullptr, 0);
    EXPECT_EQ(inMask, 2);
    if (!scanned) {
        GTEST_SKIP() << "the threads could never be read within the scan's time here";
    }
    EXPECT_GE(seen, 1);
}

TEST(Threads, ThePlanSharesTheHelpersAsTheSourceDecodes) {
    struct Case {
        const char* what;
        int helpers;
        DecodingThreads decoding;
        ThreadPlan plan;  // pipeline, decoding, executor, ring
    };
    const Case cases[] = {
        {"no helpers: the calling thread alone", 0, {}, {0, 0, 0, 1}},
        {"no helpers, a decoder that shares out", 0, {7, true, false}, {0, 0, 0, 1}},
        {"rows only: the pipeline has them all", 3, {}, {3, 0, 3, 4}},
        {"a second half decoded alongside", 3, {1, false, false}, {3, 1, 4, 4}},
        {"never more than one alongside", 2, {4, false, false}, {2, 1, 3, 3}},
        {"tiles shared out", 11, {8, true, false}, {3, 8, 11, 1}},
        {"tiles shared out, few helpers", 2, {4, true, false}, {2, 2, 4, 1}},
        {"tiles in a child, whose threads are its own", 11, {7, true, true}, {3, 7, 3, 1}},
        {"a helper count that makes no sense", -2, {7, true, false}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const ThreadPlan plan = planThreads(c.helpers, c.decoding);
        EXPECT_EQ(plan.pipelineHelpers, c.plan.pipelineHelpers) << c.what;
        EXPECT_EQ(plan.decodingThreads, c.plan.decodingThreads) << c.what;
        EXPECT_EQ(plan.executorThreads, c.plan.executorThreads) << c.what;
        EXPECT_EQ(plan.ringThreads, c.plan.ringThreads) << c.what;
    }
    // A small picture reads nothing of the machine and gets no threads.
    const ThreadPlan small = planThreadsNow(1000, {7, true, false}, 64);
    EXPECT_EQ(small.executorThreads, 0);
    EXPECT_EQ(small.ringThreads, 1);
}

// Every task runs once, on the executor's threads or, where it has none,
// on the thread that waits; tasks may add more; the first failure is
// thrown once all are done.
TEST(Executor, RunsEveryTaskOnItsThreadsOrTheWaitingOne) {
    for (const int threads : {0, 1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Executor executor;
        executor.start(threads);
        EXPECT_EQ(executor.threads(), threads);
        std::atomic<int> ran{0};
        std::atomic<int> elsewhere{0};
        const std::thread::id waiting = std::this_thread::get_id();
        {
            TaskGroup group(executor);
            for (int i = 0; i < 50; ++i) {
                group.run([&] {
                    ++ran;
                    elsewhere += std::this_thread::get_id() != waiting ? 1 : 0;
                    group.run([&] { ++ran; });
                });
            }
            group.wait();
            EXPECT_EQ(ran, 100);
        }
        if (threads == 0) {
            EXPECT_EQ(elsewhere, 0);
        }
        TaskGroup failing(executor);
        for (int i = 0; i < 20; ++i) {
            failing.run([&, i] {
                ++ran;
                if (i % 5 == 0) {
                    throw std::runtime_error("task " + std::to_string(i));
                }
            });
        }
        EXPECT_THROW(failing.wait(), std::runtime_error);
        EXPECT_EQ(ran, 120);
        failing.wait();  // the failure is thrown once
    }
}

// Idle threads are lent to a library that starts its own, and the
// executor goes on with the rest; none are lent that a task is waiting
// for.
TEST(Executor, LendsItsIdleThreads) {
    Executor executor;
    executor.start(3);
    EXPECT_EQ(executor.lendThreads(0), 0);
    EXPECT_GE(executor.lendThreads(2), 2);
    EXPECT_EQ(executor.threads(), 1);
    std::atomic<int> ran{0};
    TaskGroup group(executor);
    group.run([&] { ++ran; });
    group.wait();
    EXPECT_EQ(ran, 1);
    // Beyond its own, those that could start besides.
    EXPECT_GE(executor.lendThreads(4), 1);
}

// Under a process limit the threads that cannot start are fewer threads,
// never a failure: the work is done on the calling thread.
TEST(Executor, AThreadThatCannotStartIsOneFewer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for no thread at all; root is not held to the limit, so
        // the child is nobody.
        const rlimit none{0, 0};
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(77);
        }
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
            ::_exit(77);
        }
        Executor executor;
        executor.start(4);
        int ran = 0;
        TaskGroup group(executor);
        group.run([&] { ++ran; });
        group.wait();
        ::_exit(executor.threads() == 0 && ran == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no process limit could be set";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bandfocus
