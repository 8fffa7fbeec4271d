// What the HEIF sources share: libheif's objects owned, its errors, its
// view of the file and of the primary picture, and the decoding calls both
// the whole-picture and the tile rows make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/libheif.hpp"
#include "codec/rows.hpp"

namespace bandfocus {

struct HeifRelease {
    void operator()(heif_context* context) const { heif().heif_context_free(context); }
    void operator()(heif_image_handle* handle) const { heif().heif_image_handle_release(handle); }
    void operator()(heif_image* image) const { heif().heif_image_release(image); }
    void operator()(heif_decoding_options* options) const {
        heif().heif_decoding_options_free(options);
    }
};
template <typename T>
using HeifOwned = std::unique_ptr<T, HeifRelease>;

// libheif's own message, labelled as libheif's, on standard error.
void printHeifError(const heif_error& error);

// Whether libheif failed for memory it could not have: a memory error that
// is not one of its security limits (which a file's claims run into).
bool heifOutOfMemory(const heif_error& error);

// Throws for a failed call, its message printed: std::bad_alloc where
// libheif could not have the memory, LoadFailure otherwise.
void checkHeif(const heif_error& error);

// The tool's own reason for refusing a HEIF file, on standard error, then
// thrown as LoadFailure.
[[noreturn]] void refuseHeif(const char* reason);

// The file as libheif reads it, through its descriptor: each read says
// where it starts, so that nothing else's place in the file matters.
struct HeifReader {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t size = 0;
};

// libheif's view of the file: its context, read through a reader of its
// own, and the primary picture's handle. Calls on one context are made one
// at a time by libheif, so each thread that decodes tiles has its own.
struct HeifHandle {
    std::unique_ptr<HeifReader> reader;  // where libheif reads through, never moved
    HeifOwned<heif_context> context;
    HeifOwned<heif_image_handle> handle;
};

// Opens the file open on `fd`, `size` bytes long, as libheif reads it;
// with `sizeLimit`, no picture larger than that a side is decoded through
// it. Throws std::bad_alloc.
heif_error openHeifHandle(int fd, std::int64_t size, HeifHandle& opened, int sizeLimit = 0);

// What every HEIF source holds: the file, libheif's view of it and what it
// says of the primary picture.
struct HeifPicture {
    File file;
    std::int64_t size = 0;
    HeifHandle main;
    int width = 0;
    int height = 0;
    int bits = 8;
    int sizeLimit = 0;         // what any decode may reach, a side
    std::uint32_t coding = 0;  // the item type of the picture, or of a grid's tiles
    ColourProfile profile;     // the primary picture's ICC profile (prof or rICC)
};

// The channels OpenCV's PNG reader gives of a decoded picture: RGB at the picture's depth.
heif_chroma heifChroma(int bits);

// Decoding options that keep the codec of `coding` from starting threads of
// its own where libheif can say so: libde265 waits forever for a worker
// thread that could not be started.
HeifOwned<heif_decoding_options> heifDecodingOptions(std::uint32_t coding);

// How many threads the codec of `coding` starts of its own for each
// decode, with those options.
int heifCodecThreads(std::uint32_t coding);

// The whole picture, decoded on this thread and `threads` of libheif's own
// (for a grid's tiles).
heif_error decodeWholeHeif(const HeifPicture& picture, int threads, HeifOwned<heif_image>& image);

// A decoded picture's interleaved RGB and how deep its samples are; null
// when it is not `width` x `height` as asked.
const std::uint8_t* heifRgbPlane(const heif_image* image, int width, int height, int& stride,
                                 int& bits);

// `count` samples of one row of such a plane, at 8 bits.
void heifToEightBits(const std::uint8_t* from, std::size_t count, int bits, unsigned char* to);

// The sources, from an opened picture: the whole picture decoded at once;
// a grid a row of tiles at a time, null where its tiles cannot be decoded
// so (the picture then left as it was).
std::unique_ptr<RowSource> openWholeHeifRows(HeifPicture picture);
std::unique_ptr<RowSource> openHeifTileRows(HeifPicture& picture);

}  // namespace bandfocus
