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

TEST(Threads, AStreamOfFramesHasAHelperPerMiBOfAFrame) {
    struct Case {
        int width;
        int height;
        int online;
        int running;
        int helpers;
    };
    const Case cases[] = {
        {160, 120, 16, 0, 0},                                    // 16 frames: not a MiB pixels
        {320, 240, 16, 0, 1},                                    // 16 frames: one MiB pixels
        {1920, 1080, 16, 0, 3},                                  // a picture's three
        {3840, 2160, 16, 0, 7},                                  // one per MiB pixels of a frame
        {7680, 4320, 16, 0, 15},                                 // no more than the idle processors
        {3840, 2160, 4, 0, 3},         {3840, 2160, 16, 12, 3},  // others keep 12 busy
        {3840, 2160, 16, 15, 0},                                 // a batch of videos at once
        {1 << 30, 1 << 30, 16, 0, 15},                           // no overflow
    };
    for (const Case& c : cases) {
        MachineLoad load;
        load.cores = c.online;
        load.online = c.online;
        load.runningOnMachine = c.running;
        EXPECT_EQ(frameHelpersWorthHaving(
                      static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height), load),
                  c.helpers)
            << c.width << "x" << c.height << " on " << c.online << ", " << c.running << " busy";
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

TEST(Threads, ProcessorTimesAreReadFromProcStat) {
    // Processor 2 offline; guest time (the last two fields) is in user.
    const ProcessorTimes times = parseProcessorTimes(
        "cpu  40 2 20 900 9 1 1 1 5 0\n"
        "cpu0 10 1 5 300 3 1 1 1 5 0\n"
        "cpu1 30 1 15 600 6 0 0 0 0 0\n"
        "cpu3 7 0 1 50\n"
        "intr 12345 0 0 3\n"
        "ctxt 999\n"
        "btime 1700000000\n"
        "processes 4242\n"
        "procs_running 3\n");
    ASSERT_EQ(times.size(), 4u);
    EXPECT_TRUE(times[0].present);
    EXPECT_EQ(times[0].busy, 10u + 1 + 5 + 1 + 1 + 1);
    EXPECT_EQ(times[0].idle, 300u + 3);
    EXPECT_EQ(times[1].busy, 46u);
    EXPECT_EQ(times[1].idle, 606u);
    EXPECT_FALSE(times[2].present);
    // An old kernel's four fields.
    EXPECT_TRUE(times[3].present);
    EXPECT_EQ(times[3].busy, 8u);
    EXPECT_EQ(times[3].idle, 50u);

    // Text that has no processor's line, or none that makes sense.
    for (const char* text :
         {"", "\n\n", "cpu  1 2 3 4 5\n", "nonsense", "cpu0\n", "cpu0 1 2 3\n", "cpu0 a b c d\n",
          "cpuX 1 2 3 4\n", "cpu-1 1 2 3 4\n", "cpu0 -1 2 3 4\n", "cpu99999999 1 2 3 4\n",
          "cpu0 1 2 3 99999999999999999999999\n", "cpu01 2 3 4\n"}) {
        EXPECT_TRUE(parseProcessorTimes(text).empty()) << '"' << text << '"';
    }
    // A line cut short after four fields still counts; one cut within
    // them does not.
    EXPECT_EQ(parseProcessorTimes("cpu0 1 2 3 4 5 6\ncpu1 1 2").size(), 1u);
}

TEST(Threads, TheRunningCountIsReadFromTheLoadAverage) {
    EXPECT_EQ(parseRunningThreads("2.42 2.66 1.37 6/291 25436\n"), 5);
    EXPECT_EQ(parseRunningThreads("0.00 0.00 0.00 1/80 7"), 0);
    // This thread is always one of them; a count of none makes no sense.
    EXPECT_EQ(parseRunningThreads("0.00 0.00 0.00 0/80 7"), 0);
    for (const char* text : {"", "nonsense", "0.00 0.00 0.00", "0.00 0.00 0.00 x/80 7",
                             "0.00 0.00 0.00 12", "0.00 0.00 0.00 -4/80 7"}) {
        EXPECT_EQ(parseRunningThreads(text), 0) << '"' << text << '"';
    }
}

// The processors' times at either end of an interval, one letter a
// processor: i idle, B busy, h half of each, 0 counters that did not
// move, v a counter that went back, - no line in /proc/stat, o the
// processor the run spun on (busy).
void setTimes(MachineLoad& load, const std::string& processors) {
    load.before.assign(processors.size(), ProcessorTime{true, 5000, 5000});
    load.after = load.before;
    for (std::size_t cpu = 0; cpu < processors.size(); ++cpu) {
        ProcessorTime& after = load.after[cpu];
        switch (processors[cpu]) {
            case 'i':
                after.idle += 1;
                break;
            case 'B':
                after.busy += 1;
                break;
            case 'h':
                after.busy += 1;
                after.idle += 1;
                break;
            case 'v':
                after.idle -= 3;
                after.busy += 1;
                break;
            case '-':
                load.before[cpu].present = after.present = false;
                break;
            case 'o':
                after.busy += 1;
                load.ownProcessor = static_cast<int>(cpu);
                break;
            default:
                break;
        }
    }
}

TEST(Threads, AConfinedRunCountsTheBusyProcessorsOfItsMask) {
    constexpr std::size_t kLarge = std::size_t{300} << 20;
    struct Case {
        const char* what;
        std::vector<bool> mask;
        int runningOnMachine;
        std::string processors;  // setTimes; empty when /proc/stat could not be read
        int helpers;
        int cores = 0;  // the mask's processors unless given
    };
    const std::vector<bool> firstHalf = maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16);
    const std::vector<bool> lastFour = maskOf({4, 5, 6, 7}, 8);
    const Case cases[] = {
        // 8 of 16 processors, the other 8 busy: the run's own are idle,
        // however many idle threads the machine has.
        {"idle mask among a busy machine", firstHalf, 8, "oiiiiiiiBBBBBBBB", 3},
        {"idle mask, the rest oversubscribed", firstHalf, 40, "iiioiiiiBBBBBBBB", 3},
        {"its own processors busy", firstHalf, 7, "oBBBBBBBiiiiiiii", 0},
        {"half of its own busy", firstHalf, 12, "oBBBiiiiBBBBBBBB", 3},
        {"partially busy", lastFour, 5, "BBBBoBii", 2},
        {"partially busy, a processor half busy", lastFour, 5, "BBBBoBhi", 1},
        {"a batch in its cpuset", maskOf({4, 5, 6, 7}, 16), 3, "iiiiBBoBiiiiiiii", 0},
        {"two processors, one busy", maskOf({6, 7}, 8), 5, "BBBBiioB", 0},
        {"two processors, none busy", maskOf({6, 7}, 8), 5, "BBBBBioi", 1},
        {"a quota of two cores", firstHalf, 8, "oiiiiiiiBBBBBBBB", 1, 2},
        // The machine's runnable threads, spread over every processor, when
        // the times are not there or tell nothing of the mask's processors.
        {"no /proc/stat", firstHalf, 8, "", 3},
        {"no /proc/stat, busy", firstHalf, 16, "", 0},
        {"none of its processors moved", firstHalf, 16, "o0000000iiiiiiii", 0},
        {"none of its processors moved, idle", firstHalf, 0, "o0000000BBBBBBBB", 3},
        {"only its own processor told", maskOf({6, 7}, 8), 6, "iiiiiio-", 0},
        // Processors not told are as busy as the rest of the mask.
        {"offline processors, the rest idle", lastFour, 4, "BBBB--oi", 3},
        {"offline processors, the rest busy", lastFour, 4, "iiii--oB", 0},
        {"counters that did not move, the rest idle", lastFour, 4, "BBBB00oi", 3},
        {"a counter that went back, the rest idle", lastFour, 4, "BBBBvioi", 3},
        {"a counter that went back, the rest busy", lastFour, 4, "iiiivBoB", 0},
        // Not knowing which processor it spun on, one busy one is its own.
        {"its own processor not known, idle", lastFour, 4, "BBBBBiii", 3},
        {"its own processor not known, busy", lastFour, 4, "iiiiBBBi", 1},
        // The whole machine: the load average's count, whatever the times
        // say, so that runs a batch starts together see each other.
        {"every processor, a batch", maskOf({0, 1, 2, 3}, 4), 3, "oiii", 0},
        {"every processor, idle", maskOf({0, 1, 2, 3}, 4), 0, "oBBB", 3},
        {"no mask known", {}, 0, "", 3},
    };
    for (const Case& c : cases) {
        MachineLoad load;
        load.online = static_cast<int>(c.mask.empty() ? 4 : c.mask.size());
        load.mask = c.mask;
        load.cores = c.cores > 0 ? c.cores
                     : c.mask.empty()
                         ? 4
                         : static_cast<int>(std::count(c.mask.begin(), c.mask.end(), true));
        load.runningOnMachine = c.runningOnMachine;
        if (!c.processors.empty()) {
            setTimes(load, c.processors);
        }
        EXPECT_EQ(helpersWorthHaving(kLarge, load), c.helpers) << c.what;
    }
}

