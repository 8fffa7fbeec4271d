// The HEIF side of the benchmark:
//   heif_twin make IN OUT     OUT: IN (any picture the tool reads) as a
//                             HEIC the way phones write one, a grid of
//                             512 x 512 tiles (one picture where this
//                             libheif cannot write grids)
//   heif_twin decode FILE     libheif's bare whole decode of FILE's primary
//                             picture to 8-bit RGB, with its own defaults
//                             (threads included), and nothing else

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libheif/heif.h>

#include "codec/picture_io.hpp"

namespace {

// The side of a grid tile in pixels and also the step between tile origins, so neighbouring tiles
// meet without gap or overlap.
constexpr int kTileSide = 512;

// Turns a libheif result into a bool, so that calls can be chained with && and || and the first
// failure skips the rest. `what` names the failed step on standard error.
bool ok(const heif_error& error, const char* what) {
    if (error.code == heif_error_Ok) {
        return true;
    }
    std::fprintf(stderr, "heif_twin: %s: %s\n", what, error.message);
    return false;
}

// `width` x `height` of `rows` (RGB, `stride` bytes a row) from (left,
// top), edges repeated beyond the picture, as a libheif image.
heif_image* image(const std::vector<unsigned char>& rows, int stride, int pictureWidth,
                  int pictureHeight, int left, int top, int width, int height) {
    // Stays null when the image itself cannot be created.
    heif_image* made = nullptr;
    if (!ok(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                              &made),
            "image") ||
        !ok(heif_image_add_plane(made, heif_channel_interleaved, width, height, 8), "plane")) {
        return made;
    }
    // libheif chooses the plane's row length and may pad it beyond 3 * width, so rows are
    // addressed through `to`.
    int to = 0;
    std::uint8_t* plane = heif_image_get_plane(made, heif_channel_interleaved, &to);
    for (int y = 0; y < height; ++y) {
        // Rows past the bottom repeat the last one. In a picture 1000 rows high, the tile at top
        // 512 takes rows 512 to 999 for y 0 to 487, and row 999 again for y 488 to 511.
        const int from = std::min(top + y, pictureHeight - 1);
        for (int x = 0; x < width; ++x) {
            const int column = std::min(left + x, pictureWidth - 1);
            // Widened before multiplying, because a byte offset can pass the range of int: 30000 x
            // 30000 pixels of 3 bytes are 2.7 billion bytes.
            std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * to + std::ptrdiff_t{3} * x,
                        rows.data() + static_cast<std::ptrdiff_t>(from) * stride +
                            std::ptrdiff_t{3} * column,
                        3);
        }
    }
    return made;
}

// Holds the whole picture in memory before encoding, because the source gives rows from the top
// down while a tile needs 512 rows of one column range. Returns 0 once the file is written, else
// 1.
int make(const char* in, const char* out) {
    const std::unique_ptr<bandfocus::RowSource> source = bandfocus::openPicture(in);
    if (!source) {
        std::fprintf(stderr, "heif_twin: cannot read %s\n", in);
        return 1;
    }
    const int width = source->width();
    const int height = source->height();
    const int stride = 3 * width;
    std::vector<unsigned char> rows(static_cast<std::size_t>(stride) * height);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = rows.data() + static_cast<std::ptrdiff_t>(y) * stride;
        // readRows takes an array of row pointers; the address of `row` serves as an array of one.
        source->readRows(&row, 1);
    }
    heif_init(nullptr);
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // Fails where this libheif has no HEVC encoder.
    if (!ok(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder),
            "encoder")) {
        return 1;
    }
    // Set before anything is encoded, since the same encoder is then used for each tile or for the
    // whole picture.
    heif_encoder_set_lossy_quality(encoder, 60);
    heif_encoder_set_parameter_string(encoder, "preset", "fast");
    bool made = true;
#if LIBHEIF_HAVE_VERSION(1, 19, 0)
    // Rounded up, so that a partly filled tile still counts: a width of 1000 gives 1511 / 512 = 2
    // columns, 1024 also gives 2, and 1025 gives 3.
    const auto columns = static_cast<std::uint32_t>((width + kTileSide - 1) / kTileSide);
    const auto tileRows = static_cast<std::uint32_t>((height + kTileSide - 1) / kTileSide);
    heif_image_handle* grid = nullptr;
    // The grid is declared with the picture's true size, not that of its tiles together, so a
    // reader cuts off the repeated edges: 1000 pixels wide, though two tiles cover 1024.
    made = ok(heif_context_add_grid_image(context, static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height), columns, tileRows,
                                          nullptr, &grid),
              "grid");
    // `made` stands in both loop conditions, so one failed tile ends the whole walk.
    for (std::uint32_t ty = 0; made && ty < tileRows; ++ty) {
        for (std::uint32_t tx = 0; made && tx < columns; ++tx) {
            heif_image* tile = image(rows, stride, width, height, static_cast<int>(tx) * kTileSide,
                                     static_cast<int>(ty) * kTileSide, kTileSide, kTileSide);
            made = ok(heif_context_add_image_tile(context, grid, tx, ty, tile, encoder), "tile");
            // Released whether or not it was encoded, so the raw pixels of just one tile are held
            // at a time beside `rows`.
            heif_image_release(tile);
        }
    }
    heif_image_handle_release(grid);
#else
    // From (0, 0) at the picture's own size, so no edge is repeated here.
    heif_image* whole = image(rows, stride, width, height, 0, 0, width, height);
    made = ok(heif_context_encode_image(context, whole, encoder, nullptr, nullptr), "encode");
    heif_image_release(whole);
#endif
    // Skipped after a failed step, so an incomplete grid is not written out.
    made = made && ok(heif_context_write_to_file(context, out), "write");
    heif_encoder_release(encoder);
    heif_context_free(context);
    return made ? 0 : 1;
}

int decode(const char* file) {
    heif_init(nullptr);
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* picture = nullptr;
    // Each step needs the result of the one before: the file read into the context, then the
    // handle, then the pixels. The null options in the last call leave libheif its defaults.
    const bool decoded = ok(heif_context_read_from_file(context, file, nullptr), "read") &&
                         ok(heif_context_get_primary_image_handle(context, &handle), "primary") &&
                         ok(heif_decode_image(handle, &picture, heif_colorspace_RGB,
                                              heif_chroma_interleaved_RGB, nullptr),
                            "decode");
    // The pixels are dropped unread, since the decoding itself is what is measured.
    heif_image_release(picture);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return decoded ? 0 : 1;
}

}  // namespace

// argc counts the program's name, so `make` with two paths is 4 and `decode` with one is 3. Exit
// status 2 marks wrong usage, apart from the 1 of a failed run.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "make") == 0) {
        return make(argv[2], argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) {
        return decode(argv[2]);
    }
    std::fprintf(stderr, "usage: heif_twin make IN OUT | heif_twin decode FILE\n");
    return 2;
}
