#include "codec/jpeg_sink.hpp"

#include <new>
#include <stdexcept>
#include <vector>

#include <jerror.h>

#include "codec/libjpeg_errors.hpp"

namespace bandfocus {

namespace {

enum class Written { ok, failed, noMemory };

// The bytes handed to the writer at a time. In the web page each write is
// a call into the module's file system, from a helper thread one passed to
// the module's main thread first: fewer there.
#ifdef __EMSCRIPTEN__
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;
#else
constexpr std::size_t kOutputBuffer = std::size_t{1} << 16;
#endif

// The destination: a buffer handed to the writer whenever it is full.
struct Destination {
    jpeg_destination_mgr pub;
    std::vector<unsigned char> buffer;
    ByteWriter write;
    Written last = Written::ok;

    // The writer's verdict, for code that must not let exceptions through.
    Written pass(std::size_t size) noexcept {
        try {
            return write(buffer.data(), size) ? Written::ok : Written::failed;
        } catch (...) {
            return Written::noMemory;
        }
    }
};

Destination& destinationOf(j_compress_ptr info) {
    return *static_cast<Destination*>(info->client_data);
}

void startBuffer(j_compress_ptr info) {
    Destination& destination = destinationOf(info);
    destination.pub.next_output_byte = destination.buffer.data();
    destination.pub.free_in_buffer = destination.buffer.size();
}

// Called from inside the library: a failure leaves through its error exit.
void passBytes(j_compress_ptr info, std::size_t size) {
    Destination& destination = destinationOf(info);
    destination.last = destination.pass(size);
    if (destination.last == Written::noMemory) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    if (destination.last == Written::failed) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
}

boolean emptyBuffer(j_compress_ptr info) {
    // The whole buffer, whatever free_in_buffer says.
    passBytes(info, destinationOf(info).buffer.size());
    startBuffer(info);
    return TRUE;
}

void endBuffer(j_compress_ptr info) {
    const Destination& destination = destinationOf(info);
    passBytes(info, destination.buffer.size() - destination.pub.free_in_buffer);
}

// The encoder as OpenCV's writer sets it up for a three-channel
// picture and no parameters; the bytes depend on each of these: RGB input
// of three components, jpeg_set_defaults (JFIF header, 4:2:0 YCbCr, the
// accurate integer DCT, standard Huffman tables, no optimising), no
// restart markers, quality 95 limited to baseline values, not progressive.
class JpegSink final : public RowSink {
  public:
    JpegSink() {
        libjpeg::useErrorManager(reinterpret_cast<j_common_ptr>(&info_), errors_);
        if (!libjpeg::guarded(errors_, [this] { jpeg_create_compress(&info_); })) {
            throw std::bad_alloc();
        }
        created_ = true;
    }
    ~JpegSink() override {
        if (created_) {
            jpeg_destroy_compress(&info_);
        }
    }
    JpegSink(const JpegSink&) = delete;
    JpegSink& operator=(const JpegSink&) = delete;

    // Starts the picture; outside the constructor, so that the encoder is
    // released when it refuses the picture (wider than JPEG allows, say).
    void start(int width, int height, const ColourProfile& profile, ByteWriter write) {
        destination_.buffer.resize(kOutputBuffer);
        destination_.write = std::move(write);
        destination_.pub.init_destination = startBuffer;
        destination_.pub.empty_output_buffer = emptyBuffer;
        destination_.pub.term_destination = endBuffer;
        info_.dest = &destination_.pub;
        info_.client_data = &destination_;
        info_.image_width = static_cast<JDIMENSION>(width);
        info_.image_height = static_cast<JDIMENSION>(height);
        info_.input_components = 3;
        info_.in_color_space = JCS_RGB;
        const bool carried = describesResult(profile);
        const bool started = libjpeg::guarded(errors_, [this, &profile, carried] {
            jpeg_set_defaults(&info_);
            info_.restart_interval = 0;
            jpeg_set_quality(&info_, 95, TRUE);
            jpeg_start_compress(&info_, TRUE);
            if (carried) {
                jpeg_write_icc_profile(&info_, profile.data(),
                                       static_cast<unsigned int>(profile.size()));
            }
        });
        if (!started) {
            fail();
        }
    }

    void writeRows(const unsigned char* const* rows, int count) override {
        const auto into = const_cast<JSAMPARRAY>(rows);
        JDIMENSION done = 0;
        while (done < static_cast<JDIMENSION>(count)) {
            JDIMENSION took = 0;
            if (!libjpeg::guarded(errors_, [&] {
                    took = jpeg_write_scanlines(&info_, into + done,
                                                static_cast<JDIMENSION>(count) - done);
                })) {
                fail();
            }
            if (took == 0) {
                throw WriteFailure("the JPEG encoder took no rows");
            }
            done += took;
        }
    }

    void finish() override {
        if (!libjpeg::guarded(errors_, [this] { jpeg_finish_compress(&info_); })) {
            fail();
        }
    }

  private:
    [[noreturn]] void fail() const {
        if (libjpeg::outOfMemory(errors_)) {
            throw std::bad_alloc();
        }
        if (destination_.last == Written::failed) {
            throw WriteFailure("the encoded bytes cannot be written");
        }
        throw std::runtime_error("the JPEG encoder failed");
    }

    jpeg_compress_struct info_{};
    libjpeg::ErrorManager errors_{};
    Destination destination_{};
    bool created_ = false;
};

}  // namespace

std::unique_ptr<RowSink> jpegSink(int width, int height, const ColourProfile& profile,
                                  ByteWriter write) {
    auto sink = std::make_unique<JpegSink>();
    sink->start(width, height, profile, std::move(write));
    return sink;
}

}  // namespace bandfocus
