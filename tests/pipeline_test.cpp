// The row pipeline against the long-way composition, whatever the threads
// and however tight its rings, and how it stops on a failing step.

#include <gtest/gtest.h>

#include <cstring>

#include "effect/band_blur.hpp"
#include "tests/oracle.hpp"
#include "tests/support.hpp"
#include "threads/executor.hpp"
#include "tool/pipeline.hpp"

namespace bandfocus {
namespace {

// The rows of a picture in memory; throws LoadFailure at row `failAt`.
class MatSource final : public RowSource {
  public:
    explicit MatSource(cv::Mat picture, int failAt = -1)
        : picture_(std::move(picture)), failAt_(failAt) {}
    int width() const override { return picture_.cols; }
    int height() const override { return picture_.rows; }
    void readRows(unsigned char* const* rows, int count) override {
        for (int i = 0; i < count; ++i, ++next_) {
            if (next_ == failAt_) {
                throw LoadFailure("broken row");
            }
            std::memcpy(rows[i], picture_.ptr(next_), picture_.cols * picture_.elemSize());
        }
    }

  private:
    cv::Mat picture_;
    int failAt_;
    int next_ = 0;
};

// Collects the rows; throws WriteFailure at row `failAt`.
class MatSink final : public RowSink {
  public:
    MatSink(int width, int height, int failAt = -1)
        : rows_(height, width, CV_8UC3, cv::Scalar::all(0)), failAt_(failAt) {}
    void writeRows(const unsigned char* const* rows, int count) override {
        for (int i = 0; i < count; ++i, ++next_) {
            ASSERT_LT(next_, rows_.rows) << "more rows than the picture has";
            if (next_ == failAt_) {
                throw WriteFailure("disk full");
            }
            std::memcpy(rows_.ptr(next_), rows[i], rows_.cols * rows_.elemSize());
        }
    }
    void finish() override { ++finished_; }
    const cv::Mat& rows() const { return rows_; }
    int finished() const { return finished_; }
    int taken() const { return next_; }

  private:
    cv::Mat rows_;
    int failAt_;
    int next_ = 0;
    int finished_ = 0;
};

// The smallest rings the pipeline accepts for blocks of `blockRows` rows.
PipelineShape tightShape(int blockRows, int tileColumns) {
    return {blockRows, tileColumns, blockRows + 2 * kMaxBlurRadius + 1, blockRows};
}

// Every row through the band blur and the tone curve exactly once, in
// order, whatever the number of threads, the block shape and the ring
// sizes: tight rings make every step wait for the others.
TEST(Pipeline, MatchesOracleForAnyThreadsAndShape) {
    const ToneTable tone = buildToneTable(kToneGamma);
    const cv::Size sizes[] = {{1, 1}, {5, 19}, {37, 250}, {700, 1001}, {3100, 300}};
    const std::vector<PipelineShape> shapes = testing::thinned(
        {tightShape(1, 2048), tightShape(7, 5), tightShape(16, 300), tightShape(96, 2048),
         pipelineShape(1), pipelineShape(8), pipelineShapeFor(8)});
    for (const cv::Size& size : sizes) {
        const cv::Mat picture =
            testing::noisePicture(size.height, size.width, CV_8UC3, size.area());
        const cv::Mat expected = oracle::finishedPicture(picture);
        for (const PipelineShape& shape : shapes) {
            for (const int helpers : testing::threadCounts({0, 1, 3, 7})) {
                Executor executor;
                executor.start(helpers);
                MatSource source(picture);
                MatSink sink(size.width, size.height);
                streamPicture(source, sink, tone, executor, helpers, shape);
                EXPECT_EQ(sink.finished(), 1);
                EXPECT_EQ(cv::norm(sink.rows(), expected, cv::NORM_INF), 0)
                    << size << ", blocks of " << shape.blockRows << " rows, rings of "
                    << shape.inputRows << " and " << shape.outputRows << ", " << helpers
                    << " helpers";
            }
        }
    }
}

// A failing step ends the run with its failure, after every thread has
// stopped; the sink is never finished, and no rows go on after a failed
// write.
TEST(Pipeline, StopsAtTheFirstFailure) {
    const ToneTable tone = buildToneTable(kToneGamma);
    const cv::Mat picture = testing::noisePicture(900, 300, CV_8UC3, 4);
    for (const int helpers : {0, 3}) {
        for (const int row : {0, 1, 450, 899}) {
            SCOPED_TRACE(std::to_string(helpers) + " helpers, failing at row " +
                         std::to_string(row));
            Executor executor;
            executor.start(helpers);
            {
                MatSource source(picture, row);
                MatSink sink(picture.cols, picture.rows);
                EXPECT_THROW(streamPicture(source, sink, tone, executor, helpers, pipelineShape(4)),
                             LoadFailure);
                EXPECT_EQ(sink.finished(), 0);
            }
            {
                MatSource source(picture);
                MatSink sink(picture.cols, picture.rows, row);
                EXPECT_THROW(streamPicture(source, sink, tone, executor, helpers, pipelineShape(4)),
                             WriteFailure);
                EXPECT_EQ(sink.finished(), 0);
                EXPECT_EQ(sink.taken(), row);
            }
        }
    }
}

// What the pipeline holds depends on the width alone, never the height.
TEST(Pipeline, HoldsFewRowsWhateverTheHeight) {
    for (const int threads : {1, 8}) {
        const PipelineShape shape = pipelineShape(threads);
        EXPECT_LE(pipelineBytes(shape, 30000, threads), std::size_t{100} << 20);
        EXPECT_LE(shape.inputRows + shape.outputRows, 600);
    }
}

}  // namespace
}  // namespace bandfocus
