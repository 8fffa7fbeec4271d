// The picture's ICC profile, a whole one of RGB data, goes with it into the
// result, from every container that carries one, and nothing else of its
// metadata does: with the profile's markers taken out, the result is the
// one its picture gives without a profile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include <opencv2/imgcodecs.hpp>

#include "codec/colour_profile.hpp"
#include "tests/heif_maker.hpp"
#include "tests/jpeg_maker.hpp"
#include "tests/picture_maker.hpp"
#include "tests/profile_maker.hpp"
#include "tests/support.hpp"
#include "tool/threads.hpp"
#include "tool/tilt_shift.hpp"

namespace bandfocus {
namespace {

// As the tool does before its first picture: OpenCV starts no threads of
// its own, so that the decoder's child process is forked from a process of
// one thread (qemu's user emulation fails a fork from more).
[[maybe_unused]] const bool kThreadsPrepared = (prepareThreads(), true);

using Bytes = std::vector<unsigned char>;
using testing::iccpChunk;
using testing::IccpFault;
using testing::iccProfile;
using testing::PngKind;
using testing::readBytes;
using testing::TempDir;
using testing::TiffKind;
using testing::withJpegProfile;
using testing::withPngChunks;
using testing::withSizeField;
using testing::writeBytes;

void putBigEndian32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
}

void appendLittleEndian32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// `png` with an iCCP chunk after its header chunk; `broken`, its
// compressed bytes cut short.
Bytes withPngProfile(const Bytes& png, const Bytes& profile, bool broken = false) {
    return withPngChunks(png, {iccpChunk(profile, broken ? IccpFault::cutShort : IccpFault::none)});
}

// A simple WebP (one VP8 or VP8L chunk) made extended, with `profile` in
// an ICCP chunk and the VP8X flag for it `flagged` or not.
Bytes withWebpProfile(const Bytes& webp, const Bytes& profile, int width, int height,
                      bool flagged = true) {
    Bytes body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    appendLittleEndian32(body, 10);
    body.push_back(flagged ? 0x20 : 0);
    body.insert(body.end(), 3, 0);
    for (const int side : {width - 1, height - 1}) {
        for (int i = 0; i < 3; ++i) {
            body.push_back(static_cast<unsigned char>(side >> (8 * i)));
        }
    }
    body.insert(body.end(), {'I', 'C', 'C', 'P'});
    appendLittleEndian32(body, static_cast<std::uint32_t>(profile.size()));
    body.insert(body.end(), profile.begin(), profile.end());
    if (profile.size() % 2 != 0) {
        body.push_back(0);
    }
    body.insert(body.end(), webp.begin() + 12, webp.end());
    Bytes out{'R', 'I', 'F', 'F'};
    appendLittleEndian32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Sets the ICC profile tag of the TIFF at `path`.
bool setTiffProfile(const std::string& path, const Bytes& profile) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r+");
    if (tiff == nullptr) {
        return false;
    }
    const bool set =
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()),
                     profile.data()) == 1 &&
        TIFFRewriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    return set;
}

// The markers of a JPEG before its first scan, as (code, start, length).
struct Marker {
    int code;
    std::size_t start;
    std::size_t length;  // of the whole marker, its code included
};

std::vector<Marker> markersOf(const Bytes& jpeg) {
    std::vector<Marker> markers;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t length = 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
        markers.push_back({jpeg[at + 1], at, length});
        at += length;
    }
    return markers;
}

// The result without its APP2 markers.
Bytes withoutApp2(const Bytes& jpeg) {
    Bytes out = jpeg;
    const std::vector<Marker> markers = markersOf(jpeg);
    for (auto marker = markers.rbegin(); marker != markers.rend(); ++marker) {
        if (marker->code == 0xE2) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(marker->start),
                      out.begin() + static_cast<std::ptrdiff_t>(marker->start + marker->length));
        }
    }
    return out;
}

int count(const std::vector<Marker>& markers, int code) {
    return static_cast<int>(std::count_if(markers.begin(), markers.end(),
                                          [code](const Marker& m) { return m.code == code; }));
}

// The profile libjpeg-turbo reads from the result; empty for none.
Bytes profileOf(const Bytes& jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    JOCTET* data = nullptr;
    unsigned int size = 0;
    Bytes profile;
    if (jpeg_read_icc_profile(&info, &data, &size) == TRUE) {
        profile.assign(data, data + size);
    }
    std::free(data);
    jpeg_destroy_decompress(&info);
    return profile;
}

// The tool's result for the picture at `path`; empty when it gives none.
Bytes resultOf(const std::string& path) {
    std::string output;
    if (tiltShift(path, output) != nullptr) {
        return {};
    }
    return readBytes(output);
}

