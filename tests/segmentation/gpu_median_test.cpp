// The GPU 3x3 median against OpenCV's median on the processor.
#include "platform/gpu/gpu_context.h"
#include "segmentation/gpu_median.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <QImage>
#include <random>
#include <thread>
#include <vector>

using platform::ImageOrientation;
using platform::PlatformImage;

namespace {

// Skips the current test when platform::GpuAvailable reports no GPU, adding the reason it filled
// in to the skip message; the do/while(0) wrapper lets the macro stand as one statement, even
// after an if.
#define SKIP_WITHOUT_GPU()                                                                    \
    do {                                                                                      \
        std::string cause;                                                                    \
        if (!platform::GpuAvailable(&cause))                                                  \
            GTEST_SKIP() << "no OpenGL ES 2.0 context over EGL on this machine: " << cause;   \
    } while (0)

cv::Mat MatOf(const QImage& image) {
    // Converting first gives four bytes per pixel in R, G, B, A order whatever the source format
    // was, which matches CV_8UC4.
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    // The Mat header borrows the pixels of rgba, which is destroyed when this function returns, so
    // clone() copies them into storage the returned Mat owns.
    return cv::Mat(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                   static_cast<size_t>(rgba.bytesPerLine()))
        .clone();
}

QImage ImageOf(const cv::Mat& rgba) {
    // The QImage wraps the Mat's buffer using its row stride; copy() gives the caller an image
    // that no longer points into the Mat.
    QImage image(rgba.data, rgba.cols, rgba.rows, static_cast<qsizetype>(rgba.step[0]), QImage::Format_RGBA8888);
    return image.copy();
}

cv::Mat RandomRgba(int width, int height, unsigned seed) {
    cv::Mat mat(height, width, CV_8UC4);
    // A fixed seed gives each case the same image on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    // Writes width * 4 bytes per row, so alpha is random too, not only the colours.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) mat.ptr<uchar>(y)[x] = static_cast<uchar>(random() & 0xff);
    return mat;
}

// The 5x5 image of known planes: red as written, green its transpose, blue its complement.
cv::Mat KnownFiveByFive() {
    // The table holds 0, 255 and repeated values, so the median meets extremes and ties.
    const uchar red[5][5] = {{10, 200, 30, 40, 250},
                             {90, 0, 255, 60, 70},
                             {15, 120, 80, 5, 220},
                             {255, 255, 1, 2, 3},
                             {100, 50, 150, 75, 125}};
    cv::Mat mat(5, 5, CV_8UC4);
    // Green reads red[x][y], the transpose, so the planes differ and a swapped channel would be
    // seen.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            mat.at<cv::Vec4b>(y, x) = cv::Vec4b(red[y][x], red[x][y], static_cast<uchar>(255 - red[y][x]), 255);
    return mat;
}

// The expected output: the median of each colour plane, alpha 255. cv::medianBlur with 3
// repeats the edge pixels outward, which is also the GPU filter's edge rule, so the border
// pixels are compared too.
cv::Mat CpuMedian(const cv::Mat& rgba) {
    std::vector<cv::Mat> planes;
    cv::split(rgba, planes);
    // Only the three colour planes are filtered.
    for (int c = 0; c < 3; ++c) cv::medianBlur(planes[c], planes[c], 3);
    // Alpha is overwritten rather than filtered, because the expected output is opaque.
    planes[3].setTo(255);
    cv::Mat merged;
    cv::merge(planes, merged);
    return merged;
}

void ExpectMedianOf(const PlatformImage& input, const PlatformImage& output) {
    // An ASSERT ends only this helper, so the calling loop still goes on to its next case.
    ASSERT_FALSE(output.isNull());
    EXPECT_EQ(output.size(), input.size());
    EXPECT_EQ(output.scale(), input.scale());
    // Both sides go through uprightBitmap(), so an orientation such as Right is applied before the
    // reference median is taken.
    const cv::Mat expected = CpuMedian(MatOf(input.uprightBitmap()));
    const cv::Mat actual = MatOf(output.uprightBitmap());
    ASSERT_EQ(actual.size(), expected.size());
    cv::Mat difference;
    cv::absdiff(actual, expected, difference);
    // reshape(1) turns the four channels into one, so countNonZero counts every differing byte; on
    // failure up to three rows of each image are printed.
    EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0) << "first rows:\n"
                                                          << actual.rowRange(0, std::min(actual.rows, 3)) << "\n"
                                                          << expected.rowRange(0, std::min(expected.rows, 3));
}

}  // namespace

