// The built tool, run as a user would run it, in a scratch folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jxl/version.h>
#include <libheif/heif.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/heif_maker.hpp"
#include "tests/jxl_maker.hpp"
#include "tests/oracle.hpp"
#if BANDFOCUS_VIDEO_TESTS
#include "tests/video_maker.hpp"
#endif
#include "tests/support.hpp"
#include "tool/replace_file.hpp"

namespace bandfocus {
namespace {

using testing::listFolder;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

const std::string kBanner = "<<< bandfocus  version 0.1  by the bandfocus authors >>>\n";
const std::string kUsage = "Usage: bandfocus filename\n";
const std::string kLoadError = "Error: cannot load image file.\n";
const std::string kProcessError = "Error: cannot process image file.\n";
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

std::string copyTool(const TempDir& dir, bool video) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::string path = dir / "bandfocus";
    std::filesystem::copy_file(BANDFOCUS_BINARY, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
#if BANDFOCUS_VIDEO_TESTS
    if (video) {
        std::filesystem::copy_file(BANDFOCUS_VIDEO_LIBRARY_FILE, dir / "bandfocus-video.so");
        std::filesystem::permissions(dir / "bandfocus-video.so", std::filesystem::perms(0644));
    }
#else
    (void)video;
#endif
    return path;
}

// A copy of the tool that every user can run, wherever the checkout lives,
// with the video library beside it where `video` says and it is built.
const std::string& reachableBinary(bool video) {
    static const TempDir dirs[2];
    static const std::string copies[2] = {[] { return copyTool(dirs[0], false); }(),
                                          [] { return copyTool(dirs[1], true); }()};
    return copies[video ? 1 : 0];
}

// The command the tool is run through where it is built for another
// machine (the emulator and its options, separated by spaces); empty here.
std::vector<std::string> emulator() {
    std::vector<std::string> words;
    std::istringstream command(BANDFOCUS_EMULATOR);
    for (std::string word; command >> word;) {
        words.push_back(word);
    }
    return words;
}

// This process, and what it runs, on one processor and within `bytes` of
// address space: on one processor the tool starts no helpers, so that what
// it needs does not change with the machine.
bool confine(rlim_t bytes) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    int first = 0;
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &allowed)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    const rlimit limit{bytes, bytes};
    return ::sched_setaffinity(0, sizeof one, &one) == 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// The tool started with `args` in `folder`, as the unprivileged user when
// `dropRoot` is set and the tests run as root, confined to `addressSpace`
// bytes on one processor when that is given; `finish` waits for its end.
class ToolRun {
  public:
    ToolRun(const std::vector<std::string>& args, const std::filesystem::path& folder,
            bool dropRoot = false, rlim_t addressSpace = RLIM_INFINITY, bool videoLibrary = true) {
        const std::string binary = dropRoot ? reachableBinary(videoLibrary) : BANDFOCUS_BINARY;
        std::vector<std::string> words = emulator();
        words.push_back(binary);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const std::string outPath = capture_ / "out";
        const std::string errPath = capture_ / "err";
        child_ = ::fork();
        if (child_ == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
                ::chdir(folder.c_str()) != 0) {
                ::_exit(126);
            }
            if (dropRoot && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                 ::setuid(kNobody) != 0)) {
                ::_exit(126);
            }
            if (addressSpace != RLIM_INFINITY && !confine(addressSpace)) {
                ::_exit(126);
            }
            // A run that hangs fails the test rather than the whole suite.
            ::alarm(30);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;
    // A run the test leaves unfinished is killed.
    ~ToolRun() {
        if (child_ > 0) {
            if (!ended()) {
                ::kill(child_, SIGKILL);
            }
            finish();
        }
    }
    pid_t pid() const { return child_; }
    // Whether it has ended, without waiting.
    bool ended() {
        if (!ended_) {
            ended_ = ::waitpid(child_, &status_, WNOHANG) == child_;
        }
        return ended_;
    }

    Outcome finish() {
        if (!ended_) {
            ::waitpid(child_, &status_, 0);
        }
        child_ = -1;
        Outcome outcome;
        outcome.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        outcome.out = slurp(capture_ / "out");
        outcome.err = slurp(capture_ / "err");
        return outcome;
    }

