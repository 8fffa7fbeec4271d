// The streamed PNG and TIFF paths against the library's own reader: for
// every kind of file the formats have, the rows the tool reads are the
// samples the reader gives, and a file the reader refuses is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <zlib.h>

#include <opencv2/imgproc.hpp>

#include "codec/picture_io.hpp"
#include "codec/png_source.hpp"
#include "codec/tiff_source.hpp"
#include "tests/picture_maker.hpp"
#include "tests/support.hpp"
#include "tests/tool_rows.hpp"
#include "tests/whole_picture.hpp"

namespace bandfocus {
namespace {

using testing::PngKind;
using testing::sameRows;
using testing::TempDir;
using testing::TiffKind;
using testing::toolRows;

// The picture as the library's reader gives it, widened and in RGB order.
cv::Mat readerRows(const std::string& path) {
    // A refusal that readPicture reports by an empty picture is passed on as an empty matrix,
    // since cvtColor throws on empty input. An exception from readPicture goes through to the
    // caller.
    const cv::Mat picture = readPicture(path);
    if (picture.empty()) {
        return {};
    }
    cv::Mat rgb;
    cv::cvtColor(toWorkingImage(picture), rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// How a file is decoded: `rows` when an opener gives a row source, `whole` when the picture is
// left to the library's reader.
enum class Path { rows, whole };

// False also for a file that cannot be opened.
bool startsAsPngFile(const std::string& path) {
    File file(std::fopen(path.c_str(), "rb"));
    return file && startsAsPng(file.get());
}

// Which way the tool reads the file at `path`.
Path pathOf(const std::string& path) {
    // Asks the same openers that stream, so the answer is their own decision and not a second copy
    // of their rules. The opener takes the handle over, and a null source from it means the file
    // is read whole.
    File file(std::fopen(path.c_str(), "rb"));
    if (startsAsPng(file.get())) {
        return openPngRows(std::move(file)) ? Path::rows : Path::whole;
    }
    // Checking for PNG may have moved the read position, and the TIFF signature has to be looked
    // for at the start.
    std::rewind(file.get());
    if (startsAsTiff(file.get())) {
        return openTiffRows(std::move(file), path) ? Path::rows : Path::whole;
    }
    return Path::whole;
}

// The same rows as the reader's, and for PNG the same warnings (the TIFF
// reader's are stamped with the time).
void expectSameAsReader(const std::string& path, const char* name) {
    // The skip leaves only this function: the caller's loop goes on with its next file, and its
    // checks on the path taken still count, though the test is reported as skipped.
    if (!startsAsPngFile(path) && testing::readerMisreadsTiffColours()) {
        // The tool's own colours are held to the stored ones by
        // TiffRows.GiveTheStoredColoursOnEveryByteOrder instead.
        GTEST_SKIP() << "this machine's OpenCV reads 8-bit TIFF colours by byte, wrongly on a "
                        "big-endian machine: "
                     << name << " not compared";
    }
    ::testing::internal::CaptureStderr();
    // The reader's rows and warnings are taken once and serve both thread counts. Its capture has
    // to end before the next begins, as gtest allows one capture of a stream at a time.
    const cv::Mat expected = readerRows(path);
    const std::string expectedWarnings = ::testing::internal::GetCapturedStderr();
    // Both ways of running are held to the same rows: 0 and 1 are passed on to toolRows as its
    // thread count.
    for (const int threads : {0, 1}) {
        ::testing::internal::CaptureStderr();
        const cv::Mat actual = toolRows(path, threads);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(sameRows(actual, expected)) << name << ", " << threads << " threads";
        if (startsAsPngFile(path)) {
            EXPECT_EQ(warnings, expectedWarnings) << name;
        }
    }
}

// Chosen for their edges. A single pixel, row and column are the smallest cases; 37 x 29 fills
// neither whole bytes at 1 bit nor whole tiles of 16, needing 3 x 2 of them; 64 x 16 fills both
// exactly.
const cv::Size kSizes[] = {{1, 1}, {1, 9}, {9, 1}, {37, 29}, {64, 16}};

// Each kind is made in each size and checked three ways: the path it takes, that the reader
// accepts it, and that tool and reader agree on the rows.
TEST(PngRows, EqualTheReadersForEveryKind) {
    // The values after the name follow PngKind's order: colour type, bit depth, transparency,
    // interlaced, gamma, srgb. A field added in the middle of that struct would shift these rows
    // without always failing to compile.
    const PngKind kinds[] = {
        {"grey-1", PNG_COLOR_TYPE_GRAY, 1},
        {"grey-2", PNG_COLOR_TYPE_GRAY, 2},
        {"grey-4", PNG_COLOR_TYPE_GRAY, 4},
        {"grey-8", PNG_COLOR_TYPE_GRAY, 8},
        {"grey-16", PNG_COLOR_TYPE_GRAY, 16},
        {"grey-8-trns", PNG_COLOR_TYPE_GRAY, 8, true},
        {"grey-alpha-8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey-alpha-16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"palette-1", PNG_COLOR_TYPE_PALETTE, 1},
        {"palette-4", PNG_COLOR_TYPE_PALETTE, 4},
        {"palette-8", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette-8-trns", PNG_COLOR_TYPE_PALETTE, 8, true},
        {"palette-2-trns", PNG_COLOR_TYPE_PALETTE, 2, true},
        {"rgb-8", PNG_COLOR_TYPE_RGB, 8},
        {"rgb-16", PNG_COLOR_TYPE_RGB, 16},
        {"rgb-8-trns", PNG_COLOR_TYPE_RGB, 8, true},
        {"rgba-8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"rgba-16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        {"rgb-gama", PNG_COLOR_TYPE_RGB, 8, false, false, true},
        {"grey-gama", PNG_COLOR_TYPE_GRAY, 8, false, false, true},
        {"rgb-srgb", PNG_COLOR_TYPE_RGB, 8, false, false, false, true},
        {"rgb-interlaced", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"grey-4-interlaced", PNG_COLOR_TYPE_GRAY, 4, false, true},
    };
    TempDir dir;
    // Goes up with every file, so that no two share a seed and rows left over from one picture
    // would not pass for those of another.
    unsigned seed = 1;
    for (const PngKind& kind : kinds) {
        for (const cv::Size& size : kSizes) {
            const std::string name = std::string(kind.name) + "-" + std::to_string(size.width) +
                                     "x" + std::to_string(size.height) + ".png";
            // makePng gives no bytes when libpng refuses a kind; the empty file then fails the
            // check below that the reader accepts it.
            testing::writeBytes(dir / name,
                                testing::makePng(size.width, size.height, kind, seed++));
            // The rows of an interlaced PNG are spread over seven passes and are complete only
            // near the end, so such files are expected to be read whole, even at 1 x 1.
            EXPECT_EQ(pathOf(dir / name), kind.interlaced ? Path::whole : Path::rows) << name;
            // Makes sure the comparison that follows is between decoded pictures and not between
            // two refusals.
            EXPECT_FALSE(readerRows(dir / name).empty()) << name;
            expectSameAsReader(dir / name, name.c_str());
        }
    }
}

// The same scheme as for PNG, but each kind names the path it must take, as that depends on
// several tags together.
TEST(TiffRows, EqualTheReadersForEveryKind) {
    constexpr int kUnassociated = EXTRASAMPLE_UNASSALPHA;
    constexpr int kAssociated = EXTRASAMPLE_ASSOCALPHA;
    struct Case {
        TiffKind kind;
        Path path;
    };
    // The values follow TiffKind's order, with -1 for no alpha and a tile side of 0 for strips. So
    // "separate" reads: 8-bit RGB, 3 samples, no alpha, LZW, no predictor, strips, 5 rows to a
    // strip, separate planes. Tile sides are multiples of 16, as the format asks.
    const Case cases[] = {
        {{"rgb"}, Path::rows},
        {{"rgb-tiles", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 16},
         Path::rows},
        {{"rgb-16", PHOTOMETRIC_RGB, 16}, Path::rows},
        {{"rgb-16-tiles", PHOTOMETRIC_RGB, 16, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 32},
         Path::rows},
        {{"grey", PHOTOMETRIC_MINISBLACK, 8, 1}, Path::rows},
        {{"grey-16", PHOTOMETRIC_MINISBLACK, 16, 1}, Path::rows},
        {{"white-is-zero", PHOTOMETRIC_MINISWHITE, 8, 1}, Path::rows},
        {{"grey-alpha", PHOTOMETRIC_MINISBLACK, 8, 2, kUnassociated}, Path::rows},
        {{"rgba", PHOTOMETRIC_RGB, 8, 4, kUnassociated}, Path::rows},
        {{"rgba-associated", PHOTOMETRIC_RGB, 8, 4, kAssociated}, Path::rows},
        {{"rgba-16", PHOTOMETRIC_RGB, 16, 4, kUnassociated}, Path::rows},
        {{"palette", PHOTOMETRIC_PALETTE, 8, 1}, Path::rows},
        {{"palette-1", PHOTOMETRIC_PALETTE, 1, 1}, Path::rows},
        {{"bilevel", PHOTOMETRIC_MINISWHITE, 1, 1}, Path::rows},
        {{"bilevel-black-is-zero", PHOTOMETRIC_MINISBLACK, 1, 1, -1, COMPRESSION_PACKBITS},
         Path::rows},
        {{"bilevel-fax", PHOTOMETRIC_MINISWHITE, 1, 1, -1, COMPRESSION_CCITTFAX4}, Path::rows},
        {{"cmyk", PHOTOMETRIC_SEPARATED, 8, 4}, Path::rows},
        {{"lzw", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_LZW}, Path::rows},
        {{"lzw-predictor", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
         Path::rows},
        {{"deflate", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_ADOBE_DEFLATE}, Path::rows},
        {{"deflate-predictor-16", PHOTOMETRIC_MINISBLACK, 16, 1, -1, COMPRESSION_ADOBE_DEFLATE,
          PREDICTOR_HORIZONTAL, 16},
         Path::rows},
        {{"packbits", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_PACKBITS}, Path::rows},
        {{"jpeg", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_JPEG, PREDICTOR_NONE, 0, 16}, Path::rows},
        {{"jpeg-ycbcr", PHOTOMETRIC_YCBCR, 8, 3, -1, COMPRESSION_JPEG, PREDICTOR_NONE, 0, 16},
         Path::rows},
        {{"jpeg-ycbcr-tiles", PHOTOMETRIC_YCBCR, 8, 3, -1, COMPRESSION_JPEG, PREDICTOR_NONE, 16},
         Path::rows},
        {{"jpeg-grey", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_JPEG, PREDICTOR_NONE, 0, 8},
         Path::rows},
        {{"ycbcr", PHOTOMETRIC_YCBCR, 8, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 0, 4},
         Path::rows},
        {{"separate", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_LZW, PREDICTOR_NONE, 0, 5, true},
         Path::rows},
        {{"separate-tiles", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 16, 0,
          true},
         Path::rows},
        {{"separate-rgba", PHOTOMETRIC_RGB, 8, 4, kUnassociated, COMPRESSION_NONE, PREDICTOR_NONE,
          0, 5, true},
         Path::rows},
        {{"bigtiff", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 0, 5, false,
          ORIENTATION_TOPLEFT, true},
         Path::rows},
        {{"bigtiff-tiles", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_ADOBE_DEFLATE,
          PREDICTOR_NONE, 16, 0, false, ORIENTATION_TOPLEFT, true},
         Path::rows},
        // One strip for the whole picture: a stripe of its height.
        {{"one-strip", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 0, 100},
         Path::rows},
        // Depths left to the reader: OpenCV 4.6 refuses them, 4.10 reads a
        // 4-bit palette.
        {{"grey-4", PHOTOMETRIC_MINISBLACK, 4, 1}, Path::whole},
        {{"palette-4", PHOTOMETRIC_PALETTE, 4, 1}, Path::whole},
        {{"grey-12", PHOTOMETRIC_MINISBLACK, 12, 1}, Path::whole},
    };
    TempDir dir;
    unsigned seed = 100;
    for (const Case& test : cases) {
        for (const cv::Size& size : kSizes) {
            const std::string name = std::string(test.kind.name) + "-" +
                                     std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + ".tif";
            // A kind that libtiff itself will not write ends the test here, as there would be no
            // proper file to compare.
            ASSERT_TRUE(testing::makeTiff(dir / name, size.width, size.height, test.kind, seed++))
                << name;
            EXPECT_EQ(pathOf(dir / name), test.path) << name;
            // What streams, the reader takes; what it refuses or takes apart
            // differs between its versions.
            if (test.path == Path::rows) {
                EXPECT_FALSE(readerRows(dir / name).empty()) << name;
            }
            // Runs for the kinds read whole as well: there the tool has to give what the reader
            // gives, be it a picture or a refusal.
            expectSameAsReader(dir / name, name.c_str());
        }
    }
}

// A 3 x 2 TIFF whose pixel (x, y) is stored as red 10 + x, green 40 + y,
// blue 90 + x + y, in the layout `kind` gives (its samples per pixel,
// photometric and tiles; its other fields unused), with alpha 255 and the
// palette's colours those of index x + 3 y.
struct TiffCloser {
    // Lets unique_ptr close the file on every way out of writeKnownTiff, a failed assertion
    // included.
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Written by hand with fixed values, so that the expected colours come from neither decoder. The
// directory goes out when the handle closes, so the file is complete only once this returns. A
// failed assertion returns from here alone and does not stop the calling test.
void writeKnownTiff(const std::string& path, const TiffKind& kind) {
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "w"));
    ASSERT_TRUE(tiff);
    constexpr int kWidth = 3;
    constexpr int kHeight = 2;
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, kind.samples);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, kind.photometric);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (kind.samples == 4) {
        // A fourth sample has to be declared as alpha. It is derived from the sample count, so the
        // "rgba" case need not set extraSample.
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Full tables for 8-bit indices, as libtiff reads 256 entries from each. Only the six indices
    // in use get a colour; the others stay black.
    std::vector<std::uint16_t> red(256), green(256), blue(256);
    for (int index = 0; index < kWidth * kHeight; ++index) {
        // 16-bit entries, as libtiff takes a map of 8-bit values for an
        // old 8-bit one.
        red[index] = static_cast<std::uint16_t>((10 + index % kWidth) * 257);
        // 257 is 0x0101, so multiplying repeats the byte: 40 becomes 0x2828, whose high byte is 40
        // again. Index 4 is pixel (1, 1) and gets red 11, green 41 and blue 92.
        green[index] = static_cast<std::uint16_t>((40 + index / kWidth) * 257);
        blue[index] = static_cast<std::uint16_t>((90 + index % kWidth + index / kWidth) * 257);
    }
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        TIFFSetField(tiff.get(), TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    std::vector<unsigned char> samples;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // One list per layout: the palette index, the grey value, or the colour with alpha.
            // Pixel (2, 1) is index 5, grey 10 + 2 + 40 = 52, or 12, 41, 93, 255.
            const std::vector<int> pixel = kind.photometric == PHOTOMETRIC_PALETTE
                                               ? std::vector<int>{x + 3 * y}
                                           : kind.photometric == PHOTOMETRIC_MINISBLACK
                                               ? std::vector<int>{10 + x + 40 * y}
                                               : std::vector<int>{10 + x, 40 + y, 90 + x + y, 255};
            // Takes only the samples the layout has, which drops the alpha when there are three.
            // The lists for palette and grey hold one value, so those kinds must have one sample.
            samples.insert(samples.end(), pixel.begin(), pixel.begin() + kind.samples);
        }
    }
    const std::size_t rowBytes = std::size_t{kWidth} * static_cast<std::size_t>(kind.samples);
    if (kind.tileSide > 0) {
        TIFFSetField(tiff.get(), TIFFTAG_TILEWIDTH, kind.tileSide);
        TIFFSetField(tiff.get(), TIFFTAG_TILELENGTH, kind.tileSide);
        const std::size_t tileRowBytes =
            static_cast<std::size_t>(kind.tileSide) * static_cast<std::size_t>(kind.samples);
        // The 3 x 2 picture fits in one tile, whose area outside the picture stays 0.
        std::vector<unsigned char> tile(tileRowBytes * static_cast<std::size_t>(kind.tileSide));
        for (int y = 0; y < kHeight; ++y) {
            // Rows lie further apart in the tile than in the picture: with side 16 and 3 samples
            // the second row moves from byte 9 to byte 48.
            std::copy_n(samples.data() + y * rowBytes, rowBytes, tile.data() + tileRowBytes * y);
        }
        ASSERT_GE(TIFFWriteEncodedTile(tiff.get(), 0, tile.data(), tile.size()), 0);
    } else {
        // With one row to a strip, the row number is also the strip number.
        TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, 1);
        for (int y = 0; y < kHeight; ++y) {
            ASSERT_GE(TIFFWriteEncodedStrip(tiff.get(), y, samples.data() + y * rowBytes, rowBytes),
                      0);
        }
    }
}

// The colours stored are the colours read, by the tool and by the reader,
// whatever the machine's byte order: libtiff gives RGBA pixels as numbers,
// whose bytes are in another order on a big-endian machine.
TEST(TiffRows, GiveTheStoredColoursOnEveryByteOrder) {
    // Red, green, blue of each pixel, row by row.
    const cv::Mat colours = (cv::Mat_<cv::Vec3b>(2, 3) << cv::Vec3b(10, 40, 90),
                             cv::Vec3b(11, 40, 91), cv::Vec3b(12, 40, 92), cv::Vec3b(10, 41, 91),
                             cv::Vec3b(11, 41, 92), cv::Vec3b(12, 41, 93));
    // Grey files are expected as three equal channels: 10 + x in the first row and 50 + x in the
    // second.
    const cv::Mat greys =
        (cv::Mat_<cv::Vec3b>(2, 3) << cv::Vec3b::all(10), cv::Vec3b::all(11), cv::Vec3b::all(12),
         cv::Vec3b::all(50), cv::Vec3b::all(51), cv::Vec3b::all(52));
    // Three layouts of the same colours and a palette must all give `colours`, so a channel
    // swapped in one of them shows at once. Red, green and blue differ in every pixel for the same
    // reason.
    const std::pair<TiffKind, cv::Mat> cases[] = {
        {{"rgb", PHOTOMETRIC_RGB, 8, 3}, colours},
        {{"rgb-tiles", PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_NONE, PREDICTOR_NONE, 16}, colours},
        {{"rgba", PHOTOMETRIC_RGB, 8, 4}, colours},
        {{"palette", PHOTOMETRIC_PALETTE, 8, 1}, colours},
        {{"grey", PHOTOMETRIC_MINISBLACK, 8, 1}, greys},
        {{"grey-tiles", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE, PREDICTOR_NONE, 16},
         greys},
    };
    TempDir dir;
    for (const auto& [kind, expected] : cases) {
        const std::string name = std::string(kind.name) + ".tif";
        writeKnownTiff(dir / name, kind);
        EXPECT_EQ(pathOf(dir / name), Path::rows) << name;
        for (const int threads : {0, 1}) {
            const cv::Mat rows = toolRows(dir / name, threads);
            EXPECT_TRUE(sameRows(rows, expected))
                << name << ", " << threads
                << " threads: " << testing::firstDifference(rows, expected);
        }
        // The tool has been checked against the stored colours on every machine by now; the reader
        // is checked only where it is known to read them properly.
        if (!testing::readerMisreadsTiffColours()) {
            const cv::Mat whole = readerRows(dir / name);
            EXPECT_TRUE(sameRows(whole, expected))
                << name << ", the reader: " << testing::firstDifference(whole, expected);
        }
    }
}

// Every orientation decodes as the reader decodes it; only those stored top
// to bottom stream.
TEST(TiffRows, OrientationsMatchTheReader) {
    // Goes through all eight orientations, which the format numbers 1 to 8 without a gap, each
    // with strips and with tiles.
    TempDir dir;
    for (int orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation) {
        for (const int tileSide : {0, 16}) {
            TiffKind kind{"oriented"};
            kind.orientation = orientation;
            kind.tileSide = tileSide;
            const std::string name = "orientation-" + std::to_string(orientation) + "-" +
                                     std::to_string(tileSide) + ".tif";
            // The sides differ, so an orientation that exchanges width and height cannot go
            // unnoticed.
            ASSERT_TRUE(
                testing::makeTiff(dir / name, 37, 29, kind, static_cast<unsigned>(orientation)));
            // In these two the first stored row is the top of the picture. TOPRIGHT only mirrors
            // each row, which can be done a row at a time; the others start at the bottom or store
            // columns as rows.
            const bool topDown =
                orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_TOPRIGHT;
            EXPECT_EQ(pathOf(dir / name), topDown ? Path::rows : Path::whole) << name;
            expectSameAsReader(dir / name, name.c_str());
        }
    }
}

// Strips and tiles of every height up to the stripe limit stream; taller
// ones are read whole.
TEST(TiffRows, TallStripesAreReadWhole) {
    TempDir dir;
    // Each limit is tested on both sides. Strips can be one row taller, 513, but a tile side must
    // be a multiple of 16, so the next after 512 is 528.
    const std::pair<TiffKind, Path> cases[] = {
        {{"strips-512", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE, PREDICTOR_NONE, 0, 512},
         Path::rows},
        {{"strips-513", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE, PREDICTOR_NONE, 0, 513},
         Path::whole},
        {{"tiles-512", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE, PREDICTOR_NONE, 512},
         Path::rows},
        {{"tiles-528", PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE, PREDICTOR_NONE, 528},
         Path::whole},
    };
    for (const auto& [kind, path] : cases) {
        const std::string name = std::string(kind.name) + ".tif";
        // At 1100 rows the picture is taller than two stripes, so none of these heights is cut
        // down to the picture's: 512 gives stripes of 512, 512 and 76 rows.
        ASSERT_TRUE(testing::makeTiff(dir / name, 40, 1100, kind, 5)) << name;
        EXPECT_EQ(pathOf(dir / name), path) << name;
        expectSameAsReader(dir / name, name.c_str());
    }
}

// Works on its own copy, so the caller can cut the same file at several places. A size above the
// present one would pad with zeros instead.
std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Low byte first, as the "II" header of directoryFirstTiff promises: 0x0102 is written as 02 01.
// Higher bits are dropped.
void put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}
void put32(std::vector<unsigned char>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// An uncompressed grey TIFF laid out as many writers lay it out, though not
// libtiff: the directory first, then the strips, so that cutting the file
// cuts the samples and keeps the header.
std::vector<unsigned char> directoryFirstTiff(int width, int height, int rowsPerStrip) {
    // Rounds up, so that a partly filled last strip counts: 150 rows at 16 to a strip make 10
    // strips.
    const int strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    constexpr int kEntries = 8;
    // Header, entry count, eight entries of 12 bytes and the offset of the next directory come to
    // 110 bytes. The strip offsets and byte counts follow, 4 bytes each per strip, so with 10
    // strips the samples begin at 110 + 80 = 190. Changing the number of entries below means
    // changing kEntries too.
    const std::uint32_t arrays = 8 + 2 + kEntries * 12 + 4;  // after the directory
    const std::uint32_t data = arrays + 8 * static_cast<std::uint32_t>(strips);
    std::vector<unsigned char> out{'I', 'I', 42, 0};
    // The first directory begins right after the 8-byte header.
    put32(out, 8);
    put16(out, kEntries);
    // Writes one directory entry: tag, type, count, and the value or its offset. A 16-bit value
    // may go through put32 because in this byte order its bytes come first in the field. The calls
    // below go in rising order of tag, as the format requires.
    const auto entry = [&out](unsigned tag, unsigned type, std::uint32_t count,
                              std::uint32_t value) {
        put16(out, tag);
        put16(out, type);
        put32(out, count);
        put32(out, value);
    };
    constexpr unsigned kShort = 3;
    constexpr unsigned kLong = 4;
    const auto count = static_cast<std::uint32_t>(strips);
    entry(TIFFTAG_IMAGEWIDTH, kLong, 1, static_cast<std::uint32_t>(width));
    entry(TIFFTAG_IMAGELENGTH, kLong, 1, static_cast<std::uint32_t>(height));
    entry(TIFFTAG_BITSPERSAMPLE, kShort, 1, 8);
    entry(TIFFTAG_COMPRESSION, kShort, 1, COMPRESSION_NONE);
    entry(TIFFTAG_PHOTOMETRIC, kShort, 1, PHOTOMETRIC_MINISBLACK);
    // A single offset fits in the entry and is stored there itself; several are stored in the
    // array the entry points to. The byte counts below work alike, their array lying 4 bytes per
    // strip further on.
    entry(TIFFTAG_STRIPOFFSETS, kLong, count, count == 1 ? data : arrays);
    entry(TIFFTAG_ROWSPERSTRIP, kLong, 1, static_cast<std::uint32_t>(rowsPerStrip));
    // Every strip is stored at full height, the last one too: with 16 rows to a strip the file
    // holds 160 rows for a picture of 150, and the last 10 are filler.
    const auto stripBytes = static_cast<std::uint32_t>(width * rowsPerStrip);
    entry(TIFFTAG_STRIPBYTECOUNTS, kLong, count, count == 1 ? stripBytes : arrays + 4 * count);
    put32(out, 0);  // no next directory
    // Both arrays are written even for a single strip, whose entries do not point to them, because
    // `data` counts their 8 bytes in either case.
    for (std::uint32_t strip = 0; strip < count; ++strip) {
        put32(out, data + strip * stripBytes);
    }
    for (std::uint32_t strip = 0; strip < count; ++strip) {
        put32(out, stripBytes);
    }
    cv::RNG rng(9);
    for (std::uint32_t i = 0; i < count * stripBytes; ++i) {
        out.push_back(static_cast<unsigned char>(rng.uniform(0, 256)));
    }
    return out;
}

// `png` with a chunk that no decoder knows, marked critical, just before its
// end chunk: libpng refuses such a file when it meets the chunk.
std::vector<unsigned char> withCriticalChunkAtEnd(std::vector<unsigned char> png) {
    // Length 1, the type QqQq and one byte of data. The capital first letter is what marks a PNG
    // chunk as critical.
    std::vector<unsigned char> chunk{0, 0, 0, 1, 'Q', 'q', 'Q', 'q', 0};
    // The checksum covers the type and the data but not the length, so it starts 4 bytes in and
    // takes 5. It has to be right, or the file would be refused for the checksum and not for the
    // unknown chunk.
    const uLong crc = crc32(0, chunk.data() + 4, 5);
    // PNG stores its numbers high byte first.
    for (const int shift : {24, 16, 8, 0}) {
        chunk.push_back(static_cast<unsigned char>(crc >> shift));
    }
    // The end chunk is always 12 bytes: length, type and checksum with no data.
    png.insert(png.end() - 12, chunk.begin(), chunk.end());
    return png;
}

// A file cut short or broken after its header decodes, or is refused, as
// the reader decodes or refuses it; PNG's chunks after the image data are
// read too.
TEST(DamagedFiles, AreTakenOrRefusedAsTheReaderTakesThem) {
    TempDir dir;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
    // All the PNG cases are made from this one picture, so they differ only in the damage.
    const std::vector<unsigned char> png = testing::makePng(200, 150, {"rgb"}, 7);
    for (const double fraction : {0.3, 0.6, 0.95}) {
        files.emplace_back("cut-" + std::to_string(fraction) + ".png",
                           cut(png, static_cast<std::size_t>(fraction * png.size())));
    }
    // Leaves out exactly the end chunk, so all the image data is still there.
    files.emplace_back("no-end.png", cut(png, png.size() - 12));
    std::vector<unsigned char> badEnd = png;
    badEnd.back() ^= 0xFF;  // the end chunk's checksum, which libpng 1.6.48 lets pass
    files.emplace_back("bad-end.png", badEnd);
    files.emplace_back("critical-after-data.png", withCriticalChunkAtEnd(png));
    // Ten strips against a single one: a cut then falls among complete strips, or inside the only
    // one there is.
    for (const int rowsPerStrip : {16, 150}) {
        const std::vector<unsigned char> tiff = directoryFirstTiff(200, 150, rowsPerStrip);
        // Even the shortest cut keeps the directory and the arrays: with 16 rows to a strip the
        // file has 32190 bytes, 5 % of that is 1609, and the samples begin at 190.
        for (const double fraction : {0.05, 0.3, 0.6, 0.95}) {
            files.emplace_back(
                "cut-" + std::to_string(rowsPerStrip) + "-" + std::to_string(fraction) + ".tif",
                cut(tiff, static_cast<std::size_t>(fraction * tiff.size())));
        }
    }
    // libtiff writes the directory last: its files are broken in the
    // middle instead.
    for (const int tileSide : {0, 32}) {
        for (const int compression :
             {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW, COMPRESSION_JPEG}) {
            TiffKind kind{"damaged", PHOTOMETRIC_RGB, 8, 3, -1, compression};
            kind.tileSide = tileSide;
            kind.rowsPerStrip = 16;
            const std::string whole = dir / "whole.tif";
            ASSERT_TRUE(testing::makeTiff(whole, 200, 150, kind, 8));
            const std::vector<unsigned char> tiff = testing::readBytes(whole);
            // The damage starts at 30 % or 60 % of the file, which is within the compressed
            // samples, as the directory stands at the end.
            for (const double fraction : {0.3, 0.6}) {
                std::vector<unsigned char> broken = tiff;
                const auto at =
                    static_cast<std::size_t>(fraction * static_cast<double>(tiff.size()));
                // Flipping the same bits changes each of the 64 bytes for certain, while the file
                // keeps its length and its offsets stay valid.
                for (std::size_t i = at; i < at + 64; ++i) {
                    broken[i] ^= 0x5A;
                }
                files.emplace_back("broken-" + std::to_string(tileSide) + "-" +
                                       std::to_string(compression) + "-" +
                                       std::to_string(fraction) + ".tif",
                                   broken);
            }
        }
    }
    for (const auto& [name, bytes] : files) {
        testing::writeBytes(dir / name, bytes);
        ::testing::internal::CaptureStderr();
        // One capture spans all three decodes and its text is dropped, as damaged files make the
        // decoders complain and only the rows are compared here.
        const cv::Mat expected = readerRows(dir / name);
        const cv::Mat actual = toolRows(dir / name, 0);
        const cv::Mat threaded = toolRows(dir / name, 1);
        ::testing::internal::GetCapturedStderr();
        // The PNG files are still compared in full on such a machine, as only the TIFF colours are
        // affected.
        if (name.find(".tif") != std::string::npos && testing::readerMisreadsTiffColours()) {
            // Taken or refused alike, as the colours cannot be compared.
            EXPECT_EQ(actual.empty(), expected.empty()) << name;
            EXPECT_EQ(threaded.empty(), expected.empty()) << name << ", with a thread";
            continue;
        }
        // Checked apart from the run without a thread, so that a failure tells which of the two
        // differs from the reader.
        EXPECT_TRUE(sameRows(threaded, expected)) << name << ", with a thread";
        EXPECT_TRUE(sameRows(actual, expected))
            << name << (expected.empty() ? ", refused" : ", taken");
    }
    // The reader reads a PNG's chunks after the image data, and refuses it
    // for them.
    EXPECT_TRUE(readerRows(dir / "no-end.png").empty());
    // Pins the reader's refusal itself, which the comparison in the loop does not: there, a change
    // that made both sides accept the file would still pass.
    EXPECT_TRUE(readerRows(dir / "critical-after-data.png").empty());
}

// A streamed picture may be as large as a JPEG can be, past the reader's
// limit on pixels; a side larger than that is left to the reader.
TEST(LargePictures, StreamUpToTheLargestJpeg) {
    TempDir dir;
    // 65500 x 17000 is more pixels than the reader takes.
    TiffKind blank{"blank", PHOTOMETRIC_MINISWHITE, 1, 1, -1, COMPRESSION_PACKBITS};
    blank.rowsPerStrip = 64;
    // The picture has over a thousand million pixels, 8188 bytes to a row even at 1 bit. All-zero
    // rows shrink to almost nothing under PackBits, and no random samples need drawing.
    blank.blank = true;
    ASSERT_TRUE(testing::makeTiff(dir / "huge.tif", 65500, 17000, blank, 1));
    // Shows that the file really is past the reader's limit; otherwise opening it as rows would
    // prove nothing.
    EXPECT_THROW(readPicture(dir / "huge.tif"), cv::Exception);
    File file(std::fopen((dir / "huge.tif").c_str(), "rb"));
    // Opens the row source directly, as there are no reader's rows to compare with. Only one row
    // is read, which keeps the test small in memory.
    const std::unique_ptr<RowSource> rows = openTiffRows(std::move(file), dir / "huge.tif");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->width(), 65500);
    EXPECT_EQ(rows->height(), 17000);
    constexpr std::size_t kRowBytes = std::size_t{65500} * 3;
    // Filled with 0 so that the 255 expected below can only come from readRows.
    std::vector<unsigned char> row(kRowBytes, 0);
    // readRows takes an array of row pointers; the address of this one serves as an array of
    // length 1.
    unsigned char* const pointer = row.data();
    rows->readRows(&pointer, 1);
    EXPECT_EQ(row, std::vector<unsigned char>(kRowBytes, 255));  // 0 is white

    // The widest picture that streams and the first that does not, for both formats. Two rows are
    // enough, as only the width is in question.
    for (const int width : {65500, 65501}) {
        const std::string png = dir / ("wide-" + std::to_string(width) + ".png");
        const std::string tiff = dir / ("wide-" + std::to_string(width) + ".tif");
        testing::writeBytes(png, testing::makePng(width, 2, {"grey", PNG_COLOR_TYPE_GRAY}, 2));
        ASSERT_TRUE(testing::makeTiff(tiff, width, 2, {"grey", PHOTOMETRIC_MINISBLACK, 8, 1}, 3));
        // The picture one pixel too wide must still decode as the reader decodes it, which the
        // last two checks make sure of.
        const Path path = width <= 65500 ? Path::rows : Path::whole;
        EXPECT_EQ(pathOf(png), path) << width;
        EXPECT_EQ(pathOf(tiff), path) << width;
        expectSameAsReader(png, png.c_str());
        expectSameAsReader(tiff, tiff.c_str());
    }
}

}  // namespace
}  // namespace bandfocus
