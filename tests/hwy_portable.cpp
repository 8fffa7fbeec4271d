// Preloaded into the tool by the web page's tests (LD_PRELOAD): libjxl's
// highway then runs its portable target, whose arithmetic (a multiply and
// an add never fused, a reciprocal divided out) the page's WebAssembly
// target shares, rather than this processor's best (FMA, approximate
// reciprocals), whose lossy JPEG XL floats differ from machine to machine.
#include <hwy/targets.h>

namespace {

// Before main, so before the tool loads libjxl, which shares this highway.
__attribute__((constructor)) void choosePortableTarget() {
    hwy::SetSupportedTargetsForTest(HWY_EMU128);
}

}  // namespace
