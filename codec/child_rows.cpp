#include "codec/child_rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "codec/child_process.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

namespace {

// How the child ends, as its exit status.
enum ChildEnd : int {
    kAllRows = 0,
    kLoadFailed = 1,    // LoadFailure
    kOutOfMemory = 2,   // std::bad_alloc
    kOtherFailure = 3,  // anything else thrown
    kNoPicture = 4,     // the opener gave none
    kNoThreads = 5,     // a thread its decoder needs could not start
};

// What the child says first.
struct Header {
    std::int32_t width;
    std::int32_t height;
    std::int32_t usefulThreads;  // the source's DecodingThreads
    std::int32_t sharesOut;
    std::uint32_t profileSize;  // the bytes of the colour profile that follow
};

// The most the child hands over at once, so that the copies stay in the
// caches.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
// The socket's buffer each way, in bytes: rows enough that the child goes
// on decoding while the run blurs.
constexpr int kSocketBuffer = 1 << 20;

// The child's whole life: the rows of `open(file)` sent down `fd`, decoded
// on as many threads as the parent's plan leaves for them. Never returns.
[[noreturn]] void serveRows(int fd, File file, RowOpener open) {
    int end = kAllRows;
    try {
        Executor executor;  // the child's own threads, which outlive the source
        const std::unique_ptr<RowSource> source = open(std::move(file));
        if (!source) {
            ::_exit(kNoPicture);
        }
        const DecodingThreads decoding = source->decodingThreads();
        const ColourProfile profile = source->colourProfile();
        const Header header{
            source->width(), source->height(), decoding.useful, decoding.sharesOut ? 1 : 0,
            static_cast<std::uint32_t>(describesResult(profile) ? profile.size() : 0)};
        std::int32_t threads = 0;
        if (!sendAll(fd, &header, sizeof header) ||
            !sendAll(fd, profile.data(), header.profileSize) ||
            !receiveAll(fd, &threads, sizeof threads)) {
            ::_exit(kAllRows);  // the parent wants no rows
        }
        executor.start(threads);
        source->decodeOn(executor, threads);
        const std::size_t rowBytes = std::size_t{3} * static_cast<std::size_t>(header.width);
        const int batch = static_cast<int>(std::max<std::size_t>(1, kChunkBytes / rowBytes));
        std::vector<unsigned char> pixels(rowBytes * static_cast<std::size_t>(batch));
        std::vector<unsigned char*> rows(static_cast<std::size_t>(batch));
        for (int i = 0; i < batch; ++i) {
            rows[static_cast<std::size_t>(i)] =
                pixels.data() + rowBytes * static_cast<std::size_t>(i);
        }
        for (int done = 0; done < header.height;) {
            const int count = std::min(batch, header.height - done);
            source->readRows(rows.data(), count);
            if (!sendAll(fd, pixels.data(), rowBytes * static_cast<std::size_t>(count))) {
                ::_exit(kAllRows);
            }
            done += count;
        }
    } catch (const LoadFailure&) {
        end = kLoadFailed;
    } catch (const std::bad_alloc&) {
        end = kOutOfMemory;
    } catch (const std::system_error& error) {
        // Whether rows came before it is the parent's to tell.
        end =
            error.code() == std::errc::resource_unavailable_try_again ? kNoThreads : kOtherFailure;
    } catch (...) {
        end = kOtherFailure;
    }
    // Not exit: what the parent's process has to flush or tear down is the
    // parent's.
    ::_exit(end);
}

// What a child that ended as `end` before its last row failed with.
[[noreturn]] void throwFailure(int end) {
    if (end == kOutOfMemory) {
        throw std::bad_alloc();
    }
    if (end == kOtherFailure || end == kNoThreads) {
        throw std::runtime_error("the decoder failed");
    }
    // Killed, or a LoadFailure.
    throw LoadFailure("the decoder gave no more rows");
}

// `open(file)` here after all, from where the file stood at `start`.
std::unique_ptr<RowSource> openHere(File file, long start, RowOpener open) {
    std::fseek(file.get(), start, SEEK_SET);
    return open(std::move(file));
}

// The rows a child process reads.
class ChildRows final : public RowSource {
  public:
    ChildRows(Child child, const Header& header, ColourProfile profile, File file, RowOpener open,
              long start)
        : child_(std::move(child)),
          header_(header),
          profile_(std::move(profile)),
          file_(std::move(file)),
          open_(open),
          start_(start) {}

