// Inside bandfocus-video.so: FFmpeg's objects owned by std::unique_ptr.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace bandfocus {

// Deleters that let std::unique_ptr release codec contexts, frames and packets. FFmpeg's free
// functions take a pointer's address and null it; here that is the deleter's own copy, and
// unique_ptr never calls a deleter on null.
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecOwner = std::unique_ptr<AVCodecContext, CodecFreer>;
using FrameOwner = std::unique_ptr<AVFrame, FrameFreer>;
using PacketOwner = std::unique_ptr<AVPacket, PacketFreer>;

}  // namespace bandfocus
