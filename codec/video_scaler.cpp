#include "codec/video_scaler.hpp"

#include <cstdint>

extern "C" {
#include <libavutil/opt.h>
}

namespace bandfocus {

Scaler makeScaler(int width, int height, AVPixelFormat from, bool fromFull, AVPixelFormat to,
                  bool toFull, AVColorSpace matrix, int threads) {
    Scaler scaler(sws_alloc_context());
    if (!scaler) {
        return scaler;
    }
    SwsContext* context = scaler.get();
    // Bicubic, FFmpeg's own converter's default. Its faster paths (chroma
    // shared by pixel pairs across, plain rounding) took a sixth of the
    // CPU time of a 1080p run more when turned off, for a difference that
    // the result's 4:2:0 encoding does not keep. From RGB, chroma is taken
    // at every pixel and then filtered down, which cost a quarter less
    // than its default of pairs averaged first on 4K frames.
    const int flags = SWS_BICUBIC | (from == AV_PIX_FMT_RGB24 ? SWS_FULL_CHR_H_INP : 0);
    if (av_opt_set_int(context, "srcw", width, 0) < 0 ||
        av_opt_set_int(context, "srch", height, 0) < 0 ||
        av_opt_set_int(context, "dstw", width, 0) < 0 ||
        av_opt_set_int(context, "dsth", height, 0) < 0 ||
        av_opt_set_pixel_fmt(context, "src_format", from, 0) < 0 ||
        av_opt_set_pixel_fmt(context, "dst_format", to, 0) < 0 ||
        av_opt_set_int(context, "sws_flags", flags, 0) < 0 ||
        av_opt_set_int(context, "threads", threads, 0) < 0 ||
        sws_init_context(context, nullptr, nullptr) < 0) {
        return nullptr;
    }
    const int* coefficients = sws_getCoefficients(
        matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : static_cast<int>(matrix));
    sws_setColorspaceDetails(context, coefficients, fromFull ? 1 : 0, coefficients, toFull ? 1 : 0,
                             0, 1 << 16, 1 << 16);
    return scaler;
}

bool convertFrame(SwsContext& scaler, AVFrame& target, const AVFrame& source) {
    return sws_scale_frame(&scaler, &target, &source) >= 0;
}

bool usePixels(AVFrame& frame, unsigned char* pixels, std::size_t size, int stride) {
    av_buffer_unref(&frame.buf[0]);
    // The caller's memory, never freed by FFmpeg.
    frame.buf[0] = av_buffer_create(
        pixels, size, [](void*, std::uint8_t*) {}, nullptr, 0);
    frame.data[0] = pixels;
    frame.linesize[0] = stride;
    return frame.buf[0] != nullptr;
}

}  // namespace bandfocus
