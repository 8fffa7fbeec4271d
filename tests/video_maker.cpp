/*
 * Writes small test clips with FFmpeg and reads a video file's facts back, so that a test can
 * compare what went in with what came out. makeClip draws each frame in RGB, converts it to the
 * encoder's YUV and passes it to drain, which encodes, rescales times and muxes; the sound, when
 * asked for, follows after the whole of the video. readFacts demuxes a file once, summing sound
 * packets as stored and, where a decoder opens, their decoded samples. Small owners hold the
 * FFmpeg contexts, frames and packets, so that an early return releases them.
 */
#include "tests/video_maker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/adler32.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace bandfocus::testing {

namespace {

// Owns the muxer and its open file. The file is closed first, since pb is reached through the
// context; pb is still null when makeClip leaves before avio_open, and then just the context is
// freed.
struct Output {
    AVFormatContext* format = nullptr;
    ~Output() {
        if (format != nullptr) {
            if (format->pb != nullptr) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
        }
    }
};
// Owns an encoder or decoder; a null context is fine to free. It must not be copied, since both
// copies would free the same context.
struct Codec {
    AVCodecContext* context = nullptr;
    ~Codec() { avcodec_free_context(&context); }
};
struct Frame {
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

// Returns false so that a caller can report and leave in one statement.
bool failed(const char* what) {
    std::fprintf(stderr, "makeClip: %s\n", what);
    return false;
}

// Everything the encoder has, written.
bool drain(AVCodecContext* encoder, AVFormatContext* format, AVStream* stream,
           const AVFrame* frame) {
    // A null frame tells the encoder that no more will come, so that the loop below receives the
    // packets it still held back. After that the encoder takes no further frames.
    if (avcodec_send_frame(encoder, frame) < 0) {
        return failed("the encoder took no frame");
    }
    Packet packet;
    // One frame in may give no packet or several out. The loop ends when the encoder wants more
    // input or, once flushed, has reached its end.
    while (avcodec_receive_packet(encoder, packet.packet) == 0) {
        // The duration is set before the rescaling, while the packet still counts in the video
        // encoder's 1/1000 s.
        if (packet.packet->duration == 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
            packet.packet->duration = 40;  // in milliseconds, for the last frame's sake
        }
        // avformat_write_header may have changed the stream's time base, so it is read here for
        // each packet. With 1/12800, a time of 40 becomes 512.
        av_packet_rescale_ts(packet.packet, encoder->time_base, stream->time_base);
        packet.packet->stream_index = stream->index;
        // The muxer takes over the packet's data and leaves the packet blank for the next turn of
        // the loop. It also orders packets by time across the streams, which lets makeClip hand
        // over the sound after the video.
        if (av_interleaved_write_frame(format, packet.packet) < 0) {
            return failed("the muxer took no packet");
        }
    }
    return true;
}

// In milliseconds: without a list, frame 3 is at 120. A list needs an entry for each frame of the
// clip.
std::int64_t frameTime(const ClipRecipe& recipe, int index) {
    return recipe.times.empty() ? std::int64_t{index} * 40
                                : recipe.times[static_cast<std::size_t>(index)];
}

// The samples `packet` decodes to, counted and summed as StreamFacts says.
void addSamples(AVCodecContext* decoder, const AVPacket* packet, std::int64_t& count,
                std::uint32_t& sum) {
    // Without an opened decoder the count and the sum stay as they were.
    if (decoder == nullptr || avcodec_send_packet(decoder, packet) < 0) {
        return;
    }
    Frame frame;
    while (avcodec_receive_frame(decoder, frame.frame) == 0) {
        const auto format = static_cast<AVSampleFormat>(frame.frame->format);
        const int channels = frame.frame->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const int bytes = av_get_bytes_per_sample(format);
        // Such a stream keeps the count 0 and the sum 1 that readFacts starts it with.
        if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP) {
            av_frame_unref(frame.frame);
            continue;  // lossy sound: its samples are not compared
        }
        for (int s = 0; s < frame.frame->nb_samples; ++s) {
            for (int c = 0; c < channels; ++c) {
                // For stereo 16-bit sound, sample 3 of channel 1 lies 6 bytes into plane 1 when
                // planar, and (3 * 2 + 1) * 2 = 14 bytes into the one plane when interleaved.
                const std::uint8_t* at =
                    planar ? frame.frame->extended_data[c] + static_cast<std::ptrdiff_t>(s) * bytes
                           : frame.frame->extended_data[0] +
                                 static_cast<std::ptrdiff_t>(s * channels + c) * bytes;
                std::int16_t top = 0;
                if (bytes == 2) {
                    std::memcpy(&top, at, 2);
                } else {
                    // The upper half is kept, so 0x12345678 counts as 0x1234. A 16-bit sample
                    // stored in the top of a 32-bit one thus gives the same sum as before.
                    std::int32_t wide = 0;
                    std::memcpy(&wide, at, 4);
                    top = static_cast<std::int16_t>(wide >> 16);
                }
                // Added one sample at a time in channel order, the sum depends neither on the
                // planar or interleaved layout nor on how the sound is cut into packets. Sound
                // encoded anew without loss can therefore be compared with its source.
                sum = av_adler32_update(sum, reinterpret_cast<const std::uint8_t*>(&top), 2);
            }
        }
        count += frame.frame->nb_samples;
        av_frame_unref(frame.frame);
    }
}

}  // namespace

