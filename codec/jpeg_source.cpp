#include "codec/jpeg_source.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codec/libjpeg_errors.hpp"
#include "codec/row_tools.hpp"

namespace bandfocus {

namespace {

// What the library hands over from malloc.
struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};

// The decoder as OpenCV's JPEG reader sets it up; the samples depend
// on each of these:
//  - a stdio source on the file (jpeg_stdio_src), whose end of data the
//    library meets with a fake end-of-image marker and the warning
//    "Premature end of JPEG file", so that a truncated file still decodes;
//  - the standard error manager, so that warnings go to standard error as
//    OpenCV's reader's do (only fatal errors are caught);
//  - APP1 markers saved, as OpenCV's reader saves them for EXIF (not applied:
//    the picture keeps the orientation its file stores); APP2 markers are
//    saved too, for the colour profile, which changes no sample;
//  - full scale, and the output colour space RGB for three channels (from
//    YCbCr or from Adobe RGB) or GRAYSCALE for one;
//  - everything else the library's default: the accurate integer DCT,
//    fancy upsampling, block smoothing of progressive files, no
//    quantising.
class JpegRows final : public RowSource {
  public:
    explicit JpegRows(File file) : file_(std::move(file)) {
        libjpeg::useErrorManager(reinterpret_cast<j_common_ptr>(&info_), errors_);
        if (!libjpeg::guarded(errors_, [this] { jpeg_create_decompress(&info_); })) {
            throw std::bad_alloc();
        }
        created_ = true;
    }
    ~JpegRows() override {
        if (created_) {
            jpeg_destroy_decompress(&info_);
        }
    }
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    // Reads the header; false when the picture is not one this path takes.
    bool start() {
        if (!libjpeg::guarded(errors_, [this] {
                jpeg_stdio_src(&info_, file_.get());
                jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xffff);
                jpeg_save_markers(&info_, JPEG_APP0 + 2, 0xffff);
                jpeg_read_header(&info_, TRUE);
            })) {
            fail();
        }
        readProfile();
        if (info_.num_components != 1 && info_.num_components != 3) {
            return false;
        }
        info_.out_color_space = info_.num_components == 3 ? JCS_RGB : JCS_GRAYSCALE;
        if (!libjpeg::guarded(errors_, [this] { jpeg_start_decompress(&info_); })) {
            fail();
        }
        if (info_.output_components == 1) {
            grey_.resize(info_.output_width);
        }
        return true;
    }

    int width() const override { return static_cast<int>(info_.output_width); }
    ColourProfile colourProfile() const override { return profile_; }
    int height() const override { return static_cast<int>(info_.output_height); }

    void readRows(unsigned char* const* rows, int count) override {
        for (int done = 0; done < count;) {
            JDIMENSION got = 0;
            unsigned char* grey = grey_.data();
            JSAMPARRAY into = grey_.empty() ? const_cast<JSAMPARRAY>(rows + done) : &grey;
            const JDIMENSION wanted = grey_.empty() ? static_cast<JDIMENSION>(count - done) : 1;
            if (!libjpeg::guarded(errors_,
                                  [&] { got = jpeg_read_scanlines(&info_, into, wanted); })) {
                fail();
            }
            if (got == 0) {
                throw LoadFailure("the JPEG decoder gave no rows");
            }
            if (!grey_.empty()) {
                widenGrey(grey_.data(), info_.output_width, rows[done]);
            }
            done += static_cast<int>(got);
        }
        if (info_.output_scanline == info_.output_height) {
            // OpenCV's reader takes the picture whatever the rest of the file
            // holds: an error here only ends the reading.
            libjpeg::guarded(errors_, [this] { jpeg_finish_decompress(&info_); });
        }
    }

  private:
    // The ICC_PROFILE markers' bytes joined, where their sequence is whole.
    // libjpeg-turbo warns of a broken sequence, which OpenCV's reader never
    // asks about: the warning is kept quiet, so that the picture's own
    // (such as a premature end) is still the one printed.
    void readProfile() {
        JOCTET* data = nullptr;
        unsigned int size = 0;
        boolean whole = FALSE;
        const auto warn = info_.err->emit_message;
        info_.err->emit_message = [](j_common_ptr, int) {};
        const bool read =
            libjpeg::guarded(errors_, [&] { whole = jpeg_read_icc_profile(&info_, &data, &size); });
        info_.err->emit_message = warn;
        const std::unique_ptr<JOCTET, FreeMemory> owned(data);
        if (!read) {
            fail();
        }
        if (whole == TRUE) {
            profile_.assign(data, data + size);
        }
    }

    [[noreturn]] void fail() const {
        if (libjpeg::outOfMemory(errors_)) {
            throw std::bad_alloc();
        }
        throw LoadFailure("the JPEG data cannot be decoded");
    }

    File file_;
    jpeg_decompress_struct info_{};
    libjpeg::ErrorManager errors_{};
    bool created_ = false;
    std::vector<unsigned char> grey_;
    ColourProfile profile_;
};

}  // namespace

bool startsAsJpeg(std::FILE* file) {
    constexpr std::array<unsigned char, 3> kSignature{0xFF, 0xD8, 0xFF};
    std::array<unsigned char, 3> lead{};
    return std::fread(lead.data(), 1, lead.size(), file) == lead.size() && lead == kSignature;
}

std::unique_ptr<RowSource> openJpegRows(File file) {
    std::rewind(file.get());
    auto rows = std::make_unique<JpegRows>(std::move(file));
    if (!rows->start()) {
        return nullptr;
    }
    return rows;
}

}  // namespace bandfocus
