// The web page's entry to the tool: its worker puts the chosen picture at a
// path in the module's file system and runs it here as the command line
// would run it, into the same path with the same suffix.

#include <string>

#include <emscripten/emscripten.h>

#include "tool/tilt_shift.hpp"

// The tool's message when the picture at `input` cannot be turned into
// INPUT.tiltshift.jpg, or an empty text once that file is saved. libheif
// decodes in this process: the page has no other, and a crash of its codecs
// is a module the worker throws away.
extern "C" EMSCRIPTEN_KEEPALIVE const char* bandfocus_run(const char* input) {
    static std::string output;
    const char* error =
        bandfocus::tiltShift(input, output, bandfocus::ForeignDecoding::inThisProcess);
    return error != nullptr ? error : "";
}
