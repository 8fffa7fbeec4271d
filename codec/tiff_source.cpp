#include "codec/tiff_source.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <tiffio.h>

#include <opencv2/core/utils/logger.hpp>

#include "codec/row_tools.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

namespace {

// libtiff's messages as OpenCV's reader handles them: printed only
// when its log level asks for debugging output.
void tiffMessage(const char* module, const char* format, va_list arguments) {
    if (cv::utils::logging::getLogLevel() < cv::utils::logging::LOG_LEVEL_DEBUG) {
        return;
    }
    std::fprintf(stderr, "OpenCV TIFF: ");
    if (module != nullptr) {
        std::fprintf(stderr, "%s: ", module);
    }
    std::fprintf(stderr, "Warning, ");
    std::vfprintf(stderr, format, arguments);
    std::fprintf(stderr, ".\n");
}

void useReaderMessageHandlers() {
    static const bool done = [] {
        TIFFSetErrorHandler(tiffMessage);
        TIFFSetWarningHandler(tiffMessage);
        return true;
    }();
    (void)done;
}

// The file as TIFFOpen's own client reads it, memory-mapped as TIFFOpen
// maps it, except that the mapping is ours, so that the pages decoded so
// far can be dropped after each strip or tile and a large file does not
// stay resident as it is read; and that each client keeps its own place in
// the file, so that two can read it at once.
struct Client {
    int fd = -1;
    off_t offset = 0;
    void* base = nullptr;
    toff_t size = 0;

    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t size) {
        Client& client = self(handle);
        const ssize_t got =
            ::pread(client.fd, buffer, static_cast<std::size_t>(size), client.offset);
        if (got > 0) {
            client.offset += got;
        }
        return got;
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        Client& client = self(handle);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
            return static_cast<toff_t>(-1);
        }
        const off_t from = whence == SEEK_SET   ? 0
                           : whence == SEEK_CUR ? client.offset
                                                : static_cast<off_t>(fileSize(handle));
        client.offset = from + static_cast<off_t>(offset);
        return static_cast<toff_t>(client.offset);
    }
    static int close(thandle_t) { return 0; }  // the File owns the descriptor
    static toff_t fileSize(thandle_t handle) {
        struct stat status {};
        return ::fstat(self(handle).fd, &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
    }
    static int map(thandle_t handle, void** base, toff_t* size) {
        Client& client = self(handle);
        const toff_t length = fileSize(handle);
        if (length == 0 || length > std::numeric_limits<std::size_t>::max()) {
            return 0;
        }
        void* mapped =
            ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, client.fd, 0);
        if (mapped == MAP_FAILED) {
            return 0;
        }
        client.base = *base = mapped;
        client.size = *size = length;
        return 1;
    }
    static void unmap(thandle_t handle, void* base, toff_t size) {
        ::munmap(base, static_cast<std::size_t>(size));
        self(handle).base = nullptr;
    }
    // Pages of the mapping are read again from the file when next touched.
    void dropResidentPages() const {
        if (base != nullptr) {
            ::madvise(base, static_cast<std::size_t>(size), MADV_DONTNEED);
        }
    }

  private:
    static Client& self(thandle_t handle) { return *static_cast<Client*>(handle); }
};

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// libtiff's handle on the file, with the client it reads through (which
// must outlive it) and the raster its strips or tiles are decoded into.
struct Handle {
    std::unique_ptr<Client> client;
    std::unique_ptr<TIFF, TiffCloser> tiff;
    std::vector<std::uint32_t> raster;
};

// The first picture of the file open on `fd`; no handle when libtiff
// cannot open it.
Handle openHandle(int fd, const std::string& path) {
    Handle handle;
    handle.client = std::make_unique<Client>();
    handle.client->fd = fd;
    handle.tiff.reset(TIFFClientOpen(path.c_str(), "r", handle.client.get(), &Client::read,
                                     &Client::write, &Client::seek, &Client::close,
                                     &Client::fileSize, &Client::map, &Client::unmap));
    return handle;
}

