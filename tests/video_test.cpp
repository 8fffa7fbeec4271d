// Videos: the frames as shown get the picture's effect, byte for byte, and
// the MP4 keeps the input's frames, times, colour tags and sound.

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "codec/rows.hpp"
#include "codec/video.hpp"
#include "codec/video_turn.hpp"
#include "tests/oracle.hpp"
#include "tests/support.hpp"
#include "tests/video_maker.hpp"
#include "tool/tilt_shift.hpp"

namespace bandfocus {
namespace {

using testing::ClipRecipe;
using testing::StreamFacts;
using testing::TempDir;

// Loads the codec library at the first call and keeps it until the process ends, so the tests
// share one copy. When loading fails, the reason goes into the test's message.
const VideoCodec& library() {
    static const VideoCodec* const codec = [] {
        std::string why;
        const VideoCodec* found = videoCodecAt(BANDFOCUS_VIDEO_LIBRARY_PATH, why);
        EXPECT_NE(found, nullptr) << why;
        return found;
    }();
    return *codec;
}

// Every frame of the video at `path` as the tool reads it.
std::vector<cv::Mat> framesOf(const std::string& path) {
    std::vector<cv::Mat> frames;
    const std::unique_ptr<VideoFrames> video = library().openFrames(path.c_str());
    // Moves on to the next frame before its rows are read; false ends the video.
    while (video->nextFrame()) {
        cv::Mat frame(video->height(), video->width(), CV_8UC3);
        for (int row = 0; row < frame.rows; ++row) {
            unsigned char* rows[1] = {frame.ptr(row)};
            video->readRows(rows, 1);
        }
        frames.push_back(frame);
    }
    return frames;
}

// The rows the encoder is handed, kept as frames on their way to it.
std::vector<cv::Mat>* captured = nullptr;

// Stands between the tool and the real writer: it copies the rows into a frame and passes them on
// unchanged. The rows of a frame may come in batches of any size, since row_ keeps the place until
// endFrame.
class CapturingWriter final : public VideoWriter {
  public:
    CapturingWriter(std::unique_ptr<VideoWriter> writer, int width, int height)
        : writer_(std::move(writer)), frame_(height, width, CV_8UC3) {}
    void writeRows(const unsigned char* const* rows, int count) override {
        for (int i = 0; i < count; ++i, ++row_) {
            std::copy_n(rows[i], frame_.cols * 3, frame_.ptr(row_));
        }
        writer_->writeRows(rows, count);
    }
    void endFrame() override {
        // frame_ is filled again for the next frame, and a cv::Mat copy shares its pixels. Without
        // the clone, each captured frame would end up showing the last one.
        captured->push_back(frame_.clone());
        row_ = 0;
        writer_->endFrame();
    }
    void finish() override { writer_->finish(); }

