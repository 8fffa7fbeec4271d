// The child's side: FFmpeg demuxes and decodes the file, libswscale makes
// each frame's RGB, turned upright, in memory shared with the run, and word
// of each frame and the sound packets go down the socket in file order.
// The run's side: the same read back.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "codec/child_process.hpp"
#include "codec/rows.hpp"
#include "codec/video_owners.hpp"
#include "codec/video_scaler.hpp"
#include "codec/video_sound.hpp"
#include "codec/video_stream.hpp"
#include "codec/video_turn.hpp"

namespace bandfocus {

namespace {

// How the child ends, as its exit status.
enum VideoEnd : int {
    kAllSent = 0,
    kUnreadable = 1,  // FFmpeg cannot read it: damaged, cut, or no video
    kNoMemory = 2,
    kNoVideo = 4,  // no video stream: not a video after all
};

// The decoder's threads at most.
constexpr int kDecodingThreads = 4;

// Socket buffers each way: room for the sound that comes between frames.
constexpr int kSocketBuffer = 4 << 20;

// Frames in the memory that the child and the run share: one the run
// reads, one the child makes, and one ready between them.
constexpr int kFrameSlots = 3;

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

class Unreadable {};  // thrown in the child: end as kUnreadable

bool reportedError = false;  // see noteError

// The frames' shared memory, mapped: the child writes a frame into a slot,
// and the run, which maps it read-only, hands the slot back (its number, one
// byte down the socket) once it has read the frame. Its size is sealed
// before the child gets it, so that the child cannot cut the memory short
// under the run's reading.
class SharedFrames {
  public:
    SharedFrames() = default;
    SharedFrames(int fd, std::size_t frameBytes, bool writable) : frameBytes_(frameBytes) {
        const std::size_t bytes = frameBytes * kFrameSlots;
        void* mapped =
            ::mmap(nullptr, bytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<unsigned char*>(mapped);
    }
    SharedFrames(const SharedFrames&) = delete;
    SharedFrames& operator=(const SharedFrames&) = delete;
    SharedFrames& operator=(SharedFrames&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(frameBytes_, other.frameBytes_);
        return *this;
    }
    ~SharedFrames() {
        if (data_ != nullptr) {
            ::munmap(data_, frameBytes_ * kFrameSlots);
        }
    }

    unsigned char* slot(int index) const {
        return data_ + frameBytes_ * static_cast<std::size_t>(index);
    }

  private:
    unsigned char* data_ = nullptr;
    std::size_t frameBytes_ = 0;
};

// The stream's display matrix, or null.
const std::int32_t* displayMatrix(const AVStream* stream) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    const AVPacketSideData* data =
        av_packet_side_data_get(stream->codecpar->coded_side_data,
                                stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    return data != nullptr && data->size >= 36 ? reinterpret_cast<const std::int32_t*>(data->data)
                                               : nullptr;
#else
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    return data != nullptr && size >= 36 ? reinterpret_cast<const std::int32_t*>(data) : nullptr;
#endif
}

std::int64_t frameDurationOf(const AVFrame& frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame.duration;
#else
    return frame.pkt_duration;
#endif
}

void send(int fd, const void* data, std::size_t size) {
    if (!sendAll(fd, data, size)) {
        // The run wants no more.
        ::_exit(kAllSent);
    }
}

// Whether MP4 can hold sound of this codec as it is.
bool mp4Holds(AVCodecID codec) {
    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    return mp4 != nullptr && avformat_query_codec(mp4, codec, FF_COMPLIANCE_NORMAL) == 1;
}

SoundFacts soundFacts(const AVCodecParameters& codec, AVRational timeBase,
                      const AVDictionary* tags) {
    SoundFacts facts{};
    facts.codecId = codec.codec_id;
    facts.format = codec.format;
    facts.sampleRate = codec.sample_rate;
    facts.channels = codec.ch_layout.nb_channels;
    facts.channelOrder = codec.ch_layout.order;
    facts.channelMask =
        codec.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? codec.ch_layout.u.mask : 0;
    facts.bitRate = codec.bit_rate;
    facts.blockAlign = codec.block_align;
    facts.frameSize = codec.frame_size;
    facts.initialPadding = codec.initial_padding;
    facts.trailingPadding = codec.trailing_padding;
    facts.seekPreroll = codec.seek_preroll;
    facts.profile = codec.profile;
    facts.level = codec.level;
    facts.bitsPerCodedSample = codec.bits_per_coded_sample;
    facts.bitsPerRawSample = codec.bits_per_raw_sample;
    facts.timeNum = timeBase.num;
    facts.timeDen = timeBase.den;
    if (const AVDictionaryEntry* language = av_dict_get(tags, "language", nullptr, 0)) {
        std::strncpy(facts.language, language->value, sizeof facts.language - 1);
    }
    facts.extradataSize =
        codec.extradata_size > 0 ? static_cast<std::uint32_t>(codec.extradata_size) : 0;
    return facts;
}

// A frame's RGB: libswscale's conversion at the frame's own matrix and
// range, to 8 bits, or to 16 and then cut to the top 8 where its samples
// are deeper.
class FrameColours {
  public:
    // Into `rgb`, 3 x width x height bytes.
    void convert(const AVFrame& frame, unsigned char* rgb) {
        const auto format = static_cast<AVPixelFormat>(frame.format);
        const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
        if (description == nullptr) {
            throw Unreadable();
        }
        const bool deep = description->comp[0].depth > 8;
        if (!scaler_ || format != format_ || frame.width != width_ || frame.height != height_ ||
            frame.colorspace != matrix_ || frame.color_range != range_) {
            format_ = format;
            width_ = frame.width;
            height_ = frame.height;
            matrix_ = frame.colorspace;
            range_ = frame.color_range;
            scaler_ = makeScaler(width_, height_, format, range_ == AVCOL_RANGE_JPEG,
                                 deep ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24, true, matrix_,
                                 av_cpu_count());
            if (!scaler_) {
                throw Unreadable();
            }
        }
        const std::size_t samples =
            std::size_t{3} * static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        wide_.resize(deep ? samples : 0);
        const FrameOwner target(av_frame_alloc());
        if (!target) {
            throw std::bad_alloc();
        }
        target->format = deep ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
        target->width = width_;
        target->height = height_;
        if (!usePixels(*target, deep ? reinterpret_cast<unsigned char*>(wide_.data()) : rgb,
                       samples * (deep ? 2 : 1), (deep ? 6 : 3) * width_) ||
            !convertFrame(*scaler_, *target, frame)) {
            throw Unreadable();
        }
        if (deep) {
            std::transform(wide_.begin(), wide_.end(), rgb, [](std::uint16_t sample) {
                return static_cast<unsigned char>(sample >> 8);
            });
        }
    }

