// The streamed JPEG path against the library's own reader and writer: for
// every kind of JPEG, the bytes the tool writes and the warnings it prints
// are those of reading the picture whole, compositing the long way and
// encoding it with the library.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/jpeg_sink.hpp"
#include "codec/jpeg_source.hpp"
#include "codec/picture_io.hpp"
#include "tests/jpeg_maker.hpp"
#include "tests/oracle.hpp"
#include "tests/support.hpp"
#include "threads/executor.hpp"
#include "tool/pipeline.hpp"

namespace bandfocus {
namespace {

using testing::Kind;
using testing::makeJpeg;
using testing::TempDir;

// Whether `jpeg` holds the marker 0xFF `code`, for checking that a fixture
// is the kind it claims to be.
bool hasMarker(const std::vector<unsigned char>& jpeg, unsigned char code) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) {
            return true;
        }
    }
    return false;
}

// What the tool's pipeline writes for the picture file at `path`, on the
// calling thread and `helpers` more.
std::vector<unsigned char> streamed(const std::string& path, int helpers) {
    const std::unique_ptr<RowSource> source = openPicture(path);
    EXPECT_TRUE(source) << path;
    if (!source) {
        return {};
    }
    std::vector<unsigned char> bytes;
    const std::unique_ptr<RowSink> sink =
        jpegSink(source->width(), source->height(), source->colourProfile(),
                 [&bytes](const unsigned char* data, std::size_t size) {
                     bytes.insert(bytes.end(), data, data + size);
                     return true;
                 });
    Executor executor;
    executor.start(helpers);
    streamPicture(*source, *sink, buildToneTable(kToneGamma), executor, helpers,
                  pipelineShape(helpers + 1));
    return bytes;
}

// Whether `path` is a JPEG that the streamed decoder takes.
bool streams(const std::string& path) {
    File file(std::fopen(path.c_str(), "rb"));
    return file && startsAsJpeg(file.get()) && openJpegRows(std::move(file)) != nullptr;
}

// The same bytes and the same warnings as the library's way, whichever
// path the picture takes.
void expectSameAsLibrary(const std::string& path) {
    ::testing::internal::CaptureStderr();
    const std::vector<unsigned char> expected = oracle::expectedJpeg(path);
    const std::string expectedWarnings = ::testing::internal::GetCapturedStderr();
    for (const int helpers : {0, 2}) {
        ::testing::internal::CaptureStderr();
        const std::vector<unsigned char> actual = streamed(path, helpers);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(actual, expected) << path << ", " << helpers << " helpers";
        // Decoding twice prints the warnings twice.
        EXPECT_EQ(warnings, expectedWarnings) << path;
    }
}

cv::Mat samplesFor(const Kind& kind, int rows, int cols, unsigned seed) {
    const int channels = kind.input == JCS_GRAYSCALE ? 1 : kind.input == JCS_CMYK ? 4 : 3;
    return testing::noisePicture(rows, cols, CV_MAKETYPE(CV_8U, channels), seed);
}

const Kind kKinds[] = {
    {"baseline 4:2:0"},
    {"4:4:4", JCS_RGB, JCS_YCbCr, 1, 1},
    {"4:2:2", JCS_RGB, JCS_YCbCr, 2, 1},
    {"4:4:0", JCS_RGB, JCS_YCbCr, 1, 2},
    {"4:1:1", JCS_RGB, JCS_YCbCr, 4, 1},
    {"progressive", JCS_RGB, JCS_YCbCr, 2, 2, true},
    {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1},
    {"grey progressive", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, true},
    {"restart markers", JCS_RGB, JCS_YCbCr, 2, 2, false, false, false, 1},
    {"arithmetic", JCS_RGB, JCS_YCbCr, 2, 2, false, true},
    {"RGB, Adobe transform 0", JCS_RGB, JCS_RGB, 1, 1},
    {"EXIF-tagged", JCS_RGB, JCS_YCbCr, 2, 2, false, false, true},
    {"CMYK", JCS_CMYK, JCS_CMYK, 1, 1},
    {"YCCK", JCS_CMYK, JCS_YCCK, 2, 2},
};

