// OpenCV's parallel loops on the program's own pool: the pixels of a one-thread run, also when
// the pool cannot start the workers it wants, and a stripe's failure reaching the caller.
#include "engine/parallel_loops.h"
#include "tests/support/threads_cannot_start.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// OpenCV functions whose rows go to the loops: blur, resize, colour conversion.
cv::Mat Worked(const cv::Mat& photo) {
    cv::Mat blurred, resized, grey;
    cv::GaussianBlur(photo, blurred, cv::Size(31, 31), 7.5);
    cv::resize(blurred, resized, cv::Size(), 0.61, 0.73, cv::INTER_AREA);
    cv::cvtColor(resized, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

struct ThreadCountGuard {
    ~ThreadCountGuard() { cv::setNumThreads(-1); }
};

}  // namespace

// Run alone (as ctest runs each test), the first loops of the process run while no thread can
// start: the pool has no worker yet and gets none, so the calling thread runs every stripe.
TEST(ParallelLoops, GiveTheOneThreadPixelsWithTheWorkersTheyCanStart) {
    UseOwnParallelLoops();
    ThreadCountGuard guard;
    cv::Mat photo(1500, 2000, CV_8UC3);
    cv::randu(photo, 0, 256);
    cv::Mat limited;
    {
        testing_support::ThreadsCannotStart limit;
        limited = Worked(photo);
    }

    cv::setNumThreads(1);
    const cv::Mat plain = Worked(photo);
    cv::setNumThreads(-1);
    EXPECT_TRUE(SameBytes(limited, plain));
    EXPECT_TRUE(SameBytes(Worked(photo), plain));  // with the workers, once they can start

    // More workers wanted than the pool has: the new ones cannot start, the loops still finish.
    cv::setNumThreads(int(std::thread::hardware_concurrency()) * 2 + 3);
    {
        testing_support::ThreadsCannotStart limit;
        limited = Worked(photo);
    }
    EXPECT_TRUE(SameBytes(limited, plain));
}

TEST(ParallelLoops, AStripeThatThrowsFailsTheLoopOnTheCallingThread) {
    UseOwnParallelLoops();
    std::atomic<int> rows{0};
    EXPECT_THROW(cv::parallel_for_(cv::Range(0, 400),
                                   [&](const cv::Range& range) {
                                       for (int row = range.start; row < range.end; ++row) {
                                           if (row == 257) throw std::runtime_error("row 257");
                                           ++rows;
                                       }
                                   }),
                 std::runtime_error);
    EXPECT_LT(rows.load(), 400);
    // The pool goes on with the next loop.
    rows = 0;
    cv::parallel_for_(cv::Range(0, 400), [&](const cv::Range& range) { rows += range.end - range.start; });
    EXPECT_EQ(rows.load(), 400);
}