  private:
    Scaler scaler_;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    int width_ = 0;
    int height_ = 0;
    AVColorSpace matrix_ = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range_ = AVCOL_RANGE_UNSPECIFIED;
    std::vector<std::uint16_t> wide_;  // deeper samples, before they are cut to 8 bits
};

class VideoServer {
  public:
    VideoServer(int fd, const char* path) : fd_(fd) {
        AVFormatContext* opened = nullptr;
        if (avformat_open_input(&opened, path, nullptr, nullptr) < 0) {
            throw Unreadable();
        }
        format_.reset(opened);
        if (avformat_find_stream_info(format_.get(), nullptr) < 0) {
            throw Unreadable();
        }
        const AVCodec* codec = nullptr;
        video_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (video_ == AVERROR_STREAM_NOT_FOUND) {
            ::_exit(kNoVideo);
        }
        if (video_ < 0 || codec == nullptr) {
            throw Unreadable();
        }
        stream_ = format_->streams[video_];
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0) {
            throw Unreadable();
        }
        // A few threads decode faster than libx264's medium preset encodes,
        // and each frame thread holds frames of its own (4K: 12 MiB each).
        decoder_->thread_count = std::min(av_cpu_count(), kDecodingThreads);
        decoder_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        // A damaged frame is a damaged file, not one to pass over.
        decoder_->err_recognition |= AV_EF_EXPLODE;
        if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
            throw Unreadable();
        }
        turn_ = turnForDisplayMatrix(displayMatrix(stream_));
        soundIndex_.resize(format_->nb_streams, -1);
        recoded_.resize(format_->nb_streams);
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVStream& stream = *format_->streams[i];
            if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
                continue;
            }
            if (!mp4Holds(stream.codecpar->codec_id)) {
                // A sound FFmpeg's encoder refuses is left out, no fault of
                // the file's.
                const bool reported = reportedError;
                recoded_[i] = LosslessSound::open(stream);
                reportedError = reported;
                if (!recoded_[i]) {
                    continue;  // sound FFmpeg cannot decode is left out
                }
            }
            soundIndex_[i] = sounds_++;
        }
    }

    void serve() {
        sendFacts();
        takeFrameMemory();
        PacketOwner packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) {
            throw std::bad_alloc();
        }
        for (;;) {
            const int read = av_read_frame(format_.get(), packet.get());
            if (read == AVERROR_EOF) {
                break;
            }
            if (read < 0) {
                throw Unreadable();
            }
            if (packet->stream_index == video_) {
                ++packets_;
                decode(packet.get());
            } else if (const int sound =
                           soundIndex_[static_cast<std::size_t>(packet->stream_index)];
                       sound >= 0) {
                takeSound(packet.get(), packet->stream_index, sound);
            }
            av_packet_unref(packet.get());
        }
        decode(nullptr);
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (recoded_[i]) {
                takeSound(nullptr, static_cast<int>(i), soundIndex_[i]);
            }
        }
        if (reportedError || (format_->pb != nullptr && format_->pb->error < 0)) {
            throw Unreadable();
        }
        // An MP4 or MOV cut short: fewer frames than its index counts.
        // (Those an edit list leaves out are read, but not decoded.) Other
        // containers count in other ways, AVI's index its B-frames apart.
        if (std::strstr(format_->iformat->name, "mp4") != nullptr && stream_->nb_frames > 0 &&
            packets_ < stream_->nb_frames) {
            throw Unreadable();
        }
        if (frames_ == 0) {
            throw Unreadable();
        }
        const VideoMessage end{VideoMessage::end, 0, 0, 0, 0, 0, 0};
        send(fd_, &end, sizeof end);
    }

  private:
    void sendFacts() {
        const AVCodecParameters& codec = *stream_->codecpar;
        VideoFacts facts{};
        facts.width = turn_.transpose ? codec.height : codec.width;
        facts.height = turn_.transpose ? codec.width : codec.height;
        AVRational aspect =
            av_guess_sample_aspect_ratio(format_.get(), format_->streams[video_], nullptr);
        if (aspect.num > 0 && aspect.den > 0 && turn_.transpose) {
            std::swap(aspect.num, aspect.den);
        }
        facts.aspectNum = aspect.num > 0 ? aspect.num : 0;
        facts.aspectDen = aspect.num > 0 ? aspect.den : 1;
        facts.timeNum = stream_->time_base.num;
        facts.timeDen = stream_->time_base.den;
        const AVRational rate = stream_->avg_frame_rate;
        facts.rateNum = rate.num > 0 && rate.den > 0 ? rate.num : 0;
        facts.rateDen = rate.num > 0 && rate.den > 0 ? rate.den : 1;
        facts.primaries = codec.color_primaries;
        facts.transfer = codec.color_trc;
        facts.matrix = codec.color_space;
        facts.range = codec.color_range;
        facts.sounds = sounds_;
        width_ = codec.width;
        height_ = codec.height;
        if (width_ <= 0 || height_ <= 0) {
            throw Unreadable();
        }
        send(fd_, &facts, sizeof facts);
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (soundIndex_[i] < 0) {
                continue;
            }
            const AVStream& stream = *format_->streams[i];
            if (!recoded_[i]) {
                const SoundFacts sound =
                    soundFacts(*stream.codecpar, stream.time_base, stream.metadata);
                send(fd_, &sound, sizeof sound);
                send(fd_, stream.codecpar->extradata, sound.extradataSize);
                continue;
            }
            const AVCodecContext& encoder = recoded_[i]->encoder();
            AVCodecParameters* codec = avcodec_parameters_alloc();
            if (codec == nullptr || avcodec_parameters_from_context(codec, &encoder) < 0) {
                avcodec_parameters_free(&codec);
                throw std::bad_alloc();
            }
            const SoundFacts sound = soundFacts(*codec, encoder.time_base, stream.metadata);
            send(fd_, &sound, sizeof sound);
            send(fd_, codec->extradata, sound.extradataSize);
            avcodec_parameters_free(&codec);
        }
    }

    // The frames' memory, from the run.
    void takeFrameMemory() {
        frameBytes_ =
            std::size_t{3} * static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        const int memory = receiveDescriptor(fd_);
        if (memory < 0) {
            ::_exit(kAllSent);  // the run wants no more
        }
        struct stat facts {};
        const bool fits = ::fstat(memory, &facts) == 0 &&
                          static_cast<std::size_t>(facts.st_size) >= frameBytes_ * kFrameSlots;
        if (fits) {
            shared_ = SharedFrames(memory, frameBytes_, true);
        }
        ::close(memory);
        if (!fits) {
            throw std::bad_alloc();
        }
        if (turn_.transpose || turn_.mirror || turn_.flip) {
            unturned_.resize(frameBytes_);
        }
    }

    // A slot for the next frame: one never used yet, or the next the run
    // hands back.
    int freeSlot() {
        if (slotsUsed_ < kFrameSlots) {
            return slotsUsed_++;
        }
        unsigned char slot = 0;
        if (!receiveAll(fd_, &slot, 1) || slot >= kFrameSlots) {
            ::_exit(kAllSent);  // the run wants no more
        }
        return slot;
    }

    void decode(const AVPacket* packet) {
        if (avcodec_send_packet(decoder_.get(), packet) < 0) {
            throw Unreadable();
        }
        for (;;) {
            const int got = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                return;
            }
            if (got < 0 || frame_->decode_error_flags != 0 ||
                (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                throw Unreadable();
            }
            sendFrame(*frame_);
            av_frame_unref(frame_.get());
        }
    }

    void sendFrame(const AVFrame& frame) {
        if (frame.width != width_ || frame.height != height_) {
            // A size that changes midway is not one the result can keep.
            throw Unreadable();
        }
        std::int64_t pts = frame.best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || (frames_ > 0 && pts <= lastPts_)) {
            // No time of its own, or out of order: right after the last.
            pts = frames_ == 0 ? 0 : lastPts_ + std::max<std::int64_t>(1, lastDuration_);
        }
        const int slot = freeSlot();
        if (unturned_.empty()) {
            colours_.convert(frame, shared_.slot(slot));
        } else {
            colours_.convert(frame, unturned_.data());
            turnFrame(unturned_.data(), width_, height_, turn_, shared_.slot(slot));
        }
        const VideoMessage message{VideoMessage::frame,
                                   slot,
                                   pts,
                                   pts,
                                   frameDurationOf(frame),
                                   0,
                                   static_cast<std::uint32_t>(frameBytes_)};
        send(fd_, &message, sizeof message);
        lastPts_ = pts;
        lastDuration_ = message.duration;
        ++frames_;
    }

    // A packet of the file's stream `index` (null: its end) as the sound
    // the result gets: itself, or what ALAC makes of it.
    void takeSound(const AVPacket* packet, int index, int sound) {
        LosslessSound* recoding = recoded_[static_cast<std::size_t>(index)].get();
        if (recoding == nullptr) {
            sendSound(*packet, sound);
        } else if (!recoding->recode(packet,
                                     [&](const AVPacket& made) { sendSound(made, sound); })) {
            throw Unreadable();
        }
    }

    void sendSound(const AVPacket& packet, int sound) {
        const VideoMessage message{VideoMessage::sound,
                                   sound,
                                   packet.pts,
                                   packet.dts,
                                   packet.duration,
                                   packet.flags,
                                   static_cast<std::uint32_t>(packet.size)};
        send(fd_, &message, sizeof message);
        send(fd_, packet.data, static_cast<std::size_t>(packet.size));
    }

    int fd_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    CodecOwner decoder_;
    FrameOwner frame_;
    FrameColours colours_;
    SharedFrames shared_;
    std::size_t frameBytes_ = 0;
    int slotsUsed_ = 0;
    std::vector<unsigned char> unturned_;  // a frame as stored, where it is turned
    const AVStream* stream_ = nullptr;
    int video_ = -1;
    int width_ = 0;
    int height_ = 0;
    FrameTurn turn_;
    std::vector<int> soundIndex_;  // each stream's among the sounds, or -1
    std::vector<std::unique_ptr<LosslessSound>> recoded_;
    int sounds_ = 0;
    std::int64_t packets_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t lastPts_ = 0;
    std::int64_t lastDuration_ = 0;
};

