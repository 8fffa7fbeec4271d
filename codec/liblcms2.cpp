#include "codec/liblcms2.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// Its header's prototypes are C's, with a "register" C++17 has no more.
#define CMS_NO_REGISTER_KEYWORD 1
#include <lcms2.h>

#if !BANDFOCUS_LCMS2_LINKED
#include "codec/shared_library.hpp"
#endif

namespace bandfocus {

namespace {

// The calls the check makes, by the names lcms2 gives them.
#define BANDFOCUS_LCMS2_CALLS(CALL) \
    CALL(cmsOpenProfileFromMem)     \
    CALL(cmsGetColorSpace)          \
    CALL(cmsGetTagCount)            \
    CALL(cmsCloseProfile)

struct Lcms2 {
// A declaration's name takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define BANDFOCUS_LCMS2_POINTER(name) decltype(&::name) name = nullptr;
    BANDFOCUS_LCMS2_CALLS(BANDFOCUS_LCMS2_POINTER)
#undef BANDFOCUS_LCMS2_POINTER
    bool complete = false;
    std::string why;  // what the loader said, where it could not load them
};

#if BANDFOCUS_LCMS2_LINKED

Lcms2 load() {
    Lcms2 calls;
#define BANDFOCUS_LCMS2_LINK(name) calls.name = &::name;
    BANDFOCUS_LCMS2_CALLS(BANDFOCUS_LCMS2_LINK)
#undef BANDFOCUS_LCMS2_LINK
    calls.complete = true;
    return calls;
}

#else

// The soname of lcms2 2, whose calls these are.
constexpr const char* kLibrary = "liblcms2.so.2";

Lcms2 load() {
    Lcms2 calls;
    void* library = loadSharedLibrary(kLibrary, calls.why);
    if (library == nullptr) {
        return calls;
    }
#define BANDFOCUS_LCMS2_RESOLVE(name)                                    \
    if (!resolveCall(library, kLibrary, #name, calls.name, calls.why)) { \
        return calls;                                                    \
    }
    BANDFOCUS_LCMS2_CALLS(BANDFOCUS_LCMS2_RESOLVE)
#undef BANDFOCUS_LCMS2_RESOLVE
    calls.complete = true;
    return calls;
}

#endif

// lcms2's calls; throws where it cannot be loaded, as then no profile can
// be checked, and leaving it out would make the result differ by the
// machine's state.
const Lcms2& lcms2() {
    static const Lcms2 once = load();
    if (!once.complete) {
        const std::string reason = "lcms2 cannot be loaded: " + once.why;
        std::fprintf(stderr, "bandfocus: %s\n", reason.c_str());
        throw std::runtime_error(reason);
    }
    return once;
}

}  // namespace

std::optional<IccOutline> lcms2Outline(const unsigned char* bytes, std::size_t size) {
    const Lcms2& calls = lcms2();
    if (size > 0xFFFFFFFFU) {
        return std::nullopt;
    }
    // lcms2 reads the header and the tag table when it opens the profile,
    // from its own copy of the bytes.
    const auto close = [&calls](void* profile) { calls.cmsCloseProfile(profile); };
    const std::unique_ptr<void, decltype(close)> profile(
        calls.cmsOpenProfileFromMem(bytes, static_cast<cmsUInt32Number>(size)), close);
    if (!profile) {
        return std::nullopt;
    }
    return IccOutline{static_cast<std::uint32_t>(calls.cmsGetColorSpace(profile.get())),
                      static_cast<std::uint32_t>(calls.cmsGetTagCount(profile.get()))};
}

}  // namespace bandfocus
