// Inside bandfocus-video.so: libswscale's colour conversions between a
// video's frames and the run's RGB rows, on several threads.
#pragma once

#include <cstddef>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace bandfocus {

struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

// A conversion of `width` x `height` frames from `from` to `to` (the same
// size), at `matrix` and each side's range (full or limited; RGB is always
// full), on `threads` threads (0 for the machine's processors); null when
// libswscale has none.
Scaler makeScaler(int width, int height, AVPixelFormat from, bool fromFull, AVPixelFormat to,
                  bool toFull, AVColorSpace matrix, int threads);

// `source` converted into `target`, whose buffers are set; false when
// libswscale fails.
bool convertFrame(SwsContext& scaler, AVFrame& target, const AVFrame& source);

// Sets `frame`'s one plane to `pixels` (kept by the caller), `stride` bytes
// a row: a buffer that libswscale fills or reads rather than one of its
// own. False when FFmpeg has no memory for the reference.
bool usePixels(AVFrame& frame, unsigned char* pixels, std::size_t size, int stride);

}  // namespace bandfocus
