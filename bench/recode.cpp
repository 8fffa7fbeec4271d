// Recodes a picture for the benchmark a few rows at a time, so that
// pictures larger than memory comfortably holds can be made from the
// JPEG that make_sample draws:
//   recode IN OUT png|strips|tiles
// png: 8-bit RGB, not interlaced; strips: TIFF, Deflate, 16 rows a strip;
// tiles: TIFF, Deflate, 256 x 256 tiles (BigTIFF past 3.5 GB of samples).
// zlib's fastest level keeps the making short; decoding costs much the
// same at any level.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "codec/picture_io.hpp"

namespace {

// Also the number of rows held in memory at a time when writing strips.
constexpr int kStripRows = 16;
// TIFF wants tile sides that are multiples of 16, which 256 is.
constexpr int kTileSide = 256;

// Copies one row at a time, so memory does not grow with the height. False when the file cannot be
// opened, libpng reports an error or closing fails.
bool writePng(bandfocus::RowSource& source, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<unsigned char> row(static_cast<std::size_t>(source.width()) * 3);
    bool ok = false;
    // libpng reports an error by jumping back here with a nonzero value, which skips to the
    // cleanup below.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, static_cast<png_uint_32>(source.width()),
                     static_cast<png_uint_32>(source.height()), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < source.height(); ++y) {
            unsigned char* pointer = row.data();
            source.readRows(&pointer, 1);
            png_write_row(png, pointer);
        }
        png_write_end(png, nullptr);
        // Set after the last libpng call that can jump, so a jump finds `ok` still false and
        // unchanged since setjmp, as the language requires for a plain local.
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // fclose stands first so that it runs even when `ok` is false; it also reports buffered bytes
    // that could not be written.
    return std::fclose(file) == 0 && ok;
}

// Works in bands, each one strip or one row of tiles high, so only a band is in memory: for tiles
// 10000 pixels wide, 30000 * 256 = 7,680,000 bytes.
bool writeTiff(bandfocus::RowSource& source, const std::string& path, bool tiled) {
    const auto width = static_cast<std::uint32_t>(source.width());
    const auto height = static_cast<std::uint32_t>(source.height());
    // Classic TIFF has 32-bit offsets, and the compressed size is not known yet, so the raw size
    // decides: 40000 x 30000 gives 3.6e9 and BigTIFF. The 3.0 makes the product a double; in 32
    // bits, 50000 x 50000 x 3 would wrap.
    const bool big = 3.0 * width * height > 3.5e9;
    TIFF* tiff = TIFFOpen(path.c_str(), big ? "w8" : "w");
    if (tiff == nullptr) {
        return false;
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // This setting belongs to the Deflate codec, so it is known only after the compression has
    // been set.
    TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 1);
    const std::uint32_t bandRows = tiled ? kTileSide : kStripRows;
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTileSide);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTileSide);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kStripRows);
    }
    const std::size_t stride = std::size_t{width} * 3;
    std::vector<unsigned char> band(stride * bandRows);
    std::vector<unsigned char> tile(std::size_t{kTileSide} * kTileSide * 3);
    bool ok = true;
    for (std::uint32_t top = 0; ok && top < height; top += bandRows) {
        // The last band may be short: a height of 1000 leaves 8 rows for the strip at 992, or 232
        // for the tiles at 768.
        const std::uint32_t rows = std::min(bandRows, height - top);
        std::vector<unsigned char*> pointers;
        // The rows lie end to end in `band`, so a strip can be written from it in one piece.
        for (std::uint32_t i = 0; i < rows; ++i) {
            pointers.push_back(band.data() + i * stride);
        }
        source.readRows(pointers.data(), static_cast<int>(rows));
        if (!tiled) {
            // A short last strip is passed with its real length. Strips are numbered from 0, so
            // top 992 is strip 62.
            ok = TIFFWriteEncodedStrip(tiff, top / bandRows, band.data(),
                                       static_cast<tmsize_t>(rows * stride)) >= 0;
            continue;
        }
        for (std::uint32_t x = 0; ok && x < width; x += kTileSide) {
            // A tile is written at full size even at the right and bottom edges. Clearing it first
            // makes the part outside the picture black instead of leftovers from the tile before.
            std::fill(tile.begin(), tile.end(), 0);
            // At a width of 1000 the last tile starts at 768 and takes 232 pixels, 696 bytes a
            // row.
            const std::size_t bytes =
                std::size_t{std::min<std::uint32_t>(kTileSide, width - x)} * 3;
            for (std::uint32_t i = 0; i < rows; ++i) {
                std::memcpy(tile.data() + std::size_t{i} * kTileSide * 3,
                            pointers[i] + std::size_t{x} * 3, bytes);
            }
            ok = TIFFWriteTile(tiff, tile.data(), x, top, 0, 0) >= 0;
        }
    }
    TIFFClose(tiff);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: recode IN OUT png|strips|tiles\n");
        return 2;
    }
    const std::string kind = argv[3];
    const std::unique_ptr<bandfocus::RowSource> source = bandfocus::openPicture(argv[1]);
    if (!source) {
        std::fprintf(stderr, "recode: cannot read %s\n", argv[1]);
        return 1;
    }
    // The source can be read through once, from the top, so exactly one writer runs; the two TIFF
    // layouts share theirs.
    const bool ok =
        kind == "png" ? writePng(*source, argv[2]) : writeTiff(*source, argv[2], kind == "tiles");
    if (!ok) {
        std::fprintf(stderr, "recode: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
