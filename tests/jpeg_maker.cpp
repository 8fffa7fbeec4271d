/*
 * Compresses a matrix into a JPEG in memory, one row at a time; the settings go from general to
 * particular, because libjpeg's helper calls overwrite earlier ones.
 */
#include "tests/jpeg_maker.hpp"

#include <cstdlib>

namespace bandfocus::testing {
namespace {

// An EXIF block whose orientation tag says the camera was turned.
const std::vector<unsigned char> kExifTurned = {
    'E', 'x', 'i',  'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,  // little-endian TIFF, IFD at 8
    1,   0,   0x12, 1,   3, 0, 1,   0,   0,    0, 6, 0, 0, 0,  // Orientation 6
    0,   0,   0,    0,                                         // no next IFD
};

}  // namespace

std::vector<unsigned char> makeJpeg(const cv::Mat& samples, const Kind& kind) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The standard handler exits the process on a fatal error, so no call below is checked.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(samples.cols);
    info.image_height = static_cast<JDIMENSION>(samples.rows);
    info.input_components = samples.channels();
    info.in_color_space = kind.input;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, kind.stored);
    jpeg_set_quality(&info, 90, TRUE);
    // Set after the colour space, which resets the factors. Chroma stays at 1x1, so 2x1 here gives
    // 4:2:2.
    info.comp_info[0].h_samp_factor = kind.hSampling;
    info.comp_info[0].v_samp_factor = kind.vSampling;
    if (kind.progressive) {
        jpeg_simple_progression(&info);
    }
    // With 2x2 sampling, 61 rows make four MCU rows of 16 lines, so a value of 1 gives three
    // markers.
    info.restart_in_rows = kind.restartRows;
    info.arith_code = kind.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    // Markers are accepted only between the start and the first scanline.
    if (kind.exif) {
        jpeg_write_marker(&info, JPEG_APP0 + 1, kExifTurned.data(),
                          static_cast<unsigned>(kExifTurned.size()));
    }
    for (int row = 0; row < samples.rows; ++row) {
        auto* line = const_cast<JSAMPROW>(samples.ptr(row));
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The size is final only after finishing; the malloc'd buffer outlives the compressor and is
    // freed here.
    std::vector<unsigned char> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

}  // namespace bandfocus::testing
