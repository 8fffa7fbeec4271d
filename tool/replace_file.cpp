#include "tool/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bandfocus {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, reporting what close says: a deferred write error shows here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's protected_symlinks rule: in a sticky world-writable folder
// only links of the follower or of the folder's owner are followed.
bool mayFollow(const struct stat& link, const std::string& folder) {
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        return false;
    }
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

bool readLink(const std::string& path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t size = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (size < 0) {
            return false;
        }
        if (static_cast<std::size_t>(size) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(size));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Pushes the components of `path` so that the first comes off the back.
void pushComponents(const std::string& path, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) {
            parts.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// As many links as the kernel follows in one path walk.
constexpr int kMaxLinks = 40;

// A name for a hidden temporary file in `folder` that is unlikely to exist.
class TemporaryNames {
  public:
    explicit TemporaryNames(std::string folder)
        : folder_(std::move(folder)),
          random_((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                  static_cast<std::uint64_t>(::getpid())) {}
    std::string next() {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random_()));
        return folder_ + "/.bandfocus-" + suffix + ".tmp";
    }

  private:
    std::string folder_;
    std::mt19937_64 random_;
};

constexpr int kNameAttempts = 100;

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, std::min<std::size_t>(size, 1u << 30));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The old file's permission bits, and its owner and group as far as the
// user may give them; ownership first, as changing it clears set-id bits.
void takeOver(int fd, const struct stat* old) {
    if (old == nullptr) {
        return;
    }
    if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    }
    [[maybe_unused]] const int ignored = ::fchmod(fd, old->st_mode & 07777);
}

// The bytes, flushed to disk, into the new file `fd`.
bool fill(int fd, const std::vector<unsigned char>& bytes, const struct stat* old) {
    takeOver(fd, old);
    return writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
}

// Gives the unnamed file `fd` a temporary name; empty when the system
// cannot (no /proc).
std::string nameUnnamed(int fd, TemporaryNames& names) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = names.next();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return name;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return {};
}

// Writes `bytes` to a new file in `folder` and returns its temporary name;
// empty on failure, with nothing left behind and `error` set to why no
// file could be made (0 when one was made but could not be filled). The
// file stays unnamed while it is written where the system allows it.
std::string writeTemporary(const std::string& folder, const std::vector<unsigned char>& bytes,
                           const struct stat* old, int& error) {
    error = 0;
    TemporaryNames names(folder);
    {
        FileDescriptor unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (unnamed.get() >= 0) {
            if (!fill(unnamed.get(), bytes, old)) {
                return {};
            }
            std::string name = nameUnnamed(unnamed.get(), names);
            if (!name.empty()) {
                if (!unnamed.close()) {
                    ::unlink(name.c_str());
                    return {};
                }
                return name;
            }
        }
    }
    // No unnamed files here: a named one, removed again on failure.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = names.next();
        FileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = errno;
            return {};
        }
        bool ok = fill(file.get(), bytes, old);
        ok = file.close() && ok;
        if (!ok) {
            ::unlink(name.c_str());
            return {};
        }
        return name;
    }
    error = EEXIST;
    return {};
}

// Makes the rename itself durable; a folder that cannot be synced costs the
// result nothing, so failures here are ignored.
void syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

// Overwrites the existing file at `path` with `bytes` and flushes it.
bool writeInPlace(const std::string& path, const std::vector<unsigned char>& bytes) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        return false;
    }
    bool ok = writeAll(file.get(), bytes.data(), bytes.size()) &&
              ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) == 0 &&
              ::fsync(file.get()) == 0;
    ok = file.close() && ok;
    return ok;
}

std::atomic<int> deferredSignal{0};

extern "C" void deferSignal(int signal) {
    deferredSignal.store(signal);
}

// While alive, SIGINT, SIGTERM and SIGHUP are held back (unless ignored);
// the first one that came is delivered as the object goes.
class DeferredSignals {
  public:
    DeferredSignals() {
        struct sigaction defer {};
        defer.sa_handler = deferSignal;
        defer.sa_flags = SA_RESTART;
        sigfillset(&defer.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) {
                ::sigaction(kSignals[i], &defer, nullptr);
            }
        }
    }
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;
    ~DeferredSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &old_[i], nullptr);
        }
        if (const int signal = deferredSignal.exchange(0); signal != 0) {
            std::raise(signal);
        }
    }

  private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_{};
};

}  // namespace

std::string resolveOutput(const std::string& path) {
    std::vector<std::string> pending;
    pushComponents(path, pending);
    // What is resolved so far: real folders, no links.
    std::string done = !path.empty() && path.front() == '/' ? "/" : "";
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            const std::size_t slash = done.find_last_of('/');
            const std::string last = slash == std::string::npos ? done : done.substr(slash + 1);
            if (done.empty() || last == "..") {
                done = joined(done, "..");
            } else if (done != "/") {
                done = slash == std::string::npos ? ""
                                                  : done.substr(0, std::max<std::size_t>(slash, 1));
            }
            continue;
        }
        const std::string next = joined(done, part);
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            // A missing name is created where it stands; whatever else is
            // wrong shows when the file is opened.
            done = next;
            continue;
        }
        std::string target;
        if (++links > kMaxLinks || !mayFollow(status, done.empty() ? "." : done) ||
            !readLink(next, target)) {
            return {};
        }
        if (!target.empty() && target.front() == '/') {
            done = "/";
        }
        pushComponents(target, pending);
    }
    return done;
}

bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const DeferredSignals deferred;
    const std::string target = resolveOutput(path);
    if (target.empty()) {
        return false;
    }
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    if (exists &&
        (!S_ISREG(old.st_mode) || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        return false;
    }
    const std::string folder = folderOf(target);
    int error = 0;
    const std::string temporary = writeTemporary(folder, bytes, exists ? &old : nullptr, error);
    if (temporary.empty()) {
        // A folder closed to new files, but an output that may be written.
        return exists && (error == EACCES || error == EPERM) && writeInPlace(target, bytes);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncFolder(folder);
    return true;
}

}  // namespace bandfocus
