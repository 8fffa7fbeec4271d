// The web page's entry to the tool: its worker puts the chosen picture at a
// path in the module's file system and runs it here as the command line
// would run it, into the same path with the same suffix.

#include <algorithm>
#include <string>

#include <emscripten/emscripten.h>
#ifdef __EMSCRIPTEN_PTHREADS__
#include <emscripten/threading.h>
#endif

#include "tool/threads.hpp"
#include "tool/tilt_shift.hpp"

// The rows written so far, to the worker's Module.onProgress if it gave
// one. A function of the module's own script, not text evaluated: the
// page's content security policy allows no eval.
// clang-format off
EM_JS(void, bandfocus_progress, (int rows, int height), {
    if (typeof Module['onProgress'] === 'function') Module['onProgress'](rows, height);
});
// clang-format on

// The rows written, told from whichever thread hands them to the encoder:
// Module is the main thread's, so a helper's count is queued there, in order.
void tellProgress(int rows, int height) {
#ifdef __EMSCRIPTEN_PTHREADS__
    if (!emscripten_is_main_runtime_thread()) {
        emscripten_async_run_in_main_runtime_thread(
            EM_FUNC_SIG_VII, reinterpret_cast<void*>(&bandfocus_progress), rows, height);
        return;
    }
#endif
    bandfocus_progress(rows, height);
}

// The tool's message when the picture at `input` cannot be turned into
// INPUT.tiltshift.jpg, or an empty text once that file is saved, on up to
// `threads` threads: the page's share of the processors for this picture,
// which the module cannot tell from the browser's count. libheif decodes
// in this process: the page has no other, and a crash of its codecs is a
// module the worker throws away.
extern "C" EMSCRIPTEN_KEEPALIVE const char* bandfocus_run(const char* input, int threads) {
    static std::string output;
#ifdef __EMSCRIPTEN_PTHREADS__
    bandfocus::prepareThreads();
#endif
    const char* error =
        bandfocus::tiltShift(input, output, bandfocus::ForeignDecoding::inThisProcess, tellProgress,
                             std::max(threads, 1));
#ifdef __EMSCRIPTEN_PTHREADS__
    // The helpers have stopped; what they queued is told before the answer.
    emscripten_main_thread_process_queued_calls();
#endif
    return error != nullptr ? error : "";
}
