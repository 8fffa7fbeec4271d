// What the JPEG XL source's files share: its rows class, whose jobs they
// part among them. jxl_source reads the rows (and runs the decoding ahead
// of them where a thread is had), jxl_decoding feeds the file to libjxl and
// steps through its events, jxl_pixels takes the image-out callback's
// pixels into rows, and jxl_runner shares libjxl's work out over the run's
// executor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/libjxl.hpp"
#include "codec/rows.hpp"

namespace bandfocus {

class TaskGroup;  // threads/executor.hpp

// The tool's own reason for refusing a JPEG XL file, on standard error,
// then thrown as LoadFailure.
[[noreturn]] void refuseJxl(const char* reason);

// Rows of the picture, each held from when libjxl gives its first pixels
// until the pipeline takes it.
class JxlRows final : public RowSource {
  public:
    JxlRows(File file, const Libjxl& jxl);
    ~JxlRows() override;
    JxlRows(const JxlRows&) = delete;
    JxlRows& operator=(const JxlRows&) = delete;

    // Reads the header and the colour encoding (jxl_decoding).
    void start();

    int width() const override { return width_; }
    int height() const override { return height_; }
    ColourProfile colourProfile() const override { return profile_; }
    DecodingThreads decodingThreads() const override { return {kLibjxlThreads - 1, true, false}; }
    void decodeOn(Executor& executor, int threads) override {
        executor_ = &executor;
        threads_ = threads;
    }

    void readRows(unsigned char* const* rows, int count) override;

  private:
    // Threads libjxl can keep busy on a large picture's groups.
    static constexpr int kLibjxlThreads = 8;

    // Up to 0.8 (Debian 12 has 0.7), only floats reach the image-out
    // callback without libjxl holding the whole picture first; libjxl's own
    // conversion of them is done here. Later (Debian 13 has 0.11), integers
    // do, 8-bit ones dithered as libjxl dithers them for djxl.
    static constexpr bool kFloatsOut =
        JPEGXL_NUMERIC_VERSION < JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0);

    struct DecoderCloser {
        const Libjxl* jxl;
        void operator()(JxlDecoder* decoder) const { jxl->JxlDecoderDestroy(decoder); }
    };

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
        void work(std::size_t thread) noexcept;
    };

    bool complete(int y) const {
        return filled_[static_cast<std::size_t>(y)].load(std::memory_order_acquire) >=
               static_cast<std::uint32_t>(width_);
    }

    // The reading side (jxl_source).
    void decodeAhead() noexcept;
    void waitForRow(int y);

    // libjxl's events and the file fed to it (jxl_decoding).
    // libjxl's failure, for `reason`: std::bad_alloc where one of its
    // allocations could not be had, otherwise the picture refused.
    [[noreturn]] void fail(const char* reason) const;
    void throwIfLibjxlHadNoMemory() const;
    JxlDecoderStatus step();
    JxlDecoderStatus next();
    bool feed();
    bool djxlWritesProfile() const;
    void readProfile();
    void decodeMore();

    // The image-out callback's pixels into rows (jxl_pixels).
    static void takePixels(void* self, std::size_t x, std::size_t y, std::size_t count,
                           const void* pixels);
    void take(std::size_t x, std::size_t y, std::size_t count, const void* pixels) noexcept;
    unsigned char* rowFor(std::size_t y) noexcept;
    void release(std::size_t y);

    // libjxl's parallel runner (jxl_runner).
    static JxlParallelRetCode runInParallel(void* self, void* opaque, JxlParallelRunInit init,
                                            JxlParallelRunFunction run, std::uint32_t begin,
                                            std::uint32_t end);
    JxlParallelRetCode runParallel(void* opaque, JxlParallelRunInit init,
                                   JxlParallelRunFunction run, std::uint32_t begin,
                                   std::uint32_t end) noexcept;
    // libjxl's set-up of its work for `threads` threads; false where it
    // fails, as where it lacks memory (remembered).
    bool initialise(JxlParallelRunInit init, void* opaque, std::size_t threads) noexcept;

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

}  // namespace bandfocus
