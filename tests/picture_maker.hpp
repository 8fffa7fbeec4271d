// PNG and TIFF fixtures made by libpng and libtiff themselves, in the kinds
// those formats have, for the tests and the fuzzer's seeds. Samples are
// drawn at random, so that any difference in decoding shows.
#pragma once

#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

namespace bandfocus::testing {

struct PngKind {
    const char* name;
    int colourType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    bool transparency = false;  // a tRNS chunk
    bool interlaced = false;
    bool gamma = false;  // gAMA and cHRM chunks
    bool srgb = false;
};

// A PNG of `width` x `height` made by libpng as `kind` says.
std::vector<unsigned char> makePng(int width, int height, const PngKind& kind, unsigned seed);

struct TiffKind {
    const char* name;
    int photometric = PHOTOMETRIC_RGB;
    int bits = 8;
    int samples = 3;       // alpha included
    int extraSample = -1;  // EXTRASAMPLE_* of the last sample, if it is alpha
    int compression = COMPRESSION_NONE;
    int predictor = PREDICTOR_NONE;
    int tileSide = 0;  // 0 for strips
    int rowsPerStrip = 5;
    bool separatePlanes = false;
    int orientation = ORIENTATION_TOPLEFT;
    bool big = false;    // BigTIFF
    bool blank = false;  // every sample 0, for large pictures in small files
};

// Writes a TIFF of `width` x `height` made by libtiff as `kind` says to
// `path`; false when libtiff refuses it.
bool makeTiff(const std::string& path, int width, int height, const TiffKind& kind, unsigned seed);

}  // namespace bandfocus::testing
