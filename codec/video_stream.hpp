// Inside bandfocus-video.so: what the child process that reads a video tells
// the run, and the frames as the run receives them, with the facts and the
// sound that the writer carries over.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "codec/video.hpp"

namespace bandfocus {

// The video stream, as shown.
struct VideoFacts {
    std::int32_t width;
    std::int32_t height;
    std::int32_t aspectNum;  // the pixels' shape, 0/1 where unknown
    std::int32_t aspectDen;
    std::int32_t timeNum;  // the stream's time base, that frame times count in
    std::int32_t timeDen;
    std::int32_t rateNum;  // its average frame rate, 0/1 where unknown
    std::int32_t rateDen;
    std::int32_t primaries;  // FFmpeg's AVColorPrimaries, and so on
    std::int32_t transfer;
    std::int32_t matrix;
    std::int32_t range;
    std::int32_t sounds;  // sound streams that follow
};

// A sound stream's codec, as MP4 stores it (what AVCodecParameters holds
// for sound).
struct SoundFacts {
    std::int32_t codecId;
    std::int32_t format;
    std::int32_t sampleRate;
    std::int32_t channels;
    std::int32_t channelOrder;
    std::uint64_t channelMask;
    std::int64_t bitRate;
    std::int32_t blockAlign;
    std::int32_t frameSize;
    std::int32_t initialPadding;
    std::int32_t trailingPadding;
    std::int32_t seekPreroll;
    std::int32_t profile;
    std::int32_t level;
    std::int32_t bitsPerCodedSample;
    std::int32_t bitsPerRawSample;
    std::int32_t timeNum;
    std::int32_t timeDen;
    char language[4];  // ISO 639-2, or empty
    std::uint32_t extradataSize;
};

struct SoundStream {
    SoundFacts facts;
    std::vector<std::uint8_t> extradata;
};

// What comes after the facts, each followed by its payload: a frame's
// rows, a sound packet's bytes.
struct VideoMessage {
    enum Kind : std::int32_t { frame = 1, sound = 2, end = 3 };
    std::int32_t kind;
    std::int32_t stream;  // the sound stream's index among the sounds
    std::int64_t pts;
    std::int64_t dts;
    std::int64_t duration;  // 0 where the file gives none
    std::int32_t flags;     // AV_PKT_FLAG_KEY, …
    std::uint32_t size;
};

struct SoundPacket {
    VideoMessage message;
    std::vector<std::uint8_t> data;
};

// The frames a child process reads, as VideoFrames.
class ChildVideoFrames : public VideoFrames {
  public:
    virtual const VideoFacts& facts() const = 0;
    virtual const std::vector<SoundStream>& sounds() const = 0;
    // The current frame's time and the duration its file gives it (0 for
    // none), in the time base of the facts.
    virtual std::int64_t framePts() const = 0;
    virtual std::int64_t frameDuration() const = 0;
    // The sound packets received so far and not yet taken, in file order.
    virtual std::deque<SoundPacket>& soundPackets() = 0;
};

// bandfocus-video.so's two entries.
std::unique_ptr<VideoFrames> openVideoFrames(const char* path);
std::unique_ptr<VideoWriter> openVideoWriter(VideoFrames& frames, int file,
                                             const ByteWriter& write);

}  // namespace bandfocus
