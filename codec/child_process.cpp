#include "codec/child_process.hpp"

#ifndef __EMSCRIPTEN__  // Linux's; see forkChild
#include <sys/prctl.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

namespace bandfocus {

bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* from = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, from, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        from += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
    auto* to = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, to, size, MSG_WAITALL);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        to += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

int makeSharedMemory(std::size_t bytes) {
#ifdef __EMSCRIPTEN__
    // The web page's module has no child processes.
    (void)bytes;
    return -1;
#else
    const int fd = ::memfd_create("bandfocus-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    if (bytes > static_cast<std::size_t>(std::numeric_limits<off_t>::max()) ||
        ::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}

namespace {

// One byte with room beside it for a file descriptor, as sendmsg and
// recvmsg take them.
struct DescriptorMessage {
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

}  // namespace

bool sendDescriptor(int socket, int fd) {
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        const ssize_t count = ::sendmsg(socket, &sent.message, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return count == 1;
    }
}

int receiveDescriptor(int socket) {
    DescriptorMessage got;
    ssize_t count = 0;
    while ((count = ::recvmsg(socket, &got.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr* header = count == 1 ? CMSG_FIRSTHDR(&got.message) : nullptr;
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

Child::~Child() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (pid_ > 0) {
        // Done, or no longer wanted: either way it has nothing to give.
        ::kill(pid_, SIGKILL);
        wait();
    }
}

int Child::finish() {
    const int status = wait();
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        std::fprintf(stderr, "the decoder was killed by signal %d (%s)\n", signal,
                     ::strsignal(signal));
        return kKilled;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kKilled;
}

int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

std::optional<Child> forkChild(ChildMain main, void* context, int bufferBytes) {
    // Auto-reaped children (a caller's SIGCHLD ignored) would leave no
    // status to tell a crash by.
    std::signal(SIGCHLD, SIG_DFL);
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return std::nullopt;
    }
    for (const int end : ends) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    // Whatever the run has printed is printed once, by the run.
    std::fflush(stdout);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(ends[0]);
        // Gone with the run, however it ends. (The web page's module has
        // no prctl, and no fork either: it never comes here.)
#ifndef __EMSCRIPTEN__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != parent) {
            ::_exit(0);
        }
        // A decoder's crash is a file that cannot be loaded, not a core
        // file beside it.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        main(ends[1], context);
        ::_exit(0);
    }
    ::close(ends[1]);
    return Child(pid, ends[0]);
}

}  // namespace bandfocus
