#include "codec/heif_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/libheif.hpp"
#include "codec/row_tools.hpp"

namespace bandfocus {

namespace {

// Brands of the still pictures libheif reads: HEVC-coded (heic …), any
// coding (mif1, mif2, msf1 for sequences) and AV1-coded (avif, avis).
constexpr std::array<const char*, 14> kBrands{"heic", "heix", "heim", "heis", "hevc",
                                              "hevx", "hevm", "hevs", "mif1", "mif2",
                                              "msf1", "miaf", "avif", "avis"};

// The most a file-type box is looked into for brands.
constexpr std::size_t kFileTypeBytes = 256;

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// libheif's calls; only made once openHeifRows has loaded them.
const Libheif& heif() {
    static const Libheif* const calls = [] {
        std::string why;
        return loadLibheif(why);
    }();
    return *calls;
}

struct Release {
    void operator()(heif_context* context) const { heif().heif_context_free(context); }
    void operator()(heif_image_handle* handle) const { heif().heif_image_handle_release(handle); }
    void operator()(heif_image* image) const { heif().heif_image_release(image); }
    void operator()(heif_decoding_options* options) const {
        heif().heif_decoding_options_free(options);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

// libheif's message, where a reader's own decoders print theirs.
void printError(const heif_error& error) {
    std::fprintf(stderr, "libheif error: %s\n",
                 error.message != nullptr ? error.message : "unknown error");
}

[[noreturn]] void fail(const heif_error& error) {
    printError(error);
    throw LoadFailure("the HEIF picture cannot be decoded");
}

void check(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        fail(error);
    }
}

// The file, read through its descriptor: each read says where it starts,
// so that nothing else's place in the file matters.
struct Reader {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t size = 0;

