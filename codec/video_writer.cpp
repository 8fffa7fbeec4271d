// The run's side of a video's result: each frame's rows converted to 4:2:0
// by libswscale at the stream's own matrix and range, encoded by libx264
// (CRF 18, preset medium), and muxed into MP4 with the sound packets as they
// came, at the frames' own times. The muxer moves the MP4's index to the
// front at the end (faststart), reading back what it wrote: it writes into
// the result's new file where that is one, or else into an unnamed
// temporary file that is handed on whole at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include "codec/rows.hpp"
#include "codec/video_owners.hpp"
#include "codec/video_scaler.hpp"
#include "codec/video_stream.hpp"

namespace bandfocus {

namespace {

struct OutputFreer {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct InOutFreer {
    void operator()(AVIOContext* context) const {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

[[noreturn]] void encoderFailed(const char* what) {
    throw std::runtime_error(what);
}

// A file with no name, in $TMPDIR or /tmp: gone however the run ends.
int unnamedTemporaryFile() {
    const char* folder = std::getenv("TMPDIR");
    const std::string where = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    std::string name = where + "/.bandfocus-video-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(name.c_str());
    }
    return fd;
}

// One way into the temporary file, with its own position.
struct FileCursor {
    int fd;
    std::int64_t position;
};

int readCursor(void* opaque, std::uint8_t* data, int size) {
    auto& cursor = *static_cast<FileCursor*>(opaque);
    const ssize_t got = ::pread(cursor.fd, data, static_cast<std::size_t>(size), cursor.position);
    if (got < 0) {
        return AVERROR(errno);
    }
    if (got == 0) {
        return AVERROR_EOF;
    }
    cursor.position += got;
    return static_cast<int>(got);
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int writeCursor(void* opaque, const std::uint8_t* data, int size) {
#else
int writeCursor(void* opaque, std::uint8_t* data, int size) {
#endif
    auto& cursor = *static_cast<FileCursor*>(opaque);
    for (int done = 0; done < size;) {
        const ssize_t put = ::pwrite(cursor.fd, data + done, static_cast<std::size_t>(size - done),
                                     cursor.position);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return AVERROR(errno != 0 ? errno : EIO);
        }
        done += static_cast<int>(put);
        cursor.position += put;
    }
    return size;
}

std::int64_t seekCursor(void* opaque, std::int64_t offset, int whence) {
    auto& cursor = *static_cast<FileCursor*>(opaque);
    struct stat facts {};
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return ::fstat(cursor.fd, &facts) == 0 ? facts.st_size : -1;
        case SEEK_SET:
            cursor.position = offset;
            break;
        case SEEK_CUR:
            cursor.position += offset;
            break;
        case SEEK_END:
            if (::fstat(cursor.fd, &facts) != 0) {
                return -1;
            }
            cursor.position = facts.st_size + offset;
            break;
        default:
            return -1;
    }
    return cursor.position;
}

constexpr int kInOutBuffer = 1 << 16;

AVIOContext* cursorContext(FileCursor& cursor, bool writing) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kInOutBuffer));
    if (buffer == nullptr) {
        return nullptr;
    }
    AVIOContext* context = avio_alloc_context(buffer, kInOutBuffer, writing ? 1 : 0, &cursor,
                                              &readCursor, &writeCursor, &seekCursor);
    if (context == nullptr) {
        av_free(buffer);
    }
    return context;
}

class Mp4Writer final : public VideoWriter {
  public:
    Mp4Writer(ChildVideoFrames& frames, int file, ByteWriter write)
        : frames_(frames),
          write_(std::move(write)),
          aside_(file < 0),
          file_(aside_ ? unnamedTemporaryFile() : file) {
        if (file_ < 0) {
            throw WriteFailure("no temporary file for the video");
        }
        const VideoFacts& facts = frames.facts();
        width_ = facts.width;
        height_ = facts.height;
        rgb_.resize(std::size_t{3} * static_cast<std::size_t>(width_) *
                    static_cast<std::size_t>(height_));
        spare_.resize(rgb_.size());
        openEncoder(facts);
        openMuxer(facts);
        encoding_ = std::thread([this] { encodeJobs(); });
    }

    ~Mp4Writer() override {
        stopEncoding();
        if (output_ && output_->pb != nullptr) {
            InOutFreer()(output_->pb);
            output_->pb = nullptr;
        }
        if (aside_ && file_ >= 0) {
            ::close(file_);
        }
    }

    void writeRows(const unsigned char* const* rows, int count) override {
        const std::size_t rowBytes = std::size_t{3} * static_cast<std::size_t>(width_);
        for (int i = 0; i < count; ++i, ++rowsWritten_) {
            if (rowsWritten_ >= height_) {
                encoderFailed("rows past the frame's end");
            }
            std::memcpy(rgb_.data() + rowBytes * static_cast<std::size_t>(rowsWritten_), rows[i],
                        rowBytes);
        }
    }