  private:
    TempDir capture_;
    pid_t child_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// Runs the tool with `args` in `folder` to its end, as ToolRun does.
Outcome runTool(const std::vector<std::string>& args, const std::filesystem::path& folder,
                bool dropRoot = false, rlim_t addressSpace = RLIM_INFINITY,
                bool videoLibrary = true) {
    return ToolRun(args, folder, dropRoot, addressSpace, videoLibrary).finish();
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
        // Where the long way's reader gets TIFF colours wrong, the recorded
        // sums below hold the tool's.
        if (c.encodeAs != std::string(".tiff") || !testing::readerMisreadsTiffColours()) {
            EXPECT_EQ(readBytes(dir / output), oracle::expectedJpeg(dir / c.argument));
        }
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

#if BANDFOCUS_VIDEO_TESTS
TEST(Cli, AVideoGetsItsOwnSuffixAndTheOneSuccessMessage) {
    TempDir dir;
    ASSERT_TRUE(testing::makeClip(dir / "clip", testing::ClipRecipe{}));
    const Outcome outcome = runTool({"clip"}, dir.path());
    EXPECT_EQ(outcome.out, kBanner + generated("clip.tiltshift.mp4"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"clip", "clip.tiltshift.mp4"}));
}

// Where the folder takes no new file but the old result may be written,
// the MP4 is made aside and written into it, as a picture's is.
TEST(Cli, AVideoIsWrittenInPlaceWhereItsFolderTakesNoNewFile) {
    TempDir dir;
    const std::filesystem::path locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    ASSERT_TRUE(testing::makeClip((locked / "clip.mp4").string(), testing::ClipRecipe{}));
    writeBytes((locked / "clip.mp4.tiltshift.mp4").string(), {'o', 'l', 'd'});
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(locked / "clip.mp4", std::filesystem::perms(0644));
    std::filesystem::permissions(locked / "clip.mp4.tiltshift.mp4", std::filesystem::perms(0666));
    std::filesystem::permissions(locked, std::filesystem::perms(0555));
    const Outcome outcome = runTool({"clip.mp4"}, locked, /*dropRoot=*/true);
    EXPECT_EQ(outcome.out, kBanner + generated("clip.mp4.tiltshift.mp4"));
    const std::string result = slurp((locked / "clip.mp4.tiltshift.mp4").string());
    EXPECT_EQ(result.substr(4, 4), "ftyp");
    EXPECT_EQ(listFolder(locked), (std::vector<std::string>{"clip.mp4", "clip.mp4.tiltshift.mp4"}));
}
#endif

// Without the video library (a copy of the tool with none beside it), a
// video cannot be loaded, and standard error says what to install.
TEST(Cli, AVideoWithoutTheVideoLibraryNamesItsPackage) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0777));
    writeBytes(dir / "clip.mp4", {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0});
    const Outcome outcome =
        runTool({"clip.mp4"}, dir.path(), /*dropRoot=*/true, RLIM_INFINITY, /*videoLibrary=*/false);
    EXPECT_EQ(outcome.out, kBanner + kLoadError);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("apt install bandfocus-video"), std::string::npos) << outcome.err;
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"clip.mp4"}));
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

// A JPEG whose frame header claims 65535 x 65535 pixels, more than JPEG
// allows, cut right after its scan header: no pixel data behind the claim.
std::vector<unsigned char> hugeClaimJpeg() {
    std::vector<unsigned char> jpeg = encoded(".jpg", testing::noisePicture(8, 8, CV_8UC3, 16));
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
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
    const std::vector<unsigned char> tiff =
        encoded(".tiff", testing::noisePicture(64, 64, CV_8UC3, 20));
    const std::pair<const char*, std::vector<unsigned char>> cases[] = {
        {"empty.png", {}},
        {"noise.jpg", noise},
        {"half.png", cut(png, png.size() / 2)},
        {"header-only.png", cut(png, 33)},          // signature and IHDR
        {"no-end.png", cut(png, png.size() - 12)},  // the end chunk, read after the last row
        {"header-only.tif", cut(tiff, 8)},
        {"huge-claim.jpg", hugeClaimJpeg()},
    };
    // Nothing is written; an earlier result, if any, is left as it was.
    for (const auto& [name, bytes] : cases) {
        for (const bool earlier : {false, true}) {
            TempDir dir;
            writeBytes(dir / name, bytes);
            const std::string output = std::string(name) + ".tiltshift.jpg";
            std::vector<std::string> files{name};
            if (earlier) {
                writeBytes(dir / output, {'o', 'l', 'd'});
                files.push_back(output);
            }
            const Outcome outcome = runTool({name}, dir.path());
            EXPECT_EQ(outcome.out, kBanner + kLoadError) << name;
            EXPECT_EQ(outcome.status, 1) << name;
            EXPECT_EQ(listFolder(dir.path()), files) << name;
            if (earlier) {
                EXPECT_EQ(slurp(dir / output), "old") << name;
            }
        }
    }
}