    static std::int64_t getPosition(void* self) { return static_cast<Reader*>(self)->position; }
    static int read(void* data, std::size_t size, void* self) {
        Reader& reader = *static_cast<Reader*>(self);
        auto* to = static_cast<unsigned char*>(data);
        while (size > 0) {
            const ssize_t got = ::pread(reader.fd, to, size, reader.position);
            if (got <= 0) {
                return -1;
            }
            to += got;
            size -= static_cast<std::size_t>(got);
            reader.position += got;
        }
        return 0;
    }
    static int seek(std::int64_t position, void* self) {
        static_cast<Reader*>(self)->position = position;
        return 0;
    }
    static heif_reader_grow_status waitForFileSize(std::int64_t target, void* self) {
        return target <= static_cast<Reader*>(self)->size ? heif_reader_grow_status_size_reached
                                                          : heif_reader_grow_status_size_beyond_eof;
    }
};

// libheif keeps a pointer to these for as long as the context lives.
const heif_reader kReaderCalls = [] {
    heif_reader calls{};
    calls.reader_api_version = 1;
    calls.get_position = &Reader::getPosition;
    calls.read = &Reader::read;
    calls.seek = &Reader::seek;
    calls.wait_for_file_size = &Reader::waitForFileSize;
    return calls;
}();

// Grids are decoded a tile at a time from libheif 1.21 on, which decodes
// tiles apart and lets the codec be kept from starting threads of its own.
#define BANDFOCUS_HEIF_TILES LIBHEIF_HAVE_VERSION(1, 21, 0)

// The item types of HEVC and AV1 pictures.
constexpr std::uint32_t kHevc = 0x68766331;  // "hvc1"
constexpr std::uint32_t kAv1 = 0x61763031;   // "av01"

// How many threads to ask the codec for where libheif lets it be asked
// (1.21 and later), and how many it then starts of its own for each
// decode: libde265 starts a worker unless told -1, dav1d none when told 1;
// any other codec, and any codec before 1.21 (where libde265 always
// starts one), is taken to start one.
int codecThreadsToAsk(std::uint32_t coding) {
    if (!LIBHEIF_HAVE_VERSION(1, 21, 0)) {
        return 0;
    }
    return coding == kHevc ? -1 : coding == kAv1 ? 1 : 0;
}
int codecThreadsStarted(std::uint32_t coding) {
    return codecThreadsToAsk(coding) == 0 ? 1 : 0;
}

// How far a picture libheif decodes may reach past the size its header
// gives, on each side (a grid's tiles past its edges): a damaged file that
// claims more is refused before libheif makes room for it.
constexpr int kSizeSlack = 4096;

// How many threads, up to `wanted`, can be running at once besides those
// there are: libheif, and the codecs it calls, wait forever or fail when
// a thread of theirs cannot be started (a process limit, a container's
// pids limit), so they are asked to start no more than that.
int startableThreads(int wanted) {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
    for (int i = 0; i < wanted; ++i) {
        try {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return go; });
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    released.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return static_cast<int>(threads.size());
}

// The reader's channels of a decoded picture: RGB at the picture's depth.
heif_chroma chromaFor(int bits) {
    return bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
}

// Decoding options that keep the codec of `coding` from starting threads of
// its own where libheif can say so: libde265 waits forever for a worker
// thread that could not be started.
Owned<heif_decoding_options> decodingOptions(std::uint32_t coding) {
    Owned<heif_decoding_options> options(heif().heif_decoding_options_alloc());
#if LIBHEIF_HAVE_VERSION(1, 21, 0)
    if (options->version >= 8) {
        options->num_codec_threads = codecThreadsToAsk(coding);
    }
#else
    (void)coding;
#endif
    return options;
}

// A decoded picture's interleaved RGB and how deep its samples are; null
// when it is not `width` x `height` as asked.
const std::uint8_t* rgbPlane(const heif_image* image, int width, int height, int& stride,
                             int& bits) {
    if (heif().heif_image_get_primary_width(image) != width ||
        heif().heif_image_get_primary_height(image) != height) {
        return nullptr;
    }
    bits = heif().heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
    return heif().heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
}

// `count` samples of one row of such a plane, at 8 bits.
void toEightBits(const std::uint8_t* from, std::size_t count, int bits, unsigned char* to) {
    if (bits > 8) {
        cutToEightBits(from, count, bits, to);
    } else {
        std::memcpy(to, from, count);
    }
}

// libheif's view of the file: its context, read through a reader of its
// own, and the primary picture's handle. Calls on one context are made one
// at a time by libheif, so each thread that decodes tiles has its own.
struct Handle {
    std::unique_ptr<Reader> reader;  // where libheif reads through, never moved
    Owned<heif_context> context;
    Owned<heif_image_handle> handle;
};

// The file open on `fd`, `size` bytes long, as libheif reads it; with
// `sizeLimit`, no picture larger than that a side is decoded through it.
heif_error openHandle(int fd, std::int64_t size, Handle& opened, int sizeLimit = 0) {
    opened.reader = std::make_unique<Reader>();
    opened.reader->fd = fd;
    opened.reader->size = size;
    opened.context.reset(heif().heif_context_alloc());
    if (!opened.context) {
        throw std::bad_alloc();
    }
    if (sizeLimit > 0) {
        heif().heif_context_set_maximum_image_size_limit(opened.context.get(), sizeLimit);
    }
    heif_error error = heif().heif_context_read_from_reader(opened.context.get(), &kReaderCalls,
                                                            opened.reader.get(), nullptr);
    if (error.code != heif_error_Ok) {
        return error;
    }
    heif_image_handle* handle = nullptr;
    error = heif().heif_context_get_primary_image_handle(opened.context.get(), &handle);
    opened.handle.reset(handle);
    return error;
}

// What every HEIF source holds: the file, libheif's view of it and what it
// says of the primary picture.
struct Picture {
    File file;
    std::int64_t size = 0;
    Handle main;
    int width = 0;
    int height = 0;
    int bits = 8;
    int sizeLimit = 0;         // what any decode may reach, a side
    std::uint32_t coding = 0;  // the item type of the picture, or of a grid's tiles
};

// The whole picture, decoded on this thread and `threads` of libheif's own
// (for a grid's tiles).
heif_error decodeWhole(const Picture& picture, int threads, Owned<heif_image>& image) {
    heif().heif_context_set_max_decoding_threads(picture.main.context.get(), threads);
    const Owned<heif_decoding_options> options = decodingOptions(picture.coding);
    heif_image* decoded = nullptr;
    const heif_error error =
        heif().heif_decode_image(picture.main.handle.get(), &decoded, heif_colorspace_RGB,
                                 chromaFor(picture.bits), options.get());
    image.reset(decoded);
    return error;
}

// The whole picture decoded at once, on the first read: libheif decodes a
// grid's tiles on as many threads as the run is allowed.
class HeifRows final : public RowSource {
  public:
    explicit HeifRows(Picture picture) : picture_(std::move(picture)) {}
    int width() const override { return picture_.width; }
    int height() const override { return picture_.height; }
    void allowThreads(int threads) override { threads_ = threads; }
    int decodingHelpers() const override { return kLibheifThreads - 1; }

