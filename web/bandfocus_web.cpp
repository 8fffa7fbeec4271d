// The web page's entry to the tool: its worker puts the chosen picture at a
// path in the module's file system and runs it here as the command line
// would run it, into the same path with the same suffix.

#include <string>

#include <emscripten/emscripten.h>

#include "tool/tilt_shift.hpp"

// The rows written so far, to the worker's Module.onProgress if it gave
// one. A function of the module's own script, not text evaluated: the
// page's content security policy allows no eval.
// clang-format off
EM_JS(void, bandfocus_progress, (int rows, int height), {
    if (typeof Module['onProgress'] === 'function') Module['onProgress'](rows, height);
});
// clang-format on

// The tool's message when the picture at `input` cannot be turned into
// INPUT.tiltshift.jpg, or an empty text once that file is saved. libheif
// decodes in this process: the page has no other, and a crash of its codecs
// is a module the worker throws away.
extern "C" EMSCRIPTEN_KEEPALIVE const char* bandfocus_run(const char* input) {
    static std::string output;
    const char* error =
        bandfocus::tiltShift(input, output, bandfocus::ForeignDecoding::inThisProcess,
                             [](int rows, int height) { bandfocus_progress(rows, height); });
    return error != nullptr ? error : "";
}