// Phone pictures, by their content whatever their name: the result is the
// one for the PNG that libheif's own converter writes of them.
TEST(Cli, PhonePicturesGiveTheResultOfTheirConvertedPng) {
    struct Case {
        const char* name;
        testing::HeifKind kind;
        int width, height;
    };
    std::vector<Case> cases = {
        {"IMG_0001.HEIC", {"plain"}, 120, 90},
        {"deep.heic", {"deep", false, 10, true}, 90, 120},
        {"turned.avif", {"turned", true, 8, false, false, 6}, 64, 48},
        {"misnamed.jpg", {"misnamed"}, 33, 17},
    };
    if (testing::canMakeHeifGrids()) {
        cases.push_back({"grid.heic", {"grid", false, 8, false, false, 8, 32}, 150, 110});
    }
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        ASSERT_TRUE(testing::makeHeif(dir / c.name, c.width, c.height, c.kind, why)) << why;
        const std::string png = std::string(c.name) + ".png";
        ASSERT_TRUE(testing::convertHeifToPng(dir / c.name, dir / png, why)) << why;
        const Outcome outcome = runTool({c.name}, dir.path());
        EXPECT_EQ(outcome.out, kBanner + generated(std::string(c.name) + ".tiltshift.jpg"));
        EXPECT_EQ(outcome.status, 0);
        ASSERT_EQ(runTool({png}, dir.path()).status, 0);
        EXPECT_EQ(readBytes(dir / (std::string(c.name) + ".tiltshift.jpg")),
                  readBytes(dir / (png + ".tiltshift.jpg")));
    }
}

// A HEIF that libheif cannot decode is refused like any other broken
// picture, with libheif's words on standard error.
TEST(Cli, BrokenPhonePictureIsRefusedCleanly) {
    TempDir dir;
    std::string why;
    ASSERT_TRUE(testing::makeHeif(dir / "made.heic", 64, 48, {"made"}, why)) << why;
    const std::vector<unsigned char> heif = readBytes(dir / "made.heic");
    std::filesystem::remove(dir / "made.heic");
    // The picture's item said to be coded with a codec no one has.
    std::vector<unsigned char> unknown = heif;
    const std::string coding = "hvc1";
    const auto at = std::search(unknown.begin(), unknown.end(), coding.begin(), coding.end());
    ASSERT_NE(at, unknown.end());
    at[3] = 'X';
    const std::pair<const char*, std::vector<unsigned char>> cases[] = {
        {"file-type-only.heic", cut(heif, 24)},
        {"cut.heic", cut(heif, heif.size() / 20)},
        {"unknown-codec.heic", unknown},
        // A grid far larger than its picture: libheif's limit on it is a
        // memory error to libheif, but the file is at fault.
        {"grid-beyond-its-picture.heic",
         readBytes(BANDFOCUS_SOURCE_DIR
                   "/tests/fuzz/regressions/heif-grid-larger-than-its-picture.heic")},
    };
    for (const auto& [name, bytes] : cases) {
        writeBytes(dir / name, bytes);
        const std::string output = std::string(name) + ".tiltshift.jpg";
        writeBytes(dir / output, {'o', 'l', 'd'});
        const Outcome outcome = runTool({name}, dir.path());
        EXPECT_EQ(outcome.out, kBanner + kLoadError) << name;
        EXPECT_EQ(outcome.status, 1) << name;
        EXPECT_NE(outcome.err.find("libheif error: "), std::string::npos) << name << outcome.err;
        EXPECT_EQ(slurp(dir / output), "old") << name;
        std::filesystem::remove(dir / name);
        std::filesystem::remove(dir / output);
    }
    EXPECT_TRUE(listFolder(dir.path()).empty());
}

// A HEIC on which libheif itself crashes (Debian 12's 1.15 fails an
// assertion and aborts): a picture that cannot be loaded, the earlier
// result kept, nothing else left.
TEST(Cli, ACrashOfTheHeifDecoderIsAPictureThatCannotBeLoaded) {
    TempDir dir;
    const std::string name = "heif-identity-of-a-mask-aborts-libheif-1.15.heic";
    std::filesystem::copy_file(
        std::string(BANDFOCUS_SOURCE_DIR) + "/tests/fuzz/library-faults/" + name, dir / name);
    const std::string output = name + ".tiltshift.jpg";
    writeBytes(dir / output, {'o', 'l', 'd'});
    const Outcome outcome = runTool({name}, dir.path());
    EXPECT_EQ(outcome.out, kBanner + kLoadError);
    EXPECT_EQ(outcome.status, 1);
#if !LIBHEIF_HAVE_VERSION(1, 16, 0)
    EXPECT_NE(outcome.err.find("the decoder was killed by signal 6"), std::string::npos)
        << outcome.err;
#endif
    EXPECT_EQ(slurp(dir / output), "old");
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{name, output}));
}

#if BANDFOCUS_VIDEO_TESTS
// The first child process of `pid`, or 0 while it has none.
pid_t childOf(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    return children >> child ? child : 0;
}

