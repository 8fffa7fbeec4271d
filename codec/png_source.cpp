#include "codec/png_source.hpp"

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <png.h>

#include "codec/row_tools.hpp"

namespace bandfocus {

namespace {

constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// What the header chunk, the first one of every PNG, says.
struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool interlaced = false;
};

png_uint_32 bigEndian32(const unsigned char* bytes) {
    return (png_uint_32{bytes[0]} << 24) | (png_uint_32{bytes[1]} << 16) |
           (png_uint_32{bytes[2]} << 8) | png_uint_32{bytes[3]};
}

// The header chunk read as plain bytes; false when there is none.
bool peekHeader(std::FILE* file, Header& header) {
    // Signature, chunk length 13, "IHDR", width, height, bit depth, colour
    // type, compression, filter, interlace.
    std::array<unsigned char, 29> bytes{};
    std::rewind(file);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        bigEndian32(&bytes[8]) != 13 || std::memcmp(&bytes[12], "IHDR", 4) != 0) {
        return false;
    }
    header.width = bigEndian32(&bytes[16]);
    header.height = bigEndian32(&bytes[20]);
    header.interlaced = bytes[28] != PNG_INTERLACE_NONE;
    std::rewind(file);
    return true;
}

// What libpng met of iCCP chunks: how many it read, and whether it warned
// while reading one. libpng keeps the profile of a chunk whose CRC is
// wrong, or whose compressed bytes go on past the profile's size, warning
// of it alone, and takes a second chunk's profile in place of the first:
// such a profile is not taken.
struct IccpWatch {
    std::FILE* file = nullptr;
    bool printWarnings = true;  // as libpng's default handler prints them
    int chunks = 0;
    bool warned = false;
};

constexpr png_uint_32 kIccpChunk = 0x69434350;  // "iCCP"

// libpng's stdio reading, counting the iCCP chunks whose headers it reads.
void readWatched(png_structp png, png_bytep data, std::size_t length) {
    auto* watch = static_cast<IccpWatch*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, watch->file) != length) {
        png_error(png, "Read Error");
    }
    if ((png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_HDR && length == 8 &&
        bigEndian32(&data[4]) == kIccpChunk) {
        ++watch->chunks;
    }
}

void warnWatched(png_structp png, png_const_charp message) {
    auto* watch = static_cast<IccpWatch*>(png_get_error_ptr(png));
    if (png_get_io_chunk_type(png) == kIccpChunk) {
        watch->warned = true;
    }
    if (watch->printWarnings) {
        std::fprintf(stderr, "libpng warning: %s\n", message);
    }
}

// libpng reports an error (after printing it, with its default handlers)
// by a long jump to the buffer set here: each call into it is made from a
// frame that holds nothing with a destructor.
bool readInfo(png_structp png, png_infop info, IccpWatch& watch) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_read_fn(png, &watch, &readWatched);
    png_read_info(png, info);
    return true;
}

// The profile of the iCCP chunk, as libpng keeps it: none where libpng has
// found it broken (it does not inflate, or its header does not fit the
// picture), as the reader then goes on without it, nor where `watch` saw
// libpng warn of it or a second chunk.
ColourProfile iccpOf(png_structp png, png_infop info, const IccpWatch& watch) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 size = 0;
    if (watch.chunks != 1 || watch.warned ||
        png_get_iCCP(png, info, &name, &compression, &profile, &size) == 0 || profile == nullptr) {
        return {};
    }
    return {profile, profile + size};
}

// An error ends the header read without a word: the reader after it says
// what the file's faults are.
[[noreturn]] void quietError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// The transforms OpenCV's reader asks for, in its order, for an
// 8-bit picture of one channel (`colour` false) or three: 16 bits cut to
// 8, alpha stripped, palette to RGB, low-bit grey widened to 8, and grey
// widened to RGB for a picture read in colour. Its last step, RGB to BGR,
// is left out: rows here are RGB.
bool setUpTransforms(png_structp png, png_infop info, bool colour) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (bitDepth == 16) {
        png_set_strip_16(png);
    } else {
        png_set_swap(png);
    }
    png_set_strip_alpha(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && bitDepth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && colour) {
        png_set_gray_to_rgb(png);
    } else if (!colour) {
        png_set_rgb_to_gray(png, 1, 0.299, 0.587);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool readRow(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_read_row(png, row, nullptr);
    return true;
}

bool readEnd(png_structp png, png_infop end) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_read_end(png, end);
    return true;
}

