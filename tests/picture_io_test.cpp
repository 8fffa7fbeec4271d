// What the library's reader and writer do with real files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "codec/picture_io.hpp"
#include "codec/rows.hpp"
#include "tests/support.hpp"
#include "tests/whole_picture.hpp"

namespace bandfocus {
namespace {

using testing::TempDir;

// A JPEG of `picture` with an EXIF block whose orientation tag says the
// camera was turned (6: the stored picture must be turned clockwise).
std::vector<unsigned char> jpegWithOrientation(const cv::Mat& picture, int orientation) {
    std::vector<unsigned char> jpeg;
    EXPECT_TRUE(cv::imencode(".jpg", picture, jpeg));
    const std::vector<unsigned char> exif = {
        0xFF,
        0xE1,
        0x00,
        0x22,  // APP1, 34 bytes
        'E',
        'x',
        'i',
        'f',
        0,
        0,  // Exif header
        'I',
        'I',
        0x2A,
        0x00,
        0x08,
        0x00,
        0x00,
        0x00,  // little-endian TIFF, IFD at 8
        0x01,
        0x00,  // one entry
        0x12,
        0x01,
        0x03,
        0x00,
        0x01,
        0x00,
        0x00,
        0x00,  // Orientation, SHORT, 1 value
        static_cast<unsigned char>(orientation),
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,  // no next IFD
    };
    jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());  // right after SOI
    return jpeg;
}

// Writes `picture` with the library's writer and reads it back as the tool does.
cv::Mat writeAndRead(const TempDir& dir, const std::string& name, const cv::Mat& picture) {
    EXPECT_TRUE(cv::imwrite(dir / name, picture)) << name;
    return readPicture(dir / name);
}

struct FormatCase {
    const char* extension;
    int type;          // what is written
    int channelsRead;  // what the reader gives back
    bool lossless;
};

// Every format is recognised by its content: the same bytes under a name
// with no or the wrong extension read the same.
TEST(LibraryReader, ReadsEachFormatByContent) {
    const FormatCase formats[] = {
        {".bmp", CV_8UC3, 3, true},  {".jpg", CV_8UC3, 3, false},  {".ras", CV_8UC3, 3, true},
        {".ppm", CV_8UC3, 3, true},  {".pgm", CV_8UC1, 1, true},   {".pbm", CV_8UC1, 1, false},
        {".tiff", CV_8UC3, 3, true}, {".png", CV_8UC3, 3, true},   {".jp2", CV_8UC3, 3, false},
        {".webp", CV_8UC3, 3, true}, {".pfm", CV_32FC3, 3, false}, {".hdr", CV_32FC3, 3, false},
    };
    TempDir dir;
    for (const FormatCase& format : formats) {
        SCOPED_TRACE(format.extension);
        const cv::Mat picture = testing::noisePicture(70, 67, format.type, 3);
        const std::string named = dir / (std::string("picture") + format.extension);
        ASSERT_TRUE(cv::imwrite(named, picture));
        const std::string misnamed = dir / "misnamed.jpg";
        const std::string bare = dir / "bare";
        testing::writeBytes(misnamed, testing::readBytes(named));
        testing::writeBytes(bare, testing::readBytes(named));
        const cv::Mat reference = readPicture(named);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(reference.type(), CV_MAKETYPE(CV_8U, format.channelsRead));
        EXPECT_EQ(reference.size(), picture.size());
        if (format.lossless &&
            !(format.extension == std::string(".tiff") && testing::readerMisreadsTiffColours())) {
            EXPECT_EQ(cv::norm(reference, picture, cv::NORM_INF), 0);
        }
        for (const std::string& other : {misnamed, bare}) {
            const cv::Mat again = readPicture(other);
            ASSERT_EQ(again.size(), reference.size()) << other;
            EXPECT_EQ(cv::norm(again, reference, cv::NORM_INF), 0) << other;
        }
    }
}

TEST(LibraryReader, ReducesSixteenBitSamplesToEight) {
    TempDir dir;
    const cv::Mat deep = testing::noisePicture(20, 20, CV_16UC3, 4);
    const cv::Mat read = writeAndRead(dir, "deep.png", deep);
    ASSERT_EQ(read.type(), CV_8UC3);
    cv::Mat high;
    deep.convertTo(high, CV_8U, 1.0 / 256);  // rounds; the reader may drop the low byte
    EXPECT_LE(cv::norm(read, high, cv::NORM_INF), 1);
}

TEST(LibraryReader, DropsAlphaAndKeepsColourAsStored) {
    TempDir dir;
    cv::Mat rgba = testing::noisePicture(16, 16, CV_8UC4, 5);
    rgba.col(3).setTo(cv::Scalar(10, 20, 30, 0));  // fully transparent column
    const cv::Mat read = writeAndRead(dir, "alpha.png", rgba);
    ASSERT_EQ(read.type(), CV_8UC3);
    cv::Mat colour;
    cv::cvtColor(rgba, colour, cv::COLOR_BGRA2BGR);
    EXPECT_EQ(cv::norm(read, colour, cv::NORM_INF), 0);
}

// A PAM with more samples a pixel than the channels read (grey or RGB with
// alpha, at 8 and 16 bits) has every pixel of every row read; the reader
// used to convert only the first 1/DEPTH of each row, leaving the rest as
// its buffer happened to hold.
TEST(LibraryReader, ReadsEveryPixelOfAPamWithAlpha) {
    if (BANDFOCUS_SYSTEM_OPENCV) {
        GTEST_SKIP() << "the distribution's OpenCV reader is not patched";
    }
    TempDir dir;
    const struct {
        const char* tupleType;
        int depth;   // samples a pixel
        int maxval;  // 255 or 65535
    } cases[] = {{"RGB_ALPHA", 4, 255}, {"GRAYSCALE_ALPHA", 2, 255}, {"RGB_ALPHA", 4, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tupleType) + " " + std::to_string(c.maxval));
        const int width = 37;
        const int height = 5;
        const int bytes = c.maxval > 255 ? 2 : 1;
        const cv::Mat samples = testing::noisePicture(height, width * c.depth * bytes, CV_8UC1, 11);
        const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " +
                                   std::to_string(height) + "\nDEPTH " + std::to_string(c.depth) +
                                   "\nMAXVAL " + std::to_string(c.maxval) + "\nTUPLTYPE " +
                                   c.tupleType + "\nENDHDR\n";
        std::vector<unsigned char> file(header.begin(), header.end());
        file.insert(file.end(), samples.datastart, samples.dataend);
        testing::writeBytes(dir / "p.pam", file);
        // Each pixel's colour as the reader gives it: blue, green, red, each
        // sample's top byte (PAM is big-endian).
        cv::Mat expected(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned char* pixel =
                    samples.ptr(y) + static_cast<std::ptrdiff_t>(x) * c.depth * bytes;
                const auto sample = [&](int i) {
                    return pixel[static_cast<std::ptrdiff_t>(i) * bytes];
                };
                expected.at<cv::Vec3b>(y, x) = c.depth == 2
                                                   ? cv::Vec3b(sample(0), sample(0), sample(0))
                                                   : cv::Vec3b(sample(2), sample(1), sample(0));
            }
        }
        const cv::Mat read = readPicture(dir / "p.pam");
        ASSERT_EQ(read.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0);
    }
}

