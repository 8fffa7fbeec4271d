/*
 * Lets libheif read a picture through a file descriptor, and wraps the steps from opening it to
 * 8-bit RGB samples. openHeifHandle ties a HeifReader to a context, and libheif hands that reader
 * back to the callbacks as `self`, so it has to outlive the context. decodeWholeHeif decodes
 * through the handle so opened, heifRgbPlane finds the samples and their depth, and
 * heifToEightBits turns them into bytes. Opening and decoding return libheif's error for the
 * caller to judge; checkHeif makes an exception of it.
 */
#include "codec/heif_picture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/heif_source.hpp"

namespace bandfocus {

namespace {

// The item types of HEVC and AV1 pictures.
constexpr std::uint32_t kHevc = 0x68766331;  // "hvc1"
constexpr std::uint32_t kAv1 = 0x61763031;   // "av01"

std::int64_t readerPosition(void* self) {
    return static_cast<HeifReader*>(self)->position;
}

int readFromFile(void* data, std::size_t size, void* self) {
    HeifReader& reader = *static_cast<HeifReader*>(self);
    auto* to = static_cast<unsigned char*>(data);
    while (size > 0) {
        // pread leaves the descriptor's own offset alone, so readers sharing one descriptor don't
        // disturb each other. A short read goes round again: 60 bytes got of 100 leaves 40 to ask
        // for, 60 further on.
        const ssize_t got = ::pread(reader.fd, to, size, reader.position);
        // Zero is the end of the file: a read that runs past it fails as a whole, rather than
        // leaving the buffer's tail unfilled.
        if (got <= 0) {
            return -1;
        }
        to += got;
        size -= static_cast<std::size_t>(got);
        reader.position += got;
    }
    return 0;
}

int seekInFile(std::int64_t position, void* self) {
    static_cast<HeifReader*>(self)->position = position;
    return 0;
}

// The size is taken as fixed, so nothing is waited for: of a 100-byte file, 100 is reached and 101
// lies beyond the end.
heif_reader_grow_status waitForFileSize(std::int64_t target, void* self) {
    return target <= static_cast<HeifReader*>(self)->size ? heif_reader_grow_status_size_reached
                                                          : heif_reader_grow_status_size_beyond_eof;
}

// libheif keeps a pointer to these for as long as the context lives.
const heif_reader kReaderCalls = [] {
    heif_reader calls{};
    calls.reader_api_version = 1;
    calls.get_position = &readerPosition;
    calls.read = &readFromFile;
    calls.seek = &seekInFile;
    calls.wait_for_file_size = &waitForFileSize;
    return calls;
}();

// How many threads to ask the codec of `coding` for, where the loaded
// libheif lets it be asked: libde265 starts a worker unless told -1, dav1d
// none when told 1; 0 leaves any other codec to itself.
int codecThreadsToAsk(std::uint32_t coding) {
    if (!heif().limitsCodecThreads) {
        return 0;
    }
    return coding == kHevc ? -1 : coding == kAv1 ? 1 : 0;
}

}  // namespace

void printHeifError(const heif_error& error) {
    std::fprintf(stderr, "libheif error: %s\n",
                 error.message != nullptr ? error.message : "unknown error");
}

bool heifOutOfMemory(const heif_error& error) {
    return error.code == heif_error_Memory_allocation_error &&
           error.subcode != heif_suberror_Security_limit_exceeded;
}

void checkHeif(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        printHeifError(error);
        if (heifOutOfMemory(error)) {
            throw std::bad_alloc();
        }
        throw LoadFailure("the HEIF picture cannot be decoded");
    }
}

void refuseHeif(const char* reason) {
    std::fprintf(stderr, "bandfocus: %s\n", reason);
    throw LoadFailure(reason);
}

heif_error openHeifHandle(int fd, std::int64_t size, HeifHandle& opened, int sizeLimit) {
    opened.reader = std::make_unique<HeifReader>();
    opened.reader->fd = fd;
    opened.reader->size = size;
    opened.context.reset(heif().heif_context_alloc());
    if (!opened.context) {
        throw std::bad_alloc();
    }
    // At 0 libheif's own limit stands; openHeif starts so, and sets its limit once the header has
    // given the size.
    if (sizeLimit > 0) {
        heif().heif_context_set_maximum_image_size_limit(opened.context.get(), sizeLimit);
    }
    heif_error error = heif().heif_context_read_from_reader(opened.context.get(), &kReaderCalls,
                                                            opened.reader.get(), nullptr);
    // Returned, not thrown: openHeif answers null to this for an unlisted file.
    if (error.code != heif_error_Ok) {
        return error;
    }
    heif_image_handle* handle = nullptr;
    error = heif().heif_context_get_primary_image_handle(opened.context.get(), &handle);
    opened.handle.reset(handle);
    return error;
}

heif_chroma heifChroma(int bits) {
    return bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
}

HeifOwned<heif_decoding_options> heifDecodingOptions(std::uint32_t coding) {
    HeifOwned<heif_decoding_options> options(heif().heif_decoding_options_alloc());
    askCodecThreads(options.get(), codecThreadsToAsk(coding));
    return options;
}

// Counts 1 for a codec that codecThreadsToAsk leaves at 0. HeifRows sizes its loan by it: 4
// threads with a codec thread each ask for 8, and if 5 are lent, 5 / 2 leaves 2.
int heifCodecThreads(std::uint32_t coding) {
    // Before 1.21 libde265 always starts one; any codec not asked is taken
    // to start one, where codecs start threads at all.
    if (!heif().codecsStartThreads) {
        return 0;
    }
    return codecThreadsToAsk(coding) == 0 ? 1 : 0;
}

heif_error decodeWholeHeif(const HeifPicture& picture, int threads, HeifOwned<heif_image>& image) {
    heif().heif_context_set_max_decoding_threads(picture.main.context.get(), threads);
    const HeifOwned<heif_decoding_options> options = heifDecodingOptions(picture.coding);
    heif_image* decoded = nullptr;
    const heif_error error =
        heif().heif_decode_image(picture.main.handle.get(), &decoded, heif_colorspace_RGB,
                                 heifChroma(picture.bits), options.get());
    image.reset(decoded);
    return error;
}

const std::uint8_t* heifRgbPlane(const heif_image* image, int width, int height, int& stride,
                                 int& bits) {
    if (heif().heif_image_get_primary_width(image) != width ||
        heif().heif_image_get_primary_height(image) != height) {
        // `stride` and `bits` are left unset here, so the caller must check for null before using
        // them.
        return nullptr;
    }
    bits = heif().heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
    return heif().heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
}

void heifToEightBits(const std::uint8_t* from, std::size_t count, int bits, unsigned char* to) {
    if (bits > 8) {
        cutToEightBits(from, count, bits, to);
    } else {
        std::memcpy(to, from, count);
    }
}

// Each sample is two bytes, low byte first, and `bits` must be at least 8 for the shift to be
// valid. At 10 bits the shift is 2: 1023 gives 255 and 515 gives 128, the fraction dropped. A
// value beyond its depth, such as 1024, would give 256 and wrap to 0, so it is held at 255.
void cutToEightBits(const unsigned char* from, std::size_t count, int bits, unsigned char* to) {
    const int shift = bits - 8;
    for (std::size_t i = 0; i < count; ++i, from += 2) {
        const unsigned value = from[0] | (unsigned{from[1]} << 8);
        to[i] = static_cast<unsigned char>(std::min(value >> shift, 255U));
    }
}

}  // namespace bandfocus
