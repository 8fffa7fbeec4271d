// libjpeg-turbo's error handling made safe for C++: the library reports a
// fatal error by calling error_exit, which must not return; ours jumps back
// to the one guarded call that led to it, whose frame holds nothing with a
// destructor, and the caller turns the failure into an exception there.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace bandfocus::libjpeg {

// The library's standard error manager, so that its warnings still go to
// standard error as the library prints them, with error_exit replaced.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    // The message code of the last fatal error.
    int code;
};

// Sets `info` up to report through `errors`.
void useErrorManager(jpeg_common_struct* info, ErrorManager& errors);

// Runs `call`, which may only call into the library; false when the
// library reported a fatal error.
template <typename Call>
bool guarded(ErrorManager& errors, const Call& call) {
    if (setjmp(errors.jump) != 0) {
        return false;
    }
    call();
    return true;
}

// True when the fatal error was memory the library could not have.
bool outOfMemory(const ErrorManager& errors);

}  // namespace bandfocus::libjpeg