    void readRows(unsigned char* const* rows, int count) override {
        if (!image_) {
            decode();
        }
        const std::size_t samples = std::size_t{3} * static_cast<std::size_t>(picture_.width);
        for (int i = 0; i < count; ++i, ++next_) {
            toEightBits(plane_ + static_cast<std::ptrdiff_t>(next_) * stride_, samples, bits_,
                        rows[i]);
        }
        if (next_ == picture_.height) {
            image_.reset();
        }
    }

  private:
    // libheif's own default for a grid's tiles.
    static constexpr int kLibheifThreads = 8;

    void decode() {
        // libheif's own threads for a grid's tiles, each with the codec's:
        // none when the run has none to spare, and no more than can start.
        int threads = threads_ > 0 ? threads_ + 1 : 0;
        const int codec = codecThreadsStarted(picture_.coding);
        const int perThread = 1 + codec;
        const int startable = startableThreads(std::max(threads * perThread, codec));
        threads = std::min(threads, startable / perThread);
        if (threads == 0 && startable < codec) {
            throw std::system_error(EAGAIN, std::generic_category(),
                                    "no thread for the HEIF decoder to start");
        }
        check(decodeWhole(picture_, threads, image_));
        plane_ = rgbPlane(image_.get(), picture_.width, picture_.height, stride_, bits_);
        if (plane_ == nullptr) {
            throw LoadFailure("the HEIF picture is not the size its header says");
        }
    }

    Picture picture_;
    Owned<heif_image> image_;
    const std::uint8_t* plane_ = nullptr;
    int stride_ = 0;
    int bits_ = 8;
    int threads_ = 0;
    int next_ = 0;
};

#if BANDFOCUS_HEIF_TILES

// A grid decoded a row of tiles (a band) at a time. Allowed threads, the
// source starts that many decoders, which take the tiles in order, up to
// one band ahead of the one being read, each into the band's place; the
// reading thread decodes too while the band it needs is not done. Without
// threads, the reading thread decodes each band as it comes to it.
class HeifTileRows final : public RowSource {
  public:
    HeifTileRows(Picture picture, const heif_image_tiling& tiling)
        : picture_(std::move(picture)),
          tiling_(tiling),
          tiles_(std::size_t{tiling.num_columns} * tiling.num_rows),
          gridTop_(heifTileStart(0, tiling.tile_height, tiling.num_rows, tiling.image_height,
                                 tiling.top_offset)) {}

    ~HeifTileRows() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& decoder : decoders_) {
            decoder.join();
        }
    }

    int width() const override { return picture_.width; }
    int height() const override { return picture_.height; }
    void allowThreads(int threads) override { threads_ = threads; }
    int decodingHelpers() const override {
        return static_cast<int>(std::min<std::uint32_t>(tiling_.num_columns, kMaxDecoders));
    }

