#include "codec/libheif.hpp"

#if !BANDFOCUS_LIBHEIF_LINKED
#include "codec/shared_library.hpp"
#endif

namespace bandfocus {

namespace {

struct Loaded {
    Libheif calls;
    bool complete = false;
    std::string why;
};

// Starts the library whose calls `loaded` has, and tells what it can do.
void start(Loaded& loaded) {
    loaded.calls.heif_init(nullptr);
#if BANDFOCUS_LIBHEIF_TILES
    // 0xMMmmpp00: the library's own version, whatever the headers were.
    const bool from121 = loaded.calls.heif_get_version_number() >= 0x01150000;
    loaded.calls.limitsCodecThreads = from121;
    loaded.calls.decodesTiles = from121;
#endif
    loaded.complete = true;
}

#if BANDFOCUS_LIBHEIF_LINKED

// The web page's HEIF module: the library is linked in, built without
// threads, and its codecs start none.
Loaded load() {
    Loaded loaded;
#define BANDFOCUS_LIBHEIF_LINK(name) loaded.calls.name = &::name;
    BANDFOCUS_LIBHEIF_CALLS(BANDFOCUS_LIBHEIF_LINK)
#undef BANDFOCUS_LIBHEIF_LINK
    start(loaded);
    loaded.calls.codecsStartThreads = false;
    return loaded;
}

#else

// The library the headers describe, by its soname, from the system's own
// library path.
constexpr const char* kLibrary = "libheif.so.1";

Loaded load() {
    Loaded loaded;
    void* library = loadSharedLibrary(kLibrary, loaded.why);
    if (library == nullptr) {
        return loaded;
    }
#define BANDFOCUS_LIBHEIF_RESOLVE(name)                                          \
    if (!resolveCall(library, kLibrary, #name, loaded.calls.name, loaded.why)) { \
        return loaded;                                                           \
    }
    BANDFOCUS_LIBHEIF_CALLS(BANDFOCUS_LIBHEIF_RESOLVE)
#undef BANDFOCUS_LIBHEIF_RESOLVE
    start(loaded);
    return loaded;
}

#endif

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

}  // namespace

const Libheif* loadLibheif(std::string& why) {
    why = loaded().why;
    return loaded().complete ? &loaded().calls : nullptr;
}

const Libheif& heif() {
    return loaded().calls;
}

void askCodecThreads(heif_decoding_options* options, int threads) {
#if BANDFOCUS_LIBHEIF_TILES
    if (heif().limitsCodecThreads && options->version >= 8) {
        options->num_codec_threads = threads;
    }
#else
    (void)options;
    (void)threads;
#endif
}

std::uint32_t codingOf(heif_context* context, const heif_image_handle* handle) {
#if BANDFOCUS_LIBHEIF_TILES
    if (!heif().limitsCodecThreads) {
        return 0;
    }
    heif_item_id item = heif().heif_image_handle_get_item_id(handle);
    std::uint32_t type = heif().heif_item_get_item_type(context, item);
    if (type == 0x67726964) {  // "grid"
        if (heif().heif_image_handle_get_grid_image_tile_id(handle, 0, 0, 0, &item).code !=
            heif_error_Ok) {
            return 0;
        }
        type = heif().heif_item_get_item_type(context, item);
    }
    return type;
#else
    (void)context;
    (void)handle;
    return 0;
#endif
}

}  // namespace bandfocus