TEST(LibraryReader, GreyStaysOneChannelAndIsWidenedToThreeEqualOnes) {
    TempDir dir;
    const cv::Mat grey = testing::noisePicture(9, 14, CV_8UC1, 6);
    const cv::Mat read = writeAndRead(dir, "grey.png", grey);
    ASSERT_EQ(read.type(), CV_8UC1);
    const cv::Mat working = toWorkingImage(read);
    ASSERT_EQ(working.type(), CV_8UC3);
    std::vector<cv::Mat> channels;
    cv::split(working, channels);
    for (const cv::Mat& channel : channels) {
        EXPECT_EQ(cv::norm(channel, grey, cv::NORM_INF), 0);
    }
}

// The library turns pictures by their EXIF tag unless told not to; the tool
// keeps the stored orientation.
TEST(LibraryReader, KeepsStoredOrientationDespiteExifTag) {
    TempDir dir;
    const cv::Mat picture = testing::noisePicture(20, 48, CV_8UC3, 8);
    testing::writeBytes(dir / "turned.jpg", jpegWithOrientation(picture, 6));
    EXPECT_EQ(readPicture(dir / "turned.jpg").size(), picture.size());
    EXPECT_EQ(cv::imread(dir / "turned.jpg", cv::IMREAD_ANYCOLOR).size(),
              cv::Size(picture.rows, picture.cols))
        << "the library's default no longer turns tagged pictures";
}

