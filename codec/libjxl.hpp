// libjxl, loaded the first time a JPEG XL picture is met rather than linked:
// with its own libraries (highway, brotli, lcms2) it would cost every run,
// of any picture, start-up time and address space. The web page's JPEG XL
// module links it instead (BANDFOCUS_LIBJXL_LINKED).
#pragma once

#include <string>

#include <jxl/decode.h>
#include <jxl/version.h>

// The calls' forms changed in 0.9: the colour profile's no longer take a
// pixel format.
#define BANDFOCUS_LIBJXL_FORMAT_ARGUMENT \
    (JPEGXL_NUMERIC_VERSION < JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0))

namespace bandfocus {

// The calls the tool makes, by the names libjxl gives them.
#define BANDFOCUS_LIBJXL_CALLS(CALL)         \
    CALL(JxlSignatureCheck)                  \
    CALL(JxlDecoderCreate)                   \
    CALL(JxlDecoderDestroy)                  \
    CALL(JxlDecoderSubscribeEvents)          \
    CALL(JxlDecoderSetParallelRunner)        \
    CALL(JxlDecoderSetInput)                 \
    CALL(JxlDecoderReleaseInput)             \
    CALL(JxlDecoderCloseInput)               \
    CALL(JxlDecoderProcessInput)             \
    CALL(JxlDecoderGetBasicInfo)             \
    CALL(JxlDecoderGetICCProfileSize)        \
    CALL(JxlDecoderGetColorAsICCProfile)     \
    CALL(JxlDecoderGetColorAsEncodedProfile) \
    CALL(JxlDecoderSetImageOutCallback)

struct Libjxl {
// A declaration's name takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define BANDFOCUS_LIBJXL_POINTER(name) decltype(&::name) name = nullptr;
    BANDFOCUS_LIBJXL_CALLS(BANDFOCUS_LIBJXL_POINTER)
#undef BANDFOCUS_LIBJXL_POINTER
};

// libjxl, the release the headers describe, loaded once for the run; null,
// with the loader's words in `why`, when it cannot be loaded.
const Libjxl* loadLibjxl(std::string& why);

}  // namespace bandfocus
