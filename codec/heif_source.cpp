#include "codec/heif_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "codec/heif_picture.hpp"
#include "codec/row_tools.hpp"

namespace bandfocus {

namespace {

// Brands of the still pictures libheif reads: HEVC-coded (heic …), any
// coding (mif1, mif2, msf1 for sequences) and AV1-coded (avif, avis).
constexpr std::array<const char*, 14> kBrands{"heic", "heix", "heim", "heis", "hevc",
                                              "hevx", "hevm", "hevs", "mif1", "mif2",
                                              "msf1", "miaf", "avif", "avis"};

// The most a file-type box is looked into for brands.
constexpr std::size_t kFileTypeBytes = 256;

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// How far a picture libheif decodes may reach past the size its header
// gives, on each side (a grid's tiles past its edges): a damaged file that
// claims more is refused before libheif makes room for it.
constexpr int kSizeSlack = 4096;

// Whether `bytes` begin with an ISO base media file-type box at all.
bool isFileTypeBox(const unsigned char* bytes, std::size_t size) {
    return size >= 16 && std::memcmp(bytes + 4, "ftyp", 4) == 0;
}

}  // namespace

bool isHeifFileType(const unsigned char* bytes, std::size_t size) {
    // size, "ftyp", major brand, minor version, compatible brands.
    if (!isFileTypeBox(bytes, size)) {
        return false;
    }
    const std::size_t box = std::min<std::size_t>(bigEndian32(bytes), size);
    if (box < 16) {
        return false;
    }
    for (std::size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
        for (const char* brand : kBrands) {
            if (std::memcmp(bytes + at, brand, 4) == 0) {
                return true;
            }
        }
    }
    return false;
}

bool startsAsHeif(std::FILE* file) {
    std::array<unsigned char, kFileTypeBytes> lead{};
    const std::size_t got = std::fread(lead.data(), 1, lead.size(), file);
    return isHeifFileType(lead.data(), got);
}

bool libheifKnowsFileType(std::FILE* file) {
    // The table first, as libheif 1.15's check reads only the major brand;
    // and not the check's answer alone after it, as 1.23's says "HEIF, but
    // unsupported" of the mif3 files it reads.
    std::array<unsigned char, kFileTypeBytes> lead{};
    const std::size_t got = std::fread(lead.data(), 1, lead.size(), file);
    std::string why;
    return isFileTypeBox(lead.data(), got) && loadLibheif(why) != nullptr &&
           heif().heif_check_filetype(lead.data(), static_cast<int>(got)) != heif_filetype_no;
}

namespace {

// The raw ICC profile of the picture `handle` is; libheif gives none for a
// colour description by code points alone (nclx).
ColourProfile heifColourProfile(const heif_image_handle* handle) {
    const std::size_t size = heif().heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > kMaxJpegProfile) {
        return {};
    }
    ColourProfile profile(size);
    if (heif().heif_image_handle_get_raw_color_profile(handle, profile.data()).code !=
        heif_error_Ok) {
        return {};
    }
    return profile;
}

// openHeifRows, or where `unlisted` and libheif cannot read the header,
// null.
std::unique_ptr<RowSource> openHeif(File file, bool unlisted) {
    std::string why;
    if (loadLibheif(why) == nullptr) {
        refuseHeif(("libheif cannot be loaded: " + why).c_str());
    }
    HeifPicture picture;
    struct stat status {};
    if (::fstat(::fileno(file.get()), &status) != 0) {
        throw LoadFailure("the HEIF file cannot be read");
    }
    picture.size = status.st_size;
    picture.file = std::move(file);
    const heif_error opened =
        openHeifHandle(::fileno(picture.file.get()), picture.size, picture.main);
    if (unlisted && opened.code != heif_error_Ok && !heifOutOfMemory(opened)) {
        return nullptr;
    }
    checkHeif(opened);
    const heif_image_handle* handle = picture.main.handle.get();
    picture.width = heif().heif_image_handle_get_width(handle);
    picture.height = heif().heif_image_handle_get_height(handle);
    picture.bits = std::max(heif().heif_image_handle_get_luma_bits_per_pixel(handle), 8);
    if (picture.width < 1 || picture.height < 1 ||
        !streamableSize(static_cast<std::uint64_t>(picture.width),
                        static_cast<std::uint64_t>(picture.height))) {
        refuseHeif("the HEIF picture is larger than a JPEG can be");
    }
    if (picture.bits > 16) {
        refuseHeif("the HEIF picture has samples of more than 16 bits");
    }
    picture.sizeLimit = std::max(picture.width, picture.height) + kSizeSlack;
    heif().heif_context_set_maximum_image_size_limit(picture.main.context.get(), picture.sizeLimit);
    picture.coding = codingOf(picture.main.context.get(), picture.main.handle.get());
    picture.profile = heifColourProfile(handle);
    if (std::unique_ptr<RowSource> tiles = openHeifTileRows(picture)) {
        return tiles;
    }
    return openWholeHeifRows(std::move(picture));
}

}  // namespace

std::unique_ptr<RowSource> openHeifRows(File file) {
    return openHeif(std::move(file), false);
}

std::unique_ptr<RowSource> openUnlistedHeifRows(File file) {
    return openHeif(std::move(file), true);
}

}  // namespace bandfocus
