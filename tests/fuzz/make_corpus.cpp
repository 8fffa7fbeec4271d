// Writes the fuzzer's seed corpus: a tiny file for each path through each
// decoder the tool ships (RLE, colour maps, bit fields, byte orders, tiles,
// interlacing, lossless and lossy coding, ...), made by the library's own
// writers where they can make it, by the codec libraries or by hand where
// they cannot. Then reads every seed back, so that a seed that no longer
// reaches its decoder's data is noticed.
//   make_corpus DIR

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/heif_maker.hpp"
#include "tests/jpeg_maker.hpp"
#include "tests/jxl_maker.hpp"
#include "tests/picture_maker.hpp"
#include "tests/profile_maker.hpp"
#include "tests/tool_rows.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using bandfocus::testing::HeifKind;
using bandfocus::testing::iccpChunk;
using bandfocus::testing::IccpFault;
using bandfocus::testing::iccProfile;
using bandfocus::testing::JxlKind;
using bandfocus::testing::makeHeif;
using bandfocus::testing::makeJxl;
using bandfocus::testing::makePng;
using bandfocus::testing::makeTiff;
using bandfocus::testing::TiffKind;
using bandfocus::testing::withJpegProfile;
using bandfocus::testing::withPngChunks;
using bandfocus::testing::withSizeField;

cv::Mat noise(int rows, int cols, int type) {
    static cv::RNG rng(7);
    cv::Mat picture(rows, cols, type);
    const int depth = CV_MAT_DEPTH(type);
    const double top = depth == CV_16U ? 65536 : depth == CV_32F ? 4 : 256;
    rng.fill(picture, cv::RNG::UNIFORM, 0, top);
    return picture;
}

// The library's own file of `picture`; empty when its writer fails.
Bytes encoded(const char* extension, const cv::Mat& picture, const std::vector<int>& params = {}) {
    Bytes bytes;
    try {
        if (!cv::imencode(extension, picture, bytes, params)) {
            bytes.clear();
        }
    } catch (const cv::Exception&) {
        bytes.clear();
    }
    return bytes;
}

// Little- and big-endian fields for the files made by hand.
void le16(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}
void le32(Bytes& out, std::uint32_t value) {
    le16(out, value & 0xFFFF);
    le16(out, value >> 16);
}
void be32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}
void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A BMP: file header, an information header of `headerSize` bytes (40, or
// 108 for the version with an alpha mask), then `extra` (palette or bit
// masks) and the pixel data.
Bytes bmp(int width, int height, int bpp, int compression, int coloursUsed, const Bytes& extra,
          const Bytes& data, int headerSize = 40) {
    Bytes out = {'B', 'M'};
    const std::uint32_t offset = 14 + headerSize + static_cast<std::uint32_t>(extra.size());
    le32(out, offset + static_cast<std::uint32_t>(data.size()));
    le32(out, 0);
    le32(out, offset);
    le32(out, headerSize);
    le32(out, static_cast<std::uint32_t>(width));
    le32(out, static_cast<std::uint32_t>(height));
    le16(out, 1);
    le16(out, bpp);
    le32(out, compression);
    le32(out, static_cast<std::uint32_t>(data.size()));
    le32(out, 2835);
    le32(out, 2835);
    le32(out, coloursUsed);
    le32(out, 0);
    if (headerSize == 108) {  // RGBA masks, then colour space fields left zero
        for (const std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) {
            le32(out, mask);
        }
        out.resize(14 + headerSize, 0);
    }
    append(out, extra);
    append(out, data);
    return out;
}

const Bytes kPalette4 = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};  // BGR0

Bytes bmpRle8() {
    const Bytes data = {4, 1, 0, 0,              // a run of four; end of row
                        0, 4, 0, 1, 2, 3, 0, 0,  // four given literally; end of row
                        0, 2, 1, 0, 3, 2,        // skip one pixel; a run of three
                        0, 0, 0, 1};             // end of row; end of picture
    return bmp(4, 3, 8, 1, 4, kPalette4, data);
}

Bytes bmpRle4() {
    const Bytes data = {4, 0x12, 0, 0, 0, 4, 0x01, 0x23, 0, 0, 0, 2, 1, 0, 3, 0x33, 0, 1};
    return bmp(4, 3, 4, 2, 4, kPalette4, data);
}