    void readRows(unsigned char* const* rows, int count) override {
        if (bands_[0].pixels.empty()) {
            start();
        }
        const std::size_t stride = std::size_t{3} * static_cast<std::size_t>(picture_.width);
        for (int i = 0; i < count; ++i, ++next_) {
            const std::int64_t inGrid = next_ - gridTop_;
            const auto band = static_cast<std::uint32_t>(inGrid / tiling_.tile_height);
            if (band != reading_ || !bandReady_) {
                if (band != reading_) {
                    finishBand(band);
                }
                waitForBand(band);
                bandReady_ = true;
            }
            const auto row = static_cast<std::size_t>(inGrid % tiling_.tile_height);
            std::memcpy(rows[i], slot(band).pixels.data() + row * stride, stride);
        }
    }

  private:
    static constexpr std::uint32_t kMaxDecoders = 4;
    // What the decoded bands may take: two of a 48 MP phone picture's
    // (8064 pixels wide, 512-row tiles), one of a 200 MP one's.
    static constexpr std::size_t kBandBytes = std::size_t{32} << 20;

    // A thread's own handle on the file. libheif keeps the coded data of
    // every tile a handle has decoded, the whole file in the end, so the
    // handle is opened anew after a band's worth of tiles.
    struct Decoder {
        Handle handle;
        std::uint32_t decoded = 0;
        bool opened = false;
    };

    // The handle `decoder` decodes its next tile through: its own where it
    // can have one, otherwise the reading thread's.
    const heif_image_handle* handle(Decoder& decoder) noexcept {
        if (!decoder.opened || decoder.decoded >= tiling_.num_columns) {
            decoder.handle = Handle{};
            decoder.decoded = 0;
            try {
                decoder.opened = openHandle(::fileno(picture_.file.get()), picture_.size,
                                            decoder.handle, picture_.sizeLimit)
                                     .code == heif_error_Ok;
            } catch (const std::bad_alloc&) {
                decoder.opened = false;
            }
        }
        ++decoder.decoded;
        return decoder.opened ? decoder.handle.handle.get() : picture_.main.handle.get();
    }

    struct Band {
        std::vector<unsigned char> pixels;  // tile_height rows of the picture's width
        std::uint32_t done = 0;             // tiles decoded into it
    };

    void start() {
        const std::size_t bytes =
            std::size_t{3} * static_cast<std::size_t>(picture_.width) * tiling_.tile_height;
        bands_[0].pixels.resize(bytes);
        // Every band holds rows of the picture: the padding is less than a
        // tile.
        reading_ = 0;
        nextTile_ = 0;
        const int decoders = std::min(threads_, decodingHelpers());
        // A band decoded ahead lets the decoders go on while the band
        // before it is read, where two fit in memory's share of the bands.
        // Set before any decoder starts, and then left.
        ahead_ = decoders > 0 && 2 * bytes <= kBandBytes ? 1 : 0;
        if (ahead_ != 0) {
            bands_[1].pixels.resize(bytes);
        }
        for (int i = 0; i < decoders; ++i) {
            try {
                decoders_.emplace_back([this] { decodeOnThread(); });
            } catch (const std::system_error&) {
                break;  // fewer decoders; the reading thread decodes too
            }
        }
    }

