/*
 * Pins down the tone table built from kToneGamma and the two ways of applying it. Fixed entries
 * and the count of distinct values hold the table itself in place; the later tests then take the
 * table as given and compare applyToneCurve and applyToneTable with plain lookups, sample by
 * sample, into another picture and in place.
 */
#include <gtest/gtest.h>

#include <set>

#include "effect/tone_curve.hpp"
#include "tests/support.hpp"

namespace bandfocus {
namespace {

TEST(ToneTable, TellingEntries) {
    const ToneTable table = buildToneTable(kToneGamma);
    // Pairs of input and output. Both ends map to themselves and the values between come out
    // lower, 128 as 107 for example.
    const std::pair<int, int> entries[] = {
        {0, 0},     {1, 0},     {2, 0},     {3, 0},     {4, 1},     {8, 3},
        {16, 8},    {32, 19},   {64, 45},   {100, 79},  {128, 107}, {160, 142},
        {192, 178}, {224, 216}, {240, 236}, {250, 248}, {254, 253}, {255, 255},
    };
    for (const auto& [v, expected] : entries) {
        EXPECT_EQ(table[v], expected) << "entry " << v;
    }
}

TEST(ToneTable, NonDecreasingWith235DistinctValues) {
    const ToneTable table = buildToneTable(kToneGamma);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
    // The set drops repeats, such as entries 0 to 3, which are all 0, so its size is the number of
    // output levels left.
    EXPECT_EQ(std::set<int>(table.begin(), table.end()).size(), 235u);
}

TEST(ToneCurve, MapsEveryChannelByTheSameTable) {
    cv::Mat source(1, 3, CV_8UC3);
    source.at<cv::Vec3b>(0, 0) = {10, 128, 250};
    source.at<cv::Vec3b>(0, 1) = {0, 0, 0};
    source.at<cv::Vec3b>(0, 2) = {255, 255, 255};
    cv::Mat destination(source.size(), source.type());
    // A clone has its own pixels; a plain Mat copy would share them and change along with the
    // source.
    const cv::Mat before = source.clone();
    applyToneCurve(source, destination, kToneGamma);
    EXPECT_EQ(destination.at<cv::Vec3b>(0, 0), cv::Vec3b(4, 107, 248));
    EXPECT_EQ(destination.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(destination.at<cv::Vec3b>(0, 2), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(cv::norm(source, before, cv::NORM_INF), 0) << "the source must not change";
}

TEST(ToneCurve, InPlaceGivesTheSameSamples) {
    cv::Mat source = testing::noisePicture(37, 53, CV_8UC3, 7);
    const ToneTable table = buildToneTable(kToneGamma);
    cv::Mat expected(source.size(), source.type());
    for (int y = 0; y < source.rows; ++y) {
        for (int x = 0; x < source.cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                expected.at<cv::Vec3b>(y, x)[c] = table[source.at<cv::Vec3b>(y, x)[c]];
            }
        }
    }
    // This call overwrites its own input, so the expected samples had to be worked out before it.
    applyToneCurve(source, source, kToneGamma);
    EXPECT_EQ(cv::norm(source, expected, cv::NORM_INF), 0);
}

// Every byte value, at every length up to a few vectors' and from every
// offset within one, in a whole picture and in a window of a wider one
// (rows apart), and in place: the table's own entries, around the tails.
TEST(ToneCurve, EveryLengthAndOffsetGivesTheTablesEntries) {
    const ToneTable table = buildToneTable(kToneGamma);
    const cv::Mat wide = testing::noisePicture(3, 400, CV_8UC3, 11);
    for (int columns = 0; columns <= 90; ++columns) {
        for (int offset : {0, 1, 21, 63}) {
            const cv::Mat window = wide(cv::Range::all(), cv::Range(offset, offset + columns));
            cv::Mat source = window.clone();
            for (int y = 0; y < source.rows; ++y) {
                for (int i = 0; i < source.cols * 3; ++i) {
                    // The cast wraps modulo 256: row 2, sample 100, offset 1 gives 695, stored as
                    // 183. Steps of 5, an odd number, meet every byte value within 256 samples, so
                    // a row of 86 columns or more holds them all.
                    source.ptr(y)[i] = static_cast<std::uint8_t>(y * 97 + i * 5 + offset);
                }
            }
            cv::Mat expected = source.clone();
            for (int y = 0; y < expected.rows; ++y) {
                for (int i = 0; i < expected.cols * 3; ++i) {
                    expected.ptr(y)[i] = table[source.ptr(y)[i]];
                }
            }
            // The window keeps the row step of the 400-column clone, so its rows lie apart in
            // memory while those of source are packed. It also keeps the clone's pixels alive
            // after the temporary is gone.
            cv::Mat into = wide.clone()(cv::Range::all(), cv::Range(offset, offset + columns));
            applyToneTable(source, into, table);
            // With no columns there are no samples to compare, and the call just has to return.
            EXPECT_TRUE(columns == 0 || cv::norm(into, expected, cv::NORM_INF) == 0)
                << columns << " columns from " << offset;
            cv::Mat inPlace = source.clone();
            applyToneTable(inPlace, inPlace, table);
            EXPECT_TRUE(columns == 0 || cv::norm(inPlace, expected, cv::NORM_INF) == 0)
                << columns << " columns in place";
        }
    }
}

}  // namespace
}  // namespace bandfocus
