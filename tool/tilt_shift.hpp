// One picture through the tool: FILE read, FILE.tiltshift.jpg saved whole
// or not at all, and the message for the user when that fails. The command
// line and the web page run it alike.
#pragma once

#include <functional>
#include <string>

#include "codec/picture_io.hpp"

namespace bandfocus {

inline constexpr const char* kOutputSuffix = ".tiltshift.jpg";
inline constexpr const char* kVideoSuffix = ".tiltshift.mp4";
inline constexpr const char* kLoadError = "Error: cannot load image file.\n";
inline constexpr const char* kProcessError = "Error: cannot process image file.\n";
inline constexpr const char* kWriteError = "Error: cannot write image file.\n";

// Told how many of the result's `height` rows the encoder has taken, on the
// thread that hands them to it, one call at a time: now and then as rows go
// (at most about a hundred times), with counts that only grow, and once
// more with `height` once the encoder has finished. A run that fails on
// its way there never makes that last call. It decides nothing: it is told.
using RowProgress = std::function<void(int rowsWritten, int height)>;

// Writes the tilt-shift version of the picture at `input` to `input` with
// kOutputSuffix (a video's with kVideoSuffix: see tiltShiftVideo), set
// into `output`, on as many threads as the machine
// gives it; libheif and libjxl decode where `foreign` says, and `progress`,
// if set, hears of the rows written. `processors` is how many the run may
// use, 0 for the machine's count (the web page knows better: the browser's
// count is every tab's and worker's). Null when the result is saved,
// otherwise the message to end with (one of the above); nothing of the new
// output is left then.
const char* tiltShift(const std::string& input, std::string& output,
                      ForeignDecoding foreign = ForeignDecoding::inChildProcess,
                      const RowProgress& progress = {}, int processors = 0);

#if BANDFOCUS_VIDEO
struct VideoCodec;  // codec/video.hpp

// The video at `input` through `codec`: every frame, as it is shown, given
// the picture's effect for its size, and written with the sound to `input`
// with kVideoSuffix, set into `output`, saved whole or not at all. Null when
// saved, otherwise the message to end with.
const char* tiltShiftVideo(const std::string& input, std::string& output, const VideoCodec& codec,
                           int processors = 0);
#endif

}  // namespace bandfocus
