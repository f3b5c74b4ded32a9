/*
 * Tests the hexagonal bokeh at three levels. BokehLinePass blurs along one direction into an
 * output buffer. For each pixel it mixes the line average with the line maximum, weighted by the
 * blend and the mask. HexBokehBlur runs these passes on an image in place and reports progress as
 * it goes; it honours stop requests from the progress callback and from the render state. The
 * parallel pass and the fast kernels must give the same bytes as the plain pass. ProcessBokeh and
 * BokehOfSource wrap the blur for platform images and check their inputs. The passes read the
 * image size from globals, so UseImage must run before any pass.
 */
#include "engine/effect_params.h"
#include "engine/hex_bokeh.h"
#include "engine/image_memory.h"
#include "engine/render_state.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kLine = 6;  // line length 2a + 2 with a = 2
// Ten samples are spread along each line, and each counts 1/10 in the average.
constexpr float kSamples = 10.0f;

// Packed 4-byte pixels stored row by row, with alpha in the fourth byte. Every colour byte starts
// at grey and every alpha at the given value.
struct Rgba {
    int W, H;
    std::vector<uint8_t> bytes;
    Rgba(int w, int h, uint8_t grey = 0, uint8_t alpha = 255) : W(w), H(h), bytes(size_t(w) * h * 4, grey) {
        for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = alpha;
    }
    uint8_t* at(int x, int y) { return bytes.data() + (size_t(y) * W + x) * 4; }
    // Sets the three colour channels and leaves alpha as it was.
    void set(int x, int y, uint8_t v) { std::fill(at(x, y), at(x, y) + 3, v); }
};

// Holds the done value of each progress call, in call order. SetUp clears it.
std::vector<float> g_reports;
void RecordProgress(float done, float) { g_reports.push_back(done); }
// Leaving the rendering state on the first report makes the blur stop at its next check.
void StopAtFirstReport(float, float) { _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE; }

class HexBokeh : public ::testing::Test {
protected:
    void SetUp() override {
        _EffectParamsBlock = EffectParams{};
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        _TerminateRendering = 0;
        _NoProgress = 0;
        g_reports.clear();
    }
    void TearDown() override {
        // Clears the callback so a later test never calls into this test's state through it.
        SetProgressFunction(nullptr);
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    }
    static void UseImage(const Rgba& image) {
        _ImageWidth = image.W;
        _ImageHeight = image.H;
        _BytesPerPixel = 4;
    }
    // The vertical pass with a line of kLine pixels.
    static void VerticalPass(Rgba& out, const Rgba& in, const Rgba& mask, float blend, float amp = 1.0f) {
        UseImage(in);
        // The direction is given as a fraction of the width. Here fx is 0 and fy is 6/40, so on a
        // 40-pixel image the line runs 6 pixels straight down.
        BokehLinePass(out.bytes.data(), in.bytes.data(), mask.bytes.data(), kSamples, blend, amp, 0.0f,
                      float(kLine) / in.W);
    }
};

TEST_F(HexBokeh, BlendZeroIsTheLineAverageOnSubjectAndBackground) {
    Rgba in(40, 40);
    // Only row 20 is bright. Blend 0 must give the plain average, whatever the mask value.
    for (int x = 0; x < 40; ++x) in.set(x, 20, 200);
    for (uint8_t maskValue : {0, 255}) {
        Rgba mask(40, 40, maskValue), out(40, 40);
        VerticalPass(out, in, mask, 0.0f);
        // Ten samples over seven rows: offsets -3..3 hit 1, 2, 1, 2, 1, 2, 1 times, each worth 1/10.
        const int expected[7] = {20, 40, 20, 40, 20, 40, 20};
        for (int y = 0; y < 40; ++y) {
            // Only rows within three of row 20 reach the bright row. All other rows stay black.
            const int want = (y >= 17 && y <= 23) ? expected[y - 17] : 0;
            for (int c = 0; c < 3; ++c) ASSERT_EQ(out.at(13, y)[c], want) << "row " << y << " mask " << int(maskValue);
        }
    }
}