// A picture file and the same with a profile, written by `make`.
struct Case {
    const char* name;
    // Writes the plain file to `plain` and, with `profile`, the other to
    // `carrying`; false (with the reason) when this build cannot make it.
    bool (*make)(const std::string& plain, const std::string& carrying, const Bytes& profile,
                 std::string& why);
};

const cv::Mat& colourSamples() {
    static const cv::Mat samples = testing::noisePicture(40, 56, CV_8UC3, 5);
    return samples;
}

bool makeJpegPair(const std::string& plain, const std::string& carrying, const Bytes& profile,
                  std::string&) {
    // With EXIF, which must not go with it.
    const Bytes jpeg =
        testing::makeJpeg(colourSamples(), {"exif", JCS_RGB, JCS_YCbCr, 2, 2, false, false, true});
    writeBytes(plain, jpeg);
    writeBytes(carrying, withJpegProfile(jpeg, profile, 60000));
    return true;
}

bool makePngPair(const std::string& plain, const std::string& carrying, const Bytes& profile,
                 std::string&, bool interlaced) {
    PngKind kind{"rgb"};
    kind.interlaced = interlaced;
    const Bytes png = testing::makePng(56, 40, kind, 3);
    writeBytes(plain, png);
    writeBytes(carrying, withPngProfile(png, profile));
    return true;
}

bool makeTiffPair(const std::string& plain, const std::string& carrying, const Bytes& profile,
                  std::string& why, int orientation) {
    TiffKind kind{"rgb"};
    kind.orientation = orientation;
    if (!testing::makeTiff(plain, 56, 40, kind, 4) ||
        !testing::makeTiff(carrying, 56, 40, kind, 4) || !setTiffProfile(carrying, profile)) {
        why = "libtiff wrote no such TIFF";
        return false;
    }
    return true;
}

bool makeWebpPair(const std::string& plain, const std::string& carrying, const Bytes& profile,
                  std::string& why) {
    Bytes webp;
    if (!cv::haveImageWriter(".webp") ||
        !cv::imencode(".webp", colourSamples(), webp, {cv::IMWRITE_WEBP_QUALITY, 101})) {
        why = "this OpenCV writes no WebP";
        return false;
    }
    writeBytes(plain, webp);
    writeBytes(carrying,
               withWebpProfile(webp, profile, colourSamples().cols, colourSamples().rows));
    return true;
}

bool makeHeifPair(const std::string& plain, const std::string& carrying, const Bytes& profile,
                  std::string& why, bool avif) {
    testing::HeifKind kind{"heif"};
    kind.avif = avif;
    if (!testing::makeHeif(plain, 64, 48, kind, why)) {
        return false;
    }
    kind.profile = &profile;
    return testing::makeHeif(carrying, 64, 48, kind, why);
}

const Case kCases[] = {
    {"jpeg", &makeJpegPair},
    {"png", [](const std::string& a, const std::string& b, const Bytes& p,
               std::string& why) { return makePngPair(a, b, p, why, false); }},
    {"interlaced.png",  // read whole by OpenCV's reader
     [](const std::string& a, const std::string& b, const Bytes& p, std::string& why) {
         return makePngPair(a, b, p, why, true);
     }},
    {"tiff", [](const std::string& a, const std::string& b, const Bytes& p,
                std::string& why) { return makeTiffPair(a, b, p, why, ORIENTATION_TOPLEFT); }},
    {"bottom-up.tiff",  // read whole by OpenCV's reader
     [](const std::string& a, const std::string& b, const Bytes& p, std::string& why) {
         return makeTiffPair(a, b, p, why, ORIENTATION_BOTLEFT);
     }},
    {"webp", &makeWebpPair},
    {"heic", [](const std::string& a, const std::string& b, const Bytes& p,
                std::string& why) { return makeHeifPair(a, b, p, why, false); }},
    {"avif", [](const std::string& a, const std::string& b, const Bytes& p,
                std::string& why) { return makeHeifPair(a, b, p, why, true); }},
};

