// Small helpers shared by the tests: scratch folders, files, pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace bandfocus::testing {

// A new empty folder, removed with everything in it at the end of scope.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::vector<unsigned char> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Noise: every sample drawn at random, so that rounding differences show.
cv::Mat noisePicture(int rows, int cols, int type, unsigned seed);

// The SHA-256 of `bytes`, as 64 lowercase hex digits.
std::string sha256Hex(const std::vector<unsigned char>& bytes);

// Names of the entries of a folder, sorted.
std::vector<std::string> listFolder(const std::filesystem::path& folder);

// Whether the library's reader gets the colours of 8-bit TIFF pictures
// wrong here: the distribution's OpenCV takes the RGBA pixels libtiff gives
// as bytes, which they are only on a little-endian machine; the lean
// build's library takes them by number.
bool readerMisreadsTiffColours();

// Whether the tests run under a user-mode emulator, as for a build for
// another machine (BANDFOCUS_EMULATOR names it), some ten times slower.
bool emulated();

// A long table of cases, thinned to every other one, the first and the
// last always kept, where the tests are emulated; whole elsewhere.
template <typename T>
std::vector<T> thinned(std::initializer_list<T> cases) {
    if (!emulated()) {
        return cases;
    }
    std::vector<T> kept;
    std::size_t index = 0;
    for (const T& item : cases) {
        if (index % 2 == 0 || index + 1 == cases.size()) {
            kept.push_back(item);
        }
        ++index;
    }
    return kept;
}

// Numbers of threads to try, only the first and the last where the tests
// are emulated: how a picture is shared out among threads is the same on
// every machine, and the native suite tries every count.
inline std::vector<int> threadCounts(std::initializer_list<int> counts) {
    if (!emulated() || counts.size() <= 2) {
        return counts;
    }
    return {*counts.begin(), *(counts.end() - 1)};
}

}  // namespace bandfocus::testing