TEST_F(HexBokeh, MaximumWeightGrowsWithTheFourthPowerOfTheMask) {
    Rgba in(40, 40);
    for (int x = 0; x < 40; ++x) in.set(x, 20, 200);
    // At row 20 the line average is 40 and the line maximum 200.
    struct Case {
        uint8_t mask;
        float blend, amp;
        int expected;
    } cases[] = {
        {0, 1.0f, 1.0f, 40},      // subject: average only
        {255, 1.0f, 1.0f, 200},   // background: maximum only
        {255, 0.5f, 1.0f, 120},   // weight equals the blend
        {128, 1.0f, 1.0f, 50},    // (128/255)^4 = 0.063
        {255, 1.0f, 1.1f, 220},   // amplified maximum
    };
    // The expected values follow out = average + w * (amp * max - average), with w = blend *
    // (mask/255)^4. For example, blend 0.5 gives 40 + 0.5 * 160 = 120, mask 128 gives 40 + 0.063 *
    // 160 = 50, and amp 1.1 gives 40 + 1 * (220 - 40) = 220.
    for (const Case& c : cases) {
        Rgba mask(40, 40, c.mask), out(40, 40);
        VerticalPass(out, in, mask, c.blend, c.amp);
        EXPECT_EQ(out.at(5, 20)[0], c.expected) << "mask " << int(c.mask) << " blend " << c.blend;
    }
}

TEST_F(HexBokeh, LineAverageDarkensAtTheBorder) {
    // Mask 0 turns off the maximum, so only the average is left.
    Rgba in(30, 30, 100), mask(30, 30, 0), out(30, 30);
    VerticalPass(out, in, mask, 1.0f);
    // Samples outside the image still count in 1/n: three of ten miss at row 0, one at row 1.
    EXPECT_NEAR(out.at(15, 0)[1], 70, 1);
    EXPECT_NEAR(out.at(15, 1)[1], 90, 1);
    // Away from the border all ten samples land inside the image, so the average stays 100.
    EXPECT_NEAR(out.at(15, 15)[1], 100, 1);
    EXPECT_NEAR(out.at(15, 29)[1], 60, 1);  // rounding half up: four miss below
}

// With mask 255 and blend 1 each pass takes the amplified maximum. Three passes multiply the value
// by amp three times: 100 * 1.1^3 = 133.1 becomes 133, and 240 * 1.1^3 is clamped to 255.
TEST_F(HexBokeh, BrightPixelGrowsIntoAHexagonOfItsOwnValue) {
    struct Case {
        uint8_t value;
        float amp;
        int expected;
    } cases[] = {{150, 1.0f, 150}, {100, 1.1f, 133}, {240, 1.1f, 255}};
    for (const Case& c : cases) {
        Rgba image(41, 41), mask(41, 41, 255);
        image.set(20, 20, c.value);
        UseImage(image);
        // The size argument 41/kLine makes each pass a line of kLine pixels, as in the stop test,
        // where the vertical direction is 1/d.
        HexBokehBlur(image.bytes.data(), mask.bytes.data(), kSamples, 1.0f, c.amp, 41.0f / kLine, 1.0f);

        std::vector<int> widths;
        for (int y = 0; y < 41; ++y) {
            int width = 0;
            for (int x = 0; x < 41; ++x) {
                const uint8_t v = image.at(x, y)[0];
                // Taking the maximum spreads the bright value without mixing it with others, so
                // every pixel is either untouched or exactly the expected value.
                ASSERT_TRUE(v == 0 || v == c.expected) << "value " << int(v) << " at " << x << "," << y;
                width += v != 0;
            }
            if (width) widths.push_back(width);
        }
        ASSERT_EQ(image.at(20, 20)[0], c.expected);
        // Pointed top and bottom, straight vertical sides in the middle: a six-sided patch.
        ASSERT_GE(widths.size(), 9u);
        const int widest = *std::max_element(widths.begin(), widths.end());
        EXPECT_LE(widths.front(), widest / 2);
        EXPECT_LE(widths.back(), widest / 2);
        const size_t middle = widths.size() / 2;
        EXPECT_TRUE(std::is_sorted(widths.begin(), widths.begin() + middle + 1));
        EXPECT_TRUE(std::is_sorted(widths.rbegin(), widths.rbegin() + middle + 1));
        // At least three rows at the widest width show straight vertical sides rather than a
        // single diamond point.
        EXPECT_GE(std::count(widths.begin(), widths.end(), widest), 3);
    }
}

TEST_F(HexBokeh, CompleteRunMakesAlphaOpaqueAndMovesProgress) {
    // Alpha starts at 7 so the check below can tell that the run wrote 255 into every alpha byte.
    Rgba image(24, 18, 90, 7), mask(24, 18, 255);
    image.set(5, 5, 250);
    UseImage(image);
    _ProgressBase = 25.0f;
    SetProgressFunction(RecordProgress);
    HexBokehBlur(image.bytes.data(), mask.bytes.data(), 15.0f, 0.7f, 1.0f, 24.0f / kLine, 1.0f);
    for (size_t i = 3; i < image.bytes.size(); i += 4) ASSERT_EQ(image.bytes[i], 255);
    // t = (25/2 + 50 - 25) / 100 = 0.375
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_FLOAT_EQ(g_reports[0], 36.25f);
    EXPECT_FLOAT_EQ(g_reports[1], 47.5f);
    EXPECT_FLOAT_EQ(g_reports[2], 58.75f);
    EXPECT_FLOAT_EQ(_ProgressBase.load(), 62.5f);
}