// Two readings of /proc/stat as the kernel writes them: time in system,
// irq or steal is busy, time waiting for I/O idle.
TEST(Threads, TwoReadingsOfProcStatGiveTheHelpers) {
    MachineLoad load;
    load.online = 8;
    load.mask = maskOf({0, 1, 2, 3}, 8);
    load.cores = 4;
    load.runningOnMachine = 6;
    load.ownProcessor = 0;
    load.before = parseProcessorTimes(
        "cpu0 100 0 50 1000 10 0 0 0 0 0\ncpu1 100 0 50 1000 10 0 0 0 0 0\n"
        "cpu2 100 0 50 1000 10 0 0 0 0 0\ncpu3 100 0 50 1000 10 0 0 0 0 0\n"
        "cpu4 100 0 50 1000 10 0 0 0 0 0\n");
    load.after = parseProcessorTimes(
        "cpu0 101 0 50 1000 10 0 0 0 0 0\ncpu1 100 0 50 1000 11 0 0 0 0 0\n"
        "cpu2 100 0 51 1000 10 0 0 0 0 0\ncpu3 100 0 50 1000 10 0 0 1 0 0\n"
        "cpu4 100 0 50 1000 10 1 0 0 0 0\n");
    EXPECT_EQ(helpersWorthHaving(std::size_t{300} << 20, load), 1);
    // Without the second: the six runnable threads spread over the
    // machine, three of them on the mask's processors.
    load.after = parseProcessorTimes("nonsense");
    EXPECT_EQ(helpersWorthHaving(std::size_t{300} << 20, load), 0);
}