// A video's decoder that dies halfway (as on a crash on a hostile file;
// here killed, which no sanitizer's handler can turn into an exit) is a
// video that cannot be loaded: no result, the old one kept.
TEST(Cli, ACrashOfTheVideoDecoderIsAVideoThatCannotBeLoaded) {
    TempDir dir;
    testing::ClipRecipe recipe;
    recipe.width = 640;
    recipe.height = 480;
    recipe.frames = 150;
    ASSERT_TRUE(testing::makeClip(dir / "clip.mp4", recipe));
    writeBytes(dir / "clip.mp4.tiltshift.mp4", {'o', 'l', 'd'});
    ToolRun run({"clip.mp4"}, dir.path());
    pid_t decoder = 0;
    for (int i = 0; i < 5000 && decoder == 0 && !run.ended(); ++i) {
        decoder = childOf(run.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(decoder, 0) << "the run ended before its decoder was seen";
    ::kill(decoder, SIGKILL);
    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.out, kBanner + kLoadError);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("the decoder was killed by signal 9"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(slurp(dir / "clip.mp4.tiltshift.mp4"), "old");
    EXPECT_EQ(listFolder(dir.path()),
              (std::vector<std::string>{"clip.mp4", "clip.mp4.tiltshift.mp4"}));
}
#endif

// Whether an address-space limit bounds the tool as it bounds a user's
// run: not under a user-mode emulator, which it would bound instead; not
// under AddressSanitizer, which reserves terabytes of address space; not
// with the system's OpenCV, whose libraries need some 200 MB before main
// and whose thread pool aborts when it cannot start a thread.
bool addressSpaceLimitsHold() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#endif
#endif
    return !testing::emulated() && !BANDFOCUS_SYSTEM_OPENCV;
}

constexpr rlim_t kMiB = rlim_t{1} << 20;

// The least address space, to a MiB, in which the tool saves `name` in
// `folder` (confined as runTool confines it); 0 where not even 4 GiB do.
rlim_t leastAddressSpace(const std::string& name, const std::filesystem::path& folder) {
    rlim_t fails = 0;
    rlim_t saves = 4096;
    if (runTool({name}, folder, false, saves * kMiB).status != 0) {
        return 0;
    }
    while (saves - fails > 1) {
        const rlim_t middle = (fails + saves) / 2;
        (runTool({name}, folder, false, middle * kMiB).status == 0 ? saves : fails) = middle;
    }
    std::filesystem::remove(folder / (name + ".tiltshift.jpg"));
    return saves * kMiB;
}

// The tool on `name` in `folder` under address-space limits from `start`
// up, `step` more each time, until a run says `reason` on standard error:
// that run's outcome; none where the tool saves the result first. Every run
// saves the result or leaves nothing.
std::optional<Outcome> runUpUntilItSays(const std::string& reason, const std::string& name,
                                        const std::filesystem::path& folder, rlim_t start,
                                        rlim_t step) {
    const std::string output = name + ".tiltshift.jpg";
    for (rlim_t limit = start; limit < 4096 * kMiB; limit += step) {
        const Outcome outcome = runTool({name}, folder, false, limit);
        const bool saved = std::filesystem::exists(folder / output);
        EXPECT_EQ(saved, outcome.status == 0) << limit / kMiB << " MiB: " << outcome.out;
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << limit / kMiB << " MiB";
        if (outcome.err.find(reason) != std::string::npos) {
            std::printf("%s under %llu MiB: %s", name.c_str(),
                        static_cast<unsigned long long>(limit / kMiB), outcome.err.c_str());
            return outcome;
        }
        if (saved) {
            std::filesystem::remove(folder / output);
            break;
        }
    }
    return std::nullopt;
}

// Memory that libheif cannot have in the child process that decodes a
// HEIF picture is memory the work cannot have: "cannot process", as for
// the tool's own, with nothing written. A large picture runs under limits
// a little above what a small one needs, until one fails in libheif's own
// allocation of the decoded picture (below it the codec's allocations
// fail, above it the colour conversion's, which libheif reports as other
// errors: pictures that cannot be loaded).
TEST(Cli, MemoryThatLibheifCannotHaveIsAProcessingFailure) {
    if (!addressSpaceLimitsHold()) {
        GTEST_SKIP() << "an address-space limit would not bound the tool alone here";
    }
    TempDir dir;
    std::string why;
    testing::HeifKind kind{"large"};
    kind.quick = true;
    constexpr int kSide = 3000;
    ASSERT_TRUE(testing::makeHeif(dir / "small.heic", 64, 48, kind, why)) << why;
    ASSERT_TRUE(testing::makeHeif(dir / "large.heic", kSide, kSide, kind, why)) << why;
    const rlim_t least = leastAddressSpace("small.heic", dir.path());
    ASSERT_GT(least, 0U);
    // libheif's copy of the codec's picture (1.5 bytes a pixel) comes
    // after the codec's own: some 2.5 bytes a pixel more with libheif 1.15,
    // 5 with 1.23.
    const rlim_t pixels = rlim_t{kSide} * kSide;
    const std::optional<Outcome> outcome =
        runUpUntilItSays("libheif error: Memory allocation error", "large.heic", dir.path(),
                         least + pixels, pixels / 2);
    ASSERT_TRUE(outcome) << "no limit made libheif's own allocation fail";
    EXPECT_EQ(outcome->out, kBanner + kProcessError);
    EXPECT_EQ(outcome->status, 1);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"large.heic", "small.heic"}));
}

