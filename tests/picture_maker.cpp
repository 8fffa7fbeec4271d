/*
 * Builds PNG bytes in memory and TIFF files on disk from a description of the wanted format, with
 * samples from a generator seeded by the caller, so that equal arguments draw equal samples.
 * makePng draws rows, palette and transparency into its own vectors, then lends bare pointers to
 * writePng, which makes the libpng calls that may jump; the encoded bytes come back through
 * appendBytes. makeTiff sets the tags first and only then asks libtiff for the size and number of
 * tiles or strips, since those follow from the tags. A refusal shows as an empty vector for PNG
 * and as false for TIFF.
 */
#include "tests/picture_maker.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdint>

#include <opencv2/core.hpp>

namespace bandfocus::testing {
namespace {

// A blank request returns the zeros the vector starts with and draws nothing from `rng`.
std::vector<unsigned char> randomBytes(std::size_t count, cv::RNG& rng, bool blank = false) {
    std::vector<unsigned char> bytes(count);
    if (blank) {
        return bytes;
    }
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(rng.uniform(0, 256));
    }
    return bytes;
}

// libpng calls this for each piece of output; the io pointer is the vector that makePng registered
// with png_set_write_fn.
void appendBytes(png_structp writer, png_bytep data, png_size_t size) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(writer));
    bytes->insert(bytes->end(), data, data + size);
}

// Everything libpng is asked for, in a frame with nothing to destroy, as
// its errors jump out of it.
bool writePng(png_structp writer, png_infop info, int width, int height, const PngKind& kind,
              png_bytepp rows, png_colorp palette, int paletteSize, png_bytep alpha,
              png_color_16p transparent) {
    // setjmp gives 0 when first called and non-zero when a libpng error jumps back here, so any
    // refusal below ends as false.
    if (setjmp(png_jmpbuf(writer)) != 0) {
        return false;
    }
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 kind.bitDepth, kind.colourType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(writer, info, palette, paletteSize);
    }
    if (kind.transparency) {
        // With a palette of 256 this gives alpha to the first 129 entries and leaves the rest
        // opaque. Without one the size is 0, the count is 1, and libpng uses `transparent` as the
        // single see-through colour.
        png_set_tRNS(writer, info, alpha, paletteSize / 2 + 1, transparent);
    }
    if (kind.gamma) {
        png_set_gAMA(writer, info, 1 / 2.2);
        png_set_cHRM(writer, info, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
    }
    if (kind.srgb) {
        png_set_sRGB_gAMA_and_cHRM(writer, info, PNG_sRGB_INTENT_PERCEPTUAL);
    }
    // The chunks set above go out here, so they must all be set before this call. png_write_image
    // then makes every pass of an interlaced picture itself.
    png_write_info(writer, info);
    png_write_image(writer, rows);
    png_write_end(writer, nullptr);
    return true;
}

}  // namespace

std::vector<unsigned char> makePng(int width, int height, const PngKind& kind, unsigned seed) {
    cv::RNG rng(seed);
    const int channels = kind.colourType == PNG_COLOR_TYPE_RGB          ? 3
                         : kind.colourType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : kind.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                        : 1;
    // Rounds up to whole bytes, as samples under 8 bits are packed: 37 pixels of 1 bit need (37 +
    // 7) / 8 = 5 bytes.
    const std::size_t rowBytes =
        (static_cast<std::size_t>(width) * channels * kind.bitDepth + 7) / 8;
    // Owns the samples that `rows` points into. It gets its full length here and is not resized
    // later, so the pointers hold until the picture is written.
    std::vector<std::vector<unsigned char>> samples(static_cast<std::size_t>(height));
    std::vector<png_bytep> rows;
    rows.reserve(samples.size());
    for (auto& row : samples) {
        row = randomBytes(rowBytes, rng);
        rows.push_back(row.data());
    }
    // Every index of the bit depth names a colour.
    const int paletteSize = kind.colourType == PNG_COLOR_TYPE_PALETTE ? 1 << kind.bitDepth : 0;
    std::vector<png_color> palette(static_cast<std::size_t>(paletteSize));
    for (png_color& colour : palette) {
        colour = {static_cast<png_byte>(rng.uniform(0, 256)),
                  static_cast<png_byte>(rng.uniform(0, 256)),
                  static_cast<png_byte>(rng.uniform(0, 256))};
    }
    std::vector<unsigned char> alpha =
        randomBytes(static_cast<std::size_t>(paletteSize) / 2 + 1, rng);
    // The largest sample of the bit depth, 15 for 4 bits, so that the transparent colour drawn
    // below is one the picture can hold.
    const auto top = static_cast<png_uint_16>((1 << kind.bitDepth) - 1);
    png_color_16 transparent{0, static_cast<png_uint_16>(rng.uniform(0, top + 1)),
                             static_cast<png_uint_16>(rng.uniform(0, top + 1)),
                             static_cast<png_uint_16>(rng.uniform(0, top + 1)),
                             static_cast<png_uint_16>(rng.uniform(0, top + 1))};

    std::vector<unsigned char> bytes;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    png_set_write_fn(writer, &bytes, appendBytes, nullptr);
    const bool written = writePng(writer, info, width, height, kind, rows.data(), palette.data(),
                                  paletteSize, alpha.data(), &transparent);
    // Reached after success and after an error jump alike, because writePng returns in both cases.
    png_destroy_write_struct(&writer, &info);
    if (!written) {
        bytes.clear();
    }
    return bytes;
}