// The decoder as OpenCV's PNG reader sets it up: a read structure
// with libpng's default error handler and warnings printed as its default
// handler prints them (messages on standard error, errors ending the
// reading), stdio input (watched for the iCCP chunks), no limits or gamma of
// its own, and the chunks after the image data read to the end, so that a
// picture whose ending is broken is refused as that reader refuses it.
class PngRows final : public RowSource {
  public:
    explicit PngRows(File file) : file_(std::move(file)) {
        watch_.file = file_.get();
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &watch_, nullptr, &warnWatched);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
            end_ = png_create_info_struct(png_);
        }
        if (info_ == nullptr || end_ == nullptr) {
            png_destroy_read_struct(&png_, &info_, &end_);  // no destructor runs
            throw std::bad_alloc();
        }
    }
    ~PngRows() override { png_destroy_read_struct(&png_, &info_, &end_); }
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    void start() {
        if (!readInfo(png_, info_, watch_)) {
            throw LoadFailure("the PNG header cannot be read");
        }
        // One channel for grey without alpha, which is how OpenCV's reader
        // types it; any other kind is read in colour.
        const bool colour = png_get_color_type(png_, info_) != PNG_COLOR_TYPE_GRAY;
        if (!setUpTransforms(png_, info_, colour)) {
            throw LoadFailure("the PNG data cannot be decoded");
        }
        profile_ = iccpOf(png_, info_, watch_);
        width_ = static_cast<int>(png_get_image_width(png_, info_));
        height_ = static_cast<int>(png_get_image_height(png_, info_));
        const std::size_t channels = colour ? 3 : 1;
        if (png_get_rowbytes(png_, info_) != static_cast<std::size_t>(width_) * channels) {
            throw LoadFailure("the PNG rows are not of 8-bit samples");
        }
        if (!colour) {
            grey_.resize(static_cast<std::size_t>(width_));
        }
    }

    int width() const override { return width_; }
    ColourProfile colourProfile() const override { return profile_; }
    int height() const override { return height_; }

    void readRows(unsigned char* const* rows, int count) override {
        for (int i = 0; i < count; ++i) {
            unsigned char* into = grey_.empty() ? rows[i] : grey_.data();
            if (!readRow(png_, into)) {
                throw LoadFailure("the PNG data cannot be decoded");
            }
            if (!grey_.empty()) {
                widenGrey(grey_.data(), static_cast<std::uint32_t>(width_), rows[i]);
            }
        }
        next_ += count;
        if (next_ == height_ && !readEnd(png_, end_)) {
            throw LoadFailure("the end of the PNG file cannot be read");
        }
    }

  private:
    File file_;
    IccpWatch watch_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    png_infop end_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int next_ = 0;
    std::vector<unsigned char> grey_;
    ColourProfile profile_;
};

}  // namespace

bool startsAsPng(std::FILE* file) {
    std::array<unsigned char, kSignature.size()> lead{};
    return std::fread(lead.data(), 1, lead.size(), file) == lead.size() && lead == kSignature;
}

ColourProfile pngColourProfile(std::FILE* file) {
    IccpWatch watch{file, false};
    struct Reader {
        explicit Reader(IccpWatch& watch)
            : png(png_create_read_struct(PNG_LIBPNG_VER_STRING, &watch, &quietError,
                                         &warnWatched)) {}
        png_structp png;
        png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
    } reader(watch);
    std::rewind(file);
    if (reader.info == nullptr || !readInfo(reader.png, reader.info, watch)) {
        return {};
    }
    return iccpOf(reader.png, reader.info, watch);
}

std::unique_ptr<RowSource> openPngRows(File file) {
    Header header;
    if (!peekHeader(file.get(), header) || header.interlaced ||
        !streamableSize(header.width, header.height)) {
        return nullptr;
    }
    auto rows = std::make_unique<PngRows>(std::move(file));
    rows->start();
    return rows;
}

}  // namespace bandfocus
