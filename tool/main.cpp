// bandfocus FILE: writes a tilt-shift version of the picture FILE to
// FILE.tiltshift.jpg.
//
// Exit status: 0 after the result is saved, and after the usage line;
// 1 when the picture cannot be loaded, processed or written.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool/threads.hpp"
#include "tool/tilt_shift.hpp"

namespace {

constexpr const char* kBanner = "<<< bandfocus  version 0.1  by the bandfocus authors >>>\n";

}  // namespace

int main(int argc, char** argv) {
    // Over a file-size limit, a write should fail and be reported, not kill
    // the tool halfway with a temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::fputs(kBanner, stdout);
    if (argc != 2) {
        std::fputs("Usage: bandfocus filename\n", stdout);
        return 0;
    }
    bandfocus::prepareThreads();
    std::string output;
    if (const char* error = bandfocus::tiltShift(argv[1], output)) {
        std::fputs(error, stdout);
        std::fflush(stdout);
        // A failure inside the library may have left a lock of its own
        // taken, which its teardown at a normal exit would wait for.
        std::_Exit(1);
    }
    std::printf("generated image(%s).\n", output.c_str());
    return 0;
}
