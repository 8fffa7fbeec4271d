// HEIF and AVIF rows against the PNG that libheif's own converter writes of
// the same file: for every kind of picture phones and encoders write, the
// rows the tool reads are the samples an 8-bit reader takes from that PNG,
// a file the converter cannot convert is refused, and a grid decoded a
// row of tiles at a time gives the rows of the whole decode.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <libheif/heif.h>
#include <opencv2/imgcodecs.hpp>

#include "codec/heif_source.hpp"
#include "codec/picture_io.hpp"
#include "tests/heif_maker.hpp"
#include "tests/support.hpp"
#include "tests/tool_rows.hpp"

namespace bandfocus {
namespace {

using testing::convertHeifToPng;
using testing::firstDifference;
using testing::HeifKind;
using testing::makeHeif;
using testing::readBytes;
using testing::sameRows;
using testing::TempDir;
using testing::toolRows;
using testing::writeBytes;

// A file-type box with these brands, `size` saying how long it is.
std::vector<unsigned char> fileType(const std::string& major,
                                    const std::vector<std::string>& compatible,
                                    std::uint32_t size = 0) {
    std::string text = std::string(4, '\0') + "ftyp" + major + std::string(4, '\0');
    for (const std::string& brand : compatible) {
        text += brand;
    }
    std::vector<unsigned char> box(text.begin(), text.end());
    const std::uint32_t said = size != 0 ? size : static_cast<std::uint32_t>(box.size());
    for (int i = 0; i < 4; ++i) {
        box[static_cast<std::size_t>(i)] = static_cast<unsigned char>(said >> (24 - 8 * i));
    }
    return box;
}

TEST(HeifFileType, IsToldByTheBrandsOfTheFileTypeBox) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool heif;
    };
    const std::vector<unsigned char> photo = fileType("heic", {"mif1", "heic", "miaf"});
    const Case cases[] = {
        {"an iPhone's HEIC", photo, true},
        {"AVIF", fileType("avif", {"mif1", "miaf"}), true},
        {"a major brand of its own, mif1 compatible", fileType("abcd", {"isom", "mif1"}), true},
        {"a HEIF sequence", fileType("msf1", {}), true},
        {"an MP4 video", fileType("isom", {"iso2", "avc1", "mp41"}), false},
        {"a QuickTime movie", fileType("qt  ", {"qt  "}), false},
        {"a brand beyond the box's end", fileType("isom", {"mp41", "heic"}, 20), false},
        {"a box too short to hold a brand", fileType("heic", {}, 12), false},
        {"another box first",
         [&] {
             std::vector<unsigned char> bytes = photo;
             std::memcpy(&bytes[4], "moov", 4);
             return bytes;
         }(),
         false},
        {"cut within the major brand",
         std::vector<unsigned char>(photo.begin(), photo.begin() + 10), false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isHeifFileType(c.bytes.data(), c.bytes.size()), c.heif) << c.name;
    }
}

TEST(HeifTiles, StartWhereTheTransformedGridPutsThem) {
    // A 100 x 70 picture in 32-pixel tiles: 4 x 3 tiles, 28 and 26 pixels
    // of padding, at the right and bottom until a transformation moves
    // them; libheif then gives an offset of 4 (or 6), the part of the
    // first tile that is inside the picture.
    struct Case {
        const char* name;
        std::uint32_t column, tiles, side, offset;
        std::int64_t start;
    };
    const Case cases[] = {
        {"as stored, first", 0, 4, 100, 0, 0},
        {"as stored, last", 3, 4, 100, 0, 96},
        {"mirrored, first", 0, 4, 100, 4, -28},
        {"mirrored, second", 1, 4, 100, 4, 4},
        {"mirrored, last", 3, 4, 100, 4, 68},
        {"turned 90 degrees, first", 0, 3, 70, 6, -26},
        {"turned 90 degrees, last", 2, 3, 70, 6, 38},
        {"a grid without padding, turned", 1, 2, 64, 0, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(heifTileStart(c.column, 32, c.tiles, c.side, c.offset), c.start) << c.name;
    }
}

TEST(HeifTiles, AreDecodedApartOnlyWhereTheyGiveTheWholeDecodesSamples) {
    EXPECT_TRUE(heifTilesDecodeAsWhole(false, 4032, 3024));  // a phone's picture
    EXPECT_TRUE(heifTilesDecodeAsWhole(true, 3024, 4032));   // held upright
    EXPECT_TRUE(heifTilesDecodeAsWhole(false, 71, 45));      // odd but shown as stored
    EXPECT_FALSE(heifTilesDecodeAsWhole(true, 70, 45));
    EXPECT_FALSE(heifTilesDecodeAsWhole(true, 71, 46));
}

TEST(HeifSamples, DeepSamplesKeepTheirTopEightBits) {
    struct Case {
        int bits;
        unsigned value;
        unsigned char cut;
    };
    const Case cases[] = {
        {10, 0, 0},      {10, 3, 0},      {10, 4, 1},  {10, 512, 128},   {10, 1023, 255},
        {12, 4095, 255}, {12, 2048, 128}, {12, 15, 0}, {16, 65535, 255}, {16, 0x80FF, 128},
    };
    for (const Case& c : cases) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(c.value & 0xFF),
                                        static_cast<unsigned char>(c.value >> 8)};
        unsigned char cut = 0;
        cutToEightBits(bytes, 1, c.bits, &cut);
        EXPECT_EQ(cut, c.cut) << c.value << " at " << c.bits << " bits";
    }
}