// Notes that FFmpeg has reported an error while reading: the demuxers tell
// of a file that ends early, and some decoders of a damaged frame, only so.
void noteError(void* from, int level, const char* format, va_list arguments) {
    if (level <= AV_LOG_ERROR) {
        reportedError = true;
    }
    av_log_default_callback(from, level, format, arguments);
}

[[noreturn]] void serveVideo(int fd, void* context) {
    int end = kAllSent;
    try {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(&noteError);
        VideoServer server(fd, static_cast<const char*>(context));
        server.serve();
    } catch (const Unreadable&) {
        end = kUnreadable;
    } catch (const std::bad_alloc&) {
        end = kNoMemory;
    } catch (...) {
        end = kUnreadable;
    }
    ::_exit(end);
}

bool receive(Child& child, void* data, std::size_t size) {
    return receiveAll(child.fd(), data, size);
}

// The frames as the run receives them.
class ReceivedFrames final : public ChildVideoFrames {
  public:
    explicit ReceivedFrames(Child child) : child_(std::move(child)) {
        if (!receive(child_, &facts_, sizeof facts_)) {
            failed();
        }
        if (facts_.width <= 0 || facts_.height <= 0 || facts_.sounds < 0 || facts_.sounds > 1024) {
            throw LoadFailure("the video's child process sent no sensible size");
        }
        rowBytes_ = std::size_t{3} * static_cast<std::size_t>(facts_.width);
        for (int i = 0; i < facts_.sounds; ++i) {
            SoundStream sound{};
            if (!receive(child_, &sound.facts, sizeof sound.facts) ||
                sound.facts.extradataSize > (1U << 24)) {
                failed();
            }
            sound.facts.language[sizeof sound.facts.language - 1] = '\0';
            sound.extradata.resize(sound.facts.extradataSize);
            if (!receive(child_, sound.extradata.data(), sound.extradata.size())) {
                failed();
            }
            sounds_.push_back(std::move(sound));
        }
        giveFrameMemory();
    }

