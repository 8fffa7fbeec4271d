#include "tool/replace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bandfocus {

namespace {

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

// Tries `take` on new temporary names until it takes one (true, the name
// in `taken`) or fails otherwise than by the name existing (false, errno
// as `take` left it).
template <typename Take>
bool takeFreeName(TemporaryNames& names, Take take, std::string& taken) {
    errno = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = names.next();
        if (take(name)) {
            taken = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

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

// Gives the unnamed file `fd` a temporary name; empty when the system
// cannot (no /proc).
std::string nameUnnamed(int fd, TemporaryNames& names) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string name;
    takeFreeName(
        names,
        [&self](const std::string& candidate) {
            return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(),
                            AT_SYMLINK_FOLLOW) == 0;
        },
        name);
    return name;
}

// Makes the rename itself durable; a folder that cannot be synced costs the
// result nothing, so failures here are ignored.
void syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

// Opens the existing file at `path` for writing into it and waits for its
// exclusive lock, which every run writing a file in place holds until it is
// done: runs on one file (through hard or symbolic links too) take turns,
// and the last leaves its own bytes. Nothing is cut before the lock is held.
bool openLocked(const std::string& path, FileDescriptor& file) {
    file.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Overwrites the locked file with `bytes`, cuts it to their length and
// flushes it; closing it lets the next run have it.
bool writeInPlace(FileDescriptor& file, const std::vector<unsigned char>& bytes) {
    bool ok = writeAll(file.get(), bytes.data(), bytes.size()) &&
              ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) == 0 &&
              ::fsync(file.get()) == 0;
    ok = file.close() && ok;
    return ok;
}

// While alive, SIGINT, SIGTERM and SIGHUP go to `handler`, unless they are
// ignored; their old handling comes back as the object goes.
class SignalHandlers {
  public:
    SignalHandlers(void (*handler)(int), int flags) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigfillset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) {
                ::sigaction(kSignals[i], &action, nullptr);
            }
        }
    }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;
    ~SignalHandlers() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &old_[i], nullptr);
        }
    }

  private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_{};
};

std::atomic<int> deferredSignal{0};

extern "C" void deferSignal(int signal) {
    deferredSignal.store(signal);
}

// While alive, SIGINT, SIGTERM and SIGHUP are held back (unless ignored);
// the first one that came is delivered as the object goes.
class DeferredSignals {
  public:
    DeferredSignals() = default;
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;
    ~DeferredSignals() {
        handlers_.reset();
        if (const int signal = deferredSignal.exchange(0); signal != 0) {
            std::raise(signal);
        }
    }

  private:
    std::optional<SignalHandlers> handlers_{std::in_place, deferSignal, SA_RESTART};
};

// The name of a named temporary file that a signal must not leave behind;
// read by the handler, so a plain buffer.
char removeOnSignalName[4096];

extern "C" void removeAndEnd(int signal) {
    if (removeOnSignalName[0] != '\0') {
        ::unlink(removeOnSignalName);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

// While alive, SIGINT, SIGTERM and SIGHUP (unless ignored) remove the named
// temporary file before they end the run as they would have.
class RemoveOnSignal {
  public:
    explicit RemoveOnSignal(const std::string& name) {
        if (name.size() < sizeof removeOnSignalName) {
            std::memcpy(removeOnSignalName, name.c_str(), name.size() + 1);
        }
    }
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
    ~RemoveOnSignal() {
        handlers_.reset();
        forget();
    }
    // The file has gone or has its final name.
    void forget() { removeOnSignalName[0] = '\0'; }

  private:
    std::optional<SignalHandlers> handlers_{std::in_place, removeAndEnd, 0};
};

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

ReplacementFile::ReplacementFile() = default;

ReplacementFile::~ReplacementFile() {
    discard();
}

void ReplacementFile::discard() {
    if (!name_.empty()) {
        ::unlink(name_.c_str());
        name_.clear();
    }
    removeOnSignal_.reset();
    fd_.reset();
    spool_.clear();
    mode_ = Mode::none;
}

bool ReplacementFile::open(const std::string& path) {
    discard();
    target_ = resolveOutput(path);
    if (target_.empty()) {
        return false;
    }
    exists_ = ::lstat(target_.c_str(), &old_) == 0;
    if (exists_ &&
        (!S_ISREG(old_.st_mode) || ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)) {
        return false;
    }
    folder_ = folderOf(target_);
    TemporaryNames names(folder_);
    // Unnamed while it is written, where the system can name it at the end;
    // readable too, for a writer that reads back what it wrote
    // (randomAccess).
    if (::access("/proc/self/fd", X_OK) == 0) {
        fd_.reset(::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    }
    if (fd_.valid()) {
        mode_ = Mode::unnamedFile;
    } else if (takeFreeName(
                   names,
                   [this](const std::string& name) {
                       fd_.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                       return fd_.valid();
                   },
                   name_)) {
        mode_ = Mode::namedFile;
        removeOnSignal_ = std::make_unique<RemoveOnSignal>(name_);
    } else if (errno != EEXIST) {
        // A folder closed to new files, but an output that may be written:
        // the bytes wait in memory and go into it at the end.
        mode_ = exists_ && (errno == EACCES || errno == EPERM) ? Mode::inMemory : Mode::none;
        return mode_ == Mode::inMemory;
    } else {
        return false;
    }
    takeOver(fd_.get(), exists_ ? &old_ : nullptr);
    return true;
}

bool ReplacementFile::write(const unsigned char* data, std::size_t size) {
    switch (mode_) {
        case Mode::inMemory:
            spool_.insert(spool_.end(), data, data + size);
            return true;
        case Mode::unnamedFile:
        case Mode::namedFile:
            return writeAll(fd_.get(), data, size);
        case Mode::none:
            break;
    }
    return false;
}

bool ReplacementFile::commit() {
    const bool renamed = mode_ == Mode::unnamedFile || mode_ == Mode::namedFile;
    const bool ok = putInPlace();
    discard();
    if (ok && renamed) {
        syncFolder(folder_);
    }
    return ok;
}

bool ReplacementFile::putInPlace() {
    if (mode_ == Mode::none) {
        return false;
    }
    if (mode_ == Mode::inMemory) {
        // Signals still end a run waiting for its turn, the file untouched.
        // A file renamed over the target meanwhile (by a run that may make
        // files in its folder) is whole: whichever the name then holds, no
        // bytes are mixed.
        if (!openLocked(target_, fd_)) {
            return false;
        }
        const DeferredSignals deferred;
        return writeInPlace(fd_, spool_);
    }
    // The file is flushed before it takes the name, so that the name
    // never holds a file that is not all there after a crash.
    if (::fsync(fd_.get()) != 0) {
        return false;
    }
    const DeferredSignals deferred;
    if (mode_ == Mode::unnamedFile) {
        TemporaryNames names(folder_);
        name_ = nameUnnamed(fd_.get(), names);
        if (name_.empty()) {
            return false;
        }
    }
    // A deferred write error shows at close.
    if (!fd_.close() || ::rename(name_.c_str(), target_.c_str()) != 0) {
        return false;
    }
    name_.clear();
    if (removeOnSignal_) {
        removeOnSignal_->forget();
    }
    return true;
}

}  // namespace bandfocus