  private:
    std::unique_ptr<VideoWriter> writer_;
    cv::Mat frame_;
    int row_ = 0;
};

// Has the form VideoCodec expects for opening a writer, which leaves no room for a list of frames;
// the frames therefore go through `captured`, which has to be set first. The size is that of the
// frames as read, after turning.
std::unique_ptr<VideoWriter> capturingWriter(VideoFrames& frames, int file,
                                             const ByteWriter& write) {
    return std::make_unique<CapturingWriter>(library().openWriter(frames, file, write),
                                             frames.width(), frames.height());
}

// The times makeClip gives the frames, in the microseconds StreamFacts uses: frame 3 at the
// default rate is at 120000.
std::int64_t frameMicroseconds(const ClipRecipe& recipe, int index) {
    return 1000 * (recipe.times.empty() ? std::int64_t{index} * 40
                                        : recipe.times[static_cast<std::size_t>(index)]);
}

// A clip as drawn, turned as its display matrix says.
cv::Mat shown(const ClipRecipe& recipe, int index) {
    cv::Mat frame = testing::clipFrame(recipe, index);
    // A quarter turn swaps the sides, so a stored 64 x 48 becomes 48 x 64. Angles other than these
    // three leave the frame as drawn.
    if (recipe.rotation == 90) {
        cv::rotate(frame, frame, cv::ROTATE_90_CLOCKWISE);
    } else if (recipe.rotation == -90) {
        cv::rotate(frame, frame, cv::ROTATE_90_COUNTERCLOCKWISE);
    } else if (recipe.rotation == 180) {
        cv::rotate(frame, frame, cv::ROTATE_180);
    }
    return frame;
}

// Whether this FFmpeg's MP4 muxer takes sound from the encoder `name` as it
// is.
bool mp4Holds(const std::string& name) {
    // A muxer that cannot tell answers with a negative value, which counts as no, like an encoder
    // this FFmpeg lacks.
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    return codec != nullptr && avformat_query_codec(av_guess_format("mp4", nullptr, nullptr),
                                                    codec->id, FF_COMPLIANCE_NORMAL) == 1;
}

// The name is also the input's file name, but the recipe's container chooses the muxer, so the two
// have to be kept in step.
struct ClipCase {
    const char* name;
    ClipRecipe recipe;
};

// Starts from the default recipe and applies the changes in order, so a case states just what it
// differs in. The lambdas must capture nothing to convert to function pointers.
ClipRecipe recipe(std::initializer_list<void (*)(ClipRecipe&)> changes) {
    ClipRecipe made;
    for (auto change : changes) {
        change(made);
    }
    return made;
}

const std::vector<ClipCase>& clipCases() {
    static const std::vector<ClipCase> cases = {
        {"landscape.mp4", recipe({})},
        {"portrait.mp4", recipe({[](ClipRecipe& s) { s.rotation = 90; }})},
        {"upside-down.mov", recipe({[](ClipRecipe& s) {
             s.rotation = 180;
             s.container = "mov";
         }})},
        {"turned-left.mp4", recipe({[](ClipRecipe& s) { s.rotation = -90; }})},
        {"variable.mkv", recipe({[](ClipRecipe& s) {
             s.container = "matroska";
             // Steps of 40, 80, 10 and 170 ms, which a constant frame rate could not keep. There
             // are five times for the default five frames.
             s.times = {0, 40, 120, 130, 300};
         }})},
        {"sound.mp4", recipe({[](ClipRecipe& s) {
             s.sound = true;
             s.frames = 8;
         }})},
        {"camera-pcm.mov", recipe({[](ClipRecipe& s) {
             s.sound = true;
             s.soundCodec = "pcm_s16le";
             s.container = "mov";
         }})},
        {"ten-bits.mp4", recipe({[](ClipRecipe& s) { s.tenBits = true; }})},
        {"full-range.mov", recipe({[](ClipRecipe& s) {
             s.fullRange = true;
             s.container = "mov";
         }})},
        {"mpeg4.avi", recipe({[](ClipRecipe& s) {
             s.container = "avi";
             // The input is not H.264 here, while the result has to be, and its ADPCM sound takes
             // the path through Apple Lossless below.
             s.codec = "mpeg4";
             s.sound = true;
             s.soundCodec = "adpcm_ima_wav";
         }})},
    };
    return cases;
}

// Runs the tool on each clip with a writer that keeps the rows, checks those against the oracle,
// then compares the facts of the input and the result.
TEST(Video, EachFrameGetsThePictureEffectAndTheFileKeepsItsFacts) {
    for (const ClipCase& c : clipCases()) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string input = dir / c.name;
        ASSERT_TRUE(testing::makeClip(input, c.recipe));
        std::vector<cv::Mat> handed;
        // Points at this clip's own list, which has to live until tiltShiftVideo returns.
        captured = &handed;
        // The real reader together with the capturing writer, so the result is still encoded as
        // usual.
        const VideoCodec capturing{library().openFrames, &capturingWriter};
        std::string output;
        ASSERT_STREQ(tiltShiftVideo(input, output, capturing), nullptr);
        EXPECT_EQ(output, input + ".tiltshift.mp4");

        // The rows before the encoder are the picture effect's for the
        // frames as read, and those are the frames as drawn, as shown.
        const std::vector<cv::Mat> frames = framesOf(input);
        // The counts are asserted, not just expected, because the loop indexes both lists.
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.recipe.frames));
        ASSERT_EQ(handed.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Exact equality is possible because the rows are taken before the lossy encoder sees
            // them.
            const cv::Mat expected = oracle::finishedPicture(frames[i]);
            EXPECT_EQ(cv::norm(handed[i], expected, cv::NORM_INF), 0) << "frame " << i;
            const cv::Mat drawn = shown(c.recipe, static_cast<int>(i));
            // A missed quarter turn already shows here; a missed half turn keeps the size and
            // shows only in the pixels.
            ASSERT_EQ(frames[i].size(), drawn.size());
            // The clip went through a lossy codec, so the mean difference per sample is limited
            // instead. For 64 x 48 there are 9216 samples, and the sum of differences must stay
            // below 55296.
            EXPECT_LT(
                cv::norm(frames[i], drawn, cv::NORM_L1) / static_cast<double>(drawn.total() * 3),
                6.0)
                << "frame " << i;
        }

