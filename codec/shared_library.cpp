#include "codec/shared_library.hpp"

#include <dlfcn.h>

namespace bandfocus {

void* loadSharedLibrary(const char* soname, std::string& why) {
    // Never closed: its threads and its callers may be running until the
    // end.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        why = error != nullptr ? error : soname;
    }
    return library;
}

void* sharedLibraryCall(void* library, const char* soname, const char* name, std::string& why) {
    void* call = ::dlsym(library, name);
    if (call == nullptr) {
        why = std::string(soname) + " has no " + name;
    }
    return call;
}

}  // namespace bandfocus