// Red grows with x and green with y, while blue tells the frames apart: at the default width of
// 64, red runs from 40 to 197, and frame 2 has blue 104. Blue wraps round past 255, from index 24
// on.
cv::Mat clipFrame(const ClipRecipe& recipe, int index) {
    cv::Mat frame(recipe.height, recipe.width, CV_8UC3);
    for (int y = 0; y < recipe.height; ++y) {
        for (int x = 0; x < recipe.width; ++x) {
            frame.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(40 + 160 * x / recipe.width),
                          static_cast<unsigned char>(40 + 160 * y / recipe.height),
                          static_cast<unsigned char>(90 + 7 * index));
        }
    }
    // A red corner at the top left, as stored, and a white square that moves.
    cv::rectangle(frame, cv::Rect(0, 0, recipe.width / 4, recipe.height / 4),
                  cv::Scalar(220, 30, 30), cv::FILLED);
    // An eighth of nothing would vanish in small clips, so the side is at least 4; a height of 48
    // gives 8.
    const int side = std::max(4, recipe.height / 6);
    // The left edge moves 5 pixels a frame and wraps before the square would leave the picture:
    // with width 64 and side 8, frame 12 is at 60 % 56 = 4. The width must be greater than the
    // side.
    cv::rectangle(frame,
                  cv::Rect((5 * index) % (recipe.width - side), recipe.height / 2, side, side),
                  cv::Scalar(235, 235, 235), cv::FILLED);
    return frame;
}

