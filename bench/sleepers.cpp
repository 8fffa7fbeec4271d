// Starts PROCESSES processes of THREADS threads each (the main one
// included), every one asleep, prints "ready" once all are there and stays
// until killed; they end with it. For timing the tool on a machine of many
// idle threads.
//
//   sleepers PROCESSES THREADS

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

void* sleepForever(void*) {
    for (;;) {
        ::pause();
    }
}

[[noreturn]] void beOne(int threads, int ready, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, std::size_t{64} << 10);
    for (int i = 1; i < threads; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, sleepForever, nullptr) != 0) {
            std::perror("sleepers: pthread_create");
            ::_exit(1);
        }
    }
    const char byte = 1;
    (void)!::write(ready, &byte, 1);
    sleepForever(nullptr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: sleepers PROCESSES THREADS\n", stderr);
        return 2;
    }
    const int processes = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    int ready[2];
    if (::pipe(ready) != 0) {
        return 1;
    }
    const pid_t self = ::getpid();
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("sleepers: fork");
            return 1;
        }
        if (child == 0) {
            ::close(ready[0]);
            beOne(threads, ready[1], self);
        }
    }
    ::close(ready[1]);
    char byte;
    for (int i = 0; i < processes; ++i) {
        if (::read(ready[0], &byte, 1) != 1) {
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    sleepForever(nullptr);
}