    // The reading thread moves on to `band`: the one it leaves may be
    // decoded into again.
    void finishBand(std::uint32_t band) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            slot(reading_).done = 0;
            reading_ = band;
        }
        changed_.notify_all();
    }

    void waitForBand(std::uint32_t band) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!failure_ && slot(band).done < tiling_.num_columns) {
            if (claimable(lock)) {
                lock.unlock();
                decodeTiles(&slot(band), readerDecoder_);
                lock.lock();
            } else {
                changed_.wait(lock);
            }
        }
        if (failure_) {
            throw LoadFailure("a HEIF tile cannot be decoded");
        }
    }

    // Where band `band` is decoded: one place, or two taken in turn.
    Band& slot(std::uint32_t band) { return bands_[ahead_ == 0 ? 0 : band % 2]; }

    // Whether the next tile may be decoded now: it belongs to the band
    // being read or, with decoders, the one after it, whose place is then
    // free.
    bool claimable(const std::unique_lock<std::mutex>&) const {
        return nextTile_ < tiles_ &&
               nextTile_ / tiling_.num_columns <= std::size_t{reading_} + ahead_;
    }

    // A decoder thread's life, on a handle of its own where it can have
    // one.
    void decodeOnThread() noexcept {
        Decoder own;
        decodeTiles(nullptr, own);
    }

    // Decodes tiles through `decoder` as long as there are any to claim: a
    // decoder thread waits for one, the reading thread (which waits for
    // `wanted`) goes back to its band as soon as that is done or it can
    // claim none.
    void decodeTiles(const Band* wanted, Decoder& decoder) {
        const Owned<heif_decoding_options> options = decodingOptions(picture_.coding);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_ && !failure_) {
            if (wanted != nullptr && wanted->done == tiling_.num_columns) {
                return;
            }
            if (!claimable(lock)) {
                if (wanted != nullptr) {
                    return;
                }
                changed_.wait(lock);
                continue;
            }
            const std::size_t tile = nextTile_++;
            lock.unlock();
            const bool decoded = decodeTile(tile, handle(decoder), options.get());
            lock.lock();
            if (!decoded) {
                failure_ = true;
            } else {
                ++slot(static_cast<std::uint32_t>(tile / tiling_.num_columns)).done;
            }
            changed_.notify_all();
        }
    }

    // One tile, into its band at its place; false (libheif's message
    // printed) when it cannot be had.
    bool decodeTile(std::size_t tile, const heif_image_handle* handle,
                    const heif_decoding_options* options) noexcept {
        const auto tx = static_cast<std::uint32_t>(tile % tiling_.num_columns);
        const auto ty = static_cast<std::uint32_t>(tile / tiling_.num_columns);
        const std::int64_t left = heifTileStart(tx, tiling_.tile_width, tiling_.num_columns,
                                                tiling_.image_width, tiling_.left_offset);
        const std::int64_t top = heifTileStart(ty, tiling_.tile_height, tiling_.num_rows,
                                               tiling_.image_height, tiling_.top_offset);
        heif_image* decoded = nullptr;
        const heif_error error = heif().heif_image_handle_decode_image_tile(
            handle, &decoded, heif_colorspace_RGB, chromaFor(picture_.bits), options, tx, ty);
        const Owned<heif_image> image(decoded);
        int from = 0;
        int bits = 8;
        const std::uint8_t* plane =
            error.code != heif_error_Ok
                ? nullptr
                : rgbPlane(image.get(), static_cast<int>(tiling_.tile_width),
                           static_cast<int>(tiling_.tile_height), from, bits);
        // Where the plane's first sample lies in the picture.
        std::int64_t planeLeft = left;
        std::int64_t planeTop = top;
        if (plane == nullptr) {
            // A tile of a damaged file: the whole decode puts something of
            // its own in its place, so it is taken from there.
            plane = wholePicture(from, bits);
            if (plane == nullptr) {
                return false;
            }
            planeLeft = planeTop = 0;
        }
        // The tile's part inside the picture.
        const std::int64_t x0 = std::max<std::int64_t>(left, 0);
        const std::int64_t x1 = std::min<std::int64_t>(left + tiling_.tile_width, picture_.width);
        const std::size_t stride = std::size_t{3} * static_cast<std::size_t>(picture_.width);
        const std::size_t skipped =
            static_cast<std::size_t>(x0 - planeLeft) * 3 * (bits > 8 ? 2 : 1);
        unsigned char* band = slot(ty).pixels.data();
        for (std::uint32_t y = 0; y < tiling_.tile_height; ++y) {
            const std::int64_t row = top + y;
            if (row >= 0 && row < picture_.height && x0 < x1) {
                toEightBits(plane + static_cast<std::ptrdiff_t>(row - planeTop) * from + skipped,
                            static_cast<std::size_t>(x1 - x0) * 3, bits,
                            band + y * stride + static_cast<std::size_t>(x0) * 3);
            }
        }
        return true;
    }

    // The whole picture, decoded the first time a tile cannot be; null,
    // with libheif's message printed, when that fails too.
    const std::uint8_t* wholePicture(int& stride, int& bits) noexcept {
        const std::lock_guard<std::mutex> lock(wholeMutex_);
        if (!wholeTried_) {
            wholeTried_ = true;
            // On this thread alone: no thread of libheif's to fail.
            const heif_error error = decodeWhole(picture_, 0, whole_);
            if (error.code != heif_error_Ok) {
                printError(error);
                whole_.reset();
            }
        }
        return whole_ ? rgbPlane(whole_.get(), picture_.width, picture_.height, stride, bits)
                      : nullptr;
    }

    Picture picture_;
    const heif_image_tiling tiling_;
    const std::size_t tiles_;
    const std::int64_t gridTop_;  // where the first band starts: above the picture, or at 0
    int threads_ = 0;
    int next_ = 0;
    std::array<Band, 2> bands_;
    std::vector<std::thread> decoders_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t reading_ = 0;  // the band the reading thread reads from
    bool bandReady_ = false;     // whether all of it is decoded (the reading thread's own)
    std::uint32_t ahead_ = 0;    // how many bands past it may be decoded
    std::size_t nextTile_ = 0;   // the next tile to decode, row by row
    bool failure_ = false;
    bool stopping_ = false;
    Decoder readerDecoder_;  // the reading thread's
    std::mutex wholeMutex_;
    bool wholeTried_ = false;
    Owned<heif_image> whole_;
};

