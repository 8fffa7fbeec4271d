#include "tool/picture_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace bandfocus {

cv::Mat readPicture(const std::string& path) {
    return cv::imread(path, kReadFlags);
}

cv::Mat toWorkingImage(const cv::Mat& picture) {
    if (picture.channels() != 1) {
        return picture;
    }
    cv::Mat colour;
    cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
    return colour;
}

std::vector<unsigned char> encodeJpeg(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", image, bytes)) {
        CV_Error(cv::Error::StsError, "JPEG encoder failed");
    }
    return bytes;
}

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

// Gives the unnamed file `fd` a temporary name in `folder`; empty when the
// system cannot (no /proc).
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

// Writes `bytes` to a new file in `folder`, flushed to disk, with the
// permissions a plain create gives, and returns its temporary name; empty
// on failure, with nothing left behind. The file stays unnamed while it is
// written where the system allows it, so a kill mid-write leaves nothing.
std::string writeTemporary(const std::string& folder, const std::vector<unsigned char>& bytes) {
    TemporaryNames names(folder);
    {
        FileDescriptor unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (unnamed.get() >= 0) {
            if (!writeAll(unnamed.get(), bytes.data(), bytes.size()) ||
                ::fsync(unnamed.get()) != 0) {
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
            return {};
        }
        bool ok = writeAll(file.get(), bytes.data(), bytes.size()) && ::fsync(file.get()) == 0;
        ok = file.close() && ok;
        if (!ok) {
            ::unlink(name.c_str());
            return {};
        }
        return name;
    }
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

}  // namespace

bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const std::string folder = folderOf(path);
    const std::string temporary = writeTemporary(folder, bytes);
    if (temporary.empty()) {
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncFolder(folder);
    return true;
}

}  // namespace bandfocus