        StreamFacts in;
        StreamFacts out;
        ASSERT_TRUE(testing::readFacts(input, in));
        ASSERT_TRUE(testing::readFacts(output, out));
        EXPECT_EQ(out.codec, "h264");
        // yuvj420p is FFmpeg's name for full-range 8-bit 4:2:0. The ten-bit clip, too, is expected
        // to come out in 8 bits.
        EXPECT_EQ(out.pixelFormat, c.recipe.fullRange ? "yuvj420p" : "yuv420p");
        EXPECT_EQ(out.width, frames[0].cols);
        EXPECT_EQ(out.height, frames[0].rows);
        // The pixels are already turned, and a matrix left in the file would make players turn
        // them again.
        EXPECT_FALSE(out.displayMatrix);
        EXPECT_EQ(out.primaries, in.primaries);
        EXPECT_EQ(out.transfer, in.transfer);
        EXPECT_EQ(out.matrix, in.matrix);
        EXPECT_EQ(out.range, in.range);
        ASSERT_EQ(out.times.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Taken from the first frame's time, so a constant offset at the start is allowed
            // while the spacing has to match exactly.
            EXPECT_EQ(out.times[i] - out.times[0], frameMicroseconds(c.recipe, static_cast<int>(i)))
                << "frame " << i;
        }
        if (c.recipe.sound && !mp4Holds(c.recipe.soundCodec)) {
            // Sound MP4 holds not (ADPCM; PCM before FFmpeg 6.1) becomes
            // Apple Lossless: the same samples.
            EXPECT_EQ(out.sounds, std::vector<std::string>{"alac"});
            // Makes sure that samples were decoded, so that the comparison of counts and sums
            // below is not between two empty streams.
            EXPECT_GT(in.samples[0], 0);
        } else {
            // The same codec, packet count and packet checksum show that the sound was copied, not
            // encoded again.
            EXPECT_EQ(out.sounds, in.sounds);
            EXPECT_EQ(out.soundPackets, in.soundPackets);
            EXPECT_EQ(out.soundSums, in.soundSums);
        }
        // For AAC, which decodes to floats, both sides hold 0 samples and a sum of 1; the packet
        // sums above do the checking there.
        EXPECT_EQ(out.samples, in.samples);
        EXPECT_EQ(out.sampleSums, in.sampleSums);
        EXPECT_EQ(out.metadata, 0);
        // Shows that the input had tags to lose, without which the zero above would prove nothing.
        EXPECT_GT(in.metadata, 0);
    }
}

// Each broken input must give the load error and leave a result from an earlier run as it was.
TEST(Video, DamagedOrCutFilesAreNotLoadedAndLeaveAnEarlierResult) {
    const TempDir dir;
    const std::string whole = dir / "whole.mp4";
    ASSERT_TRUE(testing::makeClip(whole, recipe({[](ClipRecipe& s) { s.frames = 12; }})));
    const std::vector<unsigned char> bytes = testing::readBytes(whole);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> damaged = bytes;
    // Changes each seventh byte from the middle to the end. XOR with a value other than zero
    // alters each byte it touches.
    for (std::size_t at = damaged.size() / 2; at < damaged.size(); at += 7) {
        damaged[at] ^= 0x5a;
    }
    const std::vector<unsigned char> header = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                               0, 0, 2, 0,  'i', 's', 'o', 'm', 1,   2,   3,   4};
    // Matroska can be read from the front without an index, so a cut file still opens and yields
    // frames up to the cut. It must be refused all the same.
    const std::string wholeMkv = dir / "whole.mkv";
    ASSERT_TRUE(testing::makeClip(wholeMkv, recipe({[](ClipRecipe& s) {
                                      s.frames = 12;
                                      s.container = "matroska";
                                  }})));
    const std::vector<unsigned char> mkv = testing::readBytes(wholeMkv);
    const std::vector<Case> cases = {
        {"cut.mp4", {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3)}},
        {"cut.mkv", {mkv.begin(), mkv.begin() + static_cast<long>(mkv.size() * 2 / 3)}},
        {"damaged.mp4", damaged},
        {"header-only.mp4", header},
        {"ebml-only.mkv", {0x1a, 0x45, 0xdf, 0xa3, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir / c.name;
        testing::writeBytes(input, c.bytes);
        const std::string earlier = input + ".tiltshift.mp4";
        // Put where the tool would write its result, so that an overwritten or deleted file shows.
        testing::writeBytes(earlier, {'o', 'l', 'd'});
        std::string output;
        EXPECT_STREQ(tiltShiftVideo(input, output, library()), kLoadError);
        EXPECT_EQ(testing::readBytes(earlier), (std::vector<unsigned char>{'o', 'l', 'd'}));
    }
    // Five inputs, five earlier results and the two whole clips make 12; a temporary file left
    // behind would raise the number.
    EXPECT_EQ(testing::listFolder(dir.path()).size(), 2 * cases.size() + 2);
}