// Makes the picture, converts it with libheif's converter and expects the
// tool's rows to be those of the converter's PNG, with and without threads
// of the source's own. False when the picture could not be made.
bool expectSameAsConverter(const TempDir& dir, const HeifKind& kind, int width, int height) {
    const std::string label =
        std::string(kind.name) + " " + std::to_string(width) + "x" + std::to_string(height);
    const std::string heif = dir / (std::string(kind.name) + (kind.avif ? ".avif" : ".heic"));
    const std::string png = dir / "reference.png";
    std::string why;
    if (!makeHeif(heif, width, height, kind, why)) {
        ADD_FAILURE() << label << ": libheif cannot make it: " << why;
        return false;
    }
    if (!convertHeifToPng(heif, png, why)) {
        ADD_FAILURE() << label << ": heif-convert: " << why;
        return false;
    }
    const cv::Mat expected = toolRows(png, 0);
    EXPECT_FALSE(expected.empty()) << label;
    for (const int threads : testing::threadCounts({0, 1, 3, 8})) {
        const cv::Mat rows = toolRows(heif, threads);
        EXPECT_TRUE(sameRows(rows, expected))
            << label << ", " << threads << " threads: " << firstDifference(rows, expected);
    }
    return true;
}

TEST(HeifRows, EqualTheConvertersPngForEveryKind) {
    const HeifKind kinds[] = {
        {"hevc-8"},
        {"hevc-10", false, 10},
        {"hevc-12", false, 12},
        {"hevc-8-alpha", false, 8, true},
        {"hevc-10-alpha", false, 10, true},
        {"hevc-grey", false, 8, false, true},
        {"hevc-grey-10-alpha", false, 10, true, true},
        {"avif-8", true},
        // Debian 12's AV1 encoder writes deep samples at 4:2:2 only.
        {"avif-10", true, 10, false, false, 1, 0, false, "422"},
        {"hevc-8-444", false, 8, false, false, 1, 0, false, "444"},
        {"hevc-10-422", false, 10, false, false, 1, 0, false, "422"},
        {"avif-8-alpha", true, 8, true},
        {"hevc-several", false, 8, false, false, 1, 0, true},
        {"avif-several", true, 8, false, false, 1, 0, true},
    };
    const cv::Size sizes[] = {{1, 1}, {9, 1}, {1, 9}, {37, 29}, {64, 16}};
    const TempDir dir;
    for (const HeifKind& kind : kinds) {
        for (const cv::Size& size : sizes) {
            expectSameAsConverter(dir, kind, size.width, size.height);
        }
    }
}

// A HEIF whose brand the tool's table does not know is read where libheif
// reads it: the low-overhead form (a mini box, brand mif3), which libheif
// writes and reads from 1.20 on. Another file-type box is still left to
// OpenCV's reader, with nothing of libheif's said.
TEST(HeifRows, BrandsTheTableDoesNotKnowAreLibheifs) {
    const TempDir dir;
    std::vector<unsigned char> video = fileType("isom", {"iso2", "mp41"});
    video.resize(200, 0);
    const std::string mp4 = dir / "video.mp4";
    writeBytes(mp4, video);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(toolRows(mp4, 0).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("libheif"), std::string::npos);

    const std::string png = dir / "picture.png";
    ASSERT_TRUE(cv::imwrite(png, testing::noisePicture(29, 37, CV_8UC3, 7)));
    const std::string mini = dir / "mini.heic";
    const std::string command = "heif-enc --mini -o '" + mini + "' '" + png + "' >/dev/null 2>&1";
    // Before 1.20 heif-enc takes the option for another and writes a
    // HEIC of the usual form.
    const std::vector<unsigned char> lead =
        std::system(command.c_str()) == 0 ? readBytes(mini) : std::vector<unsigned char>{};
    if (lead.size() < 16 || std::memcmp(&lead[8], "mif3", 4) != 0) {
        GTEST_SKIP() << "this libheif's heif-enc writes no mini box";
    }
    EXPECT_FALSE(isHeifFileType(lead.data(), lead.size())) << "mif3 is in the table now";
    const std::string reference = dir / "mini.png";
    std::string why;
    ASSERT_TRUE(convertHeifToPng(mini, reference, why)) << why;
    const cv::Mat rows = toolRows(mini, 0);
    EXPECT_TRUE(sameRows(rows, toolRows(reference, 0)))
        << firstDifference(rows, toolRows(reference, 0));
}

