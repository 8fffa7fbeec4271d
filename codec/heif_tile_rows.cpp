// A HEIF grid decoded a row of tiles at a time, where the loaded libheif
// decodes tiles on their own: only the rows of tiles being read and
// decoded are held, never the whole picture.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "codec/heif_picture.hpp"
#include "codec/heif_source.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

bool heifTilesDecodeAsWhole(bool transformed, std::uint32_t width, std::uint32_t height) {
    return !transformed || (width % 2 == 0 && height % 2 == 0);
}

std::int64_t heifTileStart(std::uint32_t column, std::uint32_t tileSide, std::uint32_t tiles,
                           std::uint32_t pictureSide, std::uint32_t offset) {
    const std::int64_t padding = std::int64_t{tiles} * tileSide - pictureSide;
    return std::int64_t{column} * tileSide - (offset != 0 ? padding : 0);
}

#if BANDFOCUS_LIBHEIF_TILES

namespace {

// The tiles are decoded in order, up to one row of tiles ahead of the one
// being read, each into its row's place: by tasks on the run's executor,
// as many at once as the plan leaves for decoding, and by the reading
// thread itself while the row it needs is not done. Without threads, the
// reading thread decodes each row of tiles as it comes to it.
class HeifTileRows final : public RowSource {
  public:
    HeifTileRows(HeifPicture picture, const heif_image_tiling& tiling)
        : picture_(std::move(picture)),
          tiling_(tiling),
          tiles_(std::size_t{tiling.num_columns} * tiling.num_rows),
          gridTop_(heifTileStart(0, tiling.tile_height, tiling.num_rows, tiling.image_height,
                                 tiling.top_offset)) {}

    ~HeifTileRows() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // decoders_, destroyed first, waits for the tasks.
    }

    int width() const override { return picture_.width; }
    int height() const override { return picture_.height; }
    ColourProfile colourProfile() const override { return picture_.profile; }
    DecodingThreads decodingThreads() const override {
        return {static_cast<int>(std::min<std::uint32_t>(tiling_.num_columns, kMaxDecoders)), true,
                false};
    }
    void decodeOn(Executor& executor, int threads) override {
        decoders_.emplace(executor);
        maxDecoders_ = std::min(threads, decodingThreads().useful);
    }

    void readRows(unsigned char* const* rows, int count) override {
        if (tileRows_[0].pixels.empty()) {
            start();
        }
        const std::size_t stride = std::size_t{3} * static_cast<std::size_t>(picture_.width);
        for (int i = 0; i < count; ++i, ++next_) {
            const std::int64_t inGrid = next_ - gridTop_;
            const auto tileRow = static_cast<std::uint32_t>(inGrid / tiling_.tile_height);
            if (tileRow != reading_ || !readingReady_) {
                if (tileRow != reading_) {
                    moveOnTo(tileRow);
                }
                waitForTileRow(tileRow);
                readingReady_ = true;
            }
            const auto row = static_cast<std::size_t>(inGrid % tiling_.tile_height);
            std::memcpy(rows[i], slot(tileRow).pixels.data() + row * stride, stride);
        }
    }

  private:
    static constexpr std::uint32_t kMaxDecoders = 4;
    // What the decoded rows of tiles may take: two of a 48 MP phone
    // picture's (8064 pixels wide, 512-row tiles), one of a 200 MP one's.
    static constexpr std::size_t kTileRowBytes = std::size_t{32} << 20;

    // A decoder's own handle on the file. libheif keeps the coded data of
    // every tile a handle has decoded, the whole file in the end, so the
    // handle is opened anew after a row's worth of tiles.
    struct Decoder {
        HeifHandle handle;
        std::uint32_t decoded = 0;
        bool opened = false;
    };

    struct TileRow {
        std::vector<unsigned char> pixels;  // tile_height rows of the picture's width
        std::uint32_t done = 0;             // tiles decoded into it
    };