// The item type of the primary picture, or of a grid's first tile.
std::uint32_t codingOf(const Picture& picture) {
    const heif_image_handle* handle = picture.main.handle.get();
    heif_item_id item = heif().heif_image_handle_get_item_id(handle);
    std::uint32_t type = heif().heif_item_get_item_type(picture.main.context.get(), item);
    if (type == 0x67726964) {  // "grid"
        if (heif().heif_image_handle_get_grid_image_tile_id(handle, 0, 0, 0, &item).code !=
            heif_error_Ok) {
            return 0;
        }
        type = heif().heif_item_get_item_type(picture.main.context.get(), item);
    }
    return type;
}

// The transformations of the picture; false when they are more than a
// turn and a mirror (a crop), or cannot be told.
bool turnsAndMirrors(const Picture& picture, bool& transformed) {
    std::array<heif_property_id, 8> properties{};
    const heif_item_id item = heif().heif_image_handle_get_item_id(picture.main.handle.get());
    const int count = heif().heif_item_get_transformation_properties(
        picture.main.context.get(), item, properties.data(), static_cast<int>(properties.size()));
    if (count < 0 || count >= static_cast<int>(properties.size())) {
        return false;
    }
    transformed = count > 0;
    for (int i = 0; i < count; ++i) {
        const heif_item_property_type type = heif().heif_item_get_property_type(
            picture.main.context.get(), item, properties[static_cast<std::size_t>(i)]);
        if (type != heif_item_property_type_transform_mirror &&
            type != heif_item_property_type_transform_rotation) {
            return false;
        }
    }
    return true;
}

// The grid's tiling when its tiles can be decoded on their own, placed as
// heifTileStart says, and give the samples of the whole decode; false for
// one tile, or a tiling that is not so.
bool gridTiling(const Picture& picture, heif_image_tiling& tiling) {
    tiling = heif_image_tiling{};
    tiling.version = 1;
    if (heif().heif_image_handle_get_image_tiling(picture.main.handle.get(), 1, &tiling).code !=
            heif_error_Ok ||
        tiling.num_columns * std::uint64_t{tiling.num_rows} < 2 || tiling.tile_width == 0 ||
        tiling.tile_height == 0 || tiling.number_of_extra_dimensions != 0 ||
        tiling.image_width != static_cast<std::uint32_t>(picture.width) ||
        tiling.image_height != static_cast<std::uint32_t>(picture.height)) {
        return false;
    }
    // The grid covers the picture, with less than a tile to spare.
    const auto covers = [](std::uint32_t tiles, std::uint32_t side, std::uint32_t picture) {
        const std::uint64_t grid = std::uint64_t{tiles} * side;
        return grid >= picture && grid < std::uint64_t{picture} + side;
    };
    bool transformed = false;
    return covers(tiling.num_columns, tiling.tile_width, tiling.image_width) &&
           covers(tiling.num_rows, tiling.tile_height, tiling.image_height) &&
           turnsAndMirrors(picture, transformed) &&
           heifTilesDecodeAsWhole(transformed, tiling.image_width, tiling.image_height);
}

