// The JPEG XL source: its probe and opening, and the reading of its rows,
// with the decoding on a thread of its own ahead of them where the run
// leaves one.
#include "codec/jxl_source.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "codec/jxl_rows.hpp"
#include "codec/libjxl.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

namespace {

// The bare codestream's first bytes, and the container's signature box.
constexpr std::array<unsigned char, 2> kCodestream{0xFF, 0x0A};
constexpr std::array<unsigned char, 12> kContainer{0,   0,   0,    0x0C, 'J',  'X',
                                                   'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// With a thread of its own, the decoding runs this many rows at most ahead
// of the row the pipeline reads next (the row it waits for aside): two
// rows of 256-row groups and some, so that the pipeline works while libjxl
// decodes the next piece.
constexpr int kRowsAhead = 640;

// libjxl's own allocations, each remembered in `failed` (an atomic<bool>)
// when it cannot be had: its decoder says only that it failed, not why.
// (Before 0.11 libjxl takes its pictures' memory elsewhere, and aborts
// where it cannot have it.)
void* allocateForLibjxl(void* failed, std::size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr && size > 0) {
        static_cast<std::atomic<bool>*>(failed)->store(true);
    }
    return memory;
}

void freeForLibjxl(void* /*failed*/, void* memory) {
    std::free(memory);
}

}  // namespace

[[noreturn]] void refuseJxl(const char* reason) {
    std::fprintf(stderr, "bandfocus: %s\n", reason);
    throw LoadFailure(reason);
}

JxlRows::JxlRows(File file, const Libjxl& jxl)
    : file_(std::move(file)),
      jxl_(jxl),
      memory_{&libjxlNoMemory_, &allocateForLibjxl, &freeForLibjxl},
      decoder_(jxl.JxlDecoderCreate(&memory_), {&jxl}) {
    if (!decoder_) {
        throw std::bad_alloc();
    }
}

JxlRows::~JxlRows() {
    if (ahead_) {
        {
            const std::lock_guard<std::mutex> lock(aheadMutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // The decoding stops before anything it uses goes; it throws
        // nothing (decodeAhead keeps its failure).
        ahead_->wait();
    }
}

void JxlRows::readRows(unsigned char* const* rows, int count) {
    if (!ahead_ && threads_ > 0 && executor_->threads() > 0) {
        // A thread of the executor's decodes from now on, ahead of the
        // rows read here.
        ahead_ = std::make_unique<TaskGroup>(*executor_);
        ahead_->run([this] { decodeAhead(); });
    }
    const std::size_t rowBytes = std::size_t{3} * static_cast<std::size_t>(width_);
    for (int i = 0; i < count; ++i) {
        const int y = next_.load(std::memory_order_relaxed);
        if (ahead_) {
            waitForRow(y);
        } else {
            while (!complete(y)) {
                decodeMore();
            }
        }
        std::memcpy(rows[i], rows_[static_cast<std::size_t>(y)].load(), rowBytes);
        release(static_cast<std::size_t>(y));
        next_.store(y + 1, std::memory_order_relaxed);
    }
    if (ahead_) {
        const std::lock_guard<std::mutex> lock(aheadMutex_);
        changed_.notify_all();
    }
}

// The decoding on a thread of its own: a step at a time, while the rows
// it has begun are few enough ahead of the next one read, or that one
// is not yet whole.
void JxlRows::decodeAhead() noexcept {
    try {
        while (!finished_) {
            {
                std::unique_lock<std::mutex> lock(aheadMutex_);
                changed_.wait(lock, [this] {
                    const int next = next_.load(std::memory_order_relaxed);
                    return stop_ || next == height_ || !complete(next) ||
                           furthest_.load(std::memory_order_relaxed) - next < kRowsAhead;
                });
                if (stop_ || next_.load(std::memory_order_relaxed) == height_) {
                    return;
                }
            }
            decodeMore();
            const std::lock_guard<std::mutex> lock(aheadMutex_);
            changed_.notify_all();
        }
    } catch (...) {
        const std::lock_guard<std::mutex> lock(aheadMutex_);
        failure_ = std::current_exception();
        changed_.notify_all();
    }
}

// Waits for row `y` to be whole; throws what the decoding failed with.
void JxlRows::waitForRow(int y) {
    std::unique_lock<std::mutex> lock(aheadMutex_);
    for (;;) {
        changed_.wait(lock, [this, y] {
            return complete(y) || failure_ || finished_ ||
                   (region_ != nullptr && region_->next.load() < region_->end);
        });
        if (complete(y) || failure_ || finished_) {
            break;
        }
        // Meanwhile, libjxl's work.
        Region& region = *region_;
        ++region.joined;
        lock.unlock();
        region.work(region.readerThread);
        lock.lock();
        --region.joined;
        changed_.notify_all();
    }
    if (complete(y)) {
        return;
    }
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    throw LoadFailure("the JPEG XL frame does not cover the picture");
}

bool startsAsJxl(std::FILE* file) {
    std::array<unsigned char, kContainer.size()> lead{};
    const std::size_t got = std::fread(lead.data(), 1, lead.size(), file);
    return (got >= kCodestream.size() &&
            std::equal(kCodestream.begin(), kCodestream.end(), lead.begin())) ||
           (got == kContainer.size() && lead == kContainer);
}

std::unique_ptr<RowSource> openJxlRows(File file) {
    std::string why;
    const Libjxl* jxl = loadLibjxl(why);
    if (jxl == nullptr) {
        refuseJxl(("libjxl cannot be loaded: " + why).c_str());
    }
    std::rewind(file.get());
    auto rows = std::make_unique<JxlRows>(std::move(file), *jxl);
    rows->start();
    return rows;
}

}  // namespace bandfocus
