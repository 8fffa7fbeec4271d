// Small video clips for the tests, made by FFmpeg's libraries: frames drawn
// here, encoded and muxed as a camera's or phone's file would be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace bandfocus::testing {

struct ClipRecipe {
    int width = 64;  // as stored
    int height = 48;
    int frames = 5;
    std::string container = "mp4";    // FFmpeg's muxer name: mp4, mov, matroska, webm, avi
    std::string codec = "libx264";    // FFmpeg's encoder name
    std::vector<std::int64_t> times;  // each frame's time in 1/1000 s; empty: 25 a second
    int rotation = 0;                 // degrees the display matrix turns by, clockwise
    bool tenBits = false;             // 10-bit 4:2:0
    bool fullRange = false;
    bool sound = false;              // a tone
    std::string soundCodec = "aac";  // its encoder: aac, pcm_s16le or adpcm_ima_wav
};

// Frame `index` of a clip as drawn, before encoding: RGB, stored size.
cv::Mat clipFrame(const ClipRecipe& recipe, int index);

// Writes the clip to `path`; false, with FFmpeg's reason on standard error,
// when it cannot (an encoder this FFmpeg lacks).
bool makeClip(const std::string& path, const ClipRecipe& recipe);

// A video file's facts, read back through libavformat.
struct StreamFacts {
    std::string codec;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    int primaries = 0, transfer = 0, matrix = 0, range = 0;
    bool displayMatrix = false;
    std::vector<std::int64_t> times;  // the video packets' times, in microseconds, sorted
    std::int64_t videoDuration = 0;   // microseconds
    std::vector<std::string> sounds;  // the sound streams' codecs
    std::vector<std::size_t> soundPackets;
    std::vector<std::uint32_t> soundSums;  // a checksum of each sound stream's packets
    // Each 16-bit or deeper sound stream's samples, decoded: their count,
    // and a checksum of their top 16 bits interleaved.
    std::vector<std::int64_t> samples;
    std::vector<std::uint32_t> sampleSums;
    int metadata = 0;  // container and stream tags besides language and handler
};
bool readFacts(const std::string& path, StreamFacts& facts);

}  // namespace bandfocus::testing
