// libjxl's side of the JPEG XL source: the file fed to it a piece at a
// time, and its events stepped through, from the header and the colours'
// profile to the rows of the first frame.
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/jxl_rows.hpp"
#include "codec/row_tools.hpp"

namespace bandfocus {

namespace {

// The file is fed to libjxl this much at a time: libjxl decodes each
// section (a group of 256 x 256 pixels, say) once all of its bytes are
// there, so the rows decoded ahead of the pipeline are those of about this
// many bytes of the file. Smaller pieces hold fewer rows but cost libjxl
// more (measured on a 48 MP picture: 256 KiB to 2 MiB, this the fastest).
constexpr std::size_t kInputPiece = std::size_t{512} << 10;

}  // namespace

void JxlRows::fail(const char* reason) const {
    throwIfLibjxlHadNoMemory();
    refuseJxl(reason);
}

void JxlRows::throwIfLibjxlHadNoMemory() const {
    if (libjxlNoMemory_) {
        std::fprintf(stderr, "bandfocus: libjxl cannot have the memory it needs\n");
        throw std::bad_alloc();
    }
}

void JxlRows::start() {
    if (jxl_.JxlDecoderSubscribeEvents(decoder_.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                                           JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        jxl_.JxlDecoderSetParallelRunner(decoder_.get(), &runInParallel, this) != JXL_DEC_SUCCESS) {
        fail("libjxl cannot be set up");
    }
    JxlDecoderStatus status = next();
    if (status != JXL_DEC_BASIC_INFO ||
        jxl_.JxlDecoderGetBasicInfo(decoder_.get(), &info_) != JXL_DEC_SUCCESS) {
        fail("the JPEG XL header cannot be read");
    }
    // Sides as the picture is shown, turned as the file says.
    if (!streamableSize(info_.xsize, info_.ysize)) {
        refuseJxl("the JPEG XL picture is larger than a JPEG can be");
    }
    width_ = static_cast<int>(info_.xsize);
    height_ = static_cast<int>(info_.ysize);
    bits_ = info_.bits_per_sample > 8 ? 16 : 8;
    grey_ = info_.num_color_channels == 1;
    // Colour only, as djxl's PNG would be read; from 0.9 grey stays one
    // channel, but libjxl's floats come as three alike.
    format_.num_channels = kFloatsOut || !grey_ ? 3 : 1;
    format_.data_type = kFloatsOut ? JXL_TYPE_FLOAT : bits_ == 8 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16;
    format_.endianness = JXL_NATIVE_ENDIAN;
    format_.align = 0;
    status = next();
    if (status != JXL_DEC_COLOR_ENCODING) {
        fail("the JPEG XL colour encoding cannot be read");
    }
    readProfile();
    pending_.resize(static_cast<std::size_t>(height_));
    rows_ = std::make_unique<std::atomic<unsigned char*>[]>(static_cast<std::size_t>(height_));
    filled_ = std::make_unique<std::atomic<std::uint32_t>[]>(static_cast<std::size_t>(height_));
}

// libjxl's next event; or, where it wants more of the file, that more
// fed to it and JXL_DEC_NEED_MORE_INPUT.
JxlDecoderStatus JxlRows::step() {
    const JxlDecoderStatus status = jxl_.JxlDecoderProcessInput(decoder_.get());
    if (noMemory_) {
        throw std::bad_alloc();
    }
    if (status == JXL_DEC_NEED_MORE_INPUT && !feed()) {
        refuseJxl("the JPEG XL file ends before its picture does");
    }
    return status;
}

// The next event.
JxlDecoderStatus JxlRows::next() {
    JxlDecoderStatus status = JXL_DEC_NEED_MORE_INPUT;
    while ((status = step()) == JXL_DEC_NEED_MORE_INPUT) {
    }
    return status;
}

// More of the file after what libjxl has not yet used; false at its end.
bool JxlRows::feed() {
    const std::size_t unused = input_.empty() ? 0 : jxl_.JxlDecoderReleaseInput(decoder_.get());
    if (ended_) {
        return false;
    }
    if (unused > 0) {
        std::memmove(input_.data(), input_.data() + (input_.size() - unused), unused);
    }
    input_.resize(unused + kInputPiece);
    const std::size_t got = std::fread(input_.data() + unused, 1, kInputPiece, file_.get());
    input_.resize(unused + got);
    if (got < kInputPiece) {
        ended_ = true;
    }
    if (jxl_.JxlDecoderSetInput(decoder_.get(), input_.data(), input_.size()) != JXL_DEC_SUCCESS) {
        return false;
    }
    if (ended_) {
        jxl_.JxlDecoderCloseInput(decoder_.get());
    }
    return got > 0 || unused > 0;
}

// Whether djxl writes the decoded colours' profile into its PNG: 0.7's
// always does; later ones write an sRGB chunk instead where the
// colours are sRGB's (grey or RGB with its transfer curve, RGB with its
// primaries and white point too), which the reader takes as no profile.
bool JxlRows::djxlWritesProfile() const {
#if BANDFOCUS_LIBJXL_FORMAT_ARGUMENT
    return true;
#else
    JxlColorEncoding colours{};
    if (jxl_.JxlDecoderGetColorAsEncodedProfile(decoder_.get(), JXL_COLOR_PROFILE_TARGET_DATA,
                                                &colours) != JXL_DEC_SUCCESS) {
        return true;  // described by an ICC profile alone
    }
    const bool srgb =
        colours.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
        (colours.color_space == JXL_COLOR_SPACE_GRAY ||
         (colours.color_space == JXL_COLOR_SPACE_RGB && colours.primaries == JXL_PRIMARIES_SRGB &&
          colours.white_point == JXL_WHITE_POINT_D65));
    return !srgb;
#endif
}

// The profile that says what the decoded numbers mean, as djxl writes
// it into its PNG.
void JxlRows::readProfile() {
    if (!djxlWritesProfile()) {
        return;
    }
    std::size_t size = 0;
#if BANDFOCUS_LIBJXL_FORMAT_ARGUMENT
    const auto sized = jxl_.JxlDecoderGetICCProfileSize(decoder_.get(), nullptr,
                                                        JXL_COLOR_PROFILE_TARGET_DATA, &size);
#else
    const auto sized =
        jxl_.JxlDecoderGetICCProfileSize(decoder_.get(), JXL_COLOR_PROFILE_TARGET_DATA, &size);
#endif
    if (sized != JXL_DEC_SUCCESS || size == 0 || size > kMaxJpegProfile) {
        // Never a result without its profile for want of memory.
        throwIfLibjxlHadNoMemory();
        return;
    }
    ColourProfile profile(size);
#if BANDFOCUS_LIBJXL_FORMAT_ARGUMENT
    const auto got = jxl_.JxlDecoderGetColorAsICCProfile(
        decoder_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size);
#else
    const auto got = jxl_.JxlDecoderGetColorAsICCProfile(
        decoder_.get(), JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size);
#endif
    if (got != JXL_DEC_SUCCESS) {
        throwIfLibjxlHadNoMemory();
        return;
    }
    profile_ = std::move(profile);
}

// Decodes what the file's next piece lets libjxl decode (rows, or
// nothing yet), or refuses when it has no more to give.
void JxlRows::decodeMore() {
    if (finished_) {
        throw LoadFailure("the JPEG XL frame does not cover the picture");
    }
    const JxlDecoderStatus status = step();
    if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        if (jxl_.JxlDecoderSetImageOutCallback(decoder_.get(), &format_, &takePixels, this) !=
            JXL_DEC_SUCCESS) {
            fail("libjxl takes no image-out callback");
        }
    } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
        // The first frame; an animation's others are never decoded.
        finished_ = true;
    } else if (status == JXL_DEC_ERROR) {
        fail("the JPEG XL picture cannot be decoded");
    }
}

}  // namespace bandfocus
