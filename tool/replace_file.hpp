// Saving the result: the output file replaced whole, keeping what writing
// into the existing file would have kept, its new bytes written as they are
// made.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bandfocus {

// Where writing to `path` would end up: the final target of a chain of
// symbolic links (relative links resolved from their own folder), or
// `path` itself. Empty when a link may not be followed: one in a sticky
// world-writable folder that belongs neither to the user running the tool
// nor to the folder's owner (the kernel's protected_symlinks rule, applied
// here whether or not the kernel does), or a chain too long to be real.
std::string resolveOutput(const std::string& path);

class RemoveOnSignal;

// A file descriptor, closed when it goes.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the one held, if any, and holds `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now, reporting what close says: a deferred write error shows
    // here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// A new file for `path`, written as a stream and put in place at the end:
//  1. `path` is resolved as above; a refused link writes nothing.
//  2. An existing target that is not a regular file, or that the user may
//     not write, is left alone: open fails.
//  3. The bytes go to a new file in the target's folder, with the existing
//     target's permission bits (and its owner and group where the user may
//     set them; 0666 less the umask for a new one). It has no name while it
//     is written where the system allows (a hidden .bandfocus-*.tmp
//     otherwise, which SIGINT, SIGTERM and SIGHUP remove before they end the
//     run); commit flushes it to disk and renames it over the target, so the
//     name holds the old file or the whole new one, whatever happens.
//  4. Where no new file can be made in that folder but the target exists
//     and may be written, the bytes wait in memory and commit writes them
//     into it in place and flushes: not atomic, but what writing in place
//     always did. Commit holds the file's exclusive flock lock from the
//     first byte to the flush and cuts the file to its own length, so runs
//     on one file take turns and the last leaves its own whole bytes; it
//     waits for the lock as long as another holds it.
// SIGINT, SIGTERM and SIGHUP wait while commit works, but not while it
// waits for that lock. A file dropped before commit, or a failed commit,
// leaves nothing behind and the old file as it was (but for a failure
// halfway through step 4's writing).
class ReplacementFile {
  public:
    ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // False when nothing can be written for `path`.
    bool open(const std::string& path);
    // Appends bytes; false when they cannot be written.
    bool write(const unsigned char* data, std::size_t size);
    // The new file itself, for writing and reading back at any offset (as
    // MP4's muxer does) instead of write: -1 where the bytes wait in memory.
    int randomAccess() const {
        return mode_ == Mode::unnamedFile || mode_ == Mode::namedFile ? fd_.get() : -1;
    }
    // Puts the bytes written in place of the target; false when that fails.
    bool commit();

  private:
    // Where the new bytes are until commit.
    enum class Mode {
        none,         // not open, or done
        unnamedFile,  // a new file with no name yet (fd_)
        namedFile,    // a new file with a hidden temporary name (fd_, name_)
        inMemory,     // in spool_, for writing into the target in place
    };

    void discard();
    bool putInPlace();

    Mode mode_ = Mode::none;
    std::string target_;
    std::string folder_;
    struct stat old_ {};
    bool exists_ = false;
    FileDescriptor fd_;
    std::string name_;
    std::unique_ptr<RemoveOnSignal> removeOnSignal_;
    std::vector<unsigned char> spool_;
};

}  // namespace bandfocus