// Each container's profile goes with the picture, byte for byte, a small one
// and one larger than a JPEG marker holds; the result is otherwise the
// profile-less picture's, and carries no APP1 (EXIF, XMP).
TEST(ColourProfile, GoesWithThePictureFromEveryContainer) {
    const TempDir dir;
    for (const Case& c : kCases) {
        for (const std::size_t size : {std::size_t{560}, std::size_t{150000}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            const Bytes profile = iccProfile(size, "RGB ", static_cast<unsigned>(size));
            const std::string plain = dir / ("plain." + std::string(c.name));
            const std::string carrying = dir / ("profile." + std::string(c.name));
            std::string why;
            if (!c.make(plain, carrying, profile, why)) {
                std::printf("%s not tried: %s\n", c.name, why.c_str());
                continue;
            }
            const Bytes without = resultOf(plain);
            const Bytes with = resultOf(carrying);
            ASSERT_FALSE(without.empty());
            ASSERT_FALSE(with.empty());
            EXPECT_TRUE(profileOf(without).empty());
            EXPECT_EQ(profileOf(with), profile);
            EXPECT_EQ(count(markersOf(with), 0xE2), size > 65519 ? 3 : 1);
            EXPECT_EQ(count(markersOf(with), 0xE1), 0);
            EXPECT_EQ(withoutApp2(with), without);
        }
    }
}

// A profile its own format declares broken, one that is not whole (its
// header's size not its own, no tags), or one that describes other numbers
// than the result's RGB, is left out, and the picture processes as it would
// without it.
TEST(ColourProfile, ABrokenOrForeignProfileIsLeftOut) {
    const TempDir dir;
    const Bytes jpeg = testing::makeJpeg(colourSamples(), {"rgb"});
    const Bytes png = testing::makePng(56, 40, PngKind{"rgb"}, 3);
    PngKind interlacedKind{"interlaced"};
    interlacedKind.interlaced = true;
    const Bytes interlaced = testing::makePng(56, 40, interlacedKind, 3);
    const Bytes rgb = iccProfile(3000, "RGB ", 1);
    const Bytes large = iccProfile(18604, "RGB ", 4);
    // A profile whose compressed bytes go on inflating far past its size.
    Bytes bomb = iccProfile(std::size_t{1} << 20, "RGB ", 5);
    bomb.resize(bomb.size() + (std::size_t{8} << 20));
    struct Broken {
        const char* name;
        Bytes plain;
        Bytes carrying;
    };
    std::vector<Broken> cases = {
        {"gap.jpg", jpeg, withJpegProfile(jpeg, rgb, 1000, 2)},
        {"cmyk-profile.jpg", jpeg, withJpegProfile(jpeg, iccProfile(3000, "CMYK", 2))},
        {"grey-profile.jpg", jpeg, withJpegProfile(jpeg, iccProfile(3000, "GRAY", 3))},
        {"short-header.jpg", jpeg, withJpegProfile(jpeg, Bytes(100, 7))},
        {"header-alone.jpg", jpeg,
         withJpegProfile(jpeg, withSizeField(Bytes(large.begin(), large.begin() + 128), 128))},
        {"size-0.jpg", jpeg, withJpegProfile(jpeg, withSizeField(large, 0))},
        {"size-200.jpg", jpeg, withJpegProfile(jpeg, withSizeField(large, 200))},
        {"size-10000000.jpg", jpeg, withJpegProfile(jpeg, withSizeField(large, 10000000))},
        {"size-ffffffff.jpg", jpeg, withJpegProfile(jpeg, withSizeField(large, 0xFFFFFFFF))},
        {"deflate.png", png, withPngProfile(png, rgb, true)},
        // libpng takes no RGB profile for a grey picture.
        {"grey.png", testing::makePng(56, 40, PngKind{"grey", PNG_COLOR_TYPE_GRAY}, 3),
         withPngProfile(testing::makePng(56, 40, PngKind{"grey", PNG_COLOR_TYPE_GRAY}, 3), rgb)},
        // libpng warns of these and keeps the profile.
        {"crc.png", png, withPngChunks(png, {iccpChunk(rgb, IccpFault::badCrc)})},
        {"crc-interlaced.png", interlaced,
         withPngChunks(interlaced, {iccpChunk(rgb, IccpFault::badCrc)})},
        {"zip-bomb.png", png, withPngChunks(png, {iccpChunk(bomb)})},
        // libpng gives the second in place of the first.
        {"two-iccp.png", png, withPngChunks(png, {iccpChunk(rgb), iccpChunk(large)})},
        {"two-iccp-interlaced.png", interlaced,
         withPngChunks(interlaced, {iccpChunk(rgb), iccpChunk(large)})},
    };
    Bytes webp;
    if (cv::haveImageWriter(".webp") &&
        cv::imencode(".webp", colourSamples(), webp, {cv::IMWRITE_WEBP_QUALITY, 101})) {
        const int width = colourSamples().cols;
        const int height = colourSamples().rows;
        // Whole by its header, in a chunk of odd length.
        const Bytes odd = iccProfile(18603, "RGB ", 6);
        cases.push_back({"odd.webp", webp, withWebpProfile(webp, odd, width, height)});
        cases.push_back({"size-10000000.webp", webp,
                         withWebpProfile(webp, withSizeField(large, 10000000), width, height)});
    } else {
        std::printf("WebP not tried: this OpenCV writes no WebP\n");
    }
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "plain", c.plain);
        writeBytes(dir / c.name, c.carrying);
        const Bytes with = resultOf(dir / c.name);
        ASSERT_FALSE(with.empty());
        EXPECT_EQ(count(markersOf(with), 0xE2), 0);
        EXPECT_EQ(with, resultOf(dir / "plain"));
    }
}