TEST(Video, ContainersAreToldByTheirFirstBytes) {
    const TempDir dir;
    // Some pictures share their outer signature with videos: both RIFF cases begin alike and
    // differ only from byte 8 on, as do the ftyp cases.
    const struct {
        std::vector<unsigned char> bytes;
        bool video;
    } cases[] = {
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0}, true},
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 0, 0}, true},
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'},
         false},
        {{0, 0, 0, 8, 'm', 'o', 'o', 'v', 0, 0, 0, 0}, true},
        {{0x1a, 0x45, 0xdf, 0xa3, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, true},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, false},
        {{0xff, 0xd8, 0xff, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        // The name has no extension, so the answer can come only from the contents.
        const std::string path = dir / "file";
        testing::writeBytes(path, c.bytes);
        const File file(std::fopen(path.c_str(), "rb"));
        EXPECT_EQ(startsAsVideo(file.get()), c.video)
            << std::string(c.bytes.begin(), c.bytes.end());
        // The check must leave the file at its start, so that a reader that follows gets the first
        // bytes too.
        EXPECT_EQ(std::ftell(file.get()), 0);
    }
}

TEST(Video, DisplayMatricesTurnAsPlayersShowThem) {
    // A 3 x 2 frame of numbered pixels, turned as the matrix says.
    std::vector<unsigned char> pixels(18);
    // The three samples of a pixel all hold its number, so the frame's rows are 0 1 2 and 3 4 5.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i / 3);
    }
    // Turned clockwise by 90 degrees, the left column read upwards becomes the top row: 3 0, then
    // 4 1, then 5 2. At 45 degrees, which is no quarter turn, the frame is expected to stay as it
    // is.
    const struct {
        std::vector<unsigned char> shown;  // the first sample of each pixel, row by row
        double degrees;                    // clockwise, as av_display_rotation_set takes them
        int width;
        bool mirrored;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5}, 0, 3, false},
        {{3, 0, 4, 1, 5, 2}, 90, 2, false},  // a phone held upright
        {{2, 5, 1, 4, 0, 3}, -90, 2, false},
        {{5, 4, 3, 2, 1, 0}, 180, 3, false},
        {{2, 1, 0, 5, 4, 3}, 0, 3, true},
        {{0, 1, 2, 3, 4, 5}, 45, 3, false},
    };
    for (const auto& c : cases) {
        std::int32_t matrix[9];
        av_display_rotation_set(matrix, c.degrees);
        if (c.mirrored) {
            // Mirrors left and right but not top and bottom, so the first row becomes 2 1 0.
            av_display_matrix_flip(matrix, 1, 0);
        }
        const FrameTurn turn = turnForDisplayMatrix(matrix);
        // Turning only moves pixels, so the size in bytes stays 18 whatever the shape.
        std::vector<unsigned char> turned(pixels.size());
        turnFrame(pixels.data(), 3, 2, turn, turned.data());
        std::vector<unsigned char> firsts(turned.size() / 3);
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            firsts[i] = turned[3 * i];
        }
        EXPECT_EQ(firsts, c.shown) << c.degrees << (c.mirrored ? " mirrored" : "");
        // A transposed frame has the stored height, 2, as its width.
        EXPECT_EQ(turn.transpose ? 2 : 3, c.width);
    }
    // A stream without a display matrix gives null, which must mean no turn.
    const FrameTurn none = turnForDisplayMatrix(nullptr);
    EXPECT_FALSE(none.transpose || none.mirror || none.flip);
}

}  // namespace
}  // namespace bandfocus
