// HEIF and AVIF fixtures made by libheif's own encoders, in the kinds
// phones and other writers make: 8 to 12 bits, alpha, grey, every
// orientation (irot/imir), grids of tiles, several pictures in one file.
#pragma once

#include <string>
#include <vector>

namespace bandfocus::testing {

// Laid out for reading in the tables of cases, not for size.
struct HeifKind {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    bool avif = false;  // AV1 instead of HEVC
    int bits = 8;
    bool alpha = false;
    bool grey = false;
    int orientation = 1;           // as EXIF numbers it, written as irot and imir
    int tileSide = 0;              // a grid of tiles this side; 0 for one picture
    bool morePictures = false;     // two more pictures, the primary between them
    const char* chroma = nullptr;  // the encoder's subsampling ("420", "422", "444")
    const std::vector<unsigned char>* profile = nullptr;  // an ICC profile to carry
    // A plain gradient, HEVC encoded at x265's fastest: a large picture in
    // a fraction of a second, for where its samples do not matter.
    bool quick = false;
};

// Whether this libheif can write grids of tiles.
bool canMakeHeifGrids();

// Writes a HEIF (or AVIF) of `width` x `height` as `kind` says to `path`,
// its samples a smooth pattern with fine detail; false, with the reason in
// `why`, when libheif has no encoder for it or refuses it.
bool makeHeif(const std::string& path, int width, int height, const HeifKind& kind,
              std::string& why);

// The reference for a HEIF file: the PNG that libheif's own converter
// (heif-convert, of the same libheif) writes of its primary picture, at
// `png`. False, with the converter's words in `why`, when it writes none.
bool convertHeifToPng(const std::string& heif, const std::string& png, std::string& why);

}  // namespace bandfocus::testing
