// A child process of the tool's own with a socket to it: where a library
// that is not ours reads a file that may be hostile, so that its crash (a
// stack overflow, an abort, a bad pointer, on any of its threads) ends the
// child, never the run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace bandfocus {

// All of `size` bytes, or false when the other end is gone. Never raises
// SIGPIPE.
bool sendAll(int fd, const void* data, std::size_t size);
bool receiveAll(int fd, void* data, std::size_t size);

// Memory of `bytes` bytes to share with a child, as an open file to map:
// its size sealed, so that the child can neither cut it short under the
// parent's reading (which would end the parent by SIGBUS) nor grow it; -1
// when none can be had.
int makeSharedMemory(std::size_t bytes);

// Passes the open file `fd` across the socket `socket` with one byte;
// false when the other end is gone.
bool sendDescriptor(int socket, int fd);
// The file passed so, or -1.
int receiveDescriptor(int socket);

// A child process and the parent's end of the socket to it: killed, if it
// is still there, and reaped when dropped.
class Child {
  public:
    Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    Child(Child&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
        other.pid_ = -1;
        other.fd_ = -1;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child();
    int fd() const { return fd_; }

    // How it ended (its exit status, or kKilled with the signal on
    // standard error), once it has.
    static constexpr int kKilled = -1;
    int finish();

  private:
    int wait();

    pid_t pid_;
    int fd_;
};

// The child's whole life, given its end of the socket; never returns.
using ChildMain = void (*)(int fd, void* context);

// `main(fd, context)` in a child process forked now, with socket buffers of
// `bufferBytes` each way, gone with the run however the run ends and
// leaving no core file; nothing when no socket or process can be had (a
// process limit).
std::optional<Child> forkChild(ChildMain main, void* context, int bufferBytes);

}  // namespace bandfocus
