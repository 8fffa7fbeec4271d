// Videos, through Debian's FFmpeg libraries in a library of their own
// (bandfocus-video.so), loaded the first time a video comes: a run of a
// picture neither maps them nor pays for them. The file is demuxed, decoded
// and turned upright in a child process (child_process.hpp); its frames come
// back as rows, to be written as H.264 in MP4 with the sound carried over.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace bandfocus {

// The frames of a video as it is shown: its display matrix applied, each
// frame's samples converted to 8-bit RGB rows by libswscale at the stream's
// own matrix and range (deeper samples cut to their top 8 bits). The sound
// read on the way is kept for the VideoWriter made from these frames.
class VideoFrames {
  public:
    VideoFrames() = default;
    VideoFrames(const VideoFrames&) = delete;
    VideoFrames& operator=(const VideoFrames&) = delete;
    virtual ~VideoFrames() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // On to the next frame; false after the last one. Throws LoadFailure,
    // also when the file ends before its last frame.
    virtual bool nextFrame() = 0;
    // The current frame's next `count` rows, each width() * 3 bytes.
    virtual void readRows(unsigned char* const* rows, int count) = 0;
};

// Bytes of the result as they are made; false when they cannot be written.
using ByteWriter = std::function<bool(const unsigned char* data, std::size_t size)>;

// The result, frame by frame: each frame's rows, top to bottom, then
// endFrame; finish after the last frame. Throws WriteFailure when the bytes
// cannot be written, std::runtime_error when the encoder fails.
class VideoWriter {
  public:
    VideoWriter() = default;
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;
    virtual ~VideoWriter() = default;
    virtual void writeRows(const unsigned char* const* rows, int count) = 0;
    virtual void endFrame() = 0;
    virtual void finish() = 0;
};

// What bandfocus-video.so gives, by the name kVideoEntry.
struct VideoCodec {
    // The video in `file` (opened by name, read from its start), decoded in
    // a child process; null when FFmpeg finds no video stream in it. Throws
    // LoadFailure when it cannot be read, std::bad_alloc.
    std::unique_ptr<VideoFrames> (*openFrames)(const char* path);
    // The MP4 for `frames`, written into `file` (a new, empty file, written
    // and read back at any offset: the muxer moves its index to the front
    // at the end) where it is not -1; otherwise made in a temporary file
    // and given to `write` once the last frame is through. Throws as
    // VideoWriter does.
    std::unique_ptr<VideoWriter> (*openWriter)(VideoFrames& frames, int file,
                                               const ByteWriter& write);
};
inline constexpr const char* kVideoEntry = "bandfocus_video_codec";
using VideoEntry = const VideoCodec* (*)();

// True when `file`, from the current position, starts as a video container
// does: an ISO base media (MP4, MOV) file-type box that is no HEIF's, a
// QuickTime movie's first atom, Matroska's or WebM's EBML header, or an AVI.
bool startsAsVideo(std::FILE* file);

// bandfocus-video.so's calls, the library loaded on the first call from
// beside the program or where it is installed; null when it cannot be, with
// the package to install said on standard error.
const VideoCodec* videoCodec();

// The calls of the library at `path`; null, with the loader's words in
// `why`, when it cannot be loaded.
const VideoCodec* videoCodecAt(const std::string& path, std::string& why);

}  // namespace bandfocus
