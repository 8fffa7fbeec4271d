/*
 * Decodes a sound stream and encodes it again as ALAC. open builds the whole chain or returns
 * null; recode then takes each packet through decoder, resampler and a sample FIFO, encodeFrames
 * cuts the FIFO into frames of the encoder's size, and drain hands finished packets to the
 * caller's callback. The FIFO stands between because decoded frames need not have the encoder's
 * frame length. Only the first decoded time is read from the input; after that next_ counts
 * samples. A last recode with null flushes what the chain still holds.
 */
#include "codec/video_sound.hpp"

#include <algorithm>

namespace bandfocus {

std::unique_ptr<LosslessSound> LosslessSound::open(const AVStream& stream) {
    const AVCodecParameters& codec = *stream.codecpar;
    const AVCodec* decoding = avcodec_find_decoder(codec.codec_id);
    const AVCodec* encoding = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (decoding == nullptr || encoding == nullptr || codec.sample_rate <= 0 ||
        codec.ch_layout.nb_channels <= 0 || codec.ch_layout.nb_channels > 8) {
        return nullptr;
    }
    // Owned from here on, so each early return below destroys it and frees whatever was already
    // built.
    auto sound = std::make_unique<LosslessSound>();
    sound->from_ = stream.time_base;
    sound->decoder_ = avcodec_alloc_context3(decoding);
    if (sound->decoder_ == nullptr || avcodec_parameters_to_context(sound->decoder_, &codec) < 0 ||
        avcodec_open2(sound->decoder_, decoding, nullptr) < 0) {
        return nullptr;
    }
    // 16 bits where the source has no more, 24 otherwise: all ALAC keeps.
    const AVSampleFormat input = sound->decoder_->sample_fmt;
    // Where the stream states no raw depth, the decoder's sample size stands in: S16 gives 2 * 8 =
    // 16 and stays at 16 bits, S32 gives 32 and is encoded at 24.
    const int bits = codec.bits_per_raw_sample > 0 ? codec.bits_per_raw_sample
                                                   : av_get_bytes_per_sample(input) * 8;
    const bool deep = bits > 16 || input == AV_SAMPLE_FMT_FLT || input == AV_SAMPLE_FMT_FLTP ||
                      input == AV_SAMPLE_FMT_DBL || input == AV_SAMPLE_FMT_DBLP;
    AVCodecContext* encoder = avcodec_alloc_context3(encoding);
    sound->encoder_ = encoder;
    if (encoder == nullptr) {
        return nullptr;
    }
    encoder->sample_rate = codec.sample_rate;
    encoder->sample_fmt = deep ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P;
    encoder->bits_per_raw_sample = deep ? 24 : 16;
    encoder->time_base = AVRational{1, codec.sample_rate};
    // Puts the encoder's setup into its extradata, where MP4 wants it, rather than into the
    // packets.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Channels a container names by their count alone (AVI's, WAV's) are
    // the usual ones for that count.
    AVChannelLayout layout{};
    if (sound->decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&layout, sound->decoder_->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&layout, &sound->decoder_->ch_layout) < 0) {
        return nullptr;
    }
    // The result is checked only after the temporary layout is released, so a failed copy does not
    // leak it.
    const int copied = av_channel_layout_copy(&encoder->ch_layout, &layout);
    av_channel_layout_uninit(&layout);
    if (copied < 0 || avcodec_open2(encoder, encoding, nullptr) < 0) {
        return nullptr;
    }
    // Layout and rate are the same on both sides: only the sample format changes, and no channels
    // are mixed.
    if (swr_alloc_set_opts2(&sound->resampler_, &encoder->ch_layout, encoder->sample_fmt,
                            encoder->sample_rate, &encoder->ch_layout, input, codec.sample_rate, 0,
                            nullptr) < 0 ||
        swr_init(sound->resampler_) < 0) {
        return nullptr;
    }
    // frame_size is set by avcodec_open2, so this must follow it. The size is only a start, as the
    // FIFO grows when written to.
    sound->fifo_ = av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels,
                                       encoder->frame_size);
    sound->decoded_ = av_frame_alloc();
    sound->frame_ = av_frame_alloc();
    sound->packet_ = av_packet_alloc();
    if (sound->fifo_ == nullptr || sound->decoded_ == nullptr || sound->frame_ == nullptr ||
        sound->packet_ == nullptr) {
        return nullptr;
    }
    return sound;
}

