#include "tool/tilt_shift.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include <opencv2/core.hpp>

#include "codec/jpeg_sink.hpp"
#if BANDFOCUS_VIDEO
#include "codec/video.hpp"
#endif
#include "effect/band_blur.hpp"
#include "effect/tone_curve.hpp"
#include "threads/executor.hpp"
#include "tool/pipeline.hpp"
#include "tool/replace_file.hpp"
#include "tool/threads.hpp"

namespace bandfocus {

namespace {

// The library reports memory it could not have as cv::Exception too.
bool outOfMemory(const cv::Exception& error) {
    return error.code == cv::Error::StsNoMem;
}

// The picture at `input` as rows; null with `error` set when it cannot be
// loaded, or memory for it cannot be had.
std::unique_ptr<RowSource> load(const std::string& input, ForeignDecoding foreign,
                                const char*& error) {
    try {
        std::unique_ptr<RowSource> source = openPicture(input, foreign);
        error = source ? nullptr : kLoadError;
        return source;
    } catch (const std::bad_alloc&) {
        error = kProcessError;
    } catch (const cv::Exception& failure) {
        // Otherwise the reader refuses what it cannot decode, such as a
        // size beyond its limits: to the user, a picture it cannot load.
        error = outOfMemory(failure) ? kProcessError : kLoadError;
    } catch (...) {
        error = kLoadError;
    }
    return nullptr;
}

// The rows on their way to `sink`, counted for `progress`: a call every
// hundredth of the picture or so, the last once the encoder has finished.
class CountedRows final : public RowSink {
  public:
    CountedRows(RowSink& sink, int height, const RowProgress& progress)
        : sink_(sink), height_(height), every_(std::max(1, height / 100)), progress_(progress) {}

    void writeRows(const unsigned char* const* rows, int count) override {
        sink_.writeRows(rows, count);
        written_ += count;
        if (written_ >= next_ && written_ < height_) {
            progress_(written_, height_);
            next_ = (written_ / every_ + 1) * every_;
        }
    }

    void finish() override {
        sink_.finish();
        progress_(height_, height_);
    }

  private:
    RowSink& sink_;
    const int height_;
    const int every_;
    const RowProgress& progress_;
    int written_ = 0;
    int next_ = 0;
};

// Streams the picture through the effect into `file`, on the threads
// `executor` starts for it on `processors` processors; the message to end
// with when that fails, null when every row is written.
const char* process(RowSource& source, Executor& executor, ReplacementFile& file,
                    const RowProgress& progress, int processors) {
    try {
        const int width = source.width();
        const int height = source.height();
        const ThreadPlan plan =
            planThreadsNow(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                           source.decodingThreads(), processors);
        executor.start(plan.executorThreads);
        source.decodeOn(executor, plan.decodingThreads);
        const std::unique_ptr<RowSink> sink =
            jpegSink(width, height, source.colourProfile(),
                     [&file](const unsigned char* data, std::size_t size) {
                         return file.write(data, size);
                     });
        const ToneTable tone = buildToneTable(kToneGamma);
        const PipelineShape shape = pipelineShape(plan.ringThreads);
        if (progress) {
            CountedRows counted(*sink, height, progress);
            streamPicture(source, counted, tone, executor, plan.pipelineHelpers, shape);
        } else {
            streamPicture(source, *sink, tone, executor, plan.pipelineHelpers, shape);
        }
        return nullptr;
    } catch (const LoadFailure&) {
        return kLoadError;
    } catch (const WriteFailure&) {
        return kWriteError;
    } catch (...) {
        return kProcessError;
    }
}

// The processors a run may use: `processors`, or the machine's for 0.
int coresFor(int processors) {
    return processors > 0 ? processors : cv::getNumberOfCPUs();
}

// `input` with `suffix`, set into `output`, made by `make` (which writes it
// into the file it is given and returns the message to end with, null when
// every byte is written) and saved whole; or the message to end with.
template <typename Make>
const char* saveInto(const std::string& input, const char* suffix, std::string& output,
                     const Make& make) {
    try {
        output = input + suffix;
        ReplacementFile file;
        if (!file.open(output)) {
            return kWriteError;
        }
        if (const char* failure = make(file)) {
            return failure;
        }
        return file.commit() ? nullptr : kWriteError;
    } catch (...) {
        // Memory for the name or the save ran out.
        return kWriteError;
    }
}

#if BANDFOCUS_VIDEO
// Whether the file at `path` is a video by its first bytes.
bool isVideo(const std::string& path) {
    const File file(std::fopen(path.c_str(), "rb"));
    return file && startsAsVideo(file.get());
}

// One frame of a video as the effect's source: its rows as they come.
class FrameRows final : public RowSource {
  public:
    explicit FrameRows(VideoFrames& frames) : frames_(frames) {}
    int width() const override { return frames_.width(); }
    int height() const override { return frames_.height(); }
    void readRows(unsigned char* const* rows, int count) override { frames_.readRows(rows, count); }

