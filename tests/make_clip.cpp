// make_clip OUT WIDTH HEIGHT FRAMES: a small video clip, its container told
// by OUT's extension (.mp4, .mov, .mkv, .webm, .avi), for the shell tests.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/video_maker.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: make_clip OUT WIDTH HEIGHT FRAMES\n", stderr);
        return 2;
    }
    const std::string out = argv[1];
    bandfocus::testing::ClipRecipe recipe;
    recipe.width = std::atoi(argv[2]);
    recipe.height = std::atoi(argv[3]);
    recipe.frames = std::atoi(argv[4]);
    const std::string extension = out.substr(out.rfind('.') + 1);
    for (const auto& [ending, container] : {std::pair<const char*, const char*>{"mov", "mov"},
                                            {"MOV", "mov"},
                                            {"mkv", "matroska"},
                                            {"webm", "webm"},
                                            {"avi", "avi"}}) {
        if (extension == ending) {
            recipe.container = container;
        }
    }
    return bandfocus::testing::makeClip(out, recipe) ? 0 : 1;
}