// OpenCV's reader's weights for grey from its BGRA, in 14-bit fixed point:
// 0.299 and 0.587 rounded, and blue the rest of one.
constexpr std::uint32_t kScale = 14;
constexpr std::uint32_t kRed = 4899;
constexpr std::uint32_t kGreen = 9617;
constexpr std::uint32_t kBlue = (1U << kScale) - kRed - kGreen;

// How OpenCV's reader lays a picture out, from its header, as it reads it at 8
// bits; false when OpenCV's reader would refuse it or treat it apart.
struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool grey = false;  // read as one channel
    bool tiled = false;
    std::uint32_t pieceWidth = 0;  // of a strip or a tile
    std::uint32_t pieceRows = 0;
};

bool readLayout(TIFF* tiff, Layout& layout) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t photometric = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 0 ||
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
        return false;
    }
    const bool greyscale =
        photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    std::uint16_t bits = 8;
    std::uint16_t samples = greyscale ? 1 : 3;
    if (TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits) == 0) {
        bits = 1;  // bi-level pictures need not say
    }
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if ((samples == 3 && photometric == PHOTOMETRIC_LOGLUV) || samples < 1 || samples > 4) {
        return false;
    }
    const std::uint16_t storedBits = bits;
    if (bits > 8 && (photometric > 2 || (samples != 1 && samples != 3 && samples != 4))) {
        bits = 8;
    }
    std::uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    // Depths the RGBA interface decodes; OpenCV's reader refuses some others
    // outright and hands the rest to that interface, which refuses them.
    if ((bits != 1 && bits != 8 && bits != 16) ||
        (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_INT)) {
        return false;
    }
    // OpenCV's reader's channels: one for grey, three for a palette at 8 bits,
    // otherwise the samples per pixel; read in colour when more than one.
    const int channels = greyscale                                           ? 1
                         : (bits == 8 && photometric == PHOTOMETRIC_PALETTE) ? 3
                                                                             : samples;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (orientation != ORIENTATION_TOPLEFT && orientation != ORIENTATION_TOPRIGHT) {
        return false;
    }
    std::array<char, 1024> message{};
    if (!streamableSize(width, height) || TIFFRGBAImageOK(tiff, message.data()) == 0) {
        return false;
    }
    const bool tiled = TIFFIsTiled(tiff) != 0;
    std::uint32_t pieceWidth = width;
    std::uint32_t pieceRows = 0;
    if (tiled) {
        if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &pieceWidth) == 0 ||
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &pieceRows) == 0) {
            return false;
        }
    } else {
        TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &pieceRows);
    }
    if (pieceWidth == 0) {
        pieceWidth = width;
    }
    if (pieceRows == 0 || (!tiled && pieceRows == std::numeric_limits<std::uint32_t>::max())) {
        pieceRows = height;
    }
    // OpenCV's reader's own bounds on a strip or tile, and ours on a stripe.
    constexpr std::uint64_t kMaxTileSide = 1U << 24;
    constexpr std::uint64_t kMaxTileBytes = std::uint64_t{1} << 30;
    const std::uint64_t bytesPerSample = std::max(storedBits / 8, 1);
    if (pieceWidth > kMaxTileSide || pieceRows > kMaxTileSide ||
        std::uint64_t{pieceWidth} * pieceRows * samples * bytesPerSample >= kMaxTileBytes ||
        pieceRows > static_cast<std::uint32_t>(kMaxTiffPieceRows) ||
        std::uint64_t{pieceWidth} * pieceRows > kMaxTileSide) {
        return false;
    }
    layout = Layout{width, height, channels == 1, tiled, pieceWidth, pieceRows};
    return true;
}

// The ICC profile tag's bytes; empty without one.
ColourProfile iccOf(TIFF* tiff) {
    std::uint32_t size = 0;
    const unsigned char* profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &profile) == 0 || profile == nullptr) {
        return {};
    }
    return {profile, profile + size};
}

