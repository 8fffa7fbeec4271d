/*
 * Fills one table of libjxl's calls, from linked addresses or by looking each name up in the
 * shared library. The first failed lookup ends the loading with `complete` still false. loadLibjxl
 * then gives null, never a partly filled table.
 */
#include "codec/libjxl.hpp"

#if !BANDFOCUS_LIBJXL_LINKED
#include "codec/shared_library.hpp"
#endif

namespace bandfocus {

namespace {

struct Loaded {
    Libjxl calls;
    bool complete = false;
    std::string why;
};

#if BANDFOCUS_LIBJXL_LINKED

// The web page's JPEG XL module: the library is linked in.
Loaded load() {
    Loaded loaded;
#define BANDFOCUS_LIBJXL_LINK(name) loaded.calls.name = &::name;
    BANDFOCUS_LIBJXL_CALLS(BANDFOCUS_LIBJXL_LINK)
#undef BANDFOCUS_LIBJXL_LINK
    loaded.complete = true;
    return loaded;
}

#else

#define BANDFOCUS_TEXT(x) #x
// The extra step expands the version macro before # quotes it: 0 and 9 give "libjxl.so.0.9".
#define BANDFOCUS_NUMBER(x) BANDFOCUS_TEXT(x)
// The soname carries the minor release, whose calls may differ.
constexpr const char* kLibrary =
    "libjxl.so." BANDFOCUS_NUMBER(JPEGXL_MAJOR_VERSION) "." BANDFOCUS_NUMBER(JPEGXL_MINOR_VERSION);
#undef BANDFOCUS_NUMBER
#undef BANDFOCUS_TEXT

Loaded load() {
    Loaded loaded;
    void* library = loadSharedLibrary(kLibrary, loaded.why);
    if (library == nullptr) {
        return loaded;
    }
#define BANDFOCUS_LIBJXL_RESOLVE(name)                                           \
    if (!resolveCall(library, kLibrary, #name, loaded.calls.name, loaded.why)) { \
        return loaded;                                                           \
    }
    BANDFOCUS_LIBJXL_CALLS(BANDFOCUS_LIBJXL_RESOLVE)
#undef BANDFOCUS_LIBJXL_RESOLVE
    loaded.complete = true;
    return loaded;
}

#endif

}  // namespace

const Libjxl* loadLibjxl(std::string& why) {
    // A failed load is kept too, so later calls repeat its reason without trying again; the
    // pointer returned stays valid until static destruction.
    static const Loaded once = load();
    why = once.why;
    return once.complete ? &once.calls : nullptr;
}

}  // namespace bandfocus