Bytes bmp16(bool bitFields) {
    Bytes masks;
    if (bitFields) {  // 5-6-5
        le32(masks, 0xF800);
        le32(masks, 0x07E0);
        le32(masks, 0x001F);
    }
    Bytes data;
    for (int i = 0; i < 3 * 4; ++i) {
        le16(data, static_cast<unsigned>(i * 0x1357));
    }
    return bmp(3, 3, 16, bitFields ? 3 : 0, 0, masks, data);  // rows of 6 bytes, padded to 8
}

Bytes bmpAlpha32() {
    Bytes data;
    for (int i = 0; i < 4 * 2; ++i) {
        le32(data, 0x80402010u * static_cast<std::uint32_t>(i + 1));
    }
    return bmp(4, 2, 32, 3, 0, {}, data, 108);
}

// The BMP the library writes, turned to store its rows top-down.
Bytes bmpTopDown() {
    Bytes out = encoded(".bmp", noise(5, 6, CV_8UC3));
    // The height is a little-endian int32, whatever this machine's order:
    // negated in two's complement, byte by byte.
    std::uint32_t height = 0;
    for (int i = 3; i >= 0; --i) {
        height = height << 8 | out[22 + i];
    }
    height = ~height + 1;
    for (int i = 0; i < 4; ++i) {
        out[22 + i] = static_cast<unsigned char>(height >> (8 * i));
    }
    return out;
}

// A Sun raster: header, colour map, pixel data.
Bytes sunRaster(int width, int height, int depth, int type, const Bytes& map, const Bytes& data) {
    Bytes out;
    be32(out, 0x59A66A95);
    be32(out, static_cast<std::uint32_t>(width));
    be32(out, static_cast<std::uint32_t>(height));
    be32(out, static_cast<std::uint32_t>(depth));
    be32(out, static_cast<std::uint32_t>(data.size()));
    be32(out, static_cast<std::uint32_t>(type));
    be32(out, map.empty() ? 0 : 1);
    be32(out, static_cast<std::uint32_t>(map.size()));
    append(out, map);
    append(out, data);
    return out;
}

// Four colours, as all reds, then greens, then blues.
const Bytes kSunMap = {0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255};

Bytes sunMapped() {
    return sunRaster(4, 2, 8, 1, kSunMap, {0, 1, 2, 3, 3, 2, 1, 0});
}

// Byte-encoded: 0x80 n v repeats v n+1 times, 0x80 0 is a literal 0x80.
Bytes sunRle() {
    return sunRaster(4, 2, 8, 2, kSunMap, {0x80, 3, 1, 0x80, 0, 2, 3, 0});
}

Bytes sunMono() {
    return sunRaster(16, 2, 1, 1, {}, {0xF0, 0x0F, 0xAA, 0x55});
}

// A PFM in big-endian order (a positive scale), which the library does not
// write on a little-endian machine.
Bytes pfmBigEndian() {
    const std::string header = "PF\n3 2\n1.0\n";
    Bytes out(header.begin(), header.end());
    for (int i = 0; i < 3 * 2 * 3; ++i) {
        const float value = 0.05f * static_cast<float>(i);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        be32(out, bits);
    }
    return out;
}

// The JPEG 2000 code stream inside the library's JP2 file (its jp2c box).
Bytes j2kCodeStream() {
    const Bytes jp2 = encoded(".jp2", noise(32, 32, CV_8UC3));
    std::size_t at = 0;
    while (at + 8 <= jp2.size()) {
        const std::size_t length =
            (std::size_t{jp2[at]} << 24) | (jp2[at + 1] << 16) | (jp2[at + 2] << 8) | jp2[at + 3];
        if (std::memcmp(&jp2[at + 4], "jp2c", 4) == 0) {
            const std::size_t end = length == 0 ? jp2.size() : at + length;
            return {jp2.begin() + static_cast<long>(at) + 8, jp2.begin() + static_cast<long>(end)};
        }
        if (length < 8) {
            break;
        }
        at += length;
    }
    return {};
}

// The bytes of the file at `path`, which is then removed; none when `made`
// is false.
Bytes takeFile(const std::string& path, bool made) {
    Bytes bytes;
    FILE* in = made ? std::fopen(path.c_str(), "rb") : nullptr;
    for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;) {
        bytes.push_back(static_cast<unsigned char>(c));
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    std::remove(path.c_str());
    return bytes;
}

