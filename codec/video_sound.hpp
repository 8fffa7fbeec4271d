// Inside bandfocus-video.so: sound that MP4 cannot hold as it is (ADPCM from
// an AVI; PCM and Vorbis where FFmpeg's MP4 writer takes neither, as Debian
// 12's), decoded and encoded again losslessly as Apple Lossless (ALAC),
// which MP4 holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace bandfocus {

class LosslessSound {
  public:
    LosslessSound() = default;  // see open
    // For `stream`; null when FFmpeg cannot decode it or ALAC cannot hold it.
    static std::unique_ptr<LosslessSound> open(const AVStream& stream);
    LosslessSound(const LosslessSound&) = delete;
    LosslessSound& operator=(const LosslessSound&) = delete;
    ~LosslessSound();

    // The ALAC encoder, whose time base the packets count in.
    const AVCodecContext& encoder() const { return *encoder_; }
    // The ALAC packets that `packet` (null for the end) completes, each
    // given to `take`. False when the sound cannot be decoded.
    bool recode(const AVPacket* packet, const std::function<void(const AVPacket&)>& take);

  private:
    bool encodeFrames(bool last, const std::function<void(const AVPacket&)>& take);
    bool drain(const std::function<void(const AVPacket&)>& take);

    AVCodecContext* decoder_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* decoded_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVRational from_{0, 1};               // the stream's time base
    std::int64_t next_ = AV_NOPTS_VALUE;  // the next frame's time, in samples
};

}  // namespace bandfocus