    int width() const override { return header_.width; }
    int height() const override { return header_.height; }
    ColourProfile colourProfile() const override { return profile_; }
    DecodingThreads decodingThreads() const override {
        return {header_.usefulThreads, header_.sharesOut != 0, true};
    }
    void decodeOn(Executor& executor, int threads) override {
        executor_ = &executor;
        threads_ = threads;
        sendThreads();
    }

    void readRows(unsigned char* const* rows, int count) override {
        if (here_) {
            here_->readRows(rows, count);
            return;
        }
        sendThreads();
        const std::size_t rowBytes = std::size_t{3} * static_cast<std::size_t>(header_.width);
        for (int i = 0; i < count; ++i, ++received_) {
            if (!receiveAll(child_.fd(), rows[i], rowBytes)) {
                readHere(child_.finish(), rows + i, count - i);
                return;
            }
        }
    }

  private:
    void sendThreads() {
        if (!threadsSent_) {
            threadsSent_ = true;
            const std::int32_t threads = threads_;
            // A child that is gone shows when its rows are read.
            sendAll(child_.fd(), &threads, sizeof threads);
        }
    }

    // The rows stopped coming, the child having ended as `end`: the next
    // `count` rows read here where it could start no thread before its
    // first row, its failure thrown otherwise.
    void readHere(int end, unsigned char* const* rows, int count) {
        if (end != kNoThreads || received_ != 0) {
            throwFailure(end);
        }
        here_ = openHere(std::move(file_), start_, open_);
        if (!here_ || here_->width() != header_.width || here_->height() != header_.height) {
            throw LoadFailure("the picture changed while it was read");
        }
        if (executor_ != nullptr) {
            here_->decodeOn(*executor_, threads_);
        }
        here_->readRows(rows, count);
    }

    Child child_;
    const Header header_;
    const ColourProfile profile_;
    File file_;  // for reading here, where the child could not
    RowOpener open_;
    long start_;
    std::unique_ptr<RowSource> here_;
    Executor* executor_ = nullptr;
    int threads_ = 0;
    bool threadsSent_ = false;
    int received_ = 0;
};

// What the child is handed.
struct ChildStart {
    File file;
    RowOpener open;
};

[[noreturn]] void startServing(int fd, void* context) {
    auto& start = *static_cast<ChildStart*>(context);
    serveRows(fd, std::move(start.file), start.open);
}

}  // namespace

std::unique_ptr<RowSource> openInChildProcess(File file, RowOpener open) {
    const long start = std::ftell(file.get());
    ChildStart childStart{std::move(file), open};
    std::optional<Child> forked = forkChild(&startServing, &childStart, kSocketBuffer);
    file = std::move(childStart.file);
    if (!forked) {
        // No process to be had (a process limit): read here.
        return open(std::move(file));
    }
    Child child = std::move(*forked);
    Header header{};
    if (!receiveAll(child.fd(), &header, sizeof header)) {
        const int end = child.finish();
        if (end == kNoPicture) {
            return nullptr;
        }
        if (end == kNoThreads) {
            return openHere(std::move(file), start, open);
        }
        throwFailure(end);
    }
    // Only what a JPEG can carry is sent.
    if (header.profileSize > kMaxJpegProfile) {
        throw LoadFailure("the decoder's child process sent a profile too large");
    }
    ColourProfile profile(header.profileSize);
    if (!receiveAll(child.fd(), profile.data(), profile.size())) {
        throwFailure(child.finish());
    }
    return std::make_unique<ChildRows>(std::move(child), header, std::move(profile),
                                       std::move(file), open, start);
}

}  // namespace bandfocus