    // The frame goes to the encoding thread, which converts, encodes and
    // muxes it while the run makes the next one.
    void endFrame() override {
        if (rowsWritten_ != height_) {
            encoderFailed("a frame without all its rows");
        }
        rowsWritten_ = 0;
        Job job{{}, frames_.framePts(), frames_.frameDuration(), {}};
        std::swap(job.sound, frames_.soundPackets());
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !job_ || failure_; });
        rethrowFailure();
        std::swap(job.rgb, spare_);
        std::swap(job.rgb, rgb_);
        job_ = std::move(job);
        changed_.notify_all();
    }

    void finish() override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !job_ || failure_; });
            rethrowFailure();
        }
        stopEncoding();
        encode(nullptr);
        muxReady(true);
        writeSound(frames_.soundPackets());
        if (av_write_trailer(output_.get()) < 0) {
            throw WriteFailure("the video's index could not be written");
        }
        InOutFreer()(output_->pb);
        output_->pb = nullptr;
        if (aside_) {
            copyOut();
        }
    }

  private:
    // A frame on its way to the encoder, and the sound that came before it.
    struct Job {
        std::vector<unsigned char> rgb;
        std::int64_t pts;
        std::int64_t duration;
        std::deque<SoundPacket> sound;
    };

    void encodeJobs() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return job_ || stopping_; });
            if (!job_) {
                return;
            }
            lock.unlock();
            try {
                encodeJob(*job_);
            } catch (...) {
                lock.lock();
                failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            lock.lock();
            spare_ = std::move(job_->rgb);
            job_.reset();
            changed_.notify_all();
        }
    }

    void encodeJob(Job& job) {
        if (av_frame_make_writable(picture_.get()) < 0) {
            throw std::bad_alloc();
        }
        if (!usePixels(*rgbFrame_, job.rgb.data(), job.rgb.size(), 3 * width_) ||
            !convertFrame(*scaler_, *picture_, *rgbFrame_)) {
            encoderFailed("libswscale converted no frame");
        }
        picture_->pts = job.pts;
        durations_[job.pts] = job.duration;
        unmuxed_.insert(job.pts);
        encode(picture_.get());
        writeSound(job.sound);
    }

    void rethrowFailure() {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    void stopEncoding() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (encoding_.joinable()) {
            encoding_.join();
        }
    }

    void openEncoder(const VideoFacts& facts) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) {
            encoderFailed("FFmpeg has no libx264");
        }
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) {
            throw std::bad_alloc();
        }
        encoder_->width = width_;
        encoder_->height = height_;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = AVRational{facts.timeNum, facts.timeDen};
        if (facts.rateNum > 0) {
            encoder_->framerate = AVRational{facts.rateNum, facts.rateDen};
        }
        if (facts.aspectNum > 0) {
            encoder_->sample_aspect_ratio = AVRational{facts.aspectNum, facts.aspectDen};
        }
        encoder_->color_primaries = static_cast<AVColorPrimaries>(facts.primaries);
        encoder_->color_trc = static_cast<AVColorTransferCharacteristic>(facts.transfer);
        encoder_->colorspace = static_cast<AVColorSpace>(facts.matrix);
        encoder_->color_range = static_cast<AVColorRange>(facts.range);
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        encoder_->thread_count = 0;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "medium", 0);
        av_dict_set(&options, "crf", "18", 0);
        const int opened = avcodec_open2(encoder_.get(), codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            encoderFailed("libx264 would not start");
        }
        picture_.reset(av_frame_alloc());
        if (!picture_) {
            throw std::bad_alloc();
        }
        picture_->format = AV_PIX_FMT_YUV420P;
        picture_->width = width_;
        picture_->height = height_;
        picture_->color_primaries = encoder_->color_primaries;
        picture_->color_trc = encoder_->color_trc;
        picture_->colorspace = encoder_->colorspace;
        picture_->color_range = encoder_->color_range;
        if (av_frame_get_buffer(picture_.get(), 0) < 0) {
            throw std::bad_alloc();
        }
        scaler_ = makeScaler(width_, height_, AV_PIX_FMT_RGB24, true, AV_PIX_FMT_YUV420P,
                             facts.range == AVCOL_RANGE_JPEG,
                             static_cast<AVColorSpace>(facts.matrix), av_cpu_count());
        rgbFrame_.reset(av_frame_alloc());
        if (!scaler_ || !rgbFrame_) {
            throw std::bad_alloc();
        }
        rgbFrame_->format = AV_PIX_FMT_RGB24;
        rgbFrame_->width = width_;
        rgbFrame_->height = height_;
        packet_.reset(av_packet_alloc());
        if (!packet_) {
            throw std::bad_alloc();
        }
    }

    static int openForReading(AVFormatContext* output, AVIOContext** context, const char* url,
                              int flags, AVDictionary** options) {
        (void)url;
        (void)options;
        auto& self = *static_cast<Mp4Writer*>(output->opaque);
        if ((flags & AVIO_FLAG_WRITE) != 0) {
            return AVERROR(EPERM);
        }
        self.reading_ = FileCursor{self.file_, 0};
        *context = cursorContext(self.reading_, false);
        return *context != nullptr ? 0 : AVERROR(ENOMEM);
    }

    static int closeReading(AVFormatContext* output, AVIOContext* context) {
        (void)output;
        InOutFreer()(context);
        return 0;
    }

    void openMuxer(const VideoFacts& facts) {
        (void)facts;
        AVFormatContext* made = nullptr;
        if (avformat_alloc_output_context2(&made, nullptr, "mp4", "result.mp4") < 0) {
            throw std::bad_alloc();
        }
        output_.reset(made);
        output_->opaque = this;
        output_->io_open = &openForReading;
        output_->io_close2 = &closeReading;
        // Nothing of the tool's own build in the file.
        output_->flags |= AVFMT_FLAG_BITEXACT;
        AVStream* video = avformat_new_stream(output_.get(), nullptr);
        if (video == nullptr ||
            avcodec_parameters_from_context(video->codecpar, encoder_.get()) < 0) {
            throw std::bad_alloc();
        }
        video->time_base = encoder_->time_base;
        video->sample_aspect_ratio = encoder_->sample_aspect_ratio;
        if (facts.rateNum > 0) {
            video->avg_frame_rate = encoder_->framerate;
        }
        for (const SoundStream& sound : frames_.sounds()) {
            AVStream* stream = avformat_new_stream(output_.get(), nullptr);
            if (stream == nullptr) {
                throw std::bad_alloc();
            }
            setSound(*stream->codecpar, sound);
            stream->time_base = AVRational{sound.facts.timeNum, sound.facts.timeDen};
            if (sound.facts.language[0] != '\0') {
                av_dict_set(&stream->metadata, "language", sound.facts.language, 0);
            }
        }
        writing_ = FileCursor{file_, 0};
        output_->pb = cursorContext(writing_, true);
        if (output_->pb == nullptr) {
            throw std::bad_alloc();
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "+faststart", 0);
        const int started = avformat_write_header(output_.get(), &options);
        av_dict_free(&options);
        if (started < 0) {
            throw WriteFailure("the video's header could not be written");
        }
    }

    static void setSound(AVCodecParameters& codec, const SoundStream& sound) {
        const SoundFacts& facts = sound.facts;
        codec.codec_type = AVMEDIA_TYPE_AUDIO;
        codec.codec_id = static_cast<AVCodecID>(facts.codecId);
        codec.format = facts.format;
        codec.sample_rate = facts.sampleRate;
        if (facts.channelOrder == AV_CHANNEL_ORDER_NATIVE) {
            av_channel_layout_from_mask(&codec.ch_layout, facts.channelMask);
        } else {
            av_channel_layout_default(&codec.ch_layout, facts.channels);
        }
        codec.bit_rate = facts.bitRate;
        codec.block_align = facts.blockAlign;
        codec.frame_size = facts.frameSize;
        codec.initial_padding = facts.initialPadding;
        codec.trailing_padding = facts.trailingPadding;
        codec.seek_preroll = facts.seekPreroll;
        codec.profile = facts.profile;
        codec.level = facts.level;
        codec.bits_per_coded_sample = facts.bitsPerCodedSample;
        codec.bits_per_raw_sample = facts.bitsPerRawSample;
        if (!sound.extradata.empty()) {
            codec.extradata = static_cast<std::uint8_t*>(
                av_mallocz(sound.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (codec.extradata == nullptr) {
                throw std::bad_alloc();
            }
            std::memcpy(codec.extradata, sound.extradata.data(), sound.extradata.size());
            codec.extradata_size = static_cast<int>(sound.extradata.size());
        }
    }

    void encode(const AVFrame* picture) {
        if (avcodec_send_frame(encoder_.get(), picture) < 0) {
            encoderFailed("libx264 took no frame");
        }
        for (;;) {
            const int got = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                break;
            }
            if (got < 0) {
                encoderFailed("libx264 gave no packet");
            }
            AVPacket* kept = av_packet_clone(packet_.get());
            av_packet_unref(packet_.get());
            if (kept == nullptr) {
                throw std::bad_alloc();
            }
            pending_.emplace_back(kept);
        }
        muxReady(picture == nullptr);
    }

    // Packets go out once their frame's duration is known: up to the next
    // frame's time, or for the last frame the duration its file gives it
    // (one frame at the average rate where it gives none).
    void muxReady(bool last) {
        while (!pending_.empty()) {
            AVPacket* packet = pending_.front().get();
            const auto next = durations_.upper_bound(packet->pts);
            std::int64_t duration = 0;
            if (next != durations_.end()) {
                duration = next->first - packet->pts;
            } else if (!last) {
                return;
            } else {
                duration = durations_[packet->pts];
                const VideoFacts& facts = frames_.facts();
                if (duration <= 0 && facts.rateNum > 0) {
                    duration = av_rescale_q(1, AVRational{facts.rateDen, facts.rateNum},
                                            AVRational{facts.timeNum, facts.timeDen});
                }
                duration = std::max<std::int64_t>(duration, 1);
            }
            packet->duration = duration;
            unmuxed_.erase(packet->pts);
            // Times below every frame still to go out are looked up no more.
            const std::int64_t oldest = unmuxed_.empty() ? packet->pts : *unmuxed_.begin();
            durations_.erase(durations_.begin(),
                             durations_.lower_bound(std::min(oldest, packet->pts)));
            packet->stream_index = 0;
            av_packet_rescale_ts(packet, encoder_->time_base, output_->streams[0]->time_base);
            mux(packet);
            pending_.pop_front();
        }
    }

    void writeSound(std::deque<SoundPacket>& packets) {
        PacketOwner packet(av_packet_alloc());
        if (!packet) {
            throw std::bad_alloc();
        }
        for (; !packets.empty(); packets.pop_front()) {
            const SoundPacket& sound = packets.front();
            if (av_new_packet(packet.get(), static_cast<int>(sound.data.size())) < 0) {
                throw std::bad_alloc();
            }
            std::memcpy(packet->data, sound.data.data(), sound.data.size());
            packet->pts = sound.message.pts;
            packet->dts = sound.message.dts;
            packet->duration = sound.message.duration;
            packet->flags = sound.message.flags;
            packet->stream_index = 1 + sound.message.stream;
            const SoundFacts& facts =
                frames_.sounds()[static_cast<std::size_t>(sound.message.stream)].facts;
            av_packet_rescale_ts(packet.get(), AVRational{facts.timeNum, facts.timeDen},
                                 output_->streams[packet->stream_index]->time_base);
            mux(packet.get());
        }
    }

    void mux(AVPacket* packet) {
        if (av_interleaved_write_frame(output_.get(), packet) < 0) {
            throw WriteFailure("the video could not be written");
        }
    }

    // The finished MP4, from the temporary file to where it goes.
    void copyOut() {
        std::vector<unsigned char> chunk(std::size_t{1} << 20);
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(file_, chunk.data(), chunk.size(), at);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                throw WriteFailure("the video could not be read back");
            }
            if (got == 0) {
                return;
            }
            if (!write_(chunk.data(), static_cast<std::size_t>(got))) {
                throw WriteFailure("the video could not be written");
            }
            at += got;
        }
    }

    ChildVideoFrames& frames_;
    ByteWriter write_;
    const bool aside_;  // made in a temporary file of its own, to be copied out
    const int file_;
    FileCursor writing_{};
    FileCursor reading_{};
    int width_ = 0;
    int height_ = 0;
    int rowsWritten_ = 0;
    std::vector<unsigned char> rgb_;    // the frame the run is making
    std::vector<unsigned char> spare_;  // the next one's, once encoded
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::optional<Job> job_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread encoding_;  // last: started once all else is there
    CodecOwner encoder_;
    FrameOwner picture_;
    PacketOwner packet_;
    Scaler scaler_;
    FrameOwner rgbFrame_;
    std::unique_ptr<AVFormatContext, OutputFreer> output_;
    std::deque<PacketOwner> pending_;
    std::map<std::int64_t, std::int64_t> durations_;
    std::set<std::int64_t> unmuxed_;
};

}  // namespace

std::unique_ptr<VideoWriter> openVideoWriter(VideoFrames& frames, int file,
                                             const ByteWriter& write) {
    // FFmpeg's own words only where something fails: libx264 reports its
    // settings and figures otherwise.
    av_log_set_level(AV_LOG_ERROR);
    return std::make_unique<Mp4Writer>(dynamic_cast<ChildVideoFrames&>(frames), file, write);
}

}  // namespace bandfocus

extern "C" __attribute__((visibility("default"))) const bandfocus::VideoCodec*
bandfocus_video_codec() {
    static const bandfocus::VideoCodec codec{&bandfocus::openVideoFrames,
                                             &bandfocus::openVideoWriter};
    return &codec;
}
