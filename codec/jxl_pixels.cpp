// The JPEG XL source's pixels: what libjxl's image-out callback gives,
// on any of its threads, put into the rows the pipeline takes, floats cut
// to 8 bits as libjxl's own conversion would.
#include <cstring>
#include <mutex>

#include "codec/jxl_rows.hpp"
#include "codec/jxl_source.hpp"
#include "codec/row_tools.hpp"

namespace bandfocus {

// libjxl's pixels (on any of its threads): `count` of row `y` from `x`.
void JxlRows::takePixels(void* self, std::size_t x, std::size_t y, std::size_t count,
                         const void* pixels) {
    static_cast<JxlRows*>(self)->take(x, y, count, pixels);
}

void JxlRows::take(std::size_t x, std::size_t y, std::size_t count, const void* pixels) noexcept {
    if (y >= pending_.size() || y < static_cast<std::size_t>(next_.load()) ||
        x + count > static_cast<std::size_t>(width_)) {
        return;
    }
    // The furthest row begun.
    const int past = static_cast<int>(y) + 1;
    for (int seen = furthest_.load();
         seen < past && !furthest_.compare_exchange_weak(seen, past);) {
    }
    unsigned char* row = rowFor(y);
    if (row == nullptr) {
        return;
    }
    unsigned char* to = row + 3 * x;
    const std::size_t samples = count * format_.num_channels;
    if (kFloatsOut) {
        jxlFloatsToEightBits(static_cast<const float*>(pixels), samples, bits_, to);
    } else if (format_.data_type == JXL_TYPE_UINT16) {
        const auto* from = static_cast<const std::uint16_t*>(pixels);
        if (grey_) {
            for (std::size_t i = 0; i < count; ++i, to += 3) {
                to[0] = to[1] = to[2] = static_cast<unsigned char>(from[i] >> 8);
            }
        } else {
            for (std::size_t i = 0; i < samples; ++i) {
                to[i] = static_cast<unsigned char>(from[i] >> 8);
            }
        }
    } else if (grey_) {
        widenGrey(static_cast<const unsigned char*>(pixels), static_cast<std::uint32_t>(count), to);
    } else {
        std::memcpy(to, pixels, samples);
    }
    filled_[y].fetch_add(static_cast<std::uint32_t>(count), std::memory_order_release);
}

// Row `y`'s buffer, had on its first pixels (the lock taken only then);
// null when memory for it cannot be had (the reading thread then
// throws).
unsigned char* JxlRows::rowFor(std::size_t y) noexcept {
    unsigned char* row = rows_[y].load(std::memory_order_acquire);
    if (row != nullptr) {
        return row;
    }
    const std::lock_guard<std::mutex> lock(rowsMutex_);
    if (!pending_[y]) {
        try {
            pending_[y] = std::make_unique<unsigned char[]>(std::size_t{3} *
                                                            static_cast<std::size_t>(width_));
        } catch (...) {
            noMemory_ = true;
            return nullptr;
        }
        rows_[y].store(pending_[y].get(), std::memory_order_release);
    }
    return pending_[y].get();
}

// Row `y`, handed on, no longer held.
void JxlRows::release(std::size_t y) {
    const std::lock_guard<std::mutex> lock(rowsMutex_);
    rows_[y].store(nullptr, std::memory_order_relaxed);
    pending_[y].reset();
}

void jxlFloatsToEightBits(const float* from, std::size_t count, int bits, unsigned char* to) {
    const float scale = bits == 8 ? 255.0F : 65535.0F;
    const int shift = bits == 8 ? 0 : 8;
    // Adding and taking away 2^23 leaves a float of at most 2^22 rounded to
    // an integer, ties to even, as libjxl's conversion rounds: without a
    // call per sample, so that the loop is vectorised.
    constexpr float kRound = 8388608.0F;
    for (std::size_t i = 0; i < count; ++i) {
        // Not a number is 0, as libjxl's clamp makes it.
        float value = from[i];
        value = value > 0.0F ? value : 0.0F;
        value = value < 1.0F ? value : 1.0F;
        const float rounded = (value * scale + kRound) - kRound;
        to[i] = static_cast<unsigned char>(static_cast<int>(rounded) >> shift);
    }
}

}  // namespace bandfocus