// Also runs for a half-built object from open, whose remaining members are still null.
LosslessSound::~LosslessSound() {
    avcodec_free_context(&decoder_);
    avcodec_free_context(&encoder_);
    swr_free(&resampler_);
    if (fifo_ != nullptr) {
        av_audio_fifo_free(fifo_);
    }
    av_frame_free(&decoded_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

bool LosslessSound::recode(const AVPacket* packet,
                           const std::function<void(const AVPacket&)>& take) {
    // Null puts the decoder into draining, after which it takes no more packets. The loop below
    // empties it on each call, so that it can accept the next packet.
    if (avcodec_send_packet(decoder_, packet) < 0) {
        return false;
    }
    for (;;) {
        const int got = avcodec_receive_frame(decoder_, decoded_);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
            break;
        }
        if (got < 0) {
            return false;
        }
        if (next_ == AV_NOPTS_VALUE) {
            // The sound starts where its first samples do.
            const std::int64_t start =
                decoded_->pts != AV_NOPTS_VALUE ? decoded_->pts : decoded_->best_effort_timestamp;
            // From the stream's time base to samples: a start of 500 in 1/1000 s at 48000 Hz
            // becomes 24000.
            next_ = start != AV_NOPTS_VALUE ? av_rescale_q(start, from_, encoder_->time_base) : 0;
        }
        std::uint8_t** planes = nullptr;
        const int samples = decoded_->nb_samples;
        if (av_samples_alloc_array_and_samples(&planes, nullptr, encoder_->ch_layout.nb_channels,
                                               samples, encoder_->sample_fmt, 0) < 0) {
            return false;
        }
        const int converted =
            swr_convert(resampler_, planes, samples,
                        const_cast<const std::uint8_t**>(decoded_->extended_data), samples);
        const bool kept =
            converted >= 0 &&
            av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), converted) == converted;
        // The samples of all planes are one block, held by planes[0], and the pointer array is
        // another. Both go before the result is checked, so failure leaks neither.
        av_freep(&planes[0]);
        av_freep(&planes);
        av_frame_unref(decoded_);
        if (!kept || !encodeFrames(false, take)) {
            return false;
        }
    }
    if (packet == nullptr) {
        // The order matters: the FIFO's remainder must reach the encoder before null ends its
        // input, and the final drain collects the packets it held back.
        return encodeFrames(true, take) && avcodec_send_frame(encoder_, nullptr) >= 0 &&
               drain(take);
    }
    return true;
}

bool LosslessSound::encodeFrames(bool last, const std::function<void(const AVPacket&)>& take) {
    const int size = encoder_->frame_size;
    // With a size of 4096 and 10000 samples waiting, two frames go out and 1808 samples stay for
    // the next call; with last set, they go out as a short final frame.
    while (av_audio_fifo_size(fifo_) >= size || (last && av_audio_fifo_size(fifo_) > 0)) {
        const int samples = std::min(size, av_audio_fifo_size(fifo_));
        // A new buffer for each frame, since the encoder may still hold a reference to the
        // previous one.
        av_frame_unref(frame_);
        frame_->nb_samples = samples;
        frame_->format = encoder_->sample_fmt;
        frame_->sample_rate = encoder_->sample_rate;
        if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 ||
            av_frame_get_buffer(frame_, 0) < 0 ||
            av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), samples) != samples) {
            return false;
        }
        frame_->pts = next_;
        next_ += samples;
        if (avcodec_send_frame(encoder_, frame_) < 0 || !drain(take)) {
            return false;
        }
    }
    return true;
}

bool LosslessSound::drain(const std::function<void(const AVPacket&)>& take) {
    for (;;) {
        const int got = avcodec_receive_packet(encoder_, packet_);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
            return true;
        }
        if (got < 0) {
            return false;
        }
        // The packet is lent for this call only and is unreferenced right after, so take must copy
        // or reference what it keeps.
        take(*packet_);
        av_packet_unref(packet_);
    }
}

}  // namespace bandfocus