// A seed made by libtiff as `kind` says, 20 x 18, through a file in `dir`.
std::function<Bytes()> libtiffSeed(const std::string& dir, const TiffKind& kind) {
    return
        [path = dir + "/.tiff", kind] { return takeFile(path, makeTiff(path, 20, 18, kind, 11)); };
}

// A seed made by libheif as `kind` says, 40 x 30, through a file in `dir`.
std::function<Bytes()> libheifSeed(const std::string& dir, const HeifKind& kind) {
    return [path = dir + "/.heif", kind] {
        std::string why;
        return takeFile(path, makeHeif(path, 40, 30, kind, why));
    };
}

// A seed made by libjxl as `kind` says, 40 x 30, through a file in `dir`.
std::function<Bytes()> libjxlSeed(const std::string& dir, const JxlKind& kind) {
    return [path = dir + "/.jxl", kind] {
        std::string why;
        return takeFile(path, makeJxl(path, 40, 30, kind, why));
    };
}

// `kind` stored in `orientation`, as BigTIFF when `big`.
TiffKind stored(TiffKind kind, int orientation, bool big) {
    kind.orientation = orientation;
    kind.big = big;
    return kind;
}

Bytes jpeg(const bandfocus::testing::Kind& kind, int channels) {
    return bandfocus::testing::makeJpeg(noise(19, 27, CV_MAKETYPE(CV_8U, channels)), kind);
}