// Memory that libjxl cannot have in the child process that decodes a JPEG
// XL picture is memory the work cannot have, as for HEIF. Its decoder says
// only that it failed: the tool's own allocator for it tells why. A large
// picture runs under limits a little above what a small one needs, far
// below what it needs itself.
TEST(Cli, MemoryThatLibjxlCannotHaveIsAProcessingFailure) {
    if (!addressSpaceLimitsHold()) {
        GTEST_SKIP() << "an address-space limit would not bound the tool alone here";
    }
    // Before 0.11 libjxl takes a picture's memory past the allocator it is
    // given, and aborts where it cannot have it: a decoder's crash.
    constexpr bool kThroughTheAllocator =
        JPEGXL_NUMERIC_VERSION >= JPEGXL_COMPUTE_NUMERIC_VERSION(0, 11, 0);
    TempDir dir;
    std::string why;
    testing::JxlKind kind{"large"};
    kind.quick = true;
    constexpr int kSide = 3000;
    ASSERT_TRUE(testing::makeJxl(dir / "small.jxl", 64, 48, kind, why)) << why;
    ASSERT_TRUE(testing::makeJxl(dir / "large.jxl", kSide, kSide, kind, why)) << why;
    const rlim_t least = leastAddressSpace("small.jxl", dir.path());
    ASSERT_GT(least, 0U);
    // The picture needs some 5 bytes a pixel more.
    const rlim_t pixels = rlim_t{kSide} * kSide;
    for (const rlim_t more : {pixels / 4, pixels / 2, pixels}) {
        const rlim_t limit = least + more;
        SCOPED_TRACE(std::to_string(limit / kMiB) + " MiB");
        const Outcome outcome = runTool({"large.jxl"}, dir.path(), false, limit);
        if (kThroughTheAllocator) {
            EXPECT_EQ(outcome.out, kBanner + kProcessError) << outcome.err;
        } else {
            EXPECT_TRUE(outcome.out == kBanner + kProcessError ||
                        outcome.out == kBanner + kLoadError)
                << outcome.out;
        }
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"large.jxl", "small.jxl"}));
    }
    if (!kThroughTheAllocator) {
        std::printf("libjxl %d.%d aborts where it cannot have a picture's memory: not compared\n",
                    JPEGXL_MAJOR_VERSION, JPEGXL_MINOR_VERSION);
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

namespace fs = std::filesystem;

constexpr uid_t kStranger = 12345;
const std::vector<unsigned char> kOld{'o', 'l', 'd'};

void owned(const fs::path& path, uid_t user, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), user, static_cast<gid_t>(-1)), 0) << path;
    if (!fs::is_symlink(fs::symlink_status(path))) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

// Makes `dir` a sticky world-writable folder of root's holding the link
// `name`, owned by `linkOwner`, to the unprivileged user's own mine/old.jpg.
void linkInStickyFolder(const fs::path& dir, const std::string& name, uid_t linkOwner) {
    fs::create_directory(dir / "mine");
    writeBytes(dir / "mine/old.jpg", kOld);
    owned(dir / "mine/old.jpg", kNobody, 0644);
    owned(dir / "mine", kNobody, 0755);
    fs::create_symlink(dir / "mine/old.jpg", dir / name);
    owned(dir / name, linkOwner, 0);
    owned(dir, 0, 01777);
}

struct ReplaceCase {
    const char* what;
    bool asNobody;  // run as the unprivileged user (needs root to set up)
    bool saves;     // the save succeeds, or fails with the write error
    // Prepares `dir` (holding p.png) and checks it afterwards, given the
    // bytes a save writes.
    std::function<void(const fs::path& dir)> setUp;
    std::function<void(const fs::path& dir, const std::vector<unsigned char>& result)> check;
};

