#include "codec/libheif.hpp"

#include <dlfcn.h>

namespace bandfocus {

namespace {

// The library the headers describe, by its soname, from the system's own
// library path.
constexpr const char* kLibrary = "libheif.so.1";

struct Loaded {
    Libheif calls;
    bool complete = false;
    std::string why;
};

Loaded load() {
    Loaded loaded;
    // Kept for the rest of the run: its decoders may be running until the
    // end.
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        loaded.why = error != nullptr ? error : kLibrary;
        return loaded;
    }
#define BANDFOCUS_LIBHEIF_RESOLVE(name)                                               \
    loaded.calls.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (loaded.calls.name == nullptr) {                                               \
        loaded.why = std::string(kLibrary) + " has no " #name;                        \
        return loaded;                                                                \
    }
    BANDFOCUS_LIBHEIF_CALLS(BANDFOCUS_LIBHEIF_RESOLVE)
#undef BANDFOCUS_LIBHEIF_RESOLVE
    loaded.calls.heif_init(nullptr);
    loaded.complete = true;
    return loaded;
}

}  // namespace

const Libheif* loadLibheif(std::string& why) {
    static const Loaded loaded = load();
    why = loaded.why;
    return loaded.complete ? &loaded.calls : nullptr;
}

}  // namespace bandfocus
