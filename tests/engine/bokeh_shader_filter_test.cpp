// The bokeh shader filter against the same formula computed on the processor.
#include "engine/bokeh_shader_filter.h"
#include "platform/gpu/gpu_pipeline.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <random>

using platform::GpuImageSource;
using platform::PlatformImage;

namespace {

// Wrapped in do/while(0) so it reads as one statement, even after an if. GTEST_SKIP returns from
// the function it sits in, so the macro only skips a test when it is used directly in the test
// body, as both tests here do.
#define SKIP_WITHOUT_GPU()                                                                    \
    do {                                                                                      \
        std::string cause;                                                                    \
        if (!platform::GpuAvailable(&cause))                                                  \
            GTEST_SKIP() << "no OpenGL ES 2.0 context over EGL on this machine: " << cause;   \
    } while (0)

// A small frame keeps the processor reference cheap. One texel is 1/12 across and 1/9 down in
// texture coordinates, and the cases build their directions from these steps.
constexpr int kWidth = 12;
constexpr int kHeight = 9;

// Every byte, alpha included, is drawn from 0..maxValue by a generator seeded per call, so a given
// seed always reproduces the same image. maxValue lets a case keep amplified maxima under 1.
cv::Mat RandomRgba(unsigned seed, int maxValue) {
    cv::Mat mat(kHeight, kWidth, CV_8UC4);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, maxValue);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth * 4; ++x) mat.ptr<uchar>(y)[x] = static_cast<uchar>(value(random));
    return mat;
}

QImage ImageOf(const cv::Mat& rgba) {
    // The QImage first wraps the Mat's bytes with the Mat's row step, then copy() gives it its own
    // buffer so it outlives the Mat.
    return QImage(rgba.data, rgba.cols, rgba.rows, static_cast<qsizetype>(rgba.step[0]), QImage::Format_RGBA8888)
        .copy();
}

// Linear sampling of the image at texture coordinate (u, v), edges repeating, in 0..1.
cv::Vec4d Sample(const cv::Mat& image, double u, double v) {
    // Texel i has its centre at (i + 0.5) / size, so subtracting half a texel makes whole numbers
    // land on centres: u = 0.5 / 12 gives px = 0 and fx = 0, which is texel 0 alone.
    const double px = u * image.cols - 0.5, py = v * image.rows - 0.5;
    // floor rather than a cast, so a coordinate left of the first centre gives -1 instead of 0,
    // and the clamp below then uses the border texel.
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    const double fx = px - x0, fy = py - y0;
    auto texel = [&](int x, int y) {
        const cv::Vec4b p = image.at<cv::Vec4b>(std::clamp(y, 0, image.rows - 1), std::clamp(x, 0, image.cols - 1));
        return cv::Vec4d(p[0], p[1], p[2], p[3]) / 255.0;
    };
    // Bilinear blend of the four neighbours: fx = 0.25 with fy = 0 gives 0.75 of the left texel
    // plus 0.25 of the right.
    return (1 - fy) * ((1 - fx) * texel(x0, y0) + fx * texel(x0 + 1, y0)) +
           fy * ((1 - fx) * texel(x0, y0 + 1) + fx * texel(x0 + 1, y0 + 1));
}

struct Settings {
    double samples;
    double bokeh;
    double amplify;
    cv::Point2d direction;
};

// The filter's formula, pixel by pixel, as 8-bit values.
cv::Mat CpuBokeh(const cv::Mat& image, const cv::Mat& mask, const Settings& settings) {
    cv::Mat out(image.size(), CV_8UC4);
    // Step between offsets s in -0.5..0.5. samples 3 gives 0.5, so s = -0.5, 0, 0.5. samples 1
    // gives 2, so the loop runs once at s = -0.5 and the next value, 1.5, ends it.
    const float stride = settings.samples > 1 ? 1.0f / static_cast<float>(settings.samples - 1) : 2.0f;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const double u = (x + 0.5) / image.cols, v = (y + 0.5) / image.rows;
            cv::Vec4d sum(0, 0, 0, 0), maximum(0, 0, 0, 0);
            // The bound 0.501 rather than 0.5 keeps the last offset when float steps overshoot
            // slightly, as three steps of 1/3 from -0.5 can.
            for (float s = -0.5f; s < 0.501f; s += stride) {
                const cv::Vec4d c = Sample(image, u + settings.direction.x * s, v + settings.direction.y * s);
                // Dividing each sample by samples makes sum the mean exactly when the loop runs
                // samples times.
                sum += c / settings.samples;
                for (int k = 0; k < 4; ++k) maximum[k] = std::max(maximum[k], c[k]);
            }
            const double red = mask.at<cv::Vec4b>(y, x)[0] / 255.0;
            // Only the mask's first byte counts, raised to the fourth power. Red 0.5 with bokeh
            // 0.8 gives w = 0.0625 * 0.8 = 0.05, so the output is 95% mean and 5% maximum.
            const double w = std::pow(red, 4) * settings.bokeh;
            // Amplify scales only the maximum, never the mean. The blend is then clamped to 0..1
            // before it is rounded to 8 bits.
            if (settings.amplify != 1) maximum *= settings.amplify;
            const cv::Vec4d result = sum * (1 - w) + maximum * w;
            for (int k = 0; k < 4; ++k)
                out.at<cv::Vec4b>(y, x)[k] = static_cast<uchar>(std::lround(std::clamp(result[k], 0.0, 1.0) * 255));
        }
    }
    return out;
}