struct Seed {
    const char* name;
    std::function<Bytes()> make;
    bool loads = true;        // whether the reader gives a picture for it
    bool ownDecoder = false;  // read by the tool's HEIF or JPEG XL decoder, not the reader
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_corpus DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    using bandfocus::testing::Kind;
    const std::vector<Seed> seeds = {
        // JPEG: the library's writer, and libjpeg for what it cannot write.
        {"colour.jpg", [] { return encoded(".jpg", noise(23, 17, CV_8UC3)); }},
        {"grey.jpg", [] { return encoded(".jpg", noise(12, 31, CV_8UC1)); }},
        {"progressive.jpg",
         [] {
             return encoded(".jpg", noise(20, 20, CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
         }},
        {"restart.jpg",
         [] {
             return encoded(".jpg", noise(40, 24, CV_8UC3), {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
         }},
        {"arithmetic.jpg",
         [] {
             return jpeg(Kind{"", JCS_RGB, JCS_YCbCr, 2, 1, false, true}, 3);
         }},
        {"cmyk.jpg",
         [] {
             return jpeg(Kind{"", JCS_CMYK, JCS_CMYK, 1, 1}, 4);
         }},
        {"ycck.jpg",
         [] {
             return jpeg(Kind{"", JCS_CMYK, JCS_YCCK, 2, 2}, 4);
         }},
        // PNG
        {"colour.png", [] { return encoded(".png", noise(21, 9, CV_8UC3)); }},
        {"alpha.png", [] { return encoded(".png", noise(11, 13, CV_8UC4)); }},
        {"deep.png", [] { return encoded(".png", noise(10, 10, CV_16UC3)); }},
        {"bilevel.png",
         [] {
             return encoded(".png", noise(8, 12, CV_8UC1), {cv::IMWRITE_PNG_BILEVEL, 1});
         }},
        // libpng's own, through the streamed decoder's transforms (and
        // interlaced, through the reader's).
        {"palette.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_PALETTE, 2, true}, 1);
         }},
        {"interlaced.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_RGB, 8, false, true}, 2);
         }},
        {"grey-alpha.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_GRAY_ALPHA}, 3);
         }},
        {"grey-4.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_GRAY, 4}, 4);
         }},
        {"grey-16-trns.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_GRAY, 16, true}, 5);
         }},
        {"rgb-16-trns.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_RGB, 16, true}, 6);
         }},
        {"gamma.png",
         [] {
             return makePng(9, 7, {"", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, true}, 7);
         }},
        // Colour profiles, checked by lcms2: a whole one, carried, and
        // broken ones, left out (a header whose size is not the profile's,
        // an iCCP chunk whose CRC is wrong, a second iCCP chunk).
        {"profile.jpg",
         [] {
             return withJpegProfile(encoded(".jpg", noise(9, 13, CV_8UC3)),
                                    iccProfile(560, "RGB ", 1));
         }},
        {"profile-size.jpg",
         [] {
             return withJpegProfile(encoded(".jpg", noise(9, 13, CV_8UC3)),
                                    withSizeField(iccProfile(560, "RGB ", 2), 10000000));
         }},
        {"profile-crc.png",
         [] {
             return withPngChunks(makePng(9, 7, {""}, 8),
                                  {iccpChunk(iccProfile(560, "RGB ", 3), IccpFault::badCrc)});
         }},
        {"two-profiles.png",
         [] {
             return withPngChunks(makePng(9, 7, {""}, 9), {iccpChunk(iccProfile(560, "RGB ", 4)),
                                                           iccpChunk(iccProfile(600, "RGB ", 5))});
         }},
        // BMP
        {"colour.bmp", [] { return encoded(".bmp", noise(9, 14, CV_8UC3)); }},
        {"grey.bmp", [] { return encoded(".bmp", noise(5, 7, CV_8UC1)); }},
        {"rle8.bmp", bmpRle8},
        {"rle4.bmp", bmpRle4},
        {"rgb555.bmp", [] { return bmp16(false); }},
        {"bitfields565.bmp", [] { return bmp16(true); }},
        {"alpha32.bmp", bmpAlpha32},
        {"top-down.bmp", bmpTopDown},
        // Sun raster. The reader refuses byte-encoded files, but the header
        // read is still worth fuzzing from there.
        {"colour.ras", [] { return encoded(".ras", noise(8, 8, CV_8UC3)); }},
        {"mapped.ras", sunMapped},
        {"mono.ras", sunMono},
        {"rle.ras", sunRle, false},
        // PxM and PAM
        {"colour.ppm", [] { return encoded(".ppm", noise(15, 5, CV_8UC3)); }},
        {"ascii.ppm",
         [] {
             return encoded(".ppm", noise(4, 5, CV_8UC3), {cv::IMWRITE_PXM_BINARY, 0});
         }},
        {"grey.pgm", [] { return encoded(".pgm", noise(7, 19, CV_8UC1)); }},
        {"deep.pgm", [] { return encoded(".pgm", noise(6, 6, CV_16UC1)); }},
        {"ascii-deep.pgm",
         [] {
             return encoded(".pgm", noise(3, 4, CV_16UC1), {cv::IMWRITE_PXM_BINARY, 0});
         }},
        {"mono.pbm", [] { return encoded(".pbm", noise(16, 16, CV_8UC1)); }},
        {"ascii.pbm",
         [] {
             return encoded(".pbm", noise(5, 9, CV_8UC1), {cv::IMWRITE_PXM_BINARY, 0});
         }},
        {"alpha.pam",
         [] {
             return encoded(".pam", noise(4, 6, CV_8UC4),
                            {cv::IMWRITE_PAM_TUPLETYPE, cv::IMWRITE_PAM_FORMAT_RGB_ALPHA});
         }},
        // PFM, both byte orders
        {"little-endian.pfm", [] { return encoded(".pfm", noise(3, 4, CV_32FC3)); }},
        {"grey.pfm", [] { return encoded(".pfm", noise(5, 2, CV_32FC1)); }},
        {"big-endian.pfm", pfmBigEndian},
        // Radiance HDR: run-length coded rows (8 or more wide) and flat ones
        {"rle.hdr",
         [] {
             return encoded(".hdr", noise(4, 12, CV_32FC3), {1, 0});
         }},
        {"flat.hdr",
         [] {
             return encoded(".hdr", noise(4, 12, CV_32FC3), {0, 0});
         }},
        // TIFF
        {"colour.tiff", [] { return encoded(".tiff", noise(13, 11, CV_8UC3)); }},
        {"deep.tiff", [] { return encoded(".tiff", noise(6, 6, CV_16UC1)); }},
        {"float.tiff", [] { return encoded(".tiff", noise(5, 5, CV_32FC3)); }},
        // libtiff's own, in the layouts the streamed decoder takes and
        // some that it leaves to the reader.
        {"tiled.tiff", libtiffSeed(dir, {"", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_ADOBE_DEFLATE,
                                         PREDICTOR_HORIZONTAL, 16})},
        {"cmyk.tiff",
         libtiffSeed(dir, {"", PHOTOMETRIC_SEPARATED, 8, 4, -1, COMPRESSION_ADOBE_DEFLATE})},
        {"jpeg-ycbcr.tiff",
         libtiffSeed(dir, {"", PHOTOMETRIC_YCBCR, 8, 3, -1, COMPRESSION_JPEG, PREDICTOR_NONE, 16})},
        {"ycbcr.tiff", libtiffSeed(dir, {"", PHOTOMETRIC_YCBCR, 8, 3, -1, COMPRESSION_NONE,
                                         PREDICTOR_NONE, 0, 4})},
        {"separate-lzw.tiff", libtiffSeed(dir, {"", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA,
                                                COMPRESSION_LZW, PREDICTOR_NONE, 0, 5, true})},
        {"palette.tiff",
         libtiffSeed(dir, {"", PHOTOMETRIC_PALETTE, 8, 1, -1, COMPRESSION_PACKBITS})},
        {"fax.tiff",
         libtiffSeed(dir, {"", PHOTOMETRIC_MINISWHITE, 1, 1, -1, COMPRESSION_CCITTFAX4})},
        {"grey-16-big.tiff",
         libtiffSeed(dir, stored({"", PHOTOMETRIC_MINISBLACK, 16, 1}, ORIENTATION_TOPRIGHT, true))},
        {"upside-down.tiff",
         libtiffSeed(dir, stored({"", PHOTOMETRIC_RGB}, ORIENTATION_BOTLEFT, false))},
        // WebP
        {"lossy.webp",
         [] { return encoded(".webp", noise(10, 14, CV_8UC3), {cv::IMWRITE_WEBP_QUALITY, 50}); }},
        {"lossless.webp",
         [] { return encoded(".webp", noise(10, 14, CV_8UC3), {cv::IMWRITE_WEBP_QUALITY, 101}); }},
        {"alpha.webp", [] { return encoded(".webp", noise(9, 9, CV_8UC4)); }},
        // JPEG 2000
        {"colour.jp2", [] { return encoded(".jp2", noise(32, 32, CV_8UC3)); }},
        {"codestream.j2k", j2kCodeStream},
        // HEIF and AVIF, through libheif: HEVC and AV1, deep with alpha,
        // turned and mirrored, several pictures.
        {"plain.heic", libheifSeed(dir, {"plain"}), true, true},
        {"deep-alpha.heic", libheifSeed(dir, {"deep-alpha", false, 10, true}), true, true},
        {"turned.heic", libheifSeed(dir, {"turned", false, 8, false, false, 7}), true, true},
        {"grey.avif", libheifSeed(dir, {"grey", true, 8, false, true}), true, true},
        {"several.avif", libheifSeed(dir, {"several", true, 8, false, false, 2, 0, true}), true,
         true},
        // A grid, decoded a row of tiles at a time, where this libheif
        // writes grids; one picture otherwise.
        {"tiles.heic",
         libheifSeed(dir, {"tiles", false, 8, false, false, 6,
                           bandfocus::testing::canMakeHeifGrids() ? 16 : 0}),
         true, true},
        // JPEG XL, through libjxl: lossy and lossless, grey with alpha,
        // 16 bits (lossy with alpha too), turned, animated, in its
        // container, Display P3 (whose profile libjxl writes).
        {"lossy.jxl", libjxlSeed(dir, {"lossy"}), true, true},
        {"deep-alpha-lossy.jxl", libjxlSeed(dir, {"deep-alpha-lossy", false, 16, false, true}),
         true, true},
        {"display-p3.jxl",
         libjxlSeed(dir, {"display-p3", false, 8, false, false, 1, 1, true, true}), true, true},
        {"grey-alpha.jxl", libjxlSeed(dir, {"grey-alpha", true, 8, true, true}), true, true},
        {"deep.jxl", libjxlSeed(dir, {"deep", true, 16}), true, true},
        {"turned.jxl", libjxlSeed(dir, {"turned", false, 8, false, false, 8}), true, true},
        {"animation.jxl", libjxlSeed(dir, {"animation", false, 8, false, false, 1, 2, true}), true,
         true},
    };
    int failures = 0;
    for (const Seed& seed : seeds) {
        const Bytes bytes = seed.make();
        const std::string path = dir + "/" + seed.name;
        FILE* out = bytes.empty() ? nullptr : std::fopen(path.c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
            std::fclose(out) != 0) {
            std::fprintf(stderr, "make_corpus: cannot make %s\n", seed.name);
            return 1;
        }
        const bool loads =
            seed.ownDecoder ? !bandfocus::testing::toolRows(path, 0).empty()
                            : !cv::imread(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH).empty();
        if (loads != seed.loads) {
            std::fprintf(stderr, "make_corpus: %s %s\n", seed.name,
                         seed.loads ? "does not load" : "loads, which the reader used to refuse");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
