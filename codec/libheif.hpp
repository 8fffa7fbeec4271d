// libheif, loaded the first time a HEIF or AVIF picture is met rather than
// linked: Debian 12's libheif brings its encoders (x265, aom) with it, and
// mapping them would cost every run, of any picture, milliseconds at
// start-up and some 40 MB of address space. The web page's HEIF module has
// it linked in (BANDFOCUS_LIBHEIF_LINKED).
#pragma once

#include <cstdint>
#include <string>

#include <libheif/heif.h>

// Whether the headers have what decoding a grid a tile at a time takes:
// the tiling calls (1.19) and a way to keep the codec from starting
// threads of its own (1.21). Whether the loaded library has them too is
// Libheif::decodesTiles.
#define BANDFOCUS_LIBHEIF_TILES LIBHEIF_HAVE_VERSION(1, 21, 0)
#if BANDFOCUS_LIBHEIF_TILES
#include <libheif/heif_items.h>
#include <libheif/heif_properties.h>
#endif

namespace bandfocus {

// The calls the tool makes, by the names libheif gives them.
#define BANDFOCUS_LIBHEIF_COMMON_CALLS(CALL)           \
    CALL(heif_init)                                    \
    CALL(heif_get_version_number)                      \
    CALL(heif_check_filetype)                          \
    CALL(heif_context_alloc)                           \
    CALL(heif_context_free)                            \
    CALL(heif_context_read_from_reader)                \
    CALL(heif_context_get_primary_image_handle)        \
    CALL(heif_context_set_max_decoding_threads)        \
    CALL(heif_context_set_maximum_image_size_limit)    \
    CALL(heif_image_handle_get_width)                  \
    CALL(heif_image_handle_get_height)                 \
    CALL(heif_image_handle_get_luma_bits_per_pixel)    \
    CALL(heif_image_handle_get_raw_color_profile_size) \
    CALL(heif_image_handle_get_raw_color_profile)      \
    CALL(heif_image_handle_release)                    \
    CALL(heif_decoding_options_alloc)                  \
    CALL(heif_decoding_options_free)                   \
    CALL(heif_decode_image)                            \
    CALL(heif_image_get_primary_width)                 \
    CALL(heif_image_get_primary_height)                \
    CALL(heif_image_get_bits_per_pixel_range)          \
    CALL(heif_image_get_plane_readonly)                \
    CALL(heif_image_release)
#if BANDFOCUS_LIBHEIF_TILES
#define BANDFOCUS_LIBHEIF_CALLS(CALL)             \
    BANDFOCUS_LIBHEIF_COMMON_CALLS(CALL)          \
    CALL(heif_image_handle_get_image_tiling)      \
    CALL(heif_image_handle_decode_image_tile)     \
    CALL(heif_image_handle_get_item_id)           \
    CALL(heif_item_get_transformation_properties) \
    CALL(heif_item_get_property_type)             \
    CALL(heif_item_get_item_type)                 \
    CALL(heif_image_handle_get_grid_image_tile_id)
#else
#define BANDFOCUS_LIBHEIF_CALLS(CALL) BANDFOCUS_LIBHEIF_COMMON_CALLS(CALL)
#endif

struct Libheif {
// A declaration's name takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define BANDFOCUS_LIBHEIF_POINTER(name) decltype(&::name) name = nullptr;
    BANDFOCUS_LIBHEIF_CALLS(BANDFOCUS_LIBHEIF_POINTER)
#undef BANDFOCUS_LIBHEIF_POINTER

    // What the loaded library can do, told once when it is loaded.
    // Grids decode a tile at a time, the codec kept from starting threads
    // of its own (needs the headers' BANDFOCUS_LIBHEIF_TILES too).
    bool decodesTiles = false;
    // Decoding options say how many threads the codec starts.
    bool limitsCodecThreads = false;
    // Codecs start threads of their own; not in the web page's module,
    // whose libheif is built without threads.
    bool codecsStartThreads = true;
};

// libheif, loaded and started (its decoder plugins loaded) once for the
// run; null, with the loader's words in `why`, when it cannot be loaded.
const Libheif* loadLibheif(std::string& why);

// The calls of the libheif loadLibheif has loaded; only once it has.
const Libheif& heif();

// The calls that only some libheif releases have, made where the loaded
// one has them and doing nothing otherwise: the headers' release is asked
// here and in the tile rows alone.

// Asks the codec for `threads` threads of its own (num_codec_threads)
// where libheif lets it be asked.
void askCodecThreads(heif_decoding_options* options, int threads);

// The item type of the picture `handle` in `context` is, or of its first
// tile where it is a grid; 0 where the loaded libheif cannot tell.
std::uint32_t codingOf(heif_context* context, const heif_image_handle* handle);

}  // namespace bandfocus
