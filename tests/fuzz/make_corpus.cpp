// Writes the fuzzer's seed corpus: tiny valid pictures of every format the
// reader knows, in colour, grey, with alpha and with 16-bit samples.
//   make_corpus DIR

#include <cstdio>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_corpus DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    cv::RNG rng(7);
    struct Seed {
        const char* name;
        int rows;
        int cols;
        int type;
    };
    const Seed seeds[] = {
        {"colour.jpg", 23, 17, CV_8UC3}, {"grey.jpg", 12, 31, CV_8UC1},
        {"colour.png", 21, 9, CV_8UC3},  {"alpha.png", 11, 13, CV_8UC4},
        {"deep.png", 10, 10, CV_16UC3},  {"grey.png", 40, 3, CV_8UC1},
        {"colour.bmp", 9, 14, CV_8UC3},  {"colour.ras", 8, 8, CV_8UC3},
        {"colour.ppm", 15, 5, CV_8UC3},  {"grey.pgm", 7, 19, CV_8UC1},
        {"mono.pbm", 16, 16, CV_8UC1},   {"colour.tiff", 13, 11, CV_8UC3},
        {"deep.tiff", 6, 6, CV_16UC1},   {"colour.jp2", 32, 32, CV_8UC3},
    };
    for (const Seed& seed : seeds) {
        cv::Mat picture(seed.rows, seed.cols, seed.type);
        rng.fill(picture, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(seed.type) == CV_16U ? 65536 : 256);
        if (!cv::imwrite(dir + "/" + seed.name, picture)) {
            std::fprintf(stderr, "make_corpus: cannot write %s\n", seed.name);
            return 1;
        }
    }
    return 0;
}
