// How many threads a run takes.

#include <gtest/gtest.h>

#include "tool/threads.hpp"

namespace bandfocus {
namespace {

TEST(Threads, HelpersFollowTheWorkAndTheIdleCores) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        std::size_t pixels;
        int cores;
        int online;
        int busy;
        int helpers;
        int decodingHelpers = 0;
    };
    const Case cases[] = {
        {kMiB / 2, 16, 16, 0, 0},    // small: not worth a helper
        {kMiB, 16, 16, 0, 1},        // one per MiB pixels
        {2 * kMiB, 16, 16, 0, 2},    //
        {24 * kMiB, 16, 16, 0, 3},   // never more than three
        {24 * kMiB, 2, 2, 0, 1},     // no more than the cores
        {24 * kMiB, 1, 1, 0, 0},     // one core: the caller alone
        {24 * kMiB, 16, 16, 13, 2},  // others keep 13 cores busy
        {24 * kMiB, 16, 16, 15, 0},  // a whole folder at once
        {24 * kMiB, 16, 16, 40, 0},
        {24 * kMiB, 2, 16, 2, 1},   // two busy elsewhere, two cores of 16 here
        {24 * kMiB, 2, 16, 16, 0},  // the whole machine busy
        {0, 16, 16, 0, 0},
        {24 * kMiB, 16, 16, -3, 3},  // a reading that makes no sense counts as idle
        {24 * kMiB, 4, 0, 0, 3},     // an unknown machine size
        {24 * kMiB, 3, 0, 0, 2},
        {48 * kMiB, 16, 16, 0, 11, 8},  // the pipeline's three and a decoder's own eight
        {48 * kMiB, 4, 4, 0, 3, 8},     // still no more than the cores
        {48 * kMiB, 16, 16, 15, 0, 8},  // nor in a batch
        {2 * kMiB, 16, 16, 0, 2, 8},    // and one per MiB pixels
        {24 * kMiB, 16, 16, 0, 4, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helpersWorthHaving(c.pixels, c.cores, c.online, c.busy, c.decodingHelpers),
                  c.helpers)
            << c.pixels << " pixels, " << c.cores << " of " << c.online << " cores, " << c.busy
            << " busy, decoding on " << c.decodingHelpers;
    }
}

}  // namespace
}  // namespace bandfocus
