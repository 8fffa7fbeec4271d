// A JPEG XL file decoded by libjxl as the PNG that libjxl's own djxl writes
// of it would be read: the first frame (of an animation, as shown), turned
// as the file says, alpha dropped, samples of more than 8 bits cut to their
// top 8. Rows come from libjxl's image-out callback, the file fed to it a
// piece at a time, so that only the rows decoded ahead of the pipeline are
// held, never the decoded picture whole.
#pragma once

#include <cstdio>
#include <memory>

#include "codec/rows.hpp"

namespace bandfocus {

// True when `file` starts as a JPEG XL codestream (FF 0A) or as the JPEG XL
// container (its signature box). Reads from the current position.
bool startsAsJxl(std::FILE* file);

// The JPEG XL picture in `file`, read from its start, as rows. Throws
// LoadFailure, with the reason on standard error, when libjxl cannot be
// loaded, cannot read the header, or the picture is larger than a JPEG can
// be; std::bad_alloc.
std::unique_ptr<RowSource> openJxlRows(File file);

// Converts `count` samples that libjxl gives as floats (0 to 1) to what its
// own conversion to `bits`-bit integers (8 or 16) gives, cut to 8 bits:
// clamped, scaled, rounded to nearest, ties to even.
void jxlFloatsToEightBits(const float* from, std::size_t count, int bits, unsigned char* to);

}  // namespace bandfocus