// Only a whole ICC profile of RGB data describes the result: its header's
// size its own, "acsp" there, a tag table within it and every tag's bytes
// inside, as lcms2 reads it.
TEST(ColourProfile, OnlyAWholeRgbProfileDescribesTheResult) {
    const Bytes whole = iccProfile(18604, "RGB ", 11);
    const auto edited = [&whole](std::size_t at, std::uint32_t value) {
        Bytes profile = whole;
        putBigEndian32(profile, at, value);
        return profile;
    };
    const auto header = [&whole](std::size_t size, std::uint32_t tags) {
        Bytes profile(whole.begin(), whole.begin() + 128);
        profile.resize(size);
        putBigEndian32(profile, 0, static_cast<std::uint32_t>(size));
        if (size >= 132) {
            putBigEndian32(profile, 128, tags);
        }
        return profile;
    };
    Bytes twice = whole;  // two tags of one signature, each inside
    putBigEndian32(twice, 128, 2);
    for (const std::size_t entry : {132, 144}) {
        std::memcpy(&twice[entry], "wtpt", 4);
        putBigEndian32(twice, entry + 4, static_cast<std::uint32_t>(entry + 24));
        putBigEndian32(twice, entry + 8, 100);
    }
    Bytes noSignature = whole;
    std::memcpy(&noSignature[36], "acsq", 4);
    struct Row {
        const char* name;
        Bytes profile;
        bool describes;
    };
    const Row rows[] = {
        {"whole", whole, true},
        {"one larger than a marker", iccProfile(150000, "RGB ", 12), true},
        {"size 0", withSizeField(whole, 0), false},
        {"size 200", withSizeField(whole, 200), false},
        {"size 10000000", withSizeField(whole, 10000000), false},
        {"size 0xFFFFFFFF", withSizeField(whole, 0xFFFFFFFF), false},
        {"one byte more than its size",
         [&whole] {
             Bytes longer = whole;
             longer.push_back(0);
             return longer;
         }(),
         false},
        {"128-byte header alone", header(128, 0), false},
        {"no tags", header(132, 0), false},
        {"tag table past the end", header(300, 50), false},
        {"tag past the end", edited(140, 18604 - 144 + 1), false},
        {"tag wrapping around", edited(136, 0xFFFFFF00), false},
        {"tag at offset 0", edited(136, 0), false},
        {"a tag twice", twice, false},
        {"no acsp", noSignature, false},
        {"version 6", edited(8, 0x06000000), false},
        {"grey", iccProfile(18604, "GRAY", 13), false},
        {"CMYK", iccProfile(18604, "CMYK", 14), false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describesResult(row.profile), row.describes);
    }
}

// The WebP container's profile: the ICCP chunk after a VP8X chunk that
// flags it, whose bytes the file holds.
TEST(ColourProfile, ReadsTheWebpChunkOnlyWhereTheContainerHoldsIt) {
    const Bytes profile = iccProfile(300, "RGB ", 9);
    const Bytes simple = [] {
        Bytes riff{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
        appendLittleEndian32(riff, 2);
        riff.insert(riff.end(), {0x2F, 0});
        return riff;
    }();
    const Bytes good = withWebpProfile(simple, profile, 1, 1);
    Bytes cut = good;
    cut.resize(30 + 8 + 200);
    Bytes riffTooShort = good;
    riffTooShort[4] = 100;
    riffTooShort[5] = riffTooShort[6] = riffTooShort[7] = 0;
    struct Row {
        const char* name;
        Bytes file;
        bool found;
    };
    const Row rows[] = {
        {"extended, flagged", good, true},
        {"not flagged", withWebpProfile(simple, profile, 1, 1, false), false},
        // An ICC profile is padded to four bytes; the chunk to two.
        {"odd length", withWebpProfile(simple, iccProfile(301, "RGB ", 9), 1, 1), false},
        {"simple", simple, false},
        {"cut inside the chunk", cut, false},
        {"chunk past the RIFF's end", riffTooShort, false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        if (!row.file.empty()) {
            std::fwrite(row.file.data(), 1, row.file.size(), file);
        }
        EXPECT_EQ(webpColourProfile(file), row.found ? profile : Bytes{});
        std::fclose(file);
    }
}

}  // namespace
}  // namespace bandfocus