TEST_F(HexBokeh, StopKeepsTheImageOfTheLastWrittenPass) {
    Rgba original(24, 18, 30), mask(24, 18, 255);
    original.set(12, 9, 240);
    original.set(3, 2, 180);
    UseImage(original);
    // With d = 24/6 = 4, the step 1/d times the width of 24 gives a line of kLine pixels.
    const float d = 24.0f / kLine;

    // Two passes by hand: vertical into a scratch image, then the rising slant back.
    Rgba first(24, 18), twoPasses = original;
    BokehLinePass(first.bytes.data(), original.bytes.data(), mask.bytes.data(), kSamples, 1.0f, 1.0f, 0.0f, 1.0f / d);
    // 0.866 and 0.5 are the cosine and sine of 30 degrees. The negative y makes this line slant
    // upward.
    BokehLinePass(twoPasses.bytes.data(), first.bytes.data(), mask.bytes.data(), kSamples, 1.0f, 1.0f, 0.866f / d,
                  -0.5f / d);

    struct Case {
        const char* name;
        bool stopBefore;
        const Rgba& expected;
    } cases[] = {{"stopped before the first check", true, original}, {"stopped at the first report", false, twoPasses}};
    for (const Case& c : cases) {
        Rgba image = original;
        _ProgressBase = 10.0f;
        _ProcessPreviewState = c.stopBefore ? PROCESSPREVIEWSTATE_BREAK : PROCESSPREVIEWSTATE_RENDERING;
        SetProgressFunction(StopAtFirstReport);
        HexBokehBlur(image.bytes.data(), mask.bytes.data(), kSamples, 1.0f, 1.0f, d, 1.0f);
        EXPECT_EQ(image.bytes, c.expected.bytes) << c.name;
        // A stopped run never advances the progress base.
        EXPECT_FLOAT_EQ(_ProgressBase.load(), 10.0f) << c.name;
    }
}

// The split rows and the eight-lane form against the plain pass: widths below, at and just above
// eight lanes, the vertical and both slants, lines longer than the image, one sample per line.
TEST_F(HexBokeh, ParallelAndFastPassesAreBitIdenticalToThePlainPass) {
    struct Case {
        int W, H;
        float n, fx, fy;
    } cases[] = {{131, 77, 15.0f, 0.0f, 0.1f},  {131, 77, 15.0f, 0.0866f, -0.05f}, {131, 77, 20.0f, 0.12f, 0.07f},
                 {7, 9, 10.0f, 0.3f, 0.2f},      {8, 5, 10.0f, 0.0f, 0.5f},         {9, 12, 10.0f, -0.4f, 0.1f},
                 {40, 30, 20.0f, 2.5f, -1.5f},   {64, 33, 1.0f, 0.2f, 0.1f},        {57, 41, 13.0f, 0.0311f, 0.0197f}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        Rgba in(c.W, c.H), mask(c.W, c.H);
        for (auto& b : in.bytes) b = uint8_t(random());
        // About a third of the mask bytes are full background and the rest are random, so every
        // weighting branch gets exercised.
        for (auto& b : mask.bytes) b = uint8_t(random() % 3 == 0 ? 255 : random());
        UseImage(in);
        // The output is prefilled with 1 and alpha 9, so any byte the pass does not write must
        // also be left alone the same way in the parallel form.
        Rgba plain(c.W, c.H, 1, 9);
        BokehLinePass(plain.bytes.data(), in.bytes.data(), mask.bytes.data(), c.n, 0.8f, 1.1f, c.fx, c.fy);
        for (const bool fast : {false, true}) {
            _UseFastKernels = fast;
            Rgba parallel(c.W, c.H, 1, 9);
            BokehLinePassParallel(parallel.bytes.data(), in.bytes.data(), mask.bytes.data(), c.n, 0.8f, 1.1f, c.fx,
                                  c.fy);
            EXPECT_EQ(plain.bytes, parallel.bytes) << c.W << "x" << c.H << " n " << c.n << " fast " << fast;
        }
        // Turns the fast kernels back on for the remaining cases and tests.
        _UseFastKernels = true;
    }
}