// The output is replaced as writing into it would have changed it: links
// followed to their target (but never another user's link in a shared
// sticky folder), permissions and owner kept, a folder closed to new files
// no hindrance to a writable output, a read-only output left alone.
TEST(Cli, ReplacesTheOutputAsWritingInPlaceWould) {
    const std::string out = "p.png.tiltshift.jpg";
    const ReplaceCase cases[] = {
        {"relative link to another folder", false, true,
         [&](const fs::path& dir) {
             fs::create_directory(dir / "real");
             writeBytes(dir / "real/old.jpg", kOld);
             fs::create_symlink("real/old.jpg", dir / out);
         },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(fs::read_symlink(dir / out), "real/old.jpg");
             EXPECT_EQ(readBytes(dir / "real/old.jpg"), result);
             EXPECT_EQ(listFolder(dir / "real"), std::vector<std::string>{"old.jpg"});
         }},
        {"chain of links, one absolute", false, true,
         [&](const fs::path& dir) {
             fs::create_directory(dir / "real");
             writeBytes(dir / "real/old.jpg", kOld);
             fs::create_symlink(dir / "second", dir / out);
             fs::create_symlink("./real/../real/old.jpg", dir / "second");
         },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / out)));
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "second")));
             EXPECT_EQ(readBytes(dir / "real/old.jpg"), result);
         }},
        {"dangling link", false, true,
         [&](const fs::path& dir) {
             fs::create_directory(dir / "real");
             fs::create_symlink("real/new.jpg", dir / out);
         },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(fs::read_symlink(dir / out), "real/new.jpg");
             EXPECT_EQ(readBytes(dir / "real/new.jpg"), result);
         }},
        {"link loop", false, false,
         [&](const fs::path& dir) { fs::create_symlink(out, dir / out); },
         [&](const fs::path& dir, const std::vector<unsigned char>&) {
             EXPECT_EQ(fs::read_symlink(dir / out), out);
         }},
        {"private output keeps its mode", false, true,
         [&](const fs::path& dir) {
             writeBytes(dir / out, kOld);
             ::chmod((dir / out).c_str(), 0600);
         },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(readBytes(dir / out), result);
             EXPECT_EQ(fs::status(dir / out).permissions(), fs::perms(0600));
         }},
        {"another owner's output keeps its owner and group", false, true,
         [&](const fs::path& dir) {
             if (::geteuid() == 0) {
                 writeBytes(dir / out, kOld);
                 ASSERT_EQ(::chown((dir / out).c_str(), kStranger, kStranger + 1), 0);
             }
         },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(readBytes(dir / out), result);
             struct stat info {};
             ASSERT_EQ(::stat((dir / out).c_str(), &info), 0);
             if (::geteuid() == 0) {
                 EXPECT_EQ(info.st_uid, kStranger);
                 EXPECT_EQ(info.st_gid, kStranger + 1);
             }
         }},
        {"folder closed to new files, output writable", true, true,
         [&](const fs::path& dir) {
             writeBytes(dir / out, std::vector<unsigned char>(100000, 1));
             owned(dir / out, kNobody, 0644);
             owned(dir, 0, 0555);
         },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(readBytes(dir / out), result);
             EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"p.png", out}));
         }},
        {"read-only output", true, false,
         [&](const fs::path& dir) {
             writeBytes(dir / out, kOld);
             owned(dir / out, kNobody, 0444);
             owned(dir, kNobody, 0755);
         },
         [&](const fs::path& dir, const std::vector<unsigned char>&) {
             EXPECT_EQ(readBytes(dir / out), kOld);
         }},
        {"another user's link in a sticky shared folder", true, false,
         [&](const fs::path& dir) { linkInStickyFolder(dir, out, kStranger); },
         [&](const fs::path& dir, const std::vector<unsigned char>&) {
             EXPECT_EQ(readBytes(dir / "mine/old.jpg"), kOld);
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / out)));
             EXPECT_EQ(listFolder(dir / "mine"), std::vector<std::string>{"old.jpg"});
         }},
        {"the user's own link in a sticky shared folder", true, true,
         [&](const fs::path& dir) { linkInStickyFolder(dir, out, kNobody); },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(readBytes(dir / "mine/old.jpg"), result);
         }},
        {"the folder owner's link in a sticky shared folder", true, true,
         [&](const fs::path& dir) { linkInStickyFolder(dir, out, 0); },
         [&](const fs::path& dir, const std::vector<unsigned char>& result) {
             EXPECT_EQ(readBytes(dir / "mine/old.jpg"), result);
         }},
    };
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", testing::noisePicture(30, 20, CV_8UC3, 21), png));
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        TempDir top;
        fs::permissions(top.path(), fs::perms(0755));
        const fs::path dir = top.path() / "work";
        fs::create_directory(dir);
        writeBytes(dir / "p.png", png);
        const std::vector<unsigned char> result = oracle::expectedJpeg(dir / "p.png");
        c.setUp(dir);
        const Outcome outcome = runTool({"p.png"}, dir, c.asNobody);
        EXPECT_EQ(outcome.out, kBanner + (c.saves ? generated(out) : kWriteError));
        EXPECT_EQ(outcome.status, c.saves ? 0 : 1);
        c.check(dir, result);
        // No temporary file anywhere.
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename().string().rfind(".bandfocus-", 0), std::string::npos)
                << entry.path();
        }
        ::chmod(dir.c_str(), 0755);
    }
}

