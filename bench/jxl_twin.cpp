// The JPEG XL side of the benchmark:
//   jxl_twin decode FILE      libjxl's bare whole decode of FILE's first
//                             frame to an 8-bit RGB buffer, with its own
//                             thread runner and defaults, and nothing else
//   jxl_twin rows FILE N      the tool's JPEG XL rows of FILE, read and
//                             dropped, its decoding allowed N threads

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include "codec/picture_io.hpp"
#include "threads/executor.hpp"

namespace {

// Loads the compressed file whole, then lets libjxl run from one event to the next until the first
// frame is complete. Its pixels are dropped, and later frames of an animation are not asked for.
int decode(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "jxl_twin: cannot open %s\n", path);
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(1 << 20);
    // Appends just the bytes that arrived, as the last piece is usually short: 2.5 MiB come as 1,
    // 1 and 0.5 MiB, and the next read gives 0 and ends the loop.
    for (std::size_t got; (got = std::fread(piece.data(), 1, piece.size(), file)) > 0;) {
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::fclose(file);
    const auto decoder = JxlDecoderMake(nullptr);
    const auto runner =
        JxlThreadParallelRunnerMake(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    // The decoder stops only for the events subscribed to here, so this has to come before the
    // first JxlDecoderProcessInput.
    JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetParallelRunner(decoder.get(), JxlThreadParallelRunner, runner.get());
    JxlDecoderSetInput(decoder.get(), bytes.data(), bytes.size());
    // Says that no more bytes will follow, so a file cut short ends in a failing status rather
    // than in a wait for more input.
    JxlDecoderCloseInput(decoder.get());
    // Three interleaved 8-bit channels; the final 0 asks for no row padding, and byte order has no
    // bearing on one-byte samples.
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::vector<std::uint8_t> pixels;
    // Basic info needs no action and just goes round again. Any status not named here, such as an
    // error, a need for more input or an end without a frame, makes the run fail.
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // The size is known only once the header is read: 4000 x 3000 pixels take 36,000,000
            // bytes. libjxl writes straight into `pixels`, which must not be resized or freed
            // before the frame is full.
            std::size_t size = 0;
            JxlDecoderImageOutBufferSize(decoder.get(), &format, &size);
            pixels.resize(size);
            JxlDecoderSetImageOutBuffer(decoder.get(), &format, pixels.data(), size);
        } else if (status == JXL_DEC_FULL_IMAGE) {
            return 0;
        } else if (status != JXL_DEC_BASIC_INFO) {
            std::fprintf(stderr, "jxl_twin: %s cannot be decoded\n", path);
            return 1;
        }
    }
}

int rows(const char* path, int threads) {
    // Declared before the source, so it is destroyed after the source that decodes on it.
    bandfocus::Executor executor;
    const auto source = bandfocus::openPicture(path, bandfocus::ForeignDecoding::inThisProcess);
    if (!source) {
        return 1;
    }
    // Started before the source is told to decode on it, and both get the same thread count.
    executor.start(threads);
    source->decodeOn(executor, threads);
    // A single row, overwritten by each read, so this loop adds no whole picture to the memory
    // measured.
    std::vector<unsigned char> row(std::size_t{3} * static_cast<std::size_t>(source->width()));
    unsigned char* into = row.data();
    for (int y = 0; y < source->height(); ++y) {
        source->readRows(&into, 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) {
        return decode(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "rows") == 0) {
        return rows(argv[2], std::atoi(argv[3]));
    }
    std::fputs("usage: jxl_twin decode FILE | rows FILE THREADS\n", stderr);
    return 2;
}