    int width() const override { return facts_.width; }
    int height() const override { return facts_.height; }

    bool nextFrame() override {
        if (ended_) {
            return false;
        }
        if (slot_ >= 0) {
            // The child may be gone after its last frame: what it sends
            // next tells.
            const auto slot = static_cast<unsigned char>(slot_);
            slot_ = -1;
            sendAll(child_.fd(), &slot, 1);
        }
        for (;;) {
            VideoMessage message{};
            if (!receive(child_, &message, sizeof message)) {
                failed();
            }
            if (message.kind == VideoMessage::end) {
                ended_ = true;
                if (child_.finish() != kAllSent) {
                    throw LoadFailure("the video could not be read to its end");
                }
                return false;
            }
            if (message.kind == VideoMessage::frame) {
                if (message.size != frameBytes_ || message.stream < 0 ||
                    message.stream >= kFrameSlots) {
                    throw LoadFailure("the video's child process sent a frame of another size");
                }
                slot_ = message.stream;
                pts_ = message.pts;
                duration_ = message.duration;
                rowsLeft_ = facts_.height;
                return true;
            }
            if (message.kind != VideoMessage::sound || message.stream < 0 ||
                message.stream >= facts_.sounds || message.size > (1U << 26)) {
                throw LoadFailure("the video's child process sent what it should not");
            }
            SoundPacket packet{message, std::vector<std::uint8_t>(message.size)};
            if (!receive(child_, packet.data.data(), packet.data.size())) {
                failed();
            }
            packets_.push_back(std::move(packet));
        }
    }

