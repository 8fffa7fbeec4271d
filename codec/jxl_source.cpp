#include "codec/jxl_source.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "codec/libjxl.hpp"
#include "codec/row_tools.hpp"
#include "tool/executor.hpp"

namespace bandfocus {

namespace {

// The bare codestream's first bytes, and the container's signature box.
constexpr std::array<unsigned char, 2> kCodestream{0xFF, 0x0A};
constexpr std::array<unsigned char, 12> kContainer{0,   0,   0,    0x0C, 'J',  'X',
                                                   'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// The file is fed to libjxl this much at a time: libjxl decodes each
// section (a group of 256 x 256 pixels, say) once all of its bytes are
// there, so the rows decoded ahead of the pipeline are those of about this
// many bytes of the file. Smaller pieces hold fewer rows but cost libjxl
// more (measured on a 48 MP picture: 256 KiB to 2 MiB, this the fastest).
constexpr std::size_t kInputPiece = std::size_t{512} << 10;

// Threads libjxl can keep busy on a large picture's groups.
constexpr int kLibjxlThreads = 8;

// With a thread of its own, the decoding runs this many rows at most ahead
// of the row the pipeline reads next (the row it waits for aside): two
// rows of 256-row groups and some, so that the pipeline works while libjxl
// decodes the next piece.
constexpr int kRowsAhead = 640;

// Up to 0.8 (Debian 12 has 0.7), only floats reach the image-out callback
// without libjxl holding the whole picture first; libjxl's own conversion
// of them is done here. Later (Debian 13 has 0.11), integers do, 8-bit ones
// dithered as libjxl dithers them for djxl.
constexpr bool kFloatsOut = JPEGXL_NUMERIC_VERSION < JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0);

[[noreturn]] void refuseJxl(const char* reason) {
    std::fprintf(stderr, "bandfocus: %s\n", reason);
    throw LoadFailure(reason);
}

struct DecoderCloser {
    const Libjxl* jxl;
    void operator()(JxlDecoder* decoder) const { jxl->JxlDecoderDestroy(decoder); }
};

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

// Rows of the picture, each held from when libjxl gives its first pixels
// until the pipeline takes it.
class JxlRows final : public RowSource {
  public:
    JxlRows(File file, const Libjxl& jxl)
        : file_(std::move(file)),
          jxl_(jxl),
          memory_{&libjxlNoMemory_, &allocateForLibjxl, &freeForLibjxl},
          decoder_(jxl.JxlDecoderCreate(&memory_), {&jxl}) {
        if (!decoder_) {
            throw std::bad_alloc();
        }
    }
    ~JxlRows() override {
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
    JxlRows(const JxlRows&) = delete;
    JxlRows& operator=(const JxlRows&) = delete;

    void start() {
        if (jxl_.JxlDecoderSubscribeEvents(
                decoder_.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
                JXL_DEC_SUCCESS ||
            jxl_.JxlDecoderSetParallelRunner(decoder_.get(), &runInParallel, this) !=
                JXL_DEC_SUCCESS) {
            fail("libjxl cannot be set up");
        }
        JxlDecoderStatus status = next();
        if (status != JXL_DEC_BASIC_INFO ||
            jxl_.JxlDecoderGetBasicInfo(decoder_.get(), &info_) != JXL_DEC_SUCCESS) {
            fail("the JPEG XL header cannot be read");
        }
        // Sides as the picture is shown, turned as the file says.
        if (!streamableSize(info_.xsize, info_.ysize)) {
            refuseJxl("the JPEG XL picture is larger than a JPEG can be");
        }
        width_ = static_cast<int>(info_.xsize);
        height_ = static_cast<int>(info_.ysize);
        bits_ = info_.bits_per_sample > 8 ? 16 : 8;
        grey_ = info_.num_color_channels == 1;
        // Colour only, as djxl's PNG would be read; from 0.9 grey stays one
        // channel, but libjxl's floats come as three alike.
        format_.num_channels = kFloatsOut || !grey_ ? 3 : 1;
        format_.data_type = kFloatsOut   ? JXL_TYPE_FLOAT
                            : bits_ == 8 ? JXL_TYPE_UINT8
                                         : JXL_TYPE_UINT16;
        format_.endianness = JXL_NATIVE_ENDIAN;
        format_.align = 0;
        status = next();
        if (status != JXL_DEC_COLOR_ENCODING) {
            fail("the JPEG XL colour encoding cannot be read");
        }
        readProfile();
        pending_.resize(static_cast<std::size_t>(height_));
        rows_ = std::make_unique<std::atomic<unsigned char*>[]>(static_cast<std::size_t>(height_));
        filled_ = std::make_unique<std::atomic<std::uint32_t>[]>(static_cast<std::size_t>(height_));
    }

    int width() const override { return width_; }
    int height() const override { return height_; }
    ColourProfile colourProfile() const override { return profile_; }
    DecodingThreads decodingThreads() const override { return {kLibjxlThreads - 1, true, false}; }
    void decodeOn(Executor& executor, int threads) override {
        executor_ = &executor;
        threads_ = threads;
    }

    void readRows(unsigned char* const* rows, int count) override {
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

  private:
    // libjxl's failure, for `reason`: std::bad_alloc where one of its
    // allocations could not be had, otherwise the picture refused.
    [[noreturn]] void fail(const char* reason) const {
        throwIfLibjxlHadNoMemory();
        refuseJxl(reason);
    }

    void throwIfLibjxlHadNoMemory() const {
        if (libjxlNoMemory_) {
            std::fprintf(stderr, "bandfocus: libjxl cannot have the memory it needs\n");
            throw std::bad_alloc();
        }
    }

    bool complete(int y) const {
        return filled_[static_cast<std::size_t>(y)].load(std::memory_order_acquire) >=
               static_cast<std::uint32_t>(width_);
    }

    // The decoding on a thread of its own: a step at a time, while the rows
    // it has begun are few enough ahead of the next one read, or that one
    // is not yet whole.
    void decodeAhead() noexcept {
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
    void waitForRow(int y) {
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

    // libjxl's next event; or, where it wants more of the file, that more
    // fed to it and JXL_DEC_NEED_MORE_INPUT.
    JxlDecoderStatus step() {
        const JxlDecoderStatus status = jxl_.JxlDecoderProcessInput(decoder_.get());
        if (noMemory_) {
            throw std::bad_alloc();
        }
        if (status == JXL_DEC_NEED_MORE_INPUT && !feed()) {
            refuseJxl("the JPEG XL file ends before its picture does");
        }
        return status;
    }

    // The next event.
    JxlDecoderStatus next() {
        JxlDecoderStatus status = JXL_DEC_NEED_MORE_INPUT;
        while ((status = step()) == JXL_DEC_NEED_MORE_INPUT) {
        }
        return status;
    }

    // More of the file after what libjxl has not yet used; false at its end.
    bool feed() {
        const std::size_t unused = input_.empty() ? 0 : jxl_.JxlDecoderReleaseInput(decoder_.get());
        if (ended_) {
            return false;
        }
        if (unused > 0) {
            std::memmove(input_.data(), input_.data() + (input_.size() - unused), unused);
        }
        input_.resize(unused + kInputPiece);
        const std::size_t got = std::fread(input_.data() + unused, 1, kInputPiece, file_.get());
        input_.resize(unused + got);
        if (got < kInputPiece) {
            ended_ = true;
        }
        if (jxl_.JxlDecoderSetInput(decoder_.get(), input_.data(), input_.size()) !=
            JXL_DEC_SUCCESS) {
            return false;
        }
        if (ended_) {
            jxl_.JxlDecoderCloseInput(decoder_.get());
        }
        return got > 0 || unused > 0;
    }

    // Whether djxl writes the decoded colours' profile into its PNG: 0.7's
    // always does; later ones write an sRGB chunk instead where the
    // colours are sRGB's (grey or RGB with its transfer curve, RGB with its
    // primaries and white point too), which the reader takes as no profile.
    bool djxlWritesProfile() const {
#if BANDFOCUS_LIBJXL_FORMAT_ARGUMENT
        return true;
#else
        JxlColorEncoding colours{};
        if (jxl_.JxlDecoderGetColorAsEncodedProfile(decoder_.get(), JXL_COLOR_PROFILE_TARGET_DATA,
                                                    &colours) != JXL_DEC_SUCCESS) {
            return true;  // described by an ICC profile alone
        }
        const bool srgb = colours.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
                          (colours.color_space == JXL_COLOR_SPACE_GRAY ||
                           (colours.color_space == JXL_COLOR_SPACE_RGB &&
                            colours.primaries == JXL_PRIMARIES_SRGB &&
                            colours.white_point == JXL_WHITE_POINT_D65));
        return !srgb;
#endif
    }

    // The profile that says what the decoded numbers mean, as djxl writes
    // it into its PNG.
    void readProfile() {
        if (!djxlWritesProfile()) {
            return;
        }
        std::size_t size = 0;
#if BANDFOCUS_LIBJXL_FORMAT_ARGUMENT
        const auto sized = jxl_.JxlDecoderGetICCProfileSize(decoder_.get(), nullptr,
                                                            JXL_COLOR_PROFILE_TARGET_DATA, &size);
#else
        const auto sized =
            jxl_.JxlDecoderGetICCProfileSize(decoder_.get(), JXL_COLOR_PROFILE_TARGET_DATA, &size);
#endif
        if (sized != JXL_DEC_SUCCESS || size == 0 || size > kMaxJpegProfile) {
            // Never a result without its profile for want of memory.
            throwIfLibjxlHadNoMemory();
            return;
        }
        ColourProfile profile(size);
#if BANDFOCUS_LIBJXL_FORMAT_ARGUMENT
        const auto got = jxl_.JxlDecoderGetColorAsICCProfile(
            decoder_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size);
#else
        const auto got = jxl_.JxlDecoderGetColorAsICCProfile(
            decoder_.get(), JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size);
#endif
        if (got != JXL_DEC_SUCCESS) {
            throwIfLibjxlHadNoMemory();
            return;
        }
        profile_ = std::move(profile);
    }

    // Decodes what the file's next piece lets libjxl decode (rows, or
    // nothing yet), or refuses when it has no more to give.
    void decodeMore() {
        if (finished_) {
            throw LoadFailure("the JPEG XL frame does not cover the picture");
        }
        const JxlDecoderStatus status = step();
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            if (jxl_.JxlDecoderSetImageOutCallback(decoder_.get(), &format_, &takePixels, this) !=
                JXL_DEC_SUCCESS) {
                fail("libjxl takes no image-out callback");
            }
        } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
            // The first frame; an animation's others are never decoded.
            finished_ = true;
        } else if (status == JXL_DEC_ERROR) {
            fail("the JPEG XL picture cannot be decoded");
        }
    }

    // libjxl's pixels (on any of its threads): `count` of row `y` from `x`.
    static void takePixels(void* self, std::size_t x, std::size_t y, std::size_t count,
                           const void* pixels) {
        static_cast<JxlRows*>(self)->take(x, y, count, pixels);
    }

    void take(std::size_t x, std::size_t y, std::size_t count, const void* pixels) noexcept {
        if (y >= pending_.size() || y < static_cast<std::size_t>(next_.load()) ||
            x + count > static_cast<std::size_t>(width_)) {
            return;
        }
        // The furthest row begun.
        const int past = static_cast<int>(y) + 1;
        for (int seen = furthest_.load();
             seen < past && !furthest_.compare_exchange_weak(seen, past);) {
        }
        unsigned char* row = rowFor(y);
        if (row == nullptr) {
            return;
        }
        unsigned char* to = row + 3 * x;
        const std::size_t samples = count * format_.num_channels;
        if (kFloatsOut) {
            jxlFloatsToEightBits(static_cast<const float*>(pixels), samples, bits_, to);
        } else if (format_.data_type == JXL_TYPE_UINT16) {
            const auto* from = static_cast<const std::uint16_t*>(pixels);
            if (grey_) {
                for (std::size_t i = 0; i < count; ++i, to += 3) {
                    to[0] = to[1] = to[2] = static_cast<unsigned char>(from[i] >> 8);
                }
            } else {
                for (std::size_t i = 0; i < samples; ++i) {
                    to[i] = static_cast<unsigned char>(from[i] >> 8);
                }
            }
        } else if (grey_) {
            widenGrey(static_cast<const unsigned char*>(pixels), static_cast<std::uint32_t>(count),
                      to);
        } else {
            std::memcpy(to, pixels, samples);
        }
        filled_[y].fetch_add(static_cast<std::uint32_t>(count), std::memory_order_release);
    }

    // Row `y`'s buffer, had on its first pixels (the lock taken only then);
    // null when memory for it cannot be had (the reading thread then
    // throws).
    unsigned char* rowFor(std::size_t y) noexcept {
        unsigned char* row = rows_[y].load(std::memory_order_acquire);
        if (row != nullptr) {
            return row;
        }
        const std::lock_guard<std::mutex> lock(rowsMutex_);
        if (!pending_[y]) {
            try {
                pending_[y] = std::make_unique<unsigned char[]>(std::size_t{3} *
                                                                static_cast<std::size_t>(width_));
            } catch (...) {
                noMemory_ = true;
                return nullptr;
            }
            rows_[y].store(pending_[y].get(), std::memory_order_release);
        }
        return pending_[y].get();
    }

    // Row `y`, handed on, no longer held.
    void release(std::size_t y) {
        const std::lock_guard<std::mutex> lock(rowsMutex_);
        rows_[y].store(nullptr, std::memory_order_relaxed);
        pending_[y].reset();
    }

    // A run of libjxl's work, values from `next` to `end`, that threads
    // take from until none is left, or the work fails.
    struct Region {
        JxlParallelRunFunction run;
        void* opaque;
        std::atomic<std::uint32_t> next;
        std::uint32_t end;
        std::size_t readerThread;     // the thread number the reading thread takes
        std::atomic<bool>& noMemory;  // libjxl's, set where its work lacks memory
        std::atomic<bool> failed{false};
        int joined = 0;  // reading threads at work in it, under aheadMutex_

        // libjxl's work throws std::bad_alloc where its containers cannot
        // grow: the region fails, the values left are left, and libjxl is
        // told (never the thread ended, nor libjxl left half done).
        void work(std::size_t thread) noexcept {
            try {
                for (std::uint32_t value = next++; value < end && !failed; value = next++) {
                    run(opaque, value, thread);
                }
            } catch (const std::bad_alloc&) {
                noMemory = true;
                failed = true;
            } catch (...) {
                failed = true;
            }
        }
    };

    static JxlParallelRetCode runInParallel(void* self, void* opaque, JxlParallelRunInit init,
                                            JxlParallelRunFunction run, std::uint32_t begin,
                                            std::uint32_t end) {
        return static_cast<JxlRows*>(self)->runParallel(opaque, init, run, begin, end);
    }

    // libjxl's work shared out over the executor's threads, and, where the
    // decoding runs ahead, the reading thread's while it waits for rows.
    JxlParallelRetCode runParallel(void* opaque, JxlParallelRunInit init,
                                   JxlParallelRunFunction run, std::uint32_t begin,
                                   std::uint32_t end) noexcept {
        const std::uint32_t values = end > begin ? end - begin : 0;
        const int helpers =
            executor_ == nullptr
                ? 0
                : static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(threads_),
                                                           values > 0 ? values - 1 : 0));
        const bool reader = ahead_ != nullptr;
        const std::size_t threads = static_cast<std::size_t>(helpers) + (reader ? 2 : 1);
        if (!initialise(init, opaque, threads)) {
            return -1;
        }
        Region region{run, opaque, {begin}, end, threads - 1, libjxlNoMemory_};
        if (reader) {
            const std::lock_guard<std::mutex> lock(aheadMutex_);
            region_ = &region;
            changed_.notify_all();
        }
        if (helpers > 0) {
            try {
                TaskGroup group(*executor_);
                for (int thread = 1; thread <= helpers; ++thread) {
                    group.run([&region, thread] { region.work(static_cast<std::size_t>(thread)); });
                }
                region.work(0);
                group.wait();
            } catch (...) {
                // No task could be queued: what is left is done below.
            }
        }
        region.work(0);
        if (reader) {
            std::unique_lock<std::mutex> lock(aheadMutex_);
            region_ = nullptr;
            changed_.wait(lock, [&region] { return region.joined == 0; });
        }
        return region.failed ? -1 : 0;
    }

    // libjxl's set-up of its work for `threads` threads; false where it
    // fails, as where it lacks memory (remembered).
    bool initialise(JxlParallelRunInit init, void* opaque, std::size_t threads) noexcept {
        try {
            return init(opaque, threads) == 0;
        } catch (const std::bad_alloc&) {
            libjxlNoMemory_ = true;
            return false;
        } catch (...) {
            return false;
        }
    }

    File file_;
    const Libjxl& jxl_;
    // Before the decoder, which allocates through them until it goes.
    std::atomic<bool> libjxlNoMemory_{false};
    JxlMemoryManager memory_;
    std::unique_ptr<JxlDecoder, DecoderCloser> decoder_;
    std::vector<std::uint8_t> input_;  // what libjxl has not yet used of the file
    bool ended_ = false;
    JxlBasicInfo info_{};
    JxlPixelFormat format_{};
    ColourProfile profile_;
    int width_ = 0;
    int height_ = 0;
    int bits_ = 8;
    bool grey_ = false;
    Executor* executor_ = nullptr;
    int threads_ = 0;
    // Rows from next_ on that libjxl has given pixels of, and how many.
    std::vector<std::unique_ptr<unsigned char[]>> pending_;  // under rowsMutex_
    std::unique_ptr<std::atomic<unsigned char*>[]> rows_;    // the same, read without it
    std::unique_ptr<std::atomic<std::uint32_t>[]> filled_;
    std::mutex rowsMutex_;
    std::atomic<bool> noMemory_{false};
    std::atomic<int> next_{0};  // the row read next
    std::atomic<int> furthest_{0};
    std::atomic<bool> finished_{false};
    // The decoding ahead, where it has a thread: told of rows read (and of
    // the run's end) and telling of rows decoded (and of its failure).
    std::mutex aheadMutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::exception_ptr failure_;
    Region* region_ = nullptr;  // libjxl's work under way, which the reading thread may join
    std::unique_ptr<TaskGroup> ahead_;  // last: stopped first
};

}  // namespace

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

void jxlFloatsToEightBits(const float* from, std::size_t count, int bits, unsigned char* to) {
    const float scale = bits == 8 ? 255.0F : 65535.0F;
    const int shift = bits == 8 ? 0 : 8;
    // Adding and taking away 2^23 leaves a float of at most 2^22 rounded to
    // an integer, ties to even, as libjxl's conversion rounds: without a
    // call per sample, so that the loop is vectorised.
    constexpr float kRound = 8388608.0F;
    for (std::size_t i = 0; i < count; ++i) {
        // Not a number is 0, as libjxl's clamp makes it.
        float value = from[i];
        value = value > 0.0F ? value : 0.0F;
        value = value < 1.0F ? value : 1.0F;
        const float rounded = (value * scale + kRound) - kRound;
        to[i] = static_cast<unsigned char>(static_cast<int>(rounded) >> shift);
    }
}

}  // namespace bandfocus