    // The handle `decoder` decodes its next tile through, reopened after a
    // row's worth of tiles: its own where it can have one, otherwise the
    // reading thread's.
    const heif_image_handle* handleForNextTile(Decoder& decoder) noexcept {
        if (!decoder.opened || decoder.decoded >= tiling_.num_columns) {
            decoder.handle = HeifHandle{};
            decoder.decoded = 0;
            try {
                decoder.opened = openHeifHandle(::fileno(picture_.file.get()), picture_.size,
                                                decoder.handle, picture_.sizeLimit)
                                     .code == heif_error_Ok;
            } catch (const std::bad_alloc&) {
                decoder.opened = false;
            }
        }
        ++decoder.decoded;
        return decoder.opened ? decoder.handle.handle.get() : picture_.main.handle.get();
    }

    void start() {
        const std::size_t bytes =
            std::size_t{3} * static_cast<std::size_t>(picture_.width) * tiling_.tile_height;
        tileRows_[0].pixels.resize(bytes);
        // Every row of tiles holds rows of the picture: the padding is less
        // than a tile.
        // A row of tiles decoded ahead lets the decoders go on while the
        // one before it is read, where two fit in memory's share. Set
        // before any decoder starts, and then left.
        ahead_ = maxDecoders_ > 0 && 2 * bytes <= kTileRowBytes ? 1 : 0;
        if (ahead_ != 0) {
            tileRows_[1].pixels.resize(bytes);
        }
        spareDecoders_.reserve(kMaxDecoders);
        const std::lock_guard<std::mutex> lock(mutex_);
        startDecoders();
    }