TEST(JpegRows, EveryKindGivesTheLibrarysBytes) {
    TempDir dir;
    for (const Kind& kind : kKinds) {
        const std::string path = dir / "kind.jpg";
        const std::vector<unsigned char> jpeg = makeJpeg(samplesFor(kind, 61, 83, 7), kind);
        testing::writeBytes(path, jpeg);
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(hasMarker(jpeg, 0xC2), kind.progressive);
        EXPECT_EQ(hasMarker(jpeg, 0xC9), kind.arithmetic);
        EXPECT_EQ(hasMarker(jpeg, 0xD0), kind.restartRows > 0);
        EXPECT_EQ(hasMarker(jpeg, 0xE1), kind.exif);
        // JFIF (APP0) for YCbCr and grey, Adobe (APP14) for the rest.
        EXPECT_EQ(hasMarker(jpeg, 0xE0), !hasMarker(jpeg, 0xEE));
        // Four channels take the reader's own conversion, the rest stream.
        EXPECT_EQ(streams(path), kind.input != JCS_CMYK);
        expectSameAsLibrary(path);
    }
}

// Every width and height around the 8- and 16-pixel blocks of the
// subsampled and full-resolution layouts, from a single pixel up.
TEST(JpegRows, EverySizeAroundTheBlockEdgesGivesTheLibrarysBytes) {
    TempDir dir;
    const int sides[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33};
    for (const Kind& kind : {kKinds[0], kKinds[2], kKinds[6]}) {
        for (const int width : sides) {
            for (const int height : sides) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(width) + "x" +
                             std::to_string(height));
                const std::string path = dir / "size.jpg";
                testing::writeBytes(
                    path, makeJpeg(samplesFor(kind, height, width, width * 100 + height), kind));
                expectSameAsLibrary(path);
            }
        }
    }
}

// A file cut short decodes, with the library's warning, as the reader does.
TEST(JpegRows, TruncatedFileGivesTheLibrarysBytesAndWarning) {
    TempDir dir;
    for (const Kind& kind : {kKinds[0], kKinds[5], kKinds[8]}) {
        SCOPED_TRACE(kind.name);
        std::vector<unsigned char> jpeg = makeJpeg(samplesFor(kind, 120, 90, 3), kind);
        jpeg.resize(jpeg.size() * 6 / 10);
        testing::writeBytes(dir / "cut.jpg", jpeg);
        ::testing::internal::CaptureStderr();
        ASSERT_FALSE(readPicture(dir / "cut.jpg").empty());
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Premature end of JPEG file"),
                  std::string::npos);
        expectSameAsLibrary(dir / "cut.jpg");
    }
}

// Data the decoder cannot make a picture of, past a header it could read:
// the reader gives nothing, and the streamed path fails to load.
TEST(JpegRows, DataBrokenPastTheHeaderFailsToLoad) {
    TempDir dir;
    const Kind progressive = kKinds[5];
    std::vector<unsigned char> jpeg = makeJpeg(samplesFor(progressive, 64, 64, 5), progressive);
    // The second scan's spectral selection made impossible (start past end).
    int scans = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA && ++scans == 2) {
            const std::size_t components = jpeg[i + 4];
            jpeg[i + 5 + 2 * components] = 63;
            jpeg[i + 6 + 2 * components] = 1;
            break;
        }
    }
    ASSERT_EQ(scans, 2);
    testing::writeBytes(dir / "broken.jpg", jpeg);
    EXPECT_TRUE(readPicture(dir / "broken.jpg").empty());
    EXPECT_THROW(openPicture(dir / "broken.jpg"), LoadFailure);
}

// Rows the sink cannot pass on end the encoding with a write failure.
TEST(JpegRows, SinkReportsBytesThatCannotBeWritten) {
    std::size_t taken = 0;
    const std::unique_ptr<RowSink> sink =
        jpegSink(500, 400, {}, [&taken](const unsigned char*, std::size_t size) {
            taken += size;
            return taken < 100000;
        });
    const cv::Mat rows = testing::noisePicture(400, 500, CV_8UC3, 8);
    const auto writeAll = [&] {
        for (int row = 0; row < rows.rows; ++row) {
            const unsigned char* line = rows.ptr(row);
            sink->writeRows(&line, 1);
        }
        sink->finish();
    };
    EXPECT_THROW(writeAll(), WriteFailure);
}

}  // namespace
}  // namespace bandfocus
