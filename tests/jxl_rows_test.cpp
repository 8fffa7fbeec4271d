// JPEG XL through libjxl: every kind of file gives the result of the PNG
// that djxl, of the same libjxl, writes of it (its colour profile
// included), and a file libjxl cannot read is refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <jxl/version.h>

#include "codec/jxl_source.hpp"
#include "codec/picture_io.hpp"
#include "tests/jxl_maker.hpp"
#include "tests/support.hpp"
#include "tests/tool_rows.hpp"
#include "tool/threads.hpp"
#include "tool/tilt_shift.hpp"

namespace bandfocus {
namespace {

// As the tool does before its first picture: OpenCV starts no threads of
// its own, so that the decoder's child process is forked from a process of
// one thread (qemu's user emulation fails a fork from more).
[[maybe_unused]] const bool kThreadsPrepared = (prepareThreads(), true);

using Bytes = std::vector<unsigned char>;
using testing::JxlKind;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// The tool's result for the picture at `path`, or its message.
struct Result {
    const char* error = nullptr;
    Bytes bytes;
};

Result resultOf(const std::string& path) {
    std::string output;
    Result result;
    result.error = tiltShift(path, output);
    if (result.error == nullptr) {
        result.bytes = readBytes(output);
    }
    return result;
}

// Before 0.9, djxl scales libjxl's full-range samples once more by the
// file's depth where that is neither 8 nor 16 bits, so that its PNG holds
// them wrapped round: the tool reads them as libjxl gives them, as later
// releases' djxl writes them.
constexpr bool kDjxlWritesEveryDepth =
    JPEGXL_NUMERIC_VERSION >= JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0);

// Emulated, the tool's libjxl is the target machine's and djxl this
// machine's: their floating-point work differs by architecture, so only
// lossless pictures, whose samples are exact, can be compared.
bool comparable(const JxlKind& kind) {
    return kind.lossless || !testing::emulated();
}

TEST(JxlRows, EveryKindGivesTheResultOfDjxlsPng) {
    const TempDir dir;
    const std::vector<JxlKind> kinds = testing::thinned<JxlKind>({
        {"lossy"},
        {"lossless", true},
        {"container", false, 8, false, false, 1, 1, true},
        {"grey", false, 8, true},
        {"grey-lossless", true, 8, true},
        {"alpha", false, 8, false, true},
        {"sixteen-bits", true, 16},
        {"twelve-bits", true, 12},
        {"ten-bits-lossy", false, 10},
        {"four-bits", true, 4},
        {"sixteen-bits-lossy", false, 16},
        {"turned", false, 8, false, false, 6},
        {"mirrored", true, 8, false, false, 2},
        {"animation", false, 8, false, false, 1, 3},
        {"display-p3", false, 8, false, false, 1, 1, false, true},
        {"display-p3-lossless", true, 8, false, false, 1, 1, false, true},
    });
    for (const JxlKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string jxl = dir / (std::string(kind.name) + ".jxl");
        const std::string png = dir / (std::string(kind.name) + ".png");
        std::string why;
        // Odd sides, more than one group of 256 across and down.
        ASSERT_TRUE(testing::makeJxl(jxl, 301, 283, kind, why)) << why;
        ASSERT_TRUE(testing::convertJxlToPng(jxl, png, why)) << why;
        const Result fromJxl = resultOf(jxl);
        const Result fromPng = resultOf(png);
        ASSERT_EQ(fromJxl.error, nullptr);
        ASSERT_EQ(fromPng.error, nullptr);
        if (!kDjxlWritesEveryDepth && kind.bits != 8 && kind.bits != 16) {
            std::printf("%s: not compared, as this djxl writes its samples wrapped\n", kind.name);
            continue;
        }
        if (!comparable(kind)) {
            std::printf("%s: not compared, as djxl is another machine's\n", kind.name);
            continue;
        }
        EXPECT_TRUE(fromJxl.bytes == fromPng.bytes);
    }
}

// Decoded ahead of the rows read, on threads of the run's (the reading
// thread joining in as it waits), the rows are those decoded on the reading
// thread alone; a file that ends early ends the reading, and never hangs it.
TEST(JxlRows, RowsAreTheSameOnAnyNumberOfThreads) {
    const TempDir dir;
    const JxlKind kinds[] = {{"lossy"}, {"turned-lossless", true, 8, false, false, 5}};
    for (const JxlKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Taller than the rows decoded ahead, and several groups across.
        const std::string jxl = dir / (std::string(kind.name) + ".jxl");
        const std::string png = dir / (std::string(kind.name) + ".png");
        std::string why;
        ASSERT_TRUE(testing::makeJxl(jxl, 520, 1100, kind, why)) << why;
        ASSERT_TRUE(testing::convertJxlToPng(jxl, png, why)) << why;
        const cv::Mat expected =
            comparable(kind) ? testing::toolRows(png, 0) : testing::toolRows(jxl, 0);
        ASSERT_FALSE(expected.empty());
        for (const int threads : testing::threadCounts({0, 1, 3})) {
            const cv::Mat rows = testing::toolRows(jxl, threads);
            EXPECT_TRUE(testing::sameRows(rows, expected))
                << threads << " threads: " << testing::firstDifference(rows, expected);
        }
        Bytes cut = readBytes(jxl);
        cut.resize(cut.size() / 2);
        writeBytes(dir / "cut.jxl", cut);
        for (const int threads : {0, 3}) {
            EXPECT_TRUE(testing::toolRows(dir / "cut.jxl", threads).empty()) << threads;
        }
    }
}

// A bare codestream whose header says `side` x `side` pixels (8-bit
// sRGB, every default) and which ends there, before its first frame.
Bytes headerOnly(std::uint32_t side) {
    Bytes bytes{0xFF, 0x0A};
    int used = 8;  // bits of the last byte taken
    const auto put = [&](std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= static_cast<unsigned char>(((value >> i) & 1U) << used);
            ++used;
        }
    };
    put(0, 1);  // not small
    put(2, 2);  // the height in 18 bits, less one
    put(side - 1, 18);
    put(1, 3);  // width 1:1
    put(1, 1);  // all image metadata default
    return bytes;
}