TEST(Threads, TheProcessorsTimesAreReadOnlyWhenTheyMatter) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        const char* what;
        std::size_t pixels;
        std::vector<bool> mask;
        int cores;
        int runningOnMachine;
        bool matter;
    };
    const Case cases[] = {
        {"a confined run, others running", 24 * kMiB, maskOf({4, 5, 6, 7}, 16), 4, 1, true},
        {"a confined run, nothing else running", 24 * kMiB, maskOf({4, 5, 6, 7}, 16), 4, 0, false},
        // Even were they all on its processors, it would have its three.
        {"a wide mask, a few running", 24 * kMiB, maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16), 8, 4,
         false},
        {"a wide mask, many running", 24 * kMiB, maskOf({0, 1, 2, 3, 4, 5, 6, 7}, 16), 8, 5, true},
        {"two MiB pixels: two helpers at most", 2 * kMiB, maskOf({4, 5, 6, 7}, 16), 4, 1, false},
        {"two MiB pixels, busier", 2 * kMiB, maskOf({4, 5, 6, 7}, 16), 4, 2, true},
        // Its one helper would win no more than the reading costs.
        {"one MiB pixels", kMiB, maskOf({4, 5, 6, 7}, 16), 4, 9, false},
        {"one processor: no helper either way", 24 * kMiB, maskOf({4}, 16), 1, 9, false},
        {"every processor: the count alone", 24 * kMiB, maskOf({0, 1, 2, 3}, 4), 4, 3, false},
        {"no mask known", 24 * kMiB, {}, 4, 3, false},
    };
    for (const Case& c : cases) {
        MachineLoad load;
        load.online = static_cast<int>(c.mask.empty() ? 4 : c.mask.size());
        load.mask = c.mask;
        load.cores = c.cores;
        load.runningOnMachine = c.runningOnMachine;
        EXPECT_EQ(processorTimesMatter(c.pixels, load), c.matter) << c.what;
    }
}

TEST(Threads, TheMachineAsItIsNow) {
    // A run on every processor reads nothing but the count and the mask.
    const MachineLoad load = currentLoad(std::size_t{300} << 20, 2);
    EXPECT_EQ(load.cores, 2);
    EXPECT_GE(load.online, 1);
    EXPECT_GE(std::count(load.mask.begin(), load.mask.end(), true), 1);
    EXPECT_GE(load.runningOnMachine, 0);
    EXPECT_FALSE(mayHaveHelpers((std::size_t{1} << 20) - 1));
    EXPECT_TRUE(mayHaveHelpers(std::size_t{1} << 20));
}

TEST(Threads, AConfinedRunSeesTheBusyProcessorsOfItsMask) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            mine.push_back(cpu);
        }
    }
    if (mine.size() < 2 || ::sysconf(_SC_NPROCESSORS_ONLN) < 3) {
        GTEST_SKIP() << "needs two processors of its own on a machine of three";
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
    // The spinner is runnable, so the times are read; this thread may
    // have spun beside it on its processor: a few tries.
    constexpr std::size_t kLarge = std::size_t{300} << 20;
    bool read = false;
    int helpers = 1;
    int inMask = 0;
    for (int attempt = 0; attempt < 20 && helpers != 0; ++attempt) {
        ::usleep(20000);
        const MachineLoad load = currentLoad(kLarge, 2);
        inMask = static_cast<int>(std::count(load.mask.begin(), load.mask.end(), true));
        read = read || !load.after.empty();
        helpers = helpersWorthHaving(kLarge, load);
    }
    ::sched_setaffinity(0, sizeof all, &all);
    ::kill(spinner, SIGKILL);
    ::waitpid(spinner, nullptr, 0);
    EXPECT_EQ(inMask, 2);
    if (!read) {
        GTEST_SKIP() << "no /proc/stat here";
    }
    EXPECT_EQ(helpers, 0);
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
