// Small helpers shared by the tests: scratch folders, files, pictures.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace bandfocus::testing
