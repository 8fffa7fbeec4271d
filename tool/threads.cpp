#include "tool/threads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <opencv2/core.hpp>

namespace bandfocus {

namespace {

constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

// The runnable threads other than the caller's, from the fourth field of
// /proc/loadavg (runnable / all, this thread included); 0 when it cannot be
// told.
int runningOnMachine() {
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

// Linux's own: the web page's module has no /proc to scan, and no
// affinity mask (currentLoad).
#ifndef __EMSCRIPTEN__

// Reading the threads must not cost a run more than its helpers could win
// back: a picture worth helpers takes 100 ms and more, and 220 threads took
// 3.4 ms to read in a sandbox where a /proc read costs 15 us. Past this the
// run falls back on the machine's count.
constexpr auto kScanBudget = std::chrono::milliseconds(5);

// From a /proc stat line: whether the thread is runnable, the processor it
// last ran on and how many threads its process has. The name in
// parentheses may hold anything, so fields count from the last ')'.
struct TaskState {
    bool running = false;
    int processor = -1;
    long threads = 0;
};

bool readTaskState(const char* path, TaskState& state) {
    char line[1024];
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const ssize_t size = ::read(file, line, sizeof line - 1);
    ::close(file);
    if (size <= 0) {
        return false;
    }
    line[size] = '\0';
    const char* field = std::strrchr(line, ')');
    if (field == nullptr) {
        return false;
    }
    // Field 3 is the state, 20 the thread count, 39 the processor.
    state.running = field[1] == ' ' && field[2] == 'R';
    for (int number = 2; number < 39; ++number) {
        field = std::strchr(field + 1, ' ');
        if (field == nullptr) {
            return false;
        }
        if (number + 1 == 20) {
            state.threads = std::strtol(field + 1, nullptr, 10);
        }
    }
    state.processor = static_cast<int>(std::strtol(field + 1, nullptr, 10));
    return true;
}

bool isNumber(const char* name) {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// Adds the processor of each runnable thread of process `pid` to `out`.
void addRunningThreads(const char* pid, std::vector<int>& out) {
    char path[288];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    TaskState process;
    if (!readTaskState(path, process)) {
        return;
    }
    if (process.threads <= 1) {
        if (process.running) {
            out.push_back(process.processor);
        }
        return;
    }
    std::snprintf(path, sizeof path, "/proc/%s/task", pid);
    DIR* folder = ::opendir(path);
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        TaskState task;
        char taskPath[576];
        std::snprintf(taskPath, sizeof taskPath, "/proc/%s/task/%s/stat", pid, entry->d_name);
        if (isNumber(entry->d_name) && readTaskState(taskPath, task) && task.running) {
            out.push_back(task.processor);
        }
    }
    ::closedir(folder);
}

// The processors the runnable threads of every other process last ran on;
// false when the scan ran out of time.
bool scanRunningThreads(std::vector<int>& out) {
    const auto deadline = std::chrono::steady_clock::now() + kScanBudget;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    char self[24];
    std::snprintf(self, sizeof self, "%d", static_cast<int>(::getpid()));
    bool complete = true;
    int seen = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name) || std::strcmp(self, entry->d_name) == 0) {
            continue;
        }
        addRunningThreads(entry->d_name, out);
        if (++seen % 32 == 0 && std::chrono::steady_clock::now() > deadline) {
            complete = false;
            break;
        }
    }
    ::closedir(proc);
    return complete;
}

#endif

}  // namespace

ThreadPlan planThreadsNow(std::size_t pixels, const DecodingThreads& decoding, int cores) {
    if (!mayHaveHelpers(pixels)) {
        return planThreads(0, decoding);
    }
    const int sharedOut = decoding.sharesOut ? decoding.useful : 0;
    return planThreads(helpersWorthHaving(pixels, currentLoad(cores), sharedOut), decoding);
}

MachineLoad currentLoad(int cores) {
    MachineLoad load;
    load.cores = cores;
    load.online = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    load.runningOnMachine = runningOnMachine();
#ifndef __EMSCRIPTEN__
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
        load.mask.resize(CPU_SETSIZE);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            load.mask[cpu] = CPU_ISSET(cpu, &mask);
        }
        if (CPU_COUNT(&mask) < load.online) {
            load.scanned = scanRunningThreads(load.lastProcessors);
        }
    }
#endif
    return load;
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