TEST(HeifRows, TransformationsAreApplied) {
    const TempDir dir;
    for (int orientation = 2; orientation <= 8; ++orientation) {
        for (const bool avif : {false, true}) {
            const std::string name =
                std::string(avif ? "avif" : "hevc") + "-orientation-" + std::to_string(orientation);
            HeifKind kind{name.c_str(), avif};
            kind.orientation = orientation;
            expectSameAsConverter(dir, kind, 37, 22);
        }
    }
}

TEST(HeifRows, GridsDecodeARowOfTilesAtATime) {
    if (!testing::canMakeHeifGrids() || !LIBHEIF_HAVE_VERSION(1, 21, 0)) {
        GTEST_SKIP() << "this libheif does not write grids, or decode them a tile at a time";
    }
    const TempDir dir;
    struct Case {
        HeifKind kind;
        cv::Size size;
        bool byTiles;
    };
    std::vector<Case> cases;
    const char* names[] = {"grid-1", "grid-2", "grid-3", "grid-4",
                           "grid-5", "grid-6", "grid-7", "grid-8"};
    for (int orientation = 1; orientation <= 8; ++orientation) {
        // Even sides, padding on both: every turn and mirror by tiles.
        HeifKind kind{names[orientation - 1], false, 8, false, false, orientation, 32};
        cases.push_back({kind, {100, 70}, true});
    }
    cases.push_back({{"grid-exact", false, 8, false, false, 6, 32}, {64, 96}, true});
    cases.push_back({{"grid-one-column", false, 8, false, false, 1, 32}, {20, 100}, true});
    cases.push_back({{"grid-odd", false, 8, false, false, 1, 32}, {71, 45}, true});
    cases.push_back({{"grid-odd-turned", false, 8, false, false, 3, 32}, {70, 45}, false});
    cases.push_back({{"grid-odd-transposed", false, 8, false, false, 5, 32}, {45, 70}, false});
    cases.push_back({{"grid-10", false, 10, false, false, 6, 32}, {70, 46}, true});
    cases.push_back({{"grid-alpha", false, 8, true, false, 8, 32}, {70, 46}, true});
    cases.push_back({{"grid-avif", true, 8, false, false, 7, 32}, {70, 46}, true});
    cases.push_back({{"grid-avif-odd", true, 8, false, false, 2, 32}, {69, 46}, false});
    cases.push_back({{"grid-several", false, 8, false, false, 4, 32, true}, {70, 46}, true});
    for (const Case& c : cases) {
        if (!expectSameAsConverter(dir, c.kind, c.size.width, c.size.height)) {
            continue;
        }
        // Decoded by tiles, the source shares them out over one thread for
        // each column of tiles; decoded whole, over libheif's eight.
        const std::string heif =
            dir / (std::string(c.kind.name) + (c.kind.avif ? ".avif" : ".heic"));
        const std::unique_ptr<RowSource> source = openPicture(heif);
        ASSERT_TRUE(source);
        const int columns = (std::max(c.size.width, c.size.height) + 31) / 32;
        EXPECT_EQ(source->decodingThreads().useful <= columns, c.byTiles) << c.kind.name;
    }
}

// Every cut and a damaged byte: where the converter gives a picture, the
// tool gives its rows; where it gives none, the tool none either, with
// libheif's words on standard error.
TEST(HeifRows, DamagedFilesAreTakenOrRefusedAsTheConverterDoes) {
    const TempDir dir;
    std::vector<HeifKind> kinds{{"plain"}, {"plain-avif", true}};
    if (testing::canMakeHeifGrids()) {
        kinds.push_back({"tiled", false, 8, false, false, 1, 32});
    }
    int refused = 0;
    for (const HeifKind& kind : kinds) {
        const std::string whole = dir / "whole.heic";
        std::string why;
        ASSERT_TRUE(makeHeif(whole, 100, 70, kind, why)) << why;
        const std::vector<unsigned char> bytes = readBytes(whole);
        std::vector<std::vector<unsigned char>> damaged;
        for (const int percent : {5, 30, 60, 95, 99}) {
            damaged.emplace_back(bytes.begin(), bytes.begin() + bytes.size() * percent / 100);
        }
        for (const std::size_t at : {bytes.size() / 2, bytes.size() - 40}) {
            damaged.push_back(bytes);
            for (std::size_t i = at; i < at + 8; ++i) {
                damaged.back()[i] ^= 0x5A;
            }
        }
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            const std::string file = dir / "damaged.heic";
            const std::string png = dir / "damaged.png";
            writeBytes(file, damaged[i]);
            const bool converted = convertHeifToPng(file, png, why);
            ::testing::internal::CaptureStderr();
            const cv::Mat rows = toolRows(file, 1);
            const std::string words = ::testing::internal::GetCapturedStderr();
            const std::string label =
                std::string(kind.name) + ", damaged file " + std::to_string(i);
            if (converted) {
                EXPECT_TRUE(sameRows(rows, toolRows(png, 0))) << label;
            } else {
                ++refused;
                EXPECT_TRUE(rows.empty()) << label;
                EXPECT_NE(words.find("libheif error: "), std::string::npos)
                    << label << ": " << words;
            }
        }
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace bandfocus
