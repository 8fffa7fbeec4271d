// The built tool, run as a user would run it, in a scratch folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "tests/oracle.hpp"
#include "tests/support.hpp"

namespace bandfocus {
namespace {

using testing::listFolder;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

const std::string kBanner = "<<< bandfocus  version 0.1  by the bandfocus authors >>>\n";
const std::string kUsage = "Usage: bandfocus filename\n";
const std::string kLoadError = "Error: cannot load image file.\n";
const std::string kWriteError = "Error: cannot write image file.\n";

constexpr uid_t kNobody = 65534;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    const std::vector<unsigned char> bytes = readBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Runs the tool with `args` in `folder`; as the unprivileged user when
// `dropRoot` is set and the tests run as root.
Outcome runTool(const std::vector<std::string>& args, const std::filesystem::path& folder,
                bool dropRoot = false) {
    TempDir capture;
    const std::string outPath = capture / "out";
    const std::string errPath = capture / "err";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        if (dropRoot && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(126);
        }
        // A run that hangs fails the test rather than the whole suite.
        ::alarm(30);
        std::vector<char*> argv{const_cast<char*>(BANDFOCUS_BINARY)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(BANDFOCUS_BINARY, argv.data());
        ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = slurp(outPath);
    outcome.err = slurp(errPath);
    return outcome;
}

std::string generated(const std::string& name) {
    return "generated image(" + name + ").\n";
}

TEST(Cli, WrongNumberOfArgumentsPrintsUsageAndSucceeds) {
    TempDir dir;
    writeBytes(dir / "a.png", {});
    const std::vector<std::vector<std::string>> cases = {{}, {"a.png", "b.png"}, {"a", "b", "c"}};
    for (const auto& args : cases) {
        const Outcome outcome = runTool(args, dir.path());
        EXPECT_EQ(outcome.out, kBanner + kUsage);
        EXPECT_EQ(outcome.status, 0);
    }
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"a.png"});
}

TEST(Cli, UnloadablePictureFailsWithoutOutput) {
    TempDir dir;
    writeBytes(dir / "empty.jpg", {});
    writeBytes(dir / "junk.png", std::vector<unsigned char>(1000, 0x42));
    std::filesystem::create_directory(dir.path() / "folder.jpg");
    for (const std::string name : {"missing.jpg", "empty.jpg", "junk.png", "folder.jpg", ""}) {
        const Outcome outcome = runTool({name}, dir.path());
        EXPECT_EQ(outcome.out, kBanner + kLoadError) << name;
        EXPECT_EQ(outcome.status, 1) << name;
    }
    EXPECT_EQ(listFolder(dir.path()),
              (std::vector<std::string>{"empty.jpg", "folder.jpg", "junk.png"}));
}

struct PictureCase {
    const char* argument;  // also the file's path, relative to the folder
    const char* encodeAs;  // extension whose encoder makes the file
    int type;
};

// Each picture is loaded by its content, processed and written beside it;
// the bytes equal the long-way composition's.
TEST(Cli, WritesTheResultBesideEachPicture) {
    const PictureCase cases[] = {
        {"photo.jpg", ".jpg", CV_8UC3},
        {"photo", ".png", CV_8UC3},
        {"scan.png", ".png", CV_8UC3},
        {"x.jpg", ".png", CV_8UC3},  // a PNG under a JPEG name
        {"sub/dir/deep.png", ".png", CV_16UC3},
        {"grey.pgm", ".pgm", CV_8UC1},
        {"alpha.png", ".png", CV_8UC4},
        {"scan.tiff", ".tiff", CV_8UC3},
        {"odd name ü -x.bmp", ".bmp", CV_8UC3},
    };
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "sub/dir");
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.argument);
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(cv::imencode(c.encodeAs, testing::noisePicture(57, 43, c.type, 11), bytes));
        writeBytes(dir / c.argument, bytes);
        const Outcome outcome = runTool({c.argument}, dir.path());
        const std::string output = std::string(c.argument) + ".tiltshift.jpg";
        EXPECT_EQ(outcome.out, kBanner + generated(output));
        EXPECT_EQ(outcome.status, 0);
        ASSERT_TRUE(std::filesystem::exists(dir.path() / output));
        EXPECT_EQ(readBytes(dir / output), oracle::expectedJpeg(dir / c.argument));
        EXPECT_EQ(cv::imread(dir / output, cv::IMREAD_UNCHANGED).type(), CV_8UC3);
    }
    EXPECT_EQ(listFolder(dir.path() / "sub/dir"),
              (std::vector<std::string>{"deep.png", "deep.png.tiltshift.jpg"}));
}