    // The reading thread moves on to `tileRow`: the one it leaves may be
    // decoded into again.
    void moveOnTo(std::uint32_t tileRow) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            slot(reading_).done = 0;
            reading_ = tileRow;
            startDecoders();
        }
        changed_.notify_all();
    }

    void waitForTileRow(std::uint32_t tileRow) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!failure_ && slot(tileRow).done < tiling_.num_columns) {
            if (claimableTiles() > 0) {
                decodeClaimable(&slot(tileRow), readerDecoder_, lock);
            } else {
                changed_.wait(lock);
            }
        }
        if (failure_) {
            if (noMemory_) {
                throw std::bad_alloc();
            }
            throw LoadFailure("a HEIF tile cannot be decoded");
        }
    }

    // Where row of tiles `tileRow` is decoded: one place, or two taken in
    // turn.
    TileRow& slot(std::uint32_t tileRow) { return tileRows_[ahead_ == 0 ? 0 : tileRow % 2]; }

    // How many tiles may be decoded now: the rest of the row of tiles
    // being read and, with decoders, of the one after it, whose place is
    // then free. Called locked.
    std::size_t claimableTiles() const {
        const std::size_t end = std::min(
            tiles_, (std::size_t{reading_} + ahead_ + 1) * std::size_t{tiling_.num_columns});
        return end > nextTile_ ? end - nextTile_ : 0;
    }

    // Gives the executor as many decoding tasks as the plan allows and
    // there are tiles for. Called locked.
    void startDecoders() {
        while (decoders_ && active_ < maxDecoders_ &&
               claimableTiles() > static_cast<std::size_t>(active_) && !stopping_) {
            ++active_;
            try {
                decoders_->run([this] { decodeAsTask(); });
            } catch (const std::bad_alloc&) {
                --active_;  // the reading thread decodes what is left
                return;
            }
        }
    }

    // A decoding task: tiles, through a decoder of the task's own, for as
    // long as there are any to claim.
    void decodeAsTask() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        std::unique_ptr<Decoder> decoder;
        if (!spareDecoders_.empty()) {
            decoder = std::move(spareDecoders_.back());
            spareDecoders_.pop_back();
        } else {
            lock.unlock();
            decoder.reset(new (std::nothrow) Decoder);
            lock.lock();
        }
        if (decoder) {
            decodeClaimable(nullptr, *decoder, lock);
            spareDecoders_.push_back(std::move(decoder));  // reserved: never more than the tasks
        }
        --active_;
    }

    // Decodes tiles through `decoder` as long as there are any to claim,
    // or, for the reading thread (which waits for `wanted`), until that is
    // done. Called, and returns, locked.
    void decodeClaimable(const TileRow* wanted, Decoder& decoder,
                         std::unique_lock<std::mutex>& lock) {
        const HeifOwned<heif_decoding_options> options = heifDecodingOptions(picture_.coding);
        while (!stopping_ && !failure_ && claimableTiles() > 0 &&
               (wanted == nullptr || wanted->done < tiling_.num_columns)) {
            const std::size_t tile = nextTile_++;
            lock.unlock();
            const bool decoded = decodeTile(tile, handleForNextTile(decoder), options.get());
            lock.lock();
            if (!decoded) {
                failure_ = true;
            } else {
                ++slot(static_cast<std::uint32_t>(tile / tiling_.num_columns)).done;
            }
            changed_.notify_all();
        }
    }

    // A decoded tile, or the whole picture in its place: its samples, and
    // where the first of them lies in the picture.
    struct TilePlane {
        const std::uint8_t* samples = nullptr;
        int stride = 0;
        int bits = 8;
        std::int64_t left = 0;
        std::int64_t top = 0;
        HeifOwned<heif_image> image;  // the tile's own, when it is not the whole picture
        bool outOfMemory = false;     // libheif could not have the memory for it
    };

    // One tile, into its row of tiles at its place; false (libheif's
    // message printed, and noMemory_ set where memory was what it lacked)
    // when it cannot be had.
    bool decodeTile(std::size_t tile, const heif_image_handle* handle,
                    const heif_decoding_options* options) noexcept {
        const auto tx = static_cast<std::uint32_t>(tile % tiling_.num_columns);
        const auto ty = static_cast<std::uint32_t>(tile / tiling_.num_columns);
        const std::int64_t left = heifTileStart(tx, tiling_.tile_width, tiling_.num_columns,
                                                tiling_.image_width, tiling_.left_offset);
        const std::int64_t top = heifTileStart(ty, tiling_.tile_height, tiling_.num_rows,
                                               tiling_.image_height, tiling_.top_offset);
        TilePlane plane = decodedTile(tx, ty, handle, options);
        if (plane.outOfMemory) {
            // The whole decode would need more.
            noMemory_ = true;
            return false;
        }
        if (plane.samples == nullptr) {
            // A tile of a damaged file: the whole decode puts something of
            // its own in its place, so it is taken from there.
            plane = wholePicturePlane();
            if (plane.samples == nullptr) {
                return false;
            }
        } else {
            plane.left = left;
            plane.top = top;
        }
        copyInsidePicture(plane, left, top, slot(ty));
        return true;
    }

    // The tile in column `tx` and row `ty` as libheif decodes it on its
    // own; no samples when it cannot be decoded, or not at its size.
    TilePlane decodedTile(std::uint32_t tx, std::uint32_t ty, const heif_image_handle* handle,
                          const heif_decoding_options* options) const noexcept {
        TilePlane plane;
        heif_image* decoded = nullptr;
        const heif_error error = heif().heif_image_handle_decode_image_tile(
            handle, &decoded, heif_colorspace_RGB, heifChroma(picture_.bits), options, tx, ty);
        plane.image.reset(decoded);
        if (error.code == heif_error_Ok) {
            plane.samples =
                heifRgbPlane(plane.image.get(), static_cast<int>(tiling_.tile_width),
                             static_cast<int>(tiling_.tile_height), plane.stride, plane.bits);
        } else if (heifOutOfMemory(error)) {
            printHeifError(error);
            plane.outOfMemory = true;
        }
        return plane;
    }

    // The part inside the picture of the tile whose first sample lies at
    // `left` and `top`, taken from `plane`, at 8 bits, into its row of
    // tiles.
    void copyInsidePicture(const TilePlane& plane, std::int64_t left, std::int64_t top,
                           TileRow& into) const noexcept {
        const std::int64_t x0 = std::max<std::int64_t>(left, 0);
        const std::int64_t x1 = std::min<std::int64_t>(left + tiling_.tile_width, picture_.width);
        const std::size_t stride = std::size_t{3} * static_cast<std::size_t>(picture_.width);
        const std::size_t skipped =
            static_cast<std::size_t>(x0 - plane.left) * 3 * (plane.bits > 8 ? 2 : 1);
        for (std::uint32_t y = 0; y < tiling_.tile_height; ++y) {
            const std::int64_t row = top + y;
            if (row >= 0 && row < picture_.height && x0 < x1) {
                heifToEightBits(plane.samples +
                                    static_cast<std::ptrdiff_t>(row - plane.top) * plane.stride +
                                    skipped,
                                static_cast<std::size_t>(x1 - x0) * 3, plane.bits,
                                into.pixels.data() + y * stride + static_cast<std::size_t>(x0) * 3);
            }
        }
    }

    // The whole picture as a plane, decoded the first time a tile cannot
    // be; no samples, with libheif's message printed, when that fails too.
    TilePlane wholePicturePlane() noexcept {
        const std::lock_guard<std::mutex> lock(whole_.mutex);
        if (!whole_.tried) {
            whole_.tried = true;
            // On this thread alone: no thread of libheif's to fail.
            const heif_error error = decodeWholeHeif(picture_, 0, whole_.image);
            if (error.code != heif_error_Ok) {
                printHeifError(error);
                if (heifOutOfMemory(error)) {
                    noMemory_ = true;
                }
                whole_.image.reset();
            }
        }
        TilePlane plane;
        if (whole_.image) {
            plane.samples = heifRgbPlane(whole_.image.get(), picture_.width, picture_.height,
                                         plane.stride, plane.bits);
        }
        return plane;
    }

    HeifPicture picture_;
    const heif_image_tiling tiling_;
    const std::size_t tiles_;
    const std::int64_t gridTop_;  // where the first row of tiles starts: above the picture, or at 0
    int maxDecoders_ = 0;
    int next_ = 0;
    std::array<TileRow, 2> tileRows_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::uint32_t reading_ = 0;  // the row of tiles the reading thread reads from
    std::uint32_t ahead_ = 0;    // how many rows of tiles past it may be decoded
    std::size_t nextTile_ = 0;   // the next tile to decode, row by row
    int active_ = 0;             // decoding tasks given to the executor and not done
    std::vector<std::unique_ptr<Decoder>> spareDecoders_;
    bool failure_ = false;
    bool stopping_ = false;

    // Set, by the decoding thread, before the failure_ it leads to: the
    // tile failed for memory libheif could not have.
    std::atomic<bool> noMemory_{false};

    bool readingReady_ = false;  // whether all of the row being read is decoded
    Decoder readerDecoder_;      // the reading thread's
    // The whole picture, for the tiles of a damaged file.
    struct {
        std::mutex mutex;
        bool tried = false;
        HeifOwned<heif_image> image;
    } whole_;
    // Last, so that it is gone, its tasks waited for, before anything they
    // use.
    std::optional<TaskGroup> decoders_;
};

// The transformations of the picture; false when they are more than a
// turn and a mirror (a crop), or cannot be told.
bool turnsAndMirrors(const HeifPicture& picture, bool& transformed) {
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
bool gridTiling(const HeifPicture& picture, heif_image_tiling& tiling) {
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

}  // namespace

#endif

std::unique_ptr<RowSource> openHeifTileRows(HeifPicture& picture) {
#if BANDFOCUS_LIBHEIF_TILES
    heif_image_tiling tiling{};
    if (heif().decodesTiles && gridTiling(picture, tiling)) {
        return std::make_unique<HeifTileRows>(std::move(picture), tiling);
    }
#else
    (void)picture;
#endif
    return nullptr;
}

}  // namespace bandfocus
