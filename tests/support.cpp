/*
 * Gives the tests their scratch folders, whole-file reading and writing, seeded noise, a
 * self-contained SHA-256 and two questions about the machine they run on. Failures to make a
 * folder or to open or write a file are thrown as std::runtime_error, so a test stops there
 * instead of comparing wrong data. The functions keep no state between calls; a scratch folder's
 * path lives in its own object.
 */
#include "tests/support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bandfocus::testing {

TempDir::TempDir() {
    // mkdtemp writes the name it chose over the six X's, so the pattern must be a writable string
    // and is the real path afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "bandfocus-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Folders a test made read-only must be writable again to be removed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator enters a folder on its next step, after this body, so the rights added here
        // are in place before the folder's own entries are listed.
        if (entry.is_directory(ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

cv::Mat noisePicture(int rows, int cols, int type, unsigned seed) {
    cv::Mat picture(rows, cols, type);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so 256 lets 255 be drawn and 65536 lets
    // 65535. Depths other than CV_16U get the 8-bit range.
    const double top = CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256;
    rng.fill(picture, cv::RNG::UNIFORM, 0, top);
    return picture;
}

std::string sha256Hex(const std::vector<unsigned char>& bytes) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // The message, a 1 bit, zeros and the bit length, in 64-byte blocks.
    std::vector<unsigned char> message = bytes;
    message.push_back(0x80);
    // Stopping at 56 leaves the last 8 bytes of a block for the length. A message of 55 bytes
    // fills one block exactly (55 + 1 + 8 = 64); one of 56 is padded to 120 and takes two.
    while (message.size() % 64 != 56) {
        message.push_back(0);
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // The length goes in highest byte first: 3 bytes of input are 24 bits, stored as seven zeros
    // and a 24.
    for (int i = 7; i >= 0; --i) {
        message.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const unsigned char* b = &message[block + 4 * static_cast<std::size_t>(i)];
            // Words are put together by shifts, highest byte first, so the digest is the same
            // whatever the machine's byte order.
            w[i] = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                   std::uint32_t{b[2]} << 8 | b[3];
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t v[8];
        std::copy(h, h + 8, v);
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // Moves the eight working words up one place; the last drops out, already counted in
            // t1. The sums above need the words as they were, so they come before this. The copy
            // runs backward because the ranges overlap, and v[4] then holds the old v[3], to which
            // t1 is added.
            std::copy_backward(v, v + 7, v + 8);
            v[4] += t1;
            v[0] = t1 + s0 + maj;
        }
        for (int i = 0; i < 8; ++i) {
            h[i] += v[i];
        }
    }
    std::string hex;
    for (const std::uint32_t word : h) {
        // Eight digits and the closing null. The padding to eight keeps a word's leading zeros,
        // without which the digest would be shorter than 64 digits.
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(word));
        hex += part;
    }
    return hex;
}

std::vector<std::string> listFolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no set order, so tests could not compare the list with
    // a fixed one unsorted.
    std::sort(names.begin(), names.end());
    return names;
}

bool readerMisreadsTiffColours() {
    const std::uint32_t one = 1;
    unsigned char lowest = 0;
    // The first byte in memory of the number 1 is 1 on a little-endian machine and 0 on a
    // big-endian one.
    std::memcpy(&lowest, &one, 1);
    return BANDFOCUS_SYSTEM_OPENCV && lowest == 0;
}

bool emulated() {
    const char* emulator = std::getenv("BANDFOCUS_EMULATOR");
    // A variable that is set but empty counts as no emulator.
    return emulator != nullptr && *emulator != '\0';
}

}  // namespace bandfocus::testing
