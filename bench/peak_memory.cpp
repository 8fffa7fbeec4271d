// peak_memory OUT COMMAND...: runs COMMAND and writes to the file OUT, as
// GNU time's "%e %U %S %M" would, its wall seconds, user and system CPU
// seconds, and the peak of its resident memory in KiB, but of COMMAND and
// every process it starts added up, sampled every 2 ms: time gives only
// the largest one's, and the tool reads HEIF in a child process of its
// own. Exits with COMMAND's status.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The resident memory of process `pid`, in KiB; 0 once it is gone.
long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// `pid` and every process below it.
void addTree(pid_t pid, std::vector<pid_t>& out) {
    out.push_back(pid);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) {
        return;
    }
    std::vector<pid_t> children;
    while (const dirent* entry = ::readdir(folder)) {
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; list >> child;) {
            children.push_back(child);
        }
    }
    ::closedir(folder);
    for (const pid_t child : children) {
        addTree(child, out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory OUT COMMAND...\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        ::_exit(127);
    }
    long peak = 0;
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, WNOHANG, &usage) == 0) {
        std::vector<pid_t> tree;
        addTree(child, tree);
        long resident = 0;
        for (const pid_t pid : tree) {
            resident += residentKib(pid);
        }
        peak = std::max(peak, resident);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    std::ofstream out(argv[1]);
    out << std::fixed;
    out.precision(2);
    out << wall << ' ' << seconds(usage.ru_utime) << ' ' << seconds(usage.ru_stime) << ' '
        << std::max(peak, usage.ru_maxrss) << '\n';
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