// A file libjxl cannot read, or whose picture no JPEG can hold, is a
// picture that cannot be loaded, and nothing is written.
TEST(JxlRows, RefusesWhatItCannotDecode) {
    const TempDir dir;
    std::string why;
    const std::string whole = dir / "whole.jxl";
    ASSERT_TRUE(testing::makeJxl(whole, 301, 283, {"lossy"}, why)) << why;
    Bytes cut = readBytes(whole);
    cut.resize(cut.size() * 2 / 3);
    Bytes damaged = readBytes(whole);
    for (std::size_t i = damaged.size() / 3; i < damaged.size(); i += 7) {
        damaged[i] = static_cast<unsigned char>(damaged[i] ^ 0x5A);
    }
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"cut.jxl", cut},
        {"damaged.jxl", damaged},
        {"signature-only.jxl", {0xFF, 0x0A}},
        {"65500.jxl", headerOnly(65500)},
        {"65501.jxl", headerOnly(65501)},
        {"container-only.jxl", {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / c.name, c.bytes);
        std::string output;
        EXPECT_STREQ(tiltShift(dir / c.name, output), kLoadError);
        EXPECT_FALSE(std::filesystem::exists(dir / (std::string(c.name) + kOutputSuffix)));
    }
}

// Told by its first bytes, never by its name; files that only start alike
// are not taken for one.
TEST(JxlRows, KnowsTheFileByItsFirstBytes) {
    const struct {
        Bytes lead;
        bool jxl;
    } cases[] = {
        {{0xFF, 0x0A, 0xFA}, true},
        {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0}, true},
        {{0xFF}, false},
        {{0xFF, 0xD8, 0xFF}, false},
        {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87}, false},
        {{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'j', 'x', 'l', ' '}, false},
    };
    for (const auto& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(c.lead.data(), 1, c.lead.size(), file);
        std::rewind(file);
        EXPECT_EQ(startsAsJxl(file), c.jxl) << c.lead.size() << " bytes";
        std::fclose(file);
    }
}

// libjxl's floats as its own conversion makes integers of them, before
// the top 8 bits are kept.
TEST(JxlRows, ConvertsFloatsAsLibjxlDoes) {
    const float nan = std::nanf("");
    const float in[] = {-0.5F, 0.0F, 0.5F / 255, 1.5F / 255, 0.5F, 1.0F, 2.0F, nan};
    unsigned char eight[8] = {};
    jxlFloatsToEightBits(in, 8, 8, eight);
    // Ties to even: 0.5 to 0, 1.5 to 2; 127.5 to 128.
    EXPECT_EQ(Bytes(eight, eight + 8), (Bytes{0, 0, 0, 2, 128, 255, 255, 0}));
    unsigned char sixteen[8] = {};
    jxlFloatsToEightBits(in, 8, 16, sixteen);
    // 1.5 / 255 x 65535 = 385.5, to 386: 0x01; 32767.5 to 32768: 0x80.
    EXPECT_EQ(Bytes(sixteen, sixteen + 8), (Bytes{0, 0, 0, 1, 128, 255, 255, 0}));
}

}  // namespace
}  // namespace bandfocus