TEST(LibraryReader, GivesNothingForFilesItCannotRead) {
    TempDir dir;
    testing::writeBytes(dir / "empty.jpg", {});
    testing::writeBytes(dir / "text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    for (const std::string& path :
         {dir / "missing.jpg", dir / "empty.jpg", dir / "text.png", dir.path().string()}) {
        EXPECT_TRUE(readPicture(path).empty()) << path;
    }
}

// An 8 x 8 OpenEXR picture, as the distribution's OpenCV writes it.
std::vector<unsigned char> exrPicture() {
    const std::string hex =
        "762f3101020000006368616e6e656c730063686c697374003700000042000200000000000000010000000100"
        "000047000200000000000000010000000100000052000200000000000000010000000100000000636f6d7072"
        "657373696f6e00636f6d7072657373696f6e0001000000036461746157696e646f7700626f78326900100000"
        "0000000000000000000700000007000000646973706c617957696e646f7700626f7832690010000000000000"
        "000000000007000000070000006c696e654f72646572006c696e654f72646572000100000000706978656c41"
        "7370656374526174696f00666c6f617400040000000000803f73637265656e57696e646f7743656e74657200"
        "7632660008000000000000000000000073637265656e57696e646f77576964746800666c6f61740004000000"
        "0000803f004101000000000000000000002b000000785e63684005beff1951617d230adc32aa9ebaeaf73ba2"
        "40de4f7ca8f0233f0a741e554f55f50065b17fcd";
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The lean build leaves the EXR codec out; the distribution's OpenCV reads it.
TEST(LibraryReader, ReadsExrOnlyWithTheSystemLibrary) {
    TempDir dir;
    testing::writeBytes(dir / "p.exr", exrPicture());
    const cv::Mat read = readPicture(dir / "p.exr");
    if (BANDFOCUS_SYSTEM_OPENCV) {
        EXPECT_EQ(read.size(), cv::Size(8, 8));
    } else {
        EXPECT_TRUE(read.empty());
    }
}

// The encoder gives the writer's bytes: quality 95, baseline, standard tables.
TEST(LibraryWriter, EncodedBytesEqualWhatTheWriterWrites) {
    TempDir dir;
    const cv::Mat picture = testing::noisePicture(40, 56, CV_8UC3, 9);
    ASSERT_TRUE(cv::imwrite(dir / "written.jpg", picture));
    const std::vector<unsigned char> encoded = encodeJpeg(picture);
    EXPECT_EQ(encoded, testing::readBytes(dir / "written.jpg"));
    std::vector<unsigned char> explicit95;
    ASSERT_TRUE(cv::imencode(".jpg", picture, explicit95, {cv::IMWRITE_JPEG_QUALITY, 95}));
    EXPECT_EQ(encoded, explicit95);
    const auto hasMarker = [&](unsigned char marker) {
        for (std::size_t i = 0; i + 1 < encoded.size(); ++i) {
            if (encoded[i] == 0xFF && encoded[i + 1] == marker) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(hasMarker(0xC0)) << "baseline frame";
    EXPECT_FALSE(hasMarker(0xC2)) << "progressive frame";
}

// A file given a buffer reads into it: its first byte brings the buffer's
// size from the system at once (a size alone would be ignored), and moved
// on, as the sources take their file, it reads the rest of its bytes
// through the buffer that went with it.
TEST(PictureFile, ReadsThroughTheBufferItWasGiven) {
    const TempDir dir;
    std::vector<unsigned char> bytes(std::size_t{5} << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    }
    std::ofstream(dir / "bytes", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    for (const std::size_t size :
         {std::size_t{1} << 10, std::size_t{1} << 16, std::size_t{4} << 20}) {
        File file(std::fopen((dir / "bytes").c_str(), "rb"));
        ASSERT_TRUE(file);
        bufferFile(file, size);
        ASSERT_EQ(std::fgetc(file.get()), bytes[0]);
        EXPECT_EQ(::lseek(::fileno(file.get()), 0, SEEK_CUR), static_cast<off_t>(size)) << size;
        const File moved = std::move(file);
        std::vector<unsigned char> rest(bytes.size());
        ASSERT_EQ(std::fread(rest.data(), 1, rest.size(), moved.get()), bytes.size() - 1) << size;
        EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), rest.begin())) << size;
    }
}

}  // namespace
}  // namespace bandfocus