TEST_F(HexBokeh, SampleCountAndLineLengthPerModeAndSize) {
    struct Case {
        uint8_t mode;
        float effectSize, samples, length;
    } cases[] = {
        {BOKEH_GPU, 5, 10, 4},   {BOKEH_GPU, 10, 10, 6},   {BOKEH_GPU, 15, 10, 8},   {BOKEH_GPU, 20, 15, 14},
        {BOKEH_SOFT, 5, 10, 6},  {BOKEH_SOFT, 10, 10, 10}, {BOKEH_SOFT, 15, 20, 14}, {BOKEH_SOFT, 20, 20, 18},
        {BOKEH_AMP, 5, 15, 4},   {BOKEH_AMP, 10, 15, 6},   {BOKEH_AMP, 15, 15, 8},   {BOKEH_AMP, 20, 15, 14},
    };
    for (const Case& c : cases) {
        // Only the amplifying mode gets amplification above 1. The GPU and amplifying modes share
        // line lengths but use different sample counts.
        const BokehSampling s = BokehModeSampling(c.mode, c.effectSize / 5.0f, c.effectSize);
        EXPECT_FLOAT_EQ(s.samples, c.samples) << "mode " << int(c.mode) << " size " << c.effectSize;
        EXPECT_FLOAT_EQ(s.lineLength(), c.length) << "mode " << int(c.mode) << " size " << c.effectSize;
        EXPECT_FLOAT_EQ(s.amplification, c.mode == BOKEH_AMP ? 1.1f : 1.0f);
    }
}

// Gives an opaque image of one colour. With red 255 it serves as an all-background mask.
PlatformImage ImageOf(int w, int h, QRgb fill) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(fill);
    return PlatformImage(image);
}

TEST_F(HexBokeh, ProcessBokehSpreadsBackgroundHighlightsAndKeepsTheSource) {
    QImage photo(60, 40, QImage::Format_RGB32);
    photo.fill(qRgb(20, 20, 20));
    photo.setPixel(30, 20, qRgb(250, 250, 250));
    const PlatformImage source(photo);
    _CurrentParams->bokehType = BOKEH_GPU;
    _CurrentParams->effectSize = 10;

    const PlatformImage result = ProcessBokeh(source, ImageOf(60, 40, qRgb(255, 0, 0)), 2.0f, 1.0f);
    ASSERT_FALSE(result.isNull());
    ASSERT_EQ(result.bitmap().size(), photo.size());
    // ProcessBokeh must return a new image and leave the source pixels untouched.
    EXPECT_EQ(source.bitmap().pixel(30, 19), qRgb(20, 20, 20));
    // Under a background mask with blend 1 the highlight spreads a few pixels, and only so far.
    const QImage out = result.bitmap().convertToFormat(QImage::Format_RGB32);
    for (const QPoint lit : {QPoint(30, 17), QPoint(27, 20), QPoint(33, 22)}) EXPECT_EQ(qRed(out.pixel(lit)), 250) << lit.x() << "," << lit.y();
    // Far from the highlight the line maximum is the flat 20, so those pixels keep their value.
    for (const QPoint dark : {QPoint(30, 30), QPoint(45, 20), QPoint(2, 2)}) EXPECT_EQ(qRed(out.pixel(dark)), 20) << dark.x() << "," << dark.y();
}

// Lets the first report pass and stops on the second, so the third pass is the last one written.
void StopAtSecondReport(float, float) {
    if (g_reports.size() == 1) _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    g_reports.push_back(0.0f);
}