    void readRows(unsigned char* const* rows, int count) override {
        if (count > rowsLeft_) {
            throw LoadFailure("rows past the frame's end");
        }
        if (count <= 0) {
            return;
        }
        const unsigned char* from =
            shared_.slot(slot_) + rowBytes_ * static_cast<std::size_t>(facts_.height - rowsLeft_);
        for (int i = 0; i < count; ++i, from += rowBytes_) {
            std::memcpy(rows[i], from, rowBytes_);
        }
        rowsLeft_ -= count;
    }

    const VideoFacts& facts() const override { return facts_; }
    const std::vector<SoundStream>& sounds() const override { return sounds_; }
    std::int64_t framePts() const override { return pts_; }
    std::int64_t frameDuration() const override { return duration_; }
    std::deque<SoundPacket>& soundPackets() override { return packets_; }

  private:
    // The frames' memory, made here and given to the child.
    void giveFrameMemory() {
        const auto height = static_cast<std::size_t>(facts_.height);
        if (height > std::numeric_limits<std::size_t>::max() / kFrameSlots / rowBytes_) {
            throw std::bad_alloc();
        }
        frameBytes_ = rowBytes_ * height;
        const int memory = makeSharedMemory(frameBytes_ * kFrameSlots);
        if (memory < 0) {
            throw std::bad_alloc();
        }
        try {
            shared_ = SharedFrames(memory, frameBytes_, false);
        } catch (...) {
            ::close(memory);
            throw;
        }
        const bool given = sendDescriptor(child_.fd(), memory);
        ::close(memory);
        if (!given) {
            failed();
        }
    }

