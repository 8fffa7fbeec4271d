/*
 * Reads a whole picture through the tool's row source into one RGB matrix, and compares two such
 * matrices. A picture that cannot be loaded comes back as an empty matrix, and two empty matrices
 * count as the same.
 */
#include "tests/tool_rows.hpp"

#include <memory>
#include <vector>

#include "codec/picture_io.hpp"
#include "threads/executor.hpp"

namespace bandfocus::testing {

cv::Mat toolRows(const std::string& path, int threads) {
    try {
        Executor executor;  // outlives the source
        const std::unique_ptr<RowSource> source = openPicture(path);
        if (!source) {
            return {};
        }
        // The source's tasks run on the executor's threads, and on this one.
        executor.start(threads);
        source->decodeOn(executor, threads);
        cv::Mat rows(source->height(), source->width(), CV_8UC3);
        // Seven rows a call, the last call taking what is left: a height of 16 is read as 7, 7 and
        // 2.
        for (int y = 0; y < rows.rows; y += 7) {
            std::vector<unsigned char*> pointers;
            for (int i = y; i < std::min(y + 7, rows.rows); ++i) {
                pointers.push_back(rows.ptr(i));
            }
            source->readRows(pointers.data(), static_cast<int>(pointers.size()));
        }
        return rows;
    } catch (const LoadFailure&) {
        return {};
    }
}

bool sameRows(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first, because cv::norm throws on matrices that differ in either.
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

std::string firstDifference(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return "sizes " + std::to_string(a.cols) + "x" + std::to_string(a.rows) + " and " +
               std::to_string(b.cols) + "x" + std::to_string(b.rows);
    }
    for (int y = 0; y < a.rows; ++y) {
        for (int x = 0; x < a.cols; ++x) {
            // Reading cv::Vec3b needs both matrices to be CV_8UC3, as toolRows makes them.
            if (a.at<cv::Vec3b>(y, x) != b.at<cv::Vec3b>(y, x)) {
                return "first difference at column " + std::to_string(x) + ", row " +
                       std::to_string(y);
            }
        }
    }
    return "no difference";
}

}  // namespace bandfocus::testing