TEST(Cli, KeepsTheStoredOrientationOfATaggedJpeg) {
    TempDir dir;
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", testing::noisePicture(30, 80, CV_8UC3, 12), jpeg));
    // APP1 Exif block with orientation 6 (turned), right after SOI.
    const std::vector<unsigned char> exif = {
        0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
        1,    0,    0x12, 0x01, 3,   0,   1,   0,   0, 0, 6,   0,   0,    0, 0, 0, 0, 0};
    jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());
    writeBytes(dir / "turned.jpg", jpeg);
    const Outcome outcome = runTool({"turned.jpg"}, dir.path());
    ASSERT_EQ(outcome.status, 0);
    const std::string output = dir / "turned.jpg.tiltshift.jpg";
    EXPECT_EQ(cv::imread(output, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION).size(),
              cv::Size(80, 30));
    EXPECT_EQ(readBytes(output), oracle::expectedJpeg(dir / "turned.jpg"));
}

TEST(Cli, NamesOutputsAfterAnyArgument) {
    TempDir dir;
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", testing::noisePicture(25, 25, CV_8UC3, 13), png));
    writeBytes(dir / "p.png", png);

    // An absolute path, and the tool's own output as its input.
    const std::string absolute = dir / "p.png";
    EXPECT_EQ(runTool({absolute}, "/").out, kBanner + generated(absolute + ".tiltshift.jpg"));
    const std::string twice = "p.png.tiltshift.jpg";
    EXPECT_EQ(runTool({twice}, dir.path()).out, kBanner + generated(twice + ".tiltshift.jpg"));
    EXPECT_EQ(readBytes(dir / (twice + ".tiltshift.jpg")), oracle::expectedJpeg(dir / twice));

    // A path far longer than a fixed name buffer would hold.
    std::filesystem::path longPath = dir.path();
    std::string relative;
    for (int i = 0; i < 6; ++i) {
        const std::string part(200, static_cast<char>('a' + i));
        longPath /= part;
        relative += part + "/";
    }
    std::filesystem::create_directories(longPath);
    relative += "p.png";
    writeBytes((longPath / "p.png").string(), png);
    ASSERT_GT(relative.size(), 1100u);
    const Outcome outcome = runTool({relative}, dir.path());
    EXPECT_EQ(outcome.out, kBanner + generated(relative + ".tiltshift.jpg"));
    EXPECT_TRUE(std::filesystem::exists(longPath / "p.png.tiltshift.jpg"));
}

TEST(Cli, ReplacesAnExistingOutput) {
    TempDir dir;
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", testing::noisePicture(30, 20, CV_8UC3, 14), png));
    writeBytes(dir / "p.png", png);
    writeBytes(dir / "p.png.tiltshift.jpg", std::vector<unsigned char>(5000000, 1));
    EXPECT_EQ(runTool({"p.png"}, dir.path()).status, 0);
    EXPECT_EQ(readBytes(dir / "p.png.tiltshift.jpg"), oracle::expectedJpeg(dir / "p.png"));
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"p.png", "p.png.tiltshift.jpg"}));
}

