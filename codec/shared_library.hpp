// A library loaded the first time a picture needs it, rather than linked,
// so that a run of any other picture neither maps it nor pays for it at
// start-up: its calls, looked up by the names the library gives them.
#pragma once

#include <string>

namespace bandfocus {

// The library whose soname is `soname`, from the system's own library path,
// kept for the rest of the run; null, with the loader's words in `why`,
// when it cannot be loaded.
void* loadSharedLibrary(const char* soname, std::string& why);

// The address of `name` in `library`; null, with `why` set, when it has
// none.
void* sharedLibraryCall(void* library, const char* soname, const char* name, std::string& why);

// Looks up `call` (a pointer to a function named `name`); false, with `why`
// set, when the library has none.
template <typename Call>
bool resolveCall(void* library, const char* soname, const char* name, Call& call,
                 std::string& why) {
    // A function's address, as dlsym gives every address.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    call = reinterpret_cast<Call>(sharedLibraryCall(library, soname, name, why));
    return call != nullptr;
}

}  // namespace bandfocus