// The fast form writes the passes into the result and its buffer in turn, reading the source
// itself; stopped after any pass or not, it leaves the bytes of the plain form in place.
TEST_F(HexBokeh, FastBokehOfSourceMatchesThePlainFormStoppedOrNot) {
    QImage photo(67, 45, QImage::Format_ARGB32);
    std::mt19937 random(3);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgba(random() % 256, random() % 256, random() % 256, 255 - (x + y) % 2));
    QImage maskImage(67, 45, QImage::Format_RGB32);
    for (int y = 0; y < maskImage.height(); ++y)
        for (int x = 0; x < maskImage.width(); ++x) maskImage.setPixel(x, y, qRgb(x < 20 ? 0 : 255, 0, 0));
    const PlatformImage source(photo), mask(maskImage);
    const cv::Mat S = MatFromUIImage(source);

    struct Stop {
        const char* name;
        bool before;
        ProgressFunction progress;
    } stops[] = {{"not stopped", false, RecordProgress},
                 {"stopped after the first pass", true, RecordProgress},
                 {"stopped after the second pass", false, StopAtFirstReport},
                 {"stopped after the third pass", false, StopAtSecondReport}};
    for (const uint8_t mode : {BOKEH_GPU, BOKEH_SOFT, BOKEH_AMP}) {
        _CurrentParams->bokehType = mode;
        _CurrentParams->effectSize = 10;
        for (const Stop& stop : stops) {
            cv::Mat results[2];
            for (const bool fast : {false, true}) {
                _UseFastKernels = fast;
                g_reports.clear();
                _ProgressBase = 25.0f;
                _ProcessPreviewState = stop.before ? PROCESSPREVIEWSTATE_BREAK : PROCESSPREVIEWSTATE_RENDERING;
                SetProgressFunction(stop.progress);
                cv::Mat& target = results[fast];
                // Both targets start with the same sentinel bytes, so bytes left unwritten must
                // also match between the two forms.
                target = cv::Mat(S.size(), S.type(), cv::Scalar(5, 6, 7, 8));
                ASSERT_TRUE(BokehOfSource(source, S, mask, 2.0f, 0.9f, target)) << stop.name;
            }
            _UseFastKernels = true;
            EXPECT_EQ(cv::norm(results[0], results[1], cv::NORM_INF), 0.0) << stop.name << ", mode " << int(mode);
        }
    }
}

// Without memory for its passes the bokeh gives no image rather than the unblurred photo.
TEST_F(HexBokeh, ProcessBokehGivesNilWhenItsPassBufferCannotBeHad) {
    _CurrentParams->bokehType = BOKEH_GPU;
    _CurrentParams->effectSize = 10;
    const PlatformImage source = ImageOf(60, 40, qRgb(90, 90, 90));
    // The failure switch is turned off right after the call. The second call proves the bokeh
    // works again once memory can be had.
    SetSharedScratchFailureForTesting(true);
    const PlatformImage result = ProcessBokeh(source, ImageOf(60, 40, qRgb(255, 0, 0)), 2.0f, 1.0f);
    SetSharedScratchFailureForTesting(false);
    EXPECT_TRUE(result.isNull());
    EXPECT_FALSE(ProcessBokeh(source, ImageOf(60, 40, qRgb(255, 0, 0)), 2.0f, 1.0f).isNull());
}

TEST_F(HexBokeh, ProcessBokehRefusesMissingSourceAndMismatchedMask) {
    _CurrentParams->bokehType = BOKEH_AMP;
    _CurrentParams->effectSize = 10;
    const PlatformImage source = ImageOf(50, 30, qRgb(90, 90, 90));
    EXPECT_TRUE(ProcessBokeh(PlatformImage(), ImageOf(50, 30, qRgb(255, 0, 0)), 2.0f, 1.0f).isNull());
    // Covers a mask one column too narrow, one with twice the height, and a null mask. Each must
    // give no image and a log line that mentions the mask.
    for (const PlatformImage& mask : {ImageOf(49, 30, qRgb(255, 0, 0)), ImageOf(50, 60, qRgb(255, 0, 0)), PlatformImage()}) {
        const testing_support::ScopedTrace trace;
        testing::internal::CaptureStderr();
        const PlatformImage result = ProcessBokeh(source, mask, 2.0f, 1.0f);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(result.isNull());
        EXPECT_NE(log.find("mask"), std::string::npos) << log;
    }
}

}  // namespace

// n = 1: a single sample per line, at its start (A = -0.5), of full weight; every pixel is written.
TEST_F(HexBokeh, OneSamplePerLineTakesTheLineStart) {
    Rgba in(40, 40, 120), mask(40, 40, 0), out(40, 40, 0);
    for (int x = 0; x < 40; ++x) in.set(x, 20, 200);
    UseImage(in);
    // Arguments: one sample, blend 0 so only the average is used, amp 1, and a vertical line of
    // kLine pixels.
    BokehLinePass(out.bytes.data(), in.bytes.data(), mask.bytes.data(), 1.0f, 0.0f, 1.0f, 0.0f, float(kLine) / in.W);
    for (int y = 0; y < 40; ++y) {
        // For y = 2 this is -0.5, which truncates to 0 and so reads row 0 (grey 120). For y = 0 it
        // is -2.5, which truncates to -2, so nothing is read and the pixel stays 0. For y = 23 it
        // is 20.5, which gives row 20 (value 200).
        const int source = static_cast<int>(y - kLine / 2 + 0.5f);  // truncated toward zero
        const int expected = source < 0 ? 0 : source == 20 ? 200 : 120;  // outside: skipped, black
        EXPECT_EQ(out.at(7, y)[0], expected) << y;
    }
}