// Hands `path` to the unprivileged user the runs drop to as root (they run
// as the test's own user otherwise) and gives it `mode`.
void forTheRuns(const fs::path& path, mode_t mode) {
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Whether process `pid` is waiting for a flock lock.
bool waitsForLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, access;
        pid_t owner = 0;
        if (words >> number >> arrow >> kind >> advisory >> access >> owner && arrow == "->" &&
            kind == "FLOCK" && owner == pid) {
            return true;
        }
    }
    return false;
}

// A run writing a file in place (its folder closed to new files) waits,
// touching nothing, while another holds the file's lock, and saves once it
// is let go; a signal ends it while it waits, the old file kept.
TEST(Cli, SavingInPlaceWaitsItsTurn) {
    const std::string out = "p.png.tiltshift.jpg";
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", testing::noisePicture(30, 20, CV_8UC3, 22), png));
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "ended while waiting" : "let go");
        TempDir top;
        fs::permissions(top.path(), fs::perms(0755));
        const fs::path dir = top.path() / "work";
        fs::create_directory(dir);
        writeBytes(dir / "p.png", png);
        writeBytes(dir / out, kOld);
        forTheRuns(dir / out, 0644);
        ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
        FileDescriptor held(::open((dir / out).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        ToolRun run({"p.png"}, dir, /*dropRoot=*/true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!waitsForLock(run.pid())) {
            ASSERT_FALSE(run.ended()) << "the run did not wait";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never waited";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(readBytes(dir / out), kOld);
        if (interrupted) {
            ::kill(run.pid(), SIGTERM);
            const auto given = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!run.ended()) {
                ASSERT_LT(std::chrono::steady_clock::now(), given) << "the signal did not end it";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            held.reset();
        }
        const Outcome outcome = run.finish();
        // Killed, it has said nothing yet: its banner was still buffered.
        EXPECT_EQ(outcome.out, interrupted ? "" : kBanner + generated(out));
        EXPECT_EQ(outcome.status, interrupted ? 128 + SIGTERM : 0);
        EXPECT_EQ(readBytes(dir / out), interrupted ? kOld : oracle::expectedJpeg(dir / "p.png"));
        EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"p.png", out}));
    }
}

// Eight runs at once on pictures of different sizes whose outputs are one
// file written in place (hard links to it in its closed folder, or symbolic
// links to it from elsewhere): every run saves, and the file holds one
// run's whole result, never one cut short or with another's tail.
TEST(Cli, RunsSavingOneFileInPlaceAtOnceLeaveOneWholeResult) {
    constexpr int kRuns = 8;
    // One round where each run is emulated (seconds each): the race itself
    // is ReplacementFile's test, on every architecture.
    const int kRounds = testing::emulated() ? 1 : 4;
    for (const bool hardLinks : {true, false}) {
        SCOPED_TRACE(hardLinks ? "hard links in a closed folder" : "symbolic links into one");
        TempDir top;
        fs::permissions(top.path(), fs::perms(0755));
        const fs::path closed = top.path() / "closed";
        const fs::path dir = hardLinks ? closed : top.path() / "work";
        fs::create_directories(dir);
        fs::create_directories(closed);
        writeBytes(closed / "shared.jpg", kOld);
        std::vector<std::vector<unsigned char>> results;
        for (int k = 0; k < kRuns; ++k) {
            const std::string picture = "p" + std::to_string(k) + ".png";
            writeBytes(dir / picture,
                       encoded(".png", testing::noisePicture(200 + 60 * k, 300, CV_8UC3, 30 + k)));
            results.push_back(oracle::expectedJpeg(dir / picture));
            if (hardLinks) {
                fs::create_hard_link(closed / "shared.jpg", dir / (picture + ".tiltshift.jpg"));
            } else {
                fs::create_symlink(closed / "shared.jpg", dir / (picture + ".tiltshift.jpg"));
            }
        }
        forTheRuns(closed / "shared.jpg", 0644);
        ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
        const std::vector<std::string> before = listFolder(dir);
        int mixed = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::unique_ptr<ToolRun>> runs;
            runs.reserve(kRuns);
            for (int k = 0; k < kRuns; ++k) {
                runs.push_back(std::make_unique<ToolRun>(
                    std::vector<std::string>{"p" + std::to_string(k) + ".png"}, dir,
                    /*dropRoot=*/true));
            }
            for (int k = 0; k < kRuns; ++k) {
                const std::string output = "p" + std::to_string(k) + ".png.tiltshift.jpg";
                const Outcome outcome = runs[k]->finish();
                EXPECT_EQ(outcome.out, kBanner + generated(output));
                EXPECT_EQ(outcome.status, 0);
            }
            const std::vector<unsigned char> left = readBytes(closed / "shared.jpg");
            mixed += std::find(results.begin(), results.end(), left) == results.end() ? 1 : 0;
        }
        EXPECT_EQ(mixed, 0) << "of " << kRounds << " rounds";
        EXPECT_EQ(listFolder(dir), before);
        for (int k = 0; k < kRuns; ++k) {
            EXPECT_TRUE(fs::equivalent(dir / ("p" + std::to_string(k) + ".png.tiltshift.jpg"),
                                       closed / "shared.jpg"));
        }
        ::chmod(closed.c_str(), 0755);
    }
}

