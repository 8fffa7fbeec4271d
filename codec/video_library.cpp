#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/heif_source.hpp"
#include "codec/shared_library.hpp"
#include "codec/video.hpp"

namespace bandfocus {

namespace {

constexpr const char* kVideoLibrary = "bandfocus-video.so";

// The major brands of MP4, MOV and their kin from cameras and phones: such a
// file is a video without asking libheif.
constexpr std::array<const char*, 18> kVideoBrands = {
    "isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "qt  ",
    "M4V ", "M4VH", "M4VP", "3gp4", "3gp5", "3gp6", "3g2a", "MSNV", "XAVC"};

// A QuickTime movie from before file-type boxes starts with one of these.
constexpr std::array<const char*, 6> kMovieAtoms = {"moov", "mdat", "wide", "free", "skip", "pnot"};

bool named(const unsigned char* at, const char* name) {
    return std::memcmp(at, name, 4) == 0;
}

// The folder the running program is in, with a trailing slash; empty when
// the system does not say.
std::string programFolder() {
    std::array<char, PATH_MAX> path{};
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (size <= 0) {
        return {};
    }
    std::string folder(path.data(), static_cast<std::size_t>(size));
    return folder.substr(0, folder.rfind('/') + 1);
}

}  // namespace

bool startsAsVideo(std::FILE* file) {
    const long start = std::ftell(file);
    std::array<unsigned char, 12> lead{};
    const std::size_t got = std::fread(lead.data(), 1, lead.size(), file);
    std::fseek(file, start, SEEK_SET);
    if (got < lead.size()) {
        return false;
    }
    if (lead[0] == 0x1a && lead[1] == 0x45 && lead[2] == 0xdf && lead[3] == 0xa3) {
        return true;  // Matroska, WebM
    }
    if (named(lead.data(), "RIFF") && named(lead.data() + 8, "AVI ")) {
        return true;
    }
    if (named(lead.data() + 4, "ftyp")) {
        if (startsAsHeif(file)) {
            std::fseek(file, start, SEEK_SET);
            return false;
        }
        for (const char* brand : kVideoBrands) {
            if (named(lead.data() + 8, brand)) {
                std::fseek(file, start, SEEK_SET);
                return true;
            }
        }
        std::fseek(file, start, SEEK_SET);
        const bool heif = libheifKnowsFileType(file);
        std::fseek(file, start, SEEK_SET);
        return !heif;
    }
    for (const char* atom : kMovieAtoms) {
        if (named(lead.data() + 4, atom)) {
            return true;
        }
    }
    return false;
}

const VideoCodec* videoCodecAt(const std::string& path, std::string& why) {
    void* library = loadSharedLibrary(path.c_str(), why);
    VideoEntry entry = nullptr;
    if (library == nullptr || !resolveCall(library, kVideoLibrary, kVideoEntry, entry, why)) {
        return nullptr;
    }
    return entry();
}

const VideoCodec* videoCodec() {
    static const VideoCodec* const codec = [] {
        // Beside the program (its build folder), or where it is installed
        // from the program's own folder.
        const std::string folder = programFolder();
        std::string why;
        for (const std::string& place :
             {folder + kVideoLibrary, folder + BANDFOCUS_VIDEO_FOLDER + "/" + kVideoLibrary}) {
            if (::access(place.c_str(), R_OK) == 0) {
                if (const VideoCodec* found = videoCodecAt(place, why)) {
                    return found;
                }
                break;
            }
        }
        std::fprintf(stderr,
                     "bandfocus: videos are read by the package bandfocus-video: install it "
                     "(apt install bandfocus-video)%s%s\n",
                     why.empty() ? "" : "; ", why.c_str());
        return static_cast<const VideoCodec*>(nullptr);
    }();
    return codec;
}

}  // namespace bandfocus