// The order of steps matters: each encoder is opened before its stream copies the parameters, both
// streams stand before the header, and both encoders are flushed before the trailer. After a
// failure part of a file may remain at the path.
bool makeClip(const std::string& path, const ClipRecipe& recipe) {
    Output output;
    if (avformat_alloc_output_context2(&output.format, nullptr, recipe.container.c_str(),
                                       path.c_str()) < 0) {
        return failed("no such muxer");
    }
    // These tags give readFacts something to count; the video test expects tags in the input and
    // none in the result.
    av_dict_set(&output.format->metadata, "title", "a test clip", 0);
    av_dict_set(&output.format->metadata, "comment", "made at 51.5N 0.1W", 0);
    const AVCodec* videoCodec = avcodec_find_encoder_by_name(recipe.codec.c_str());
    if (videoCodec == nullptr) {
        return failed("no such video encoder");
    }
    Codec video;
    video.context = avcodec_alloc_context3(videoCodec);
    AVCodecContext& encoder = *video.context;
    encoder.width = recipe.width;
    encoder.height = recipe.height;
    // With this time base a recipe's milliseconds serve as timestamps unchanged. The frame rate
    // below does not set the times, so uneven ones remain possible.
    encoder.time_base = AVRational{1, 1000};
    encoder.framerate = AVRational{25, 1};
    encoder.pix_fmt = recipe.tenBits ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P;
    encoder.color_primaries = AVCOL_PRI_BT709;
    encoder.color_trc = AVCOL_TRC_BT709;
    encoder.colorspace = AVCOL_SPC_BT709;
    // Must agree with the range given to the scaler below, or the samples would not mean what the
    // tag says.
    encoder.color_range = recipe.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    encoder.gop_size = 12;
    // AVI holds no B-frames but by a trick of its own.
    encoder.max_b_frames = recipe.container == "avi" ? 0 : 2;
    // Such containers keep the codec's headers once for the stream, not in the packets. The flag
    // works only if set before the encoder is opened.
    if ((output.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* options = nullptr;
    if (recipe.codec == "libx264") {
        // A low crf means high quality, which keeps decoded frames close to the drawn ones that
        // the video test compares them with.
        av_dict_set(&options, "crf", "10", 0);
        av_dict_set(&options, "preset", "veryfast", 0);
    }
    const int opened = avcodec_open2(&encoder, videoCodec, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not the opening succeeded.
    av_dict_free(&options);
    if (opened < 0) {
        return failed("the video encoder would not start");
    }
    AVStream* videoStream = avformat_new_stream(output.format, nullptr);
    // Copied after opening, because the encoder makes its global headers then.
    avcodec_parameters_from_context(videoStream->codecpar, &encoder);
    videoStream->time_base = encoder.time_base;
    // The turn is only noted for players: the frames are still drawn and encoded at the stored
    // width and height.
    if (recipe.rotation != 0) {
        std::int32_t matrix[9];
        av_display_rotation_set(matrix, recipe.rotation);
#if LIBAVFORMAT_VERSION_MAJOR >= 61
        // The nine 32-bit entries, 36 bytes, are copied into storage that belongs to the stream's
        // parameters. This has to be in place before the header is written.
        AVPacketSideData* data = av_packet_side_data_new(
            &videoStream->codecpar->coded_side_data, &videoStream->codecpar->nb_coded_side_data,
            AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix, 0);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(matrix), sizeof matrix, data->data);
#else
        std::uint8_t* data =
            av_stream_new_side_data(videoStream, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(matrix), sizeof matrix, data);
#endif
    }
    // Declared outside the branch because the encoder is used again after the video; without sound
    // its context stays null.
    Codec sound;
    AVStream* soundStream = nullptr;
    if (recipe.sound) {
        const AVCodec* soundCodec = avcodec_find_encoder_by_name(recipe.soundCodec.c_str());
        if (soundCodec == nullptr) {
            return failed("no such sound encoder");
        }
        sound.context = avcodec_alloc_context3(soundCodec);
        sound.context->sample_rate = 48000;
        // The encoders' own: AAC's planar floats, PCM's interleaved 16 bits,
        // ADPCM's planar.
        sound.context->sample_fmt = recipe.soundCodec == "aac"         ? AV_SAMPLE_FMT_FLTP
                                    : recipe.soundCodec == "pcm_s16le" ? AV_SAMPLE_FMT_S16
                                                                       : AV_SAMPLE_FMT_S16P;
        av_channel_layout_default(&sound.context->ch_layout, 2);
        sound.context->bit_rate = 128000;
        // One tick is one sample, so the running sample number below serves as the timestamp.
        sound.context->time_base = AVRational{1, 48000};
        if ((output.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            sound.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        if (avcodec_open2(sound.context, soundCodec, nullptr) < 0) {
            return failed("the sound encoder would not start");
        }
        soundStream = avformat_new_stream(output.format, nullptr);
        avcodec_parameters_from_context(soundStream->codecpar, sound.context);
        soundStream->time_base = sound.context->time_base;
        av_dict_set(&soundStream->metadata, "language", "eng", 0);
    }
    // The header is tried only once the file is open, and it needs the streams complete.
    if (avio_open(&output.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(output.format, nullptr) < 0) {
        return failed("the file could not be started");
    }
    Frame picture;
    picture.frame->format = encoder.pix_fmt;
    picture.frame->width = recipe.width;
    picture.frame->height = recipe.height;
    // Needs the format and size set above. Rows may be padded, which is why the scaler is given
    // linesize.
    av_frame_get_buffer(picture.frame, 0);
    // The size stays the same; the scaler just turns RGB into the encoder's YUV with its smaller
    // chroma planes.
    SwsContext* scaler =
        sws_getContext(recipe.width, recipe.height, AV_PIX_FMT_RGB24, recipe.width, recipe.height,
                       encoder.pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB goes in and the recipe's range comes out, with BT.709 coefficients to match
    // the encoder's tags. The last three values leave brightness, contrast and saturation alone, 1
    // << 16 being 1.0 in fixed point.
    sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, recipe.fullRange ? 1 : 0, 0,
                             1 << 16, 1 << 16);
    for (int i = 0; i < recipe.frames; ++i) {
        const cv::Mat rgb = clipFrame(recipe, i);
        // The encoder may still hold the last picture's buffer while it waits for later frames.
        // This gives the frame a buffer of its own in that case, so that drawing does not change a
        // picture still to be encoded.
        av_frame_make_writable(picture.frame);
        const std::uint8_t* from[4] = {rgb.data, nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(rgb.step), 0, 0, 0};
        sws_scale(scaler, from, strides, 0, recipe.height, picture.frame->data,
                  picture.frame->linesize);
        picture.frame->pts = frameTime(recipe, i);
        if (!drain(&encoder, output.format, videoStream, picture.frame)) {
            // No owner holds the scaler, so each way out of the loop frees it.
            sws_freeContext(scaler);
            return false;
        }
    }
    sws_freeContext(scaler);
    if (!drain(&encoder, output.format, videoStream, nullptr)) {
        return false;
    }
    if (recipe.sound) {
        // A tone as long as the frames.
        const std::int64_t end = frameTime(recipe, recipe.frames - 1) * 48 + 1920;
        // PCM reports a frame size of 0, meaning any size will do. Blocks are written whole, so
        // 9600 samples in blocks of 1024 become 10 blocks, a little longer than the video.
        const int size = sound.context->frame_size > 0 ? sound.context->frame_size : 1024;
        Frame samples;
        samples.frame->format = sound.context->sample_fmt;
        samples.frame->nb_samples = size;
        av_channel_layout_copy(&samples.frame->ch_layout, &sound.context->ch_layout);
        av_frame_get_buffer(samples.frame, 0);
        for (std::int64_t at = 0; at < end; at += size) {
            av_frame_make_writable(samples.frame);
            for (int c = 0; c < 2; ++c) {
                for (int s = 0; s < size; ++s) {
                    // The phase follows the running sample number, so blocks join without a step.
                    // The second channel has twice the pitch of the first, which makes the
                    // channels differ.
                    const double value =
                        0.3 * std::sin(static_cast<double>(at + s) * (c + 1) * 0.05);
                    const auto sample = static_cast<std::int16_t>(value * 32767);
                    switch (sound.context->sample_fmt) {
                        case AV_SAMPLE_FMT_S16:
                            reinterpret_cast<std::int16_t*>(samples.frame->data[0])[2 * s + c] =
                                sample;
                            break;
                        case AV_SAMPLE_FMT_S16P:
                            reinterpret_cast<std::int16_t*>(samples.frame->data[c])[s] = sample;
                            break;
                        default:
                            reinterpret_cast<float*>(samples.frame->data[c])[s] =
                                static_cast<float>(value);
                    }
                }
            }
            samples.frame->pts = at;
            if (!drain(sound.context, output.format, soundStream, samples.frame)) {
                return false;
            }
        }
        if (!drain(sound.context, output.format, soundStream, nullptr)) {
            return false;
        }
    }
    // The trailer completes the file, with the index in MP4 and MOV; Output closes it afterwards.
    return av_write_trailer(output.format) == 0;
}

// Sounds and times are appended, so the caller passes fresh facts. Each return of false comes
// before the first write to them.
bool readFacts(const std::string& path, StreamFacts& facts) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    // Made only after the opening succeeded, since avformat_open_input frees the context itself
    // when it fails.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closing(
        format, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(format, nullptr) < 0) {
        return false;
    }
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        return false;
    }
    const AVStream& stream = *format->streams[video];
    const AVCodecParameters& codec = *stream.codecpar;
    facts.codec = avcodec_get_name(codec.codec_id);
    facts.width = codec.width;
    facts.height = codec.height;
    const char* pixels = av_get_pix_fmt_name(static_cast<AVPixelFormat>(codec.format));
    // An unknown format has a null name, which a std::string cannot be made from.
    facts.pixelFormat = pixels != nullptr ? pixels : "";
    facts.primaries = codec.color_primaries;
    facts.transfer = codec.color_trc;
    facts.matrix = codec.color_space;
    facts.range = codec.color_range;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    facts.displayMatrix = av_packet_side_data_get(codec.coded_side_data, codec.nb_coded_side_data,
                                                  AV_PKT_DATA_DISPLAYMATRIX) != nullptr;
#else
    facts.displayMatrix =
        av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr) != nullptr;
#endif
    facts.videoDuration = av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000000});
    const auto counted = [](const AVDictionary* tags) {
        int count = 0;
        const AVDictionaryEntry* tag = nullptr;
        // Passing the last entry found makes av_dict_get go on from there, until null ends the
        // walk.
        while ((tag = av_dict_get(tags, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            const std::string key = tag->key;
            if (key != "language" && key != "handler_name" && key != "vendor_id" &&
                key != "major_brand" && key != "minor_version" && key != "compatible_brands") {
                ++count;
            }
        }
        return count;
    };
    facts.metadata = counted(format->metadata);
    // From a stream's number to its place in the facts' sound lists, -1 for other streams: video
    // first and sound second gives {-1, 0}.
    std::vector<int> soundIndex(format->nb_streams, -1);
    // Sized once and never grown, since moving a Codec to new storage would copy it.
    std::vector<Codec> decoders(format->nb_streams);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        facts.metadata += counted(format->streams[i]->metadata);
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            soundIndex[i] = static_cast<int>(facts.sounds.size());
            facts.sounds.emplace_back(avcodec_get_name(format->streams[i]->codecpar->codec_id));
            facts.soundPackets.push_back(0);
            // Adler-32 starts from 1, not 0.
            facts.soundSums.push_back(1);
            facts.samples.push_back(0);
            facts.sampleSums.push_back(1);
            const AVCodecParameters& sound = *format->streams[i]->codecpar;
            if (const AVCodec* decoding = avcodec_find_decoder(sound.codec_id)) {
                decoders[i].context = avcodec_alloc_context3(decoding);
                if (avcodec_parameters_to_context(decoders[i].context, &sound) < 0 ||
                    avcodec_open2(decoders[i].context, decoding, nullptr) < 0) {
                    // Freeing also sets the pointer to null, so addSamples passes this stream over
                    // while its packets are still counted and summed.
                    avcodec_free_context(&decoders[i].context);
                }
            }
        }
    }
    Packet packet;
    while (av_read_frame(format, packet.packet) == 0) {
        const AVStream& from = *format->streams[packet.packet->stream_index];
        if (packet.packet->stream_index == video) {
            // Just the chosen video stream's packets count; a time of 512 in units of 1/12800 s
            // becomes 40000.
            facts.times.push_back(
                av_rescale_q(packet.packet->pts, from.time_base, AVRational{1, 1000000}));
        } else if (const int sound =
                       soundIndex[static_cast<std::size_t>(packet.packet->stream_index)];
                   sound >= 0) {
            ++facts.soundPackets[static_cast<std::size_t>(sound)];
            addSamples(decoders[static_cast<std::size_t>(packet.packet->stream_index)].context,
                       packet.packet, facts.samples[static_cast<std::size_t>(sound)],
                       facts.sampleSums[static_cast<std::size_t>(sound)]);
            // The sum runs on from packet to packet and does not show where one ends; the packet
            // count covers that.
            facts.soundSums[static_cast<std::size_t>(sound)] = av_adler32_update(
                facts.soundSums[static_cast<std::size_t>(sound)], packet.packet->data,
                static_cast<std::size_t>(packet.packet->size));
        }
        // Each packet read holds a reference of its own, which has to be dropped before the next
        // read.
        av_packet_unref(packet.packet);
    }
    // Packets come in decoding order, where a B-frame follows a later frame that it depends on;
    // sorting gives the order of showing.
    std::sort(facts.times.begin(), facts.times.end());
    return true;
}

}  // namespace bandfocus::testing