  private:
    VideoFrames& frames_;
};

// One frame of the result: its rows to the encoder, which takes the frame
// once the last has come.
class FrameSink final : public RowSink {
  public:
    explicit FrameSink(VideoWriter& writer) : writer_(writer) {}
    void writeRows(const unsigned char* const* rows, int count) override {
        writer_.writeRows(rows, count);
    }
    void finish() override { writer_.endFrame(); }

  private:
    VideoWriter& writer_;
};

// Rows of blocks in flight in a frame at most (a 4K frame's rings then
// hold some 6 MiB).
constexpr int kMaxRowsInFlight = 8;

// Every frame of `frames` through the effect into `writer`, on the
// executor's threads; the message to end with when that fails.
const char* processVideo(VideoFrames& frames, VideoWriter& writer, Executor& executor,
                         const MachineLoad& load) {
    try {
        const int width = frames.width();
        const int height = frames.height();
        // Threads for a stream of frames, started once for them all.
        const ThreadPlan plan = planThreads(
            frameHelpersWorthHaving(
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height), load),
            {});
        executor.start(plan.executorThreads);
        const ToneTable tone = buildToneTable(kToneGamma);
        // Enough rows of blocks in flight for every thread: a frame is
        // often a single tile wide.
        const int tiles =
            static_cast<int>(
                columnTiles(width, pipelineShape(plan.ringThreads).tileColumns).size()) -
            1;
        const PipelineShape shape = pipelineShapeFor(
            std::clamp((plan.pipelineHelpers + tiles) / std::max(1, tiles), 2, kMaxRowsInFlight));
        while (frames.nextFrame()) {
            FrameRows source(frames);
            FrameSink sink(writer);
            streamPicture(source, sink, tone, executor, plan.pipelineHelpers, shape);
        }
        writer.finish();
        return nullptr;
    } catch (const LoadFailure&) {
        return kLoadError;
    } catch (const WriteFailure&) {
        return kWriteError;
    } catch (...) {
        return kProcessError;
    }
}
#endif

}  // namespace

#if BANDFOCUS_VIDEO
const char* tiltShiftVideo(const std::string& input, std::string& output, const VideoCodec& codec,
                           int processors) {
    // Stopped after the frames' child process is gone. The machine's load
    // is read before that process starts decoding.
    Executor executor;
    const MachineLoad load = currentLoadForFrames(coresFor(processors));
    std::unique_ptr<VideoFrames> frames;
    try {
        frames = codec.openFrames(input.c_str());
    } catch (const std::bad_alloc&) {
        return kProcessError;
    } catch (...) {
        return kLoadError;
    }
    if (!frames) {
        return kLoadError;
    }
    return saveInto(input, kVideoSuffix, output, [&](ReplacementFile& file) -> const char* {
        std::unique_ptr<VideoWriter> writer;
        try {
            writer = codec.openWriter(*frames, file.randomAccess(),
                                      [&file](const unsigned char* data, std::size_t size) {
                                          return file.write(data, size);
                                      });
        } catch (const WriteFailure&) {
            return kWriteError;
        } catch (...) {
            return kProcessError;
        }
        return processVideo(*frames, *writer, executor, load);
    });
}
#endif

const char* tiltShift(const std::string& input, std::string& output, ForeignDecoding foreign,
                      const RowProgress& progress, int processors) {
#if BANDFOCUS_VIDEO
    if (isVideo(input)) {
        const VideoCodec* codec = videoCodec();
        if (codec == nullptr) {
            return kLoadError;
        }
        return tiltShiftVideo(input, output, *codec, processors);
    }
#endif
    const char* error = nullptr;
    // Started once the picture is open (a decoder in a child process is
    // forked before any thread), and stopped after the source is gone.
    Executor executor;
    const std::unique_ptr<RowSource> source = load(input, foreign, error);
    if (!source) {
        return error;
    }
    return saveInto(input, kOutputSuffix, output, [&](ReplacementFile& file) {
        return process(*source, executor, file, progress, coresFor(processors));
    });
}

}  // namespace bandfocus