// Rows of the picture, decoded one strip or one row of tiles (a stripe) at
// a time, as OpenCV's reader decodes them: TIFFReadRGBAStrip or
// TIFFReadRGBATile, whose rasters run bottom to top, each RGBA pixel then
// turned into OpenCV's reader's channels. Tiles decode apart from each other:
// allowed a thread, the source has a second handle on the file decode the
// right half of each row of tiles, so that a tall stripe holds the rest of
// the run up for half as long.
class TiffRows final : public RowSource {
  public:
    TiffRows(File file, Handle handle, std::string path, const Layout& layout)
        : file_(std::move(file)),
          main_(std::move(handle)),
          path_(std::move(path)),
          layout_(layout),
          profile_(iccOf(main_.tiff.get())) {}

    int width() const override { return static_cast<int>(layout_.width); }
    int height() const override { return static_cast<int>(layout_.height); }
    ColourProfile colourProfile() const override { return profile_; }

    DecodingThreads decodingThreads() const override {
        // The right half of each row of tiles, where there are two halves.
        return {layout_.tiled && layout_.width > layout_.pieceWidth ? 1 : 0, false, false};
    }
    void decodeOn(Executor& executor, int threads) override {
        executor_ = &executor;
        threads_ = threads;
    }

    void readRows(unsigned char* const* rows, int count) override {
        for (int i = 0; i < count; ++i, ++next_) {
            if (next_ == stripeTop_ + stripeHeight_) {
                decodeStripe(next_);
            }
            const std::uint32_t row = next_ - stripeTop_;
            if (layout_.tiled) {
                const std::size_t stride = std::size_t{layout_.width} * 3;
                std::memcpy(rows[i], tileRow_.data() + row * stride, stride);
            } else {
                // The strip's raster runs bottom to top.
                convert(rasterRow(main_, stripeHeight_ - 1 - row), layout_.width, rows[i]);
            }
        }
    }

  private:
    const std::uint32_t* rasterRow(const Handle& handle, std::uint32_t row) const {
        return handle.raster.data() + std::size_t{row} * layout_.pieceWidth;
    }

    // RGBA pixels as OpenCV's reader converts them, given here in RGB order.
    // Each is a number, its channels taken out by TIFFGetR and the rest:
    // its bytes are R, G, B, A in memory only on a little-endian machine.
    void convert(const std::uint32_t* rgba, std::uint32_t count, unsigned char* to) const {
        if (layout_.grey) {
            for (std::uint32_t x = 0; x < count; ++x, ++rgba, to += 3) {
                const std::uint32_t grey = (TIFFGetR(*rgba) * kRed + TIFFGetG(*rgba) * kGreen +
                                            TIFFGetB(*rgba) * kBlue + (1U << (kScale - 1))) >>
                                           kScale;
                to[0] = to[1] = to[2] = static_cast<unsigned char>(grey);
            }
        } else {
            for (std::uint32_t x = 0; x < count; ++x, ++rgba, to += 3) {
                to[0] = static_cast<unsigned char>(TIFFGetR(*rgba));
                to[1] = static_cast<unsigned char>(TIFFGetG(*rgba));
                to[2] = static_cast<unsigned char>(TIFFGetB(*rgba));
            }
        }
    }

    // Buffers are had only once rows are read: a header alone costs
    // nothing.
    void prepare() {
        main_.raster.resize(std::size_t{layout_.pieceWidth} * layout_.pieceRows);
        if (!layout_.tiled) {
            return;
        }
        tileRow_.resize(std::size_t{layout_.width} * layout_.pieceRows * 3);
        if (threads_ > 0 && layout_.width > layout_.pieceWidth) {
            Handle second = openHandle(::fileno(file_.get()), path_);
            Layout layout;
            if (second.tiff && readLayout(second.tiff.get(), layout)) {
                second.raster.resize(main_.raster.size());
                second_ = std::move(second);
            }
        }
    }

