#include "codec/picture_io.hpp"

#include <opencv2/imgproc.hpp>

#include "codec/child_rows.hpp"
#include "codec/heif_source.hpp"
#include "codec/jpeg_source.hpp"
#if BANDFOCUS_JXL
#include "codec/jxl_source.hpp"
#endif
#include "codec/png_source.hpp"
#include "codec/tiff_source.hpp"

namespace bandfocus {

namespace {

// In the web page every read is a call out to the browser's File, and from
// a helper thread one passed to the module's main thread first: there the
// whole of most pictures in a few reads.
#ifdef __EMSCRIPTEN__
constexpr std::size_t kReadBuffer = std::size_t{4} << 20;
#else
constexpr std::size_t kReadBuffer = std::size_t{1} << 16;
#endif

// A picture OpenCV's reader gave (8-bit, one or three channels in its
// blue-green-red order), handed on as rows.
class PictureRows final : public RowSource {
  public:
    PictureRows(cv::Mat picture, ColourProfile profile)
        : picture_(std::move(picture)), profile_(std::move(profile)) {
        CV_Assert(picture_.depth() == CV_8U &&
                  (picture_.channels() == 1 || picture_.channels() == 3));
    }
    int width() const override { return picture_.cols; }
    int height() const override { return picture_.rows; }
    ColourProfile colourProfile() const override { return profile_; }
    void readRows(unsigned char* const* rows, int count) override {
        const int code = picture_.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB;
        for (int i = 0; i < count; ++i, ++next_) {
            cv::Mat row(1, picture_.cols, CV_8UC3, rows[i]);
            cv::cvtColor(picture_.row(next_), row, code);
        }
        if (next_ == picture_.rows) {
            picture_.release();
        }
    }

  private:
    cv::Mat picture_;
    ColourProfile profile_;
    int next_ = 0;
};

// `open(file)` where `foreign` says libheif and libjxl decode.
std::unique_ptr<RowSource> openForeign(File file, RowOpener open, ForeignDecoding foreign) {
    return foreign == ForeignDecoding::inChildProcess ? openInChildProcess(std::move(file), open)
                                                      : open(std::move(file));
}

// The colour profile of a picture that OpenCV's reader reads whole, from the
// header of a format that carries one; none from any other.
ColourProfile wholePictureProfile(const std::string& path) {
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return {};
    }
    if (startsAsPng(file.get())) {
        return pngColourProfile(file.get());
    }
    if (std::rewind(file.get()); startsAsTiff(file.get())) {
        return tiffColourProfile(file.get(), path);
    }
    return webpColourProfile(file.get());
}

}  // namespace

cv::Mat readPicture(const std::string& path) {
    return cv::imread(path, kReadFlags);
}

std::unique_ptr<RowSource> openPicture(const std::string& path, ForeignDecoding foreign) {
    // OpenCV's reader opens the file and picks its decoder by the leading bytes
    // just so; no two of these signatures start alike.
    File file(std::fopen(path.c_str(), "rb"));
    if (file) {
        // Larger reads than stdio's default, before the first: the same
        // bytes in far fewer system calls.
        bufferFile(file, kReadBuffer);
        std::unique_ptr<RowSource> rows;
        if (startsAsJpeg(file.get())) {
            rows = openJpegRows(std::move(file));
        } else if (std::rewind(file.get()); startsAsPng(file.get())) {
            rows = openPngRows(std::move(file));
        } else if (std::rewind(file.get()); startsAsTiff(file.get())) {
            rows = openTiffRows(std::move(file), path);
#if BANDFOCUS_JXL
        } else if (std::rewind(file.get()); startsAsJxl(file.get())) {
            // OpenCV's reader has no JPEG XL decoder either.
            return openForeign(std::move(file), &openJxlRows, foreign);
#endif
        } else if (std::rewind(file.get()); startsAsHeif(file.get())) {
            // OpenCV's reader has no HEIF decoder: libheif's verdict
            // is final.
            std::rewind(file.get());
            return openForeign(std::move(file), &openHeifRows, foreign);
        } else if (std::rewind(file.get()); libheifKnowsFileType(file.get())) {
            std::rewind(file.get());
            rows = openForeign(std::move(file), &openUnlistedHeifRows, foreign);
        }
        if (rows) {
            return rows;
        }
    }
    file.reset();
    cv::Mat picture = readPicture(path);
    if (picture.empty()) {
        return nullptr;
    }
    return std::make_unique<PictureRows>(std::move(picture), wholePictureProfile(path));
}

}  // namespace bandfocus
