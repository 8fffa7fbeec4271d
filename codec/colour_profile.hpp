// A picture's ICC colour profile: what its numbers mean. It goes into the
// result as its file carries it, byte for byte, read with the header; the
// rest of the file's metadata (EXIF, XMP) never does.
#pragma once

#include <cstdio>
#include <vector>

namespace bandfocus {

// The profile's bytes; empty for none.
using ColourProfile = std::vector<unsigned char>;

// The most a JPEG can carry: 255 APP2 markers of 65519 bytes each.
inline constexpr std::size_t kMaxJpegProfile = std::size_t{255} * 65519;

// Whether `profile` says what the result's numbers mean: a whole ICC
// profile of RGB data (the result is always three channels of red, green
// and blue, so a grey or CMYK profile would describe other numbers), that
// a JPEG can hold. Whole: its header's size is its own, and lcms2 opens it
// ("acsp" there, a version and class it knows) with every tag of its table
// inside it, of which there is at least one. Throws std::runtime_error
// where lcms2 cannot be loaded.
bool describesResult(const ColourProfile& profile);

// The profile of the WebP file `file`, read from its start: the ICCP chunk
// of an extended file whose VP8X flags say it has one; empty when it has
// none, or the chunks before it do not fit the file, or its length is odd.
ColourProfile webpColourProfile(std::FILE* file);

}  // namespace bandfocus
