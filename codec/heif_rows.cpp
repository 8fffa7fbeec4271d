// The whole HEIF picture decoded at once, on the first read, and handed on
// as rows: libheif decodes a grid's tiles on threads of its own, as many
// as the run's plan leaves for decoding.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "codec/heif_picture.hpp"
#include "threads/executor.hpp"

namespace bandfocus {

namespace {

class HeifRows final : public RowSource {
  public:
    explicit HeifRows(HeifPicture picture) : picture_(std::move(picture)) {}
    int width() const override { return picture_.width; }
    int height() const override { return picture_.height; }
    ColourProfile colourProfile() const override { return picture_.profile; }
    DecodingThreads decodingThreads() const override { return {kLibheifThreads - 1, true, false}; }
    void decodeOn(Executor& executor, int threads) override {
        executor_ = &executor;
        threads_ = threads;
    }

    void readRows(unsigned char* const* rows, int count) override {
        if (!image_) {
            decode();
        }
        const std::size_t samples = std::size_t{3} * static_cast<std::size_t>(picture_.width);
        for (int i = 0; i < count; ++i, ++next_) {
            heifToEightBits(plane_ + static_cast<std::ptrdiff_t>(next_) * stride_, samples, bits_,
                            rows[i]);
        }
        if (next_ == picture_.height) {
            image_.reset();
        }
    }

  private:
    // libheif's own default for a grid's tiles.
    static constexpr int kLibheifThreads = 8;

    void decode() {
        // libheif's threads for a grid's tiles, each with the codec's: none
        // when the plan leaves none, and no more than the executor can
        // lend. libheif and the codecs it calls wait forever or fail when a
        // thread of theirs cannot be started (a process limit, a
        // container's pids limit), so they are given the executor's room.
        int threads = threads_ > 0 ? threads_ + 1 : 0;
        const int codec = heifCodecThreads(picture_.coding);
        const int perThread = 1 + codec;
        Executor none;
        Executor& lender = executor_ != nullptr ? *executor_ : none;
        const int startable = lender.lendThreads(std::max(threads * perThread, codec));
        threads = std::min(threads, startable / perThread);
        if (threads == 0 && startable < codec) {
            throw std::system_error(EAGAIN, std::generic_category(),
                                    "no thread for the HEIF decoder to start");
        }
        checkHeif(decodeWholeHeif(picture_, threads, image_));
        plane_ = heifRgbPlane(image_.get(), picture_.width, picture_.height, stride_, bits_);
        if (plane_ == nullptr) {
            throw LoadFailure("the HEIF picture is not the size its header says");
        }
    }

    HeifPicture picture_;
    Executor* executor_ = nullptr;
    HeifOwned<heif_image> image_;
    const std::uint8_t* plane_ = nullptr;
    int stride_ = 0;
    int bits_ = 8;
    int threads_ = 0;
    int next_ = 0;
};

}  // namespace

std::unique_ptr<RowSource> openWholeHeifRows(HeifPicture picture) {
    return std::make_unique<HeifRows>(std::move(picture));
}

}  // namespace bandfocus
