/*
 * Builds JPEG XL test pictures with libjxl's encoder and has the djxl program turn them into
 * reference PNGs. One encoder object carries a picture through a fixed order of steps: header and
 * colour, the alpha channel if there is one, frame settings, the frames, closing the input, then
 * draining the compressed bytes to a file. The samples come from two formulas of position and
 * channel, so the same request gives the same input. A refused step ends the work with false and a
 * reason for the test to print.
 */
#include "tests/jxl_maker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <jxl/encode.h>

#include "tests/run_program.hpp"

namespace bandfocus::testing {

namespace {

// Lets the unique_ptr destroy the encoder on every early return; the frame settings belong to the
// encoder and go with it.
struct EncoderCloser {
    void operator()(JxlEncoder* encoder) const { JxlEncoderDestroy(encoder); }
};

// Smooth gradients with fine detail and a few sharp edges, different in
// each channel and each frame, at full 16-bit range.
std::uint16_t sample(int x, int y, int channel, int frame) {
    // The terms stray from 0.5 by at most 0.3, 0.06 and 0.08, so the value stays within 0.06 to
    // 0.94 and the clamp does not flatten the pattern.
    const double value =
        0.5 + 0.3 * std::sin(0.21 * x + 1.3 * channel + frame) * std::cos(0.17 * y - channel) +
        0.12 * (((x * 7 + y * 13 + channel * 5 + frame) % 11) / 10.0 - 0.5) +
        ((x / 9 + y / 7) % 3 == 0 ? 0.08 : -0.08);
    return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

// A gentle gradient, which the encoder codes in no time.
std::uint16_t plainSample(int x, int y, int channel) {
    // Wraps to 0 rather than saturating: in channel 0 that happens where x + 2y reaches 4096.
    return static_cast<std::uint16_t>(((x + 2 * y) * 16 + 10000 * channel) % 65536);
}

// True means failure, so calls chained with || stop at the first refusal and `why` names that
// step.
bool failed(JxlEncoderStatus status, const char* step, std::string& why) {
    if (status == JXL_ENC_SUCCESS) {
        return false;
    }
    why = std::string("libjxl refused ") + step;
    return true;
}

}  // namespace

bool makeJxl(const std::string& path, int width, int height, const JxlKind& kind,
             std::string& why) {
    const std::unique_ptr<JxlEncoder, EncoderCloser> encoder(JxlEncoderCreate(nullptr));
    JxlEncoder* enc = encoder.get();
    const std::uint32_t colours = kind.grey ? 1 : 3;
    const std::uint32_t channels = colours + (kind.alpha ? 1 : 0);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<std::uint32_t>(width);
    info.ysize = static_cast<std::uint32_t>(height);
    info.bits_per_sample = static_cast<std::uint32_t>(kind.bits);
    info.num_color_channels = colours;
    info.num_extra_channels = kind.alpha ? 1 : 0;
    info.alpha_bits = kind.alpha ? static_cast<std::uint32_t>(kind.bits) : 0;
    // Lossless coding needs the samples kept in their own colour space; otherwise libjxl converts
    // them to XYB.
    info.uses_original_profile = kind.lossless ? JXL_TRUE : JXL_FALSE;
    info.orientation = static_cast<JxlOrientation>(kind.orientation);
    // Ten ticks a second, with each frame lasting one tick below, shows a frame for 0.1 s.
    if (kind.frames > 1) {
        info.have_animation = JXL_TRUE;
        info.animation.tps_numerator = 10;
        info.animation.tps_denominator = 1;
    }
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, kind.grey ? JXL_TRUE : JXL_FALSE);
    // Only the primaries change; the white point and transfer curve stay those of sRGB.
    if (kind.displayP3) {
        colour.primaries = JXL_PRIMARIES_P3;
    }
    if (failed(JxlEncoderUseContainer(enc, kind.container ? JXL_TRUE : JXL_FALSE), "container",
               why) ||
        failed(JxlEncoderSetBasicInfo(enc, &info), "the basic info", why) ||
        failed(JxlEncoderSetColorEncoding(enc, &colour), "the colour encoding", why)) {
        return false;
    }
    if (kind.alpha) {
        JxlExtraChannelInfo alpha;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &alpha);
        alpha.bits_per_sample = info.alpha_bits;
        if (failed(JxlEncoderSetExtraChannelInfo(enc, 0, &alpha), "the alpha channel", why)) {
            return false;
        }
    }
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    if (failed(kind.lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE)
                             : JxlEncoderSetFrameDistance(settings, 1.0F),
               "the frame settings", why) ||
        (kind.quick &&
         failed(JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1),
                "the effort", why))) {
        return false;
    }
    // Samples are handed over as full-range 16-bit whatever `kind.bits` says, and libjxl scales
    // them to that depth. The final 0 means rows without padding, as the buffer below is packed.
    const JxlPixelFormat format{channels, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height * channels);
    for (int frame = 0; frame < kind.frames; ++frame) {
        std::size_t i = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    pixels[i++] = kind.quick ? plainSample(x, y, static_cast<int>(c))
                                             : sample(x, y, static_cast<int>(c), frame);
                }
            }
        }
        if (kind.frames > 1) {
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = 1;
            if (failed(JxlEncoderSetFrameHeader(settings, &header), "the frame header", why)) {
                return false;
            }
        }
        // libjxl copies the pixels, so the next frame can reuse the buffer.
        if (failed(JxlEncoderAddImageFrame(settings, &format, pixels.data(),
                                           pixels.size() * sizeof pixels[0]),
                   "the frame", why)) {
            return false;
        }
    }
    // Without this the encoder would expect more frames and could not finish the stream.
    JxlEncoderCloseInput(enc);
    std::vector<std::uint8_t> bytes(1 << 16);
    std::uint8_t* next = bytes.data();
    std::size_t available = bytes.size();
    JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
    while ((status = JxlEncoderProcessOutput(enc, &next, &available)) == JXL_ENC_NEED_MORE_OUTPUT) {
        // Resizing may move the buffer, so the write position is kept as an offset: with 65536
        // bytes used, the buffer grows to 131072 and `next` resumes at 65536.
        const auto used = static_cast<std::size_t>(next - bytes.data());
        bytes.resize(bytes.size() * 2);
        next = bytes.data() + used;
        available = bytes.size() - used;
    }
    if (failed(status, "the encoding", why)) {
        return false;
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), next - bytes.data());
    return true;
}

bool convertJxlToPng(const std::string& jxl, const std::string& png, std::string& why) {
    // A PNG left from an earlier run would otherwise satisfy the existence check at the end.
    std::filesystem::remove(png);
    const int status = runProgram({"djxl", jxl, png}, why);
    if (status == 127) {
        why = "djxl is not installed (apt-get install libjxl-tools)";
    }
    return status == 0 && std::filesystem::exists(png);
}

}  // namespace bandfocus::testing