bool makeTiff(const std::string& path, int width, int height, const TiffKind& kind, unsigned seed) {
    cv::RNG rng(seed);
    TIFF* tiff = TIFFOpen(path.c_str(), kind.big ? "w8" : "w");
    if (tiff == nullptr) {
        return false;
    }
    // Turns libtiff's result into a bool, so that a chain of && stops at the first tag refused.
    const auto set = [tiff](ttag_t tag, auto... values) {
        return TIFFSetField(tiff, tag, values...) != 0;
    };
    bool ok = set(TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
              set(TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
              set(TIFFTAG_BITSPERSAMPLE, kind.bits) && set(TIFFTAG_SAMPLESPERPIXEL, kind.samples) &&
              set(TIFFTAG_PHOTOMETRIC, kind.photometric) &&
              set(TIFFTAG_PLANARCONFIG,
                  kind.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
              set(TIFFTAG_COMPRESSION, kind.compression) &&
              set(TIFFTAG_ORIENTATION, kind.orientation);
    // The predictor belongs to the codec, which libtiff knows only once the compression is set, so
    // this comes after it.
    if (kind.predictor != PREDICTOR_NONE) {
        ok = ok && set(TIFFTAG_PREDICTOR, kind.predictor);
    }
    if (kind.extraSample >= 0) {
        const auto extra = static_cast<std::uint16_t>(kind.extraSample);
        ok = ok && set(TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<std::uint16_t> colourMap;
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        // The three colour tables lie one after another: for 1 bit there are 2 entries each, red
        // from 0, green from 2 and blue from 4.
        const std::size_t entries = std::size_t{1} << kind.bits;
        for (std::size_t i = 0; i < 3 * entries; ++i) {
            colourMap.push_back(static_cast<std::uint16_t>(rng.uniform(0, 65536)));
        }
        ok = ok && set(TIFFTAG_COLORMAP, colourMap.data(), colourMap.data() + entries,
                       colourMap.data() + 2 * entries);
    }
    if (kind.compression == COMPRESSION_JPEG) {
        ok = ok && set(TIFFTAG_JPEGQUALITY, 90);
        if (kind.photometric == PHOTOMETRIC_YCBCR) {
            // Lets the codec take plain RGB and convert it itself. It must be set before the sizes
            // are asked for below, as they would otherwise count subsampled YCbCr data.
            ok = ok && set(TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    if (kind.tileSide > 0) {
        ok = ok && set(TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(kind.tileSide)) &&
             set(TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(kind.tileSide));
        const std::uint32_t tiles = TIFFNumberOfTiles(tiff);
        for (std::uint32_t tile = 0; ok && tile < tiles; ++tile) {
            // Tiles at the right and bottom edges are full size too, so one size serves for all.
            std::vector<unsigned char> data =
                randomBytes(static_cast<std::size_t>(TIFFTileSize(tiff)), rng, kind.blank);
            ok = TIFFWriteEncodedTile(tiff, tile, data.data(),
                                      static_cast<tmsize_t>(data.size())) >= 0;
        }
    } else {
        ok = ok && set(TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(kind.rowsPerStrip));
        const std::uint32_t strips = TIFFNumberOfStrips(tiff);
        // With separate planes libtiff numbers all strips of the first plane, then those of the
        // next. For 29 rows, 5 to a strip and 3 planes there are 18 strips, 6 to a plane; strip 11
        // is the last of the second plane, starts at row 25 and holds only 4 rows.
        const std::uint32_t perPlane =
            kind.separatePlanes ? strips / static_cast<std::uint32_t>(kind.samples) : strips;
        for (std::uint32_t strip = 0; ok && strip < strips; ++strip) {
            const std::uint32_t top =
                (strip % perPlane) * static_cast<std::uint32_t>(kind.rowsPerStrip);
            const std::uint32_t rows = std::min(static_cast<std::uint32_t>(kind.rowsPerStrip),
                                                static_cast<std::uint32_t>(height) - top);
            std::vector<unsigned char> data =
                randomBytes(static_cast<std::size_t>(TIFFVStripSize(tiff, rows)), rng, kind.blank);
            ok = TIFFWriteEncodedStrip(tiff, strip, data.data(),
                                       static_cast<tmsize_t>(data.size())) >= 0;
        }
    }
    // Closing also writes the directory, so the file can be read only after this.
    TIFFClose(tiff);
    return ok;
}

}  // namespace bandfocus::testing
