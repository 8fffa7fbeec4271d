// A HEIF or AVIF file (what phones write) decoded by libheif, as the PNG
// that libheif's own converter writes of it would be read: the primary
// picture, its transformations (irot, imir, clap) applied, alpha dropped,
// samples of more than 8 bits cut to their top 8. A grid of tiles is
// decoded a row of tiles at a time where libheif can decode tiles on their
// own (1.21 and later); any other picture is decoded whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/rows.hpp"

namespace bandfocus {

// True when `bytes` begin with an ISO base media file-type box whose major
// or compatible brands name a HEIF or AVIF picture (heic, mif1, avif, …).
bool isHeifFileType(const unsigned char* bytes, std::size_t size);

// isHeifFileType for the first bytes of `file`, read from the current
// position.
bool startsAsHeif(std::FILE* file);

// Whether `file`, from the current position, starts with a file-type box
// that the table above does not know but libheif's own check takes for
// HEIF (the low-overhead form's mif3, a brand newer than the table): libheif
// is loaded for such a file only, and has the last word (openUnlistedHeifRows).
bool libheifKnowsFileType(std::FILE* file);

// The primary picture of the HEIF in `file` as rows. Throws LoadFailure,
// with libheif's message printed on standard error, when libheif cannot
// read it (or with the tool's own reason, when it is larger than a JPEG
// can be); std::bad_alloc, also where libheif says it could not have the
// memory (its message printed).
std::unique_ptr<RowSource> openHeifRows(File file);

// openHeifRows for a file that libheifKnowsFileType takes, but null, with
// nothing printed, when libheif cannot read its header (for any reason but
// memory), so that it goes to OpenCV's reader as before.
std::unique_ptr<RowSource> openUnlistedHeifRows(File file);

// Where the tile in column `column` of a grid starts, in the picture as
// its transformations leave it: libheif says only whether the first tile
// reaches past the picture's left (or top) edge, through a non-zero
// offset, and the grid's padding is then all on that side.
std::int64_t heifTileStart(std::uint32_t column, std::uint32_t tileSide, std::uint32_t tiles,
                           std::uint32_t pictureSide, std::uint32_t offset);

// Whether a grid's tiles, decoded one at a time, give the samples of the
// whole decode: always for a picture shown as it is stored; when it is
// turned or mirrored, only if its sides are even, as libheif otherwise
// converts its colours in another way (measured with libheif 1.23: up to
// 15 apart for a 70 x 45 grid turned and mirrored).
bool heifTilesDecodeAsWhole(bool transformed, std::uint32_t width, std::uint32_t height);

// Samples of `bits` bits (9 to 16), as little-endian 16-bit numbers, cut to
// their top 8, as an 8-bit reader cuts a 16-bit PNG that holds them scaled
// up to 16 bits.
void cutToEightBits(const unsigned char* from, std::size_t count, int bits, unsigned char* to);

}  // namespace bandfocus