    void decodeStripe(std::uint32_t top) {
        if (main_.raster.empty()) {
            prepare();
        }
        stripeTop_ = top;
        stripeHeight_ = std::min(layout_.pieceRows, layout_.height - top);
        if (!layout_.tiled) {
            if (TIFFReadRGBAStrip(main_.tiff.get(), top, main_.raster.data()) == 0) {
                throw LoadFailure("the TIFF strip cannot be decoded");
            }
            main_.client->dropResidentPages();
            return;
        }
        // Where the second handle's half begins, on a tile's edge.
        const std::uint32_t tilesAcross =
            (layout_.width + layout_.pieceWidth - 1) / layout_.pieceWidth;
        const std::uint32_t split = (tilesAcross + 1) / 2 * layout_.pieceWidth;
        bool decoded = false;
        if (second_.tiff) {
            bool secondDecoded = false;
            {
                // Run here, after the first half, where no thread is free.
                TaskGroup secondHalf(*executor_);
                secondHalf.run([&] { secondDecoded = decodeTiles(second_, split, layout_.width); });
                decoded = decodeTiles(main_, 0, split);
                secondHalf.wait();
            }
            decoded = decoded && secondDecoded;
        } else {
            decoded = decodeTiles(main_, 0, layout_.width);
        }
        if (!decoded) {
            throw LoadFailure("the TIFF tile cannot be decoded");
        }
    }

    // The tiles of this stripe from column `begin` to `end`, through `handle`,
    // into the row of tiles; false when one cannot be decoded.
    bool decodeTiles(Handle& handle, std::uint32_t begin, std::uint32_t end) noexcept {
        const std::size_t stride = std::size_t{layout_.width} * 3;
        unsigned char* const into = tileRow_.data();
        for (std::uint32_t x = begin; x < end; x += layout_.pieceWidth) {
            if (TIFFReadRGBATile(handle.tiff.get(), x, stripeTop_, handle.raster.data()) == 0) {
                return false;
            }
            // A tile's raster is filled from the bottom up: a cut tile's
            // rows are at its end.
            const std::uint32_t width = std::min(layout_.pieceWidth, layout_.width - x);
            const std::uint32_t skipped = layout_.pieceRows - stripeHeight_;
            for (std::uint32_t i = 0; i < stripeHeight_; ++i) {
                convert(rasterRow(handle, skipped + i), width,
                        into + (stripeHeight_ - 1 - i) * stride + std::size_t{x} * 3);
            }
            handle.client->dropResidentPages();
        }
        return true;
    }

    File file_;
    Handle main_;
    Handle second_;
    std::string path_;
    Layout layout_;
    ColourProfile profile_;
    Executor* executor_ = nullptr;
    int threads_ = 0;
    std::vector<unsigned char> tileRow_;  // a row of tiles, converted
    std::uint32_t next_ = 0;
    std::uint32_t stripeTop_ = 0;
    std::uint32_t stripeHeight_ = 0;
};

}  // namespace

bool startsAsTiff(std::FILE* file) {
    std::array<char, 4> lead{};
    if (std::fread(lead.data(), 1, lead.size(), file) != lead.size()) {
        return false;
    }
    for (const char* signature : {"II\x2a\x00", "MM\x00\x2a", "II\x2b\x00", "MM\x00\x2b"}) {
        if (std::memcmp(lead.data(), signature, lead.size()) == 0) {
            return true;
        }
    }
    return false;
}

ColourProfile tiffColourProfile(std::FILE* file, const std::string& path) {
    useReaderMessageHandlers();
    const Handle handle = openHandle(::fileno(file), path);
    return handle.tiff ? iccOf(handle.tiff.get()) : ColourProfile{};
}

std::unique_ptr<RowSource> openTiffRows(File file, const std::string& path) {
    useReaderMessageHandlers();
    Handle handle = openHandle(::fileno(file.get()), path);
    Layout layout;
    if (!handle.tiff || !readLayout(handle.tiff.get(), layout)) {
        return nullptr;
    }
    return std::make_unique<TiffRows>(std::move(file), std::move(handle), path, layout);
}

}  // namespace bandfocus