#endif

}  // namespace

bool isHeifFileType(const unsigned char* bytes, std::size_t size) {
    // size, "ftyp", major brand, minor version, compatible brands.
    if (size < 16 || std::memcmp(bytes + 4, "ftyp", 4) != 0) {
        return false;
    }
    const std::size_t box = std::min<std::size_t>(bigEndian32(bytes), size);
    if (box < 16) {
        return false;
    }
    for (std::size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
        for (const char* brand : kBrands) {
            if (std::memcmp(bytes + at, brand, 4) == 0) {
                return true;
            }
        }
    }
    return false;
}

bool startsAsHeif(std::FILE* file) {
    std::array<unsigned char, kFileTypeBytes> lead{};
    const std::size_t got = std::fread(lead.data(), 1, lead.size(), file);
    return isHeifFileType(lead.data(), got);
}

bool heifTilesDecodeAsWhole(bool transformed, std::uint32_t width, std::uint32_t height) {
    return !transformed || (width % 2 == 0 && height % 2 == 0);
}

std::int64_t heifTileStart(std::uint32_t column, std::uint32_t tileSide, std::uint32_t tiles,
                           std::uint32_t pictureSide, std::uint32_t offset) {
    const std::int64_t padding = std::int64_t{tiles} * tileSide - pictureSide;
    return std::int64_t{column} * tileSide - (offset != 0 ? padding : 0);
}

void cutToEightBits(const unsigned char* from, std::size_t count, int bits, unsigned char* to) {
    const int shift = bits - 8;
    for (std::size_t i = 0; i < count; ++i, from += 2) {
        const unsigned value = from[0] | (unsigned{from[1]} << 8);
        to[i] = static_cast<unsigned char>(std::min(value >> shift, 255U));
    }
}

std::unique_ptr<RowSource> openHeifRows(File file) {
    std::string why;
    if (loadLibheif(why) == nullptr) {
        fail(heif_error{heif_error_Unsupported_feature, heif_suberror_Unspecified, why.c_str()});
    }
    Picture picture;
    struct stat status {};
    if (::fstat(::fileno(file.get()), &status) != 0) {
        throw LoadFailure("the HEIF file cannot be read");
    }
    picture.size = status.st_size;
    picture.file = std::move(file);
    check(openHandle(::fileno(picture.file.get()), picture.size, picture.main));
    const heif_image_handle* handle = picture.main.handle.get();
    picture.width = heif().heif_image_handle_get_width(handle);
    picture.height = heif().heif_image_handle_get_height(handle);
    picture.bits = std::max(heif().heif_image_handle_get_luma_bits_per_pixel(handle), 8);
    if (picture.width < 1 || picture.height < 1 ||
        !streamableSize(static_cast<std::uint64_t>(picture.width),
                        static_cast<std::uint64_t>(picture.height)) ||
        picture.bits > 16) {
        heif_error error{heif_error_Unsupported_feature, heif_suberror_Unspecified,
                         "the picture is larger than a JPEG can be"};
        if (picture.bits > 16) {
            error.message = "samples of more than 16 bits";
        }
        fail(error);
    }
    picture.sizeLimit = std::max(picture.width, picture.height) + kSizeSlack;
    heif().heif_context_set_maximum_image_size_limit(picture.main.context.get(), picture.sizeLimit);
#if BANDFOCUS_HEIF_TILES
    picture.coding = codingOf(picture);
    heif_image_tiling tiling{};
    if (gridTiling(picture, tiling)) {
        return std::make_unique<HeifTileRows>(std::move(picture), tiling);
    }
#endif
    return std::make_unique<HeifRows>(std::move(picture));
}

}  // namespace bandfocus
