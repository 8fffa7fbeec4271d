// lcms2, the colour management library, as the check of a picture's ICC
// profile: loaded the first time a profile comes rather than linked, which
// would cost every run, of any picture, start-up time (libjxl loads the
// same library for its own). The web page has it linked in
// (BANDFOCUS_LCMS2_LINKED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bandfocus {

// What lcms2 makes of an ICC profile's header and tag table; it reads a
// tag's own bytes only when asked for one, which the tool never does.
struct IccOutline {
    std::uint32_t colourSpace = 0;  // the data colour space's signature ("RGB ")
    std::uint32_t tags = 0;         // the tags whose bytes lie within the profile
};

// The outline of the profile `bytes`; none where lcms2 refuses it (no
// "acsp", a version or a class it does not know, a tag table past the end,
// a tag twice). Throws std::runtime_error, having said why on standard
// error, where lcms2 cannot be loaded.
std::optional<IccOutline> lcms2Outline(const unsigned char* bytes, std::size_t size);

}  // namespace bandfocus
