#include "codec/libjpeg_errors.hpp"

#include <jerror.h>

namespace bandfocus::libjpeg {

namespace {

void jumpBack(j_common_ptr info) {
    // The error manager is the first member of ours.
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    errors->code = errors->pub.msg_code;
    std::longjmp(errors->jump, 1);
}

}  // namespace

void useErrorManager(jpeg_common_struct* info, ErrorManager& errors) {
    info->err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jumpBack;
    errors.code = 0;
}

bool outOfMemory(const ErrorManager& errors) {
    return errors.code == JERR_OUT_OF_MEMORY;
}

}  // namespace bandfocus::libjpeg
