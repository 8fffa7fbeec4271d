// What tiltShift tells of the rows it has written: counts that only grow,
// now and then, up to the picture's height once the result is whole, and
// never that far for a picture that fails; and the result's bytes are the
// same whether anyone listens or not.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tests/support.hpp"
#include "tool/threads.hpp"
#include "tool/tilt_shift.hpp"

namespace bandfocus {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// As the command line runs.
[[maybe_unused]] const bool kThreadsPrepared = (prepareThreads(), true);

struct Call {
    int rows;
    int height;
};

struct Heard {
    const char* error;
    std::vector<Call> calls;
};

Heard listened(const std::string& path) {
    Heard heard{nullptr, {}};
    std::string output;
    heard.error =
        tiltShift(path, output, ForeignDecoding::inChildProcess, [&heard](int rows, int height) {
            heard.calls.push_back({rows, height});
        });
    return heard;
}

std::vector<unsigned char> encoded(const char* extension, const cv::Mat& picture) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes));
    return bytes;
}

// Every count told is of the picture's height, above the one before.
void expectGrowing(const std::vector<Call>& calls, int height) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].height, height) << "call " << i;
        EXPECT_GT(calls[i].rows, i > 0 ? calls[i - 1].rows : 0) << "call " << i;
    }
}

// A picture shorter than one write of rows hears only the end; tall ones
// hear of their rows as they go, at most about a hundred times however
// tall; on one thread or with helpers (the widest).
TEST(Progress, GrowsToTheHeightAndLeavesTheResultAlone) {
    const struct {
        const char* name;
        const char* extension;
        cv::Size size;
        std::size_t fewestCalls;
    } cases[] = {
        {"short.jpg", ".jpg", {5, 3}, 1},
        {"tall.png", ".png", {40, 1000}, 20},
        {"very-tall.png", ".png", {2, 30000}, 50},
        {"wide.jpg", ".jpg", {1100, 2000}, 20},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        writeBytes(path, encoded(c.extension,
                                 testing::noisePicture(c.size.height, c.size.width, CV_8UC3, 3)));
        std::string output;
        ASSERT_EQ(tiltShift(path, output), nullptr);
        const std::vector<unsigned char> unheard = readBytes(output);
        const Heard heard = listened(path);
        ASSERT_EQ(heard.error, nullptr);
        EXPECT_EQ(readBytes(output), unheard);
        ASSERT_FALSE(heard.calls.empty());
        expectGrowing(heard.calls, c.size.height);
        EXPECT_EQ(heard.calls.back().rows, c.size.height);
        EXPECT_GE(heard.calls.size(), c.fewestCalls);
        EXPECT_LE(heard.calls.size(), 101U);
    }
}

// A PNG cut in half fails halfway, one without its end chunk after its
// last row: neither tells of every row, however far it got.
TEST(Progress, AFailingPictureNeverReachesItsHeight) {
    const std::vector<unsigned char> png =
        encoded(".png", testing::noisePicture(1000, 40, CV_8UC3, 4));
    const std::pair<const char*, std::size_t> cases[] = {
        {"half.png", png.size() / 2},
        {"no-end.png", png.size() - 12},
    };
    TempDir dir;
    for (const auto& [name, size] : cases) {
        SCOPED_TRACE(name);
        writeBytes(dir / name, {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(size)});
        const Heard heard = listened(dir / name);
        EXPECT_STREQ(heard.error, kLoadError);
        expectGrowing(heard.calls, 1000);
        EXPECT_FALSE(heard.calls.empty()) << "rows were written before the failure";
        if (!heard.calls.empty()) {
            EXPECT_LT(heard.calls.back().rows, 1000);
        }
    }
}

}  // namespace
}  // namespace bandfocus