// A failed write is reported, keeps the old output as it was and leaves no
// temporary file behind.
TEST(Cli, FailedWriteIsReportedAndKeepsTheOldOutput) {
    TempDir dir;
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", testing::noisePicture(30, 20, CV_8UC3, 15), png));
    const std::vector<unsigned char> old(1234, 7);

    // Read-only folder.
    const std::filesystem::path locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    writeBytes((locked / "p.png").string(), png);
    writeBytes((locked / "p.png.tiltshift.jpg").string(), old);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(locked, std::filesystem::perms(0555));
    const Outcome outcome = runTool({"p.png"}, locked, /*dropRoot=*/true);
    EXPECT_EQ(outcome.out, kBanner + kWriteError);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(readBytes((locked / "p.png.tiltshift.jpg").string()), old);
    EXPECT_EQ(listFolder(locked), (std::vector<std::string>{"p.png", "p.png.tiltshift.jpg"}));

    // The output name taken by a folder.
    writeBytes(dir / "q.png", png);
    std::filesystem::create_directory(dir.path() / "q.png.tiltshift.jpg");
    const Outcome taken = runTool({"q.png"}, dir.path());
    EXPECT_EQ(taken.out, kBanner + kWriteError);
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(listFolder(dir.path()),
              (std::vector<std::string>{"locked", "q.png", "q.png.tiltshift.jpg"}));
}

std::vector<unsigned char> encoded(const char* extension, const cv::Mat& picture) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes));
    return bytes;
}

// A JPEG whose frame header claims 60000 x 60000 pixels, cut right after its
// scan header: no pixel data behind the claim.
std::vector<unsigned char> hugeClaimJpeg() {
    std::vector<unsigned char> jpeg = encoded(".jpg", testing::noisePicture(8, 8, CV_8UC3, 16));
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            jpeg[i + 5] = jpeg[i + 7] = 60000 >> 8;
            jpeg[i + 6] = jpeg[i + 8] = 60000 & 0xFF;
        }
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {  // SOS: keep its header only
            jpeg.resize(i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]));
            break;
        }
    }
    return jpeg;
}

std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Input the reader cannot make a picture of ends with the load error, no
// output and nothing left behind, however it is broken.
TEST(Cli, BrokenInputIsRefusedCleanly) {
    const std::vector<unsigned char> png =
        encoded(".png", testing::noisePicture(64, 64, CV_8UC3, 17));
    cv::RNG rng(18);
    std::vector<unsigned char> noise(100000);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    const std::pair<const char*, std::vector<unsigned char>> cases[] = {
        {"empty.png", {}},
        {"noise.jpg", noise},
        {"half.png", cut(png, png.size() / 2)},
        {"header-only.png", cut(png, 33)},  // signature and IHDR
        {"huge-claim.jpg", hugeClaimJpeg()},
    };
    for (const auto& [name, bytes] : cases) {
        TempDir dir;
        writeBytes(dir / name, bytes);
        const Outcome outcome = runTool({name}, dir.path());
        EXPECT_EQ(outcome.out, kBanner + kLoadError) << name;
        EXPECT_EQ(outcome.status, 1) << name;
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{name}) << name;
    }
}

// A JPEG cut short still decodes, with the decoder's warnings on standard
// error, and is processed.
TEST(Cli, TruncatedJpegIsProcessedWithWarnings) {
    TempDir dir;
    const std::vector<unsigned char> jpeg =
        encoded(".jpg", testing::noisePicture(120, 90, CV_8UC3, 19));
    writeBytes(dir / "cut.jpg", cut(jpeg, jpeg.size() * 6 / 10));
    const Outcome outcome = runTool({"cut.jpg"}, dir.path());
    EXPECT_EQ(outcome.out, kBanner + generated("cut.jpg.tiltshift.jpg"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.err.empty());
    EXPECT_EQ(readBytes(dir / "cut.jpg.tiltshift.jpg"), oracle::expectedJpeg(dir / "cut.jpg"));
}

// Names are handed to the file system as they are: spaces, letters beyond
// ASCII and a leading dash are no options.
TEST(Cli, UnusualNamesAreJustNames) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "a b");
    const std::vector<unsigned char> png =
        encoded(".png", testing::noisePicture(20, 30, CV_8UC3, 20));
    for (const std::string name : {"-x.png", "--help", "a b/ü ñ 写真.png", " lead.png"}) {
        writeBytes(dir / name, png);
        const std::string output = name + ".tiltshift.jpg";
        const Outcome outcome = runTool({name}, dir.path());
        EXPECT_EQ(outcome.out, kBanner + generated(output)) << name;
        EXPECT_EQ(outcome.status, 0) << name;
        EXPECT_EQ(readBytes(dir / output), oracle::expectedJpeg(dir / name)) << name;
    }
}

}  // namespace
}  // namespace bandfocus