// Each case always runs on the processor road, and also on the GPU road when a GPU is found, so
// the test never skips.
TEST(GPUMedian, EqualsTheCpuMedianPerColourChannelAndIsOpaqueOnBothRoads) {
    const bool gpu = platform::GpuAvailable();
    struct Case {
        const char* name;
        cv::Mat rgba;
        double scale;
        ImageOrientation orientation;
    };
    // Random alpha below 255 checks that colours are not premultiplied on the way.
    const Case cases[] = {
        {"known 5x5", KnownFiveByFive(), 1.0, ImageOrientation::Up},
        {"random 61x47 with alpha", RandomRgba(61, 47, 7), 1.0, ImageOrientation::Up},
        {"turned right at scale 2", RandomRgba(40, 30, 8), 2.0, ImageOrientation::Right},
        {"one pixel", RandomRgba(1, 1, 9), 1.0, ImageOrientation::Up},
        {"one row", RandomRgba(17, 1, 10), 1.0, ImageOrientation::Up},
    };
    for (const Case& c : cases) {
        // Names the case in any failure reported inside this loop body.
        SCOPED_TRACE(c.name);
        const PlatformImage input(ImageOf(c.rgba), c.scale, c.orientation);
        ExpectMedianOf(input, MedianOnProcessor(input));
        if (gpu) ExpectMedianOf(input, MedianOnGpuPipeline(input));
    }
}

TEST(GPUMedian, BothRoadsGiveTheSamePixelsOnAPhoto) {
    SKIP_WITHOUT_GPU();
    // When the photo at this fixed system path is absent, the test is skipped instead of failing.
    const QImage photo("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
    if (photo.isNull()) GTEST_SKIP() << "portrait photo missing";
    const PlatformImage input(photo.scaled(1024, 768).convertToFormat(QImage::Format_ARGB32));
    const PlatformImage onGpu = MedianOnGpuPipeline(input);
    const PlatformImage onProcessor = MedianOnProcessor(input);
    ASSERT_FALSE(onGpu.isNull());
    ASSERT_FALSE(onProcessor.isNull());
    EXPECT_EQ(onProcessor.size(), onGpu.size());
    // Both images are converted to one format, so QImage equality compares pixels, not formats.
    EXPECT_EQ(onProcessor.uprightBitmap().convertToFormat(QImage::Format_RGBA8888),
              onGpu.uprightBitmap().convertToFormat(QImage::Format_RGBA8888));
    // GPUMedian, which names no road, is checked against the processor reference as well.
    ExpectMedianOf(input, GPUMedian(input));
}

TEST(GPUMedian, KnowsTheSoftwareRasterizersByName) {
    const std::pair<const char*, bool> cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Google SwiftShader", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
        {"", false},
    };
    // The name is streamed into the message so a failure shows which renderer string broke; the
    // empty string must count as not software.
    for (const auto& [name, software] : cases) EXPECT_EQ(platform::IsSoftwareRendererName(name), software) << name;
}

TEST(GPUMedian, WorksFromSeveralThreadsAtOnce) {
    SKIP_WITHOUT_GPU();
    // outputs is sized before any thread starts, so each thread writes only its own slot and the
    // vector never reallocates while they run.
    std::vector<PlatformImage> inputs, outputs(6);
    for (unsigned i = 0; i < outputs.size(); ++i)
        inputs.emplace_back(ImageOf(RandomRgba(33 + static_cast<int>(i), 21, 100 + i)));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outputs.size(); ++i)
        threads.emplace_back([&, i] { outputs[i] = GPUMedian(inputs[i]); });
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectMedianOf(inputs[i], outputs[i]);
    }
}

TEST(GPUMedian, GivesNilWithOneLogLineForImagesThePipelineCannotTake) {
    SKIP_WITHOUT_GPU();
    // One more than the largest side the GPU reports, so the image is sure to be refused.
    const int tooWide = platform::GpuMaxImageSide() + 1;
    struct Case {
        const char* name;
        PlatformImage image;
        const char* cause;
    };
    const Case cases[] = {
        {"nil image", PlatformImage(), "no image"},
        {"wider than the maximum texture size", PlatformImage(QImage(tooWide, 1, QImage::Format_RGBA8888)),
         "exceeds the maximum texture size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::ScopedTrace trace;
        // Stderr is captured only around the call, so the log holds just what the pipeline printed
        // for this image.
        testing::internal::CaptureStderr();
        const PlatformImage output = MedianOnGpuPipeline(c.image);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(output.isNull());
        EXPECT_NE(log.find(c.cause), std::string::npos) << log;
        // Exactly one newline means exactly one log line for each refused image.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    // The pipeline still works afterwards.
    const PlatformImage small(ImageOf(RandomRgba(8, 8, 1)));
    // Runs after the refusals to show they left the pipeline usable.
    ExpectMedianOf(small, MedianOnGpuPipeline(small));
}