// Converted to RGBA8888 so the channel order matches CpuBokeh's output. clone() is needed because
// the converted QImage, whose buffer the Mat wraps, dies at return.
cv::Mat MatOf(const PlatformImage& image) {
    QImage rgba = image.bitmap().convertToFormat(QImage::Format_RGBA8888);
    return cv::Mat(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                   static_cast<size_t>(rgba.bytesPerLine()))
        .clone();
}

// Runs the filter once over the image (input 0) and the mask (input 1).
PlatformImage RunFilter(const std::shared_ptr<BokehShaderFilter>& filter, const cv::Mat& image, const cv::Mat& mask) {
    // The image feeds filter input 0 and the mask feeds input 1. If either source cannot be
    // created the result is a null image, which the caller's isNull assertion reports.
    auto imageSource = GpuImageSource::create(PlatformImage(ImageOf(image)));
    auto maskSource = GpuImageSource::create(PlatformImage(ImageOf(mask)));
    if (!imageSource || !maskSource) return PlatformImage();
    imageSource->addTarget(filter, 0);
    maskSource->addTarget(filter, 1);
    // Set before either source processes. Both must then succeed, image first, before the filter's
    // current frame is read back.
    filter->holdNextFrameForReadBack();
    if (!imageSource->processImage() || !maskSource->processImage()) return PlatformImage();
    return filter->currentFrameImage();
}

}  // namespace

TEST(BokehShaderFilter, StartsWithItsDefaults) {
    SKIP_WITHOUT_GPU();
    auto filter = BokehShaderFilter::create();
    ASSERT_TRUE(filter);
    // EXPECT_EQ compares doubles exactly, so each default must equal its literal bit for bit.
    EXPECT_EQ(filter->bokeh(), 0.8);
    EXPECT_EQ(filter->samples(), 1.0);
    EXPECT_EQ(filter->direction(), cv::Point2d(0.00866, -0.005));
    EXPECT_EQ(filter->amplify(), 1.0);
    EXPECT_EQ(filter->inputCount(), 2);
}

TEST(BokehShaderFilter, MatchesTheLineFormulaOnTheProcessor) {
    SKIP_WITHOUT_GPU();
    const double dx = 1.0 / kWidth, dy = 1.0 / kHeight;
    struct Case {
        const char* name;
        Settings settings;
        bool maskAllRed;
        int imageMax;  // keeps amplified maxima below 1 where the factor is to show
    };
    // imageMax keeps amplified maxima from clipping: 160 / 255 * 1.5 = 0.94 and 200 / 255 * 1.25 =
    // 0.98, both under 1. The last case's offsets of 1.5 and 0.75 texels fall between texel
    // centres, which exercises the bilinear weights.
    const Case cases[] = {
        // s = -0.5, 0, 0.5 over 2 texels: the neighbours left, centre, right, averaged.
        {"bokeh 0 gives the line average", {3, 0, 1, {2 * dx, 0}}, false, 255},
        // Mask red 1, bokeh 1: only the maximum of 5 samples, 2 texels up to 2 down.
        {"mask red 1 and bokeh 1 give the maximum times amplify", {5, 1, 1.5, {0, 4 * dy}}, true, 160},
        // One sample at t - direction / 2, weight 1, whatever the mask.
        {"samples 1 takes one sample at t - direction/2", {1, 0.8, 1, {4 * dx, -2 * dy}}, false, 255},
        {"the mask's red^4 weighs maximum against average", {3, 0.8, 1.25, {2 * dx, 2 * dy}}, false, 200},
        {"a line between texels is sampled linearly", {4, 0.5, 1, {1.5 * dx, 0.75 * dy}}, false, 255},
    };
    // The seed advances for each image and each mask, so every case gets different data that
    // reruns reproduce.
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh filter per case, so no setting carries over from the previous case.
        auto filter = BokehShaderFilter::create();
        ASSERT_TRUE(filter);
        filter->setSamples(c.settings.samples);
        filter->setBokeh(c.settings.bokeh);
        filter->setAmplify(c.settings.amplify);
        filter->setDirection(c.settings.direction);
        const cv::Mat image = RandomRgba(seed++, c.imageMax);
        cv::Mat mask = RandomRgba(seed++, 255);
        // Setting every pixel to (255, 0, 0, 255) makes red 1, so w equals bokeh, and bokeh 1
        // leaves only the amplified maximum.
        if (c.maskAllRed) mask.setTo(cv::Scalar(255, 0, 0, 255));
        const PlatformImage output = RunFilter(filter, image, mask);
        ASSERT_FALSE(output.isNull());
        ASSERT_EQ(output.size(), QSizeF(kWidth, kHeight));
        const cv::Mat expected = CpuBokeh(image, mask, c.settings);
        cv::Mat difference;
        cv::absdiff(MatOf(output), expected, difference);
        double worst = 0;
        // reshape(1) views the four channels as one, so minMaxLoc, which takes single-channel
        // input, finds the worst byte of any channel.
        cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
        // A tolerance of one 8-bit level allows for GPU precision and rounding. Row 0 of both
        // images is printed to show where they part.
        EXPECT_LE(worst, 1.0) << "GPU:\n" << MatOf(output).row(0) << "\nCPU:\n" << expected.row(0);
    }
}
