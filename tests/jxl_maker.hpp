// JPEG XL fixtures made by libjxl's own encoder, in the kinds photo editors
// and converters write: lossy (XYB) and lossless, 8 to 16 bits, grey,
// alpha, turned, animated, bare codestream or container, sRGB or Display P3.
#pragma once

#include <string>

namespace bandfocus::testing {

// Laid out for reading in the tables of cases, not for size.
struct JxlKind {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    bool lossless = false;
    int bits = 8;
    bool grey = false;
    bool alpha = false;
    int orientation = 1;  // as EXIF numbers it
    int frames = 1;       // an animation when more
    bool container = false;
    bool displayP3 = false;  // otherwise sRGB
    // A plain gradient, encoded at libjxl's fastest: a large picture in a
    // fraction of a second, for where its samples do not matter.
    bool quick = false;
};

// Writes a JPEG XL of `width` x `height` as `kind` says to `path`, its
// samples a smooth pattern with fine detail; false, with the reason in
// `why`, when libjxl refuses it.
bool makeJxl(const std::string& path, int width, int height, const JxlKind& kind, std::string& why);

// The reference for a JPEG XL file: the PNG that libjxl's own decoder
// (djxl, of the same libjxl) writes of it, at `png`. False, with djxl's
// words in `why`, when it writes none.
bool convertJxlToPng(const std::string& jxl, const std::string& png, std::string& why);

}  // namespace bandfocus::testing