    [[noreturn]] void failed() {
        const int end = child_.finish();
        if (end == kNoMemory) {
            throw std::bad_alloc();
        }
        throw LoadFailure("the video could not be read");
    }

    Child child_;
    VideoFacts facts_{};
    std::vector<SoundStream> sounds_;
    std::size_t rowBytes_ = 0;
    std::size_t frameBytes_ = 0;
    SharedFrames shared_;
    int slot_ = -1;  // the frame being read, or none
    int rowsLeft_ = 0;
    bool ended_ = false;
    std::int64_t pts_ = 0;
    std::int64_t duration_ = 0;
    std::deque<SoundPacket> packets_;
};

}  // namespace

std::unique_ptr<VideoFrames> openVideoFrames(const char* path) {
    std::string name(path);
    std::optional<Child> child = forkChild(&serveVideo, name.data(), kSocketBuffer);
    if (!child) {
        throw LoadFailure("no process for the video's decoder");
    }
    // Not a video after all: the child says so before anything else.
    std::int32_t first = 0;
    if (::recv(child->fd(), &first, sizeof first, MSG_PEEK | MSG_WAITALL) !=
        static_cast<ssize_t>(sizeof first)) {
        const int end = child->finish();
        if (end == kNoVideo) {
            return nullptr;
        }
        if (end == kNoMemory) {
            throw std::bad_alloc();
        }
        throw LoadFailure("the video could not be read");
    }
    return std::make_unique<ReceivedFrames>(std::move(*child));
}

}  // namespace bandfocus
