/*
 * Encodes computed test patterns as HEIC or AVIF files with libheif, and converts such files to
 * PNG by running heif-convert. makeHeif sets up one context, encoder and set of options;
 * addPicture then encodes into that context either a whole picture or a grid of tiles, taking the
 * pixels from makeImage, and the file is written once the primary picture is set. Pixels are
 * computed from position and settings, without random numbers, so equal arguments give the encoder
 * equal input. Inside makeHeif's helpers a null image or handle means failure, with libheif's
 * message in why.
 */
#include "tests/heif_maker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <libheif/heif.h>

#include <filesystem>

#include "tests/run_program.hpp"

namespace bandfocus::testing {

namespace {

// One deleter for the libheif types used here: overload resolution on the pointer type picks the
// matching release function. unique_ptr skips the deleter for null, so an empty Owned is a valid
// way to report failure.
struct Release {
    void operator()(heif_context* context) const { heif_context_free(context); }
    void operator()(heif_image* image) const { heif_image_release(image); }
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

// Smooth gradients with fine detail and a few sharp edges, different in
// each channel, so that chroma subsampling and rounding both show.
int sample(int x, int y, int channel, int shift, int bits) {
    const double max = (1 << bits) - 1;
    // The terms reach at most 0.3, 0.06 and 0.08 from the middle, so for points inside the picture
    // the value stays between 0.06 and 0.94, which is 15 to 240 at 8 bits. The clamp matters once
    // a term is made larger.
    const double value =
        0.5 + 0.3 * std::sin(0.21 * x + 1.3 * channel + shift) * std::cos(0.17 * y - channel) +
        0.12 * (((x * 7 + y * 13 + channel * 5 + shift) % 11) / 10.0 - 0.5) +
        ((x / 9 + y / 7) % 3 == 0 ? 0.08 : -0.08);
    return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * max));
}

// A gentle gradient, which the encoder codes in no time.
int plainSample(int x, int y, int channel, int bits) {
    // Integer division makes steps of one level per 32 columns or 16 rows. For example x = 64, y =
    // 16, channel 1 gives 96 / 32 + 40 = 43. The remainder wraps large pictures back to 0 instead
    // of exceeding the bit depth.
    return ((x + 2 * y) / 32 + 40 * channel) % (1 << bits);
}

// Leaves why untouched on success, so calls can be chained with || or && and the message kept is
// that of the call that failed.
bool failed(const heif_error& error, std::string& why) {
    if (error.code == heif_error_Ok) {
        return false;
    }
    why = error.message != nullptr ? error.message : "libheif error";
    return true;
}

// The part of the picture at (left, top), `width` x `height`, as libheif
// takes it in; points beyond the picture repeat its edge.
Owned<heif_image> makeImage(int left, int top, int width, int height, int pictureWidth,
                            int pictureHeight, const HeifKind& kind, int shift, std::string& why) {
    heif_image* made = nullptr;
    const bool deep = kind.bits > 8;
    // Monochrome has no interleaved alpha form, so grey pictures get their alpha as a second plane
    // below, while colour pictures carry it within the pixel.
    const heif_chroma chroma =
        kind.grey ? heif_chroma_monochrome
        : deep
            ? (kind.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
            : (kind.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    if (failed(heif_image_create(width, height,
                                 kind.grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                                 chroma, &made),
               why)) {
        return nullptr;
    }
    // Ownership is taken before the next call that can fail, so the early returns below release
    // the image.
    Owned<heif_image> image(made);
    if (kind.profile != nullptr &&
        failed(heif_image_set_raw_color_profile(image.get(), "prof", kind.profile->data(),
                                                kind.profile->size()),
               why)) {
        return nullptr;
    }
    const int channels = kind.grey ? 1 : kind.alpha ? 4 : 3;
    std::vector<heif_channel> planes;
    if (kind.grey) {
        planes.push_back(heif_channel_Y);
        if (kind.alpha) {
            planes.push_back(heif_channel_Alpha);
        }
    } else {
        planes.push_back(heif_channel_interleaved);
    }
    for (std::size_t p = 0; p < planes.size(); ++p) {
        if (failed(heif_image_add_plane(image.get(), planes[p], width, height, kind.bits), why)) {
            return nullptr;
        }
        int stride = 0;
        std::uint8_t* data = heif_image_get_plane(image.get(), planes[p], &stride);
        const int perPixel = kind.grey ? 1 : channels;
        for (int y = 0; y < height; ++y) {
            // libheif chooses the stride, which may be larger than the pixels of a row need, so
            // rows are found through it and not through the width.
            std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
            const int py = std::min(top + y, pictureHeight - 1);
            for (int x = 0; x < width; ++x) {
                // With a picture 40 wide and tiles of 16, the third tile starts at 32, and its
                // columns 8 to 15 repeat column 39.
                const int px = std::min(left + x, pictureWidth - 1);
                for (int c = 0; c < perPixel; ++c) {
                    // The alpha plane of a grey picture is p = 1 and so becomes channel 3, the
                    // same number alpha has in interleaved colour, and gets the same pattern.
                    const int channel = kind.grey ? static_cast<int>(p) * 3 : c;
                    // The quick pattern ignores shift, so quick pictures in one file differ in
                    // size but not in pattern.
                    const int value = kind.quick ? plainSample(px, py, channel, kind.bits)
                                                 : sample(px, py, channel, shift, kind.bits);
                    const std::ptrdiff_t index = std::ptrdiff_t{x} * perPixel + c;
                    if (!deep) {
                        row[index] = static_cast<std::uint8_t>(value);
                    } else if (kind.grey) {
                        // Planes of more than 8 bits hold the machine's own 16-bit numbers.
                        const auto number = static_cast<std::uint16_t>(value);
                        std::copy_n(reinterpret_cast<const std::uint8_t*>(&number), 2,
                                    row + 2 * index);
                    } else {
                        // The _LE chroma formats fix the byte order whatever the machine's: a
                        // 10-bit 700 (0x2BC) is stored as BC, then 02.
                        row[2 * index] = static_cast<std::uint8_t>(value & 0xFF);
                        row[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
                    }
                }
            }
        }
    }
    return image;
}

// Encodes one picture (or a grid of tiles) into `context`.
Owned<heif_image_handle> addPicture(heif_context* context, heif_encoder* encoder,
                                    const heif_encoding_options* options, int width, int height,
                                    const HeifKind& kind, int shift, std::string& why) {
    heif_image_handle* handle = nullptr;
    if (kind.tileSide == 0) {
        const Owned<heif_image> image =
            makeImage(0, 0, width, height, width, height, kind, shift, why);
        if (!image ||
            failed(heif_context_encode_image(context, image.get(), encoder, options, &handle),
                   why)) {
            return nullptr;
        }
        return Owned<heif_image_handle>(handle);
    }
#if LIBHEIF_HAVE_VERSION(1, 19, 0)
    const int side = kind.tileSide;
    // Rounded up so that the tiles cover the picture: 40 x 30 with a side of 16 needs 3 columns
    // and 2 rows, 48 x 32 in tiles.
    const auto columns = static_cast<std::uint32_t>((width + side - 1) / side);
    const auto rows = static_cast<std::uint32_t>((height + side - 1) / side);
    // The grid keeps the picture's true size, not that of its tiles. The options, orientation
    // included, go to the grid as a whole; the tiles below are added without them.
    if (failed(heif_context_add_grid_image(context, static_cast<std::uint32_t>(width),
                                           static_cast<std::uint32_t>(height), columns, rows,
                                           options, &handle),
               why)) {
        return nullptr;
    }
    Owned<heif_image_handle> grid(handle);
    for (std::uint32_t ty = 0; ty < rows; ++ty) {
        for (std::uint32_t tx = 0; tx < columns; ++tx) {
            const Owned<heif_image> tile =
                makeImage(static_cast<int>(tx) * side, static_cast<int>(ty) * side, side, side,
                          width, height, kind, shift, why);
            if (!tile || failed(heif_context_add_image_tile(context, grid.get(), tx, ty, tile.get(),
                                                            encoder),
                                why)) {
                return nullptr;
            }
        }
    }
    return grid;
#else
    why = "this libheif cannot write grids";
    return nullptr;
#endif
}

}  // namespace

// Must use the same version test as the #if in addPicture, or callers would ask for grids that it
// refuses. The macro tests the headers compiled against, not the library loaded at run time.
bool canMakeHeifGrids() {
    return LIBHEIF_HAVE_VERSION(1, 19, 0);
}

bool makeHeif(const std::string& path, int width, int height, const HeifKind& kind,
              std::string& why) {
    heif_init(nullptr);
    // Declared first and therefore freed last, after the encoder, options and handles made below.
    const Owned<heif_context> context(heif_context_alloc());
    heif_encoder* made = nullptr;
    if (failed(heif_context_get_encoder_for_format(
                   context.get(), kind.avif ? heif_compression_AV1 : heif_compression_HEVC, &made),
               why)) {
        return false;
    }
    const Owned<heif_encoder> encoder(made);
    heif_encoder_set_lossy_quality(encoder.get(), 70);
    if (kind.chroma != nullptr) {
        heif_encoder_set_parameter_string(encoder.get(), "chroma", kind.chroma);
    }
    // "ultrafast" is a preset name of the HEVC encoder x265, so it is not passed to the AV1
    // encoder.
    if (kind.quick && !kind.avif) {
        heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
    }
    const Owned<heif_encoding_options> options(heif_encoding_options_alloc());
    options->image_orientation = static_cast<heif_orientation>(kind.orientation);
    Owned<heif_image_handle> primary;
    for (int picture = 0; picture < (kind.morePictures ? 3 : 1); ++picture) {
        // The others are smaller, and not grids.
        HeifKind other = kind;
        other.tileSide = 0;
        // Of three pictures the second is the primary one. The first is 16 x 24 with shift 5 and
        // the last 32 x 24 with shift 7, so taking the first picture instead of the primary one
        // shows up in the result.
        const bool main = !kind.morePictures || picture == 1;
        Owned<heif_image_handle> handle =
            main ? addPicture(context.get(), encoder.get(), options.get(), width, height, kind, 0,
                              why)
                 : addPicture(context.get(), encoder.get(), options.get(), 16 + 8 * picture, 24,
                              other, 5 + picture, why);
        if (!handle) {
            return false;
        }
        if (main) {
            primary = std::move(handle);
        }
    }
    // The file is written only if the primary picture could be set.
    return !failed(heif_context_set_primary_image(context.get(), primary.get()), why) &&
           !failed(heif_context_write_to_file(context.get(), path.c_str()), why);
}

namespace {

// Which of the file's top-level pictures is the primary one, from 0.
int primaryIndex(const std::string& heif) {
    // Falls back to 0, the first picture, when the file cannot be read or the primary ID is not in
    // the list.
    const Owned<heif_context> context(heif_context_alloc());
    if (heif_context_read_from_file(context.get(), heif.c_str(), nullptr).code != heif_error_Ok) {
        return 0;
    }
    heif_item_id primary = 0;
    heif_context_get_primary_image_ID(context.get(), &primary);
    std::vector<heif_item_id> ids(
        static_cast<std::size_t>(heif_context_get_number_of_top_level_images(context.get())));
    heif_context_get_list_of_top_level_image_IDs(context.get(), ids.data(),
                                                 static_cast<int>(ids.size()));
    const auto found = std::find(ids.begin(), ids.end(), primary);
    return found == ids.end() ? 0 : static_cast<int>(found - ids.begin());
}

}  // namespace

bool convertHeifToPng(const std::string& heif, const std::string& png, std::string& why) {
    namespace fs = std::filesystem;
    // A folder of its own: with several pictures the converter writes one
    // file each, numbered from 1.
    const fs::path folder =
        fs::path(png).parent_path() / (fs::path(png).filename().string() + ".d");
    // Clears what an interrupted run may have left, since an old picture.png would be taken for
    // this run's result.
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string out = (folder / "picture.png").string();
    const int status = runProgram({"heif-convert", heif, out}, why);
    if (status == 127) {
        why = "heif-convert is not installed (apt-get install libheif-examples)";
    }
    fs::path written = out;
    // No file under the plain name means numbered ones. The index counts from 0 and the names from
    // 1, so a primary picture at index 1 is picture-2.png.
    if (!fs::exists(written)) {
        written = folder / ("picture-" + std::to_string(primaryIndex(heif) + 1) + ".png");
    }
    const bool converted = status == 0 && fs::exists(written);
    if (converted) {
        // The folder lies beside the target, so this is a move within one directory tree, and it
        // replaces an existing png. After a failed conversion the target is left as it was.
        fs::rename(written, png);
    }
    fs::remove_all(folder);
    return converted;
}

}  // namespace bandfocus::testing