struct GoldenCase {
    const char* name;        // a file in tests/fixtures
    const char* fixtureSum;  // of that file
    const char* outputSum;   // of the tool's result for it
};

// The output bytes of every build, on every release, equal those recorded
// from the build against Debian 12's OpenCV: one picture per format and the
// sample. The pictures are committed bytes (one smooth 64 x 48 picture with
// some texture, written once by OpenCV 4.6's writers), so that a sum that
// changes means the tool changed, not the machine's encoders.
TEST(Cli, OutputBytesMatchTheRecordedSums) {
    ASSERT_EQ(testing::sha256Hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_EQ(testing::sha256Hex({'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Lossless formats give the picture back exactly, so the same result.
    const char* const lossless = "bf00113d5d3e7aee1dbded496034f64a3518b6eef23b84f567a3b2655b883624";
    const GoldenCase cases[] = {
        {"f.jpg", "a8545431f77905fa566cd189fce6c5ef7f08ffbaafb1ad177d57ac2c2cfb1083",
         "d4f7e78911ab8e53b15050b245d3da9d9b7a5f1bbdd3bc5e7a5dd840f3ab1ae0"},
        {"f.png", "ea7c0765fa5e79d9eef8de84843593e63f9b9ac0e6c8ac5ec063f750a5dc02c4", lossless},
        {"deep.png", "f24ce73812f6473034780fc4931f81f03c393ec9b8b5a35329ac5d2527b88ab8", lossless},
        {"alpha.png", "489ceeb3629f2f6e44f2dcd343595c7be02952ee5df26e3ece833868e8630526", lossless},
        {"f.tiff", "ecc81d825c631c50ee199f0bcef9b2dd978bd5c971d746bdb72191ab0db156e8", lossless},
        {"f.webp", "a09f1d6eebbe2ee37619828febe41b3f3e4402eb7e756864b778c349d421bc3b", lossless},
        {"f.jp2", "d5ad587674f4099c0d4e2cbedf0587771a5f459bf00852fe3b66cc3d141cb377",
         "6f7125674fef0a4a2cdac7ce464ceda615be3781e4c22f59b4213f69b948034e"},
        {"f.bmp", "7e044202a0f0ea004545fd38e023541bb9d7995a88c60da865e08950535f9e8e", lossless},
        {"f.ras", "24e94fc9e7aebfef22ec074f42a1e6d1715dc87ff631c5acf50756ff1a40bd06", lossless},
        {"f.ppm", "b4a0ca3aca57e244542bfcbb417eabf8e5f94decd3fd1a88a473b7ef9eeeb356", lossless},
        {"f.pgm", "84a443585694e99a08d85aee244550761409f4eea7757f066fa950469f2f424a",
         "af65254b92c504c022c7de31337c3893247e34200c2b45674af4e5c3fe61f0b9"},
        {"f.pfm", "2e98c812516e92eabcea383eef6d1dcae6d66715c8ebba966ab5d5cc2fd4c364",
         "d7b68d518ef4d0a38c2f593b8d7d2690274b1328d11c382b389f91365e7a9398"},
        {"f.hdr", "e9df88ed95dacb519b51766d372f6cc27b207b78daceaaaf474a066e0badcf89",
         "b904d25b7c9a83af0c8cec704e63be0988050b5c2f7d31f3fc48e6194deef5df"},
    };
    TempDir dir;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> fixture =
            readBytes(std::string(BANDFOCUS_SOURCE_DIR "/tests/fixtures/") + c.name);
        EXPECT_EQ(testing::sha256Hex(fixture), c.fixtureSum);
        writeBytes(dir / c.name, fixture);
        ASSERT_EQ(runTool({c.name}, dir.path()).status, 0);
        EXPECT_EQ(testing::sha256Hex(readBytes(dir / (std::string(c.name) + ".tiltshift.jpg"))),
                  c.outputSum);
    }
    std::filesystem::copy_file(BANDFOCUS_SOURCE_DIR "/sample/town.jpg", dir.path() / "town.jpg");
    ASSERT_EQ(runTool({"town.jpg"}, dir.path()).status, 0);
    // The sample's sum, as sha256sum writes it, which the checks on other
    // machines hold their results to.
    const std::string recorded = slurp(BANDFOCUS_SOURCE_DIR "/sample/town.sha256");
    EXPECT_EQ(testing::sha256Hex(readBytes(dir / "town.jpg.tiltshift.jpg")),
              recorded.substr(0, recorded.find(' ')));
}

}  // namespace
}  // namespace bandfocus
