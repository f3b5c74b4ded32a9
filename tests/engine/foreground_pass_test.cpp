// The whole foreground pass on the working image: parameters, progress, stops and its effect
// on a real photo.
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "platform/image/image_file.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

// Progress values reported during a test, and the report at which the callback asks the pass to
// stop. A value of -1 disables stopping.
std::vector<float> g_reports;
float g_stopAt = -1.0f;

// Setting _TerminateRendering from inside the callback stops the pass right at that report, as a
// user stop would. The 1e-3 tolerance absorbs float error in fractional values such as 65 + 25/3.
void RecordProgress(float done, float total) {
    EXPECT_EQ(total, 100.0f);
    g_reports.push_back(done);
    if (g_stopAt >= 0.0f && std::fabs(done - g_stopAt) < 1e-3f) _TerminateRendering = 1;
}

// Both SetUp and TearDown reset the effect parameters, the render state, the stop flag and the
// progress range. TearDown also clears _ForeImageData, which points into a Mat that dies with the
// test.
class ForegroundPass : public testing::Test {
protected:
    void SetUp() override {
        SetDefaultEffectParams();
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        _TerminateRendering = 0;
        _NoProgress = 0;
        _ForeProgressStart = 0.0f;
        _ForeProgressEnd = 100.0f;
        g_reports.clear();
        g_stopAt = -1.0f;
        SetProgressFunction(RecordProgress);
    }
    void TearDown() override {
        SetProgressFunction(nullptr);
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        _TerminateRendering = 0;
        _ForeProgressStart = 0.0f;
        _ForeProgressEnd = 100.0f;
        _ForeImageData = nullptr;
        SetDefaultEffectParams();
    }

    // Runs the pass on image the way the renderer sets it up.
    static void Run(cv::Mat& image) {
        // Rows are taken as unpadded (_RowBytes is bytes per pixel times width), so the Mat must
        // be continuous. The pass writes its result back into it.
        _ImageWidth = image.cols;
        _ImageHeight = image.rows;
        _BytesPerPixel = static_cast<int32_t>(image.elemSize());
        _RowBytes = _BytesPerPixel * _ImageWidth;
        _ForeImageData = image.data;
        ProcessForeground();
    }
};

// Red, green, blue, alpha with texture on every scale.
cv::Mat TexturedImage(int w, int h) {
    cv::Mat image(h, w, CV_8UC4);
    cv::RNG rng(11);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            // base runs up to 179 + 40 = 219, so blue (220 - base plus noise) stays positive.
            // Alpha follows (i + j) % 256, so tests can see that it is kept.
            const int base = (i * 2 + j) % 180 + ((i / 7 + j / 11) % 2) * 40;
            image.at<cv::Vec4b>(i, j) = cv::Vec4b(cv::saturate_cast<uchar>(base + rng.uniform(0, 30)),
                                                  cv::saturate_cast<uchar>(base / 2 + rng.uniform(0, 30)),
                                                  cv::saturate_cast<uchar>(220 - base + rng.uniform(0, 30)),
                                                  static_cast<uchar>((i + j) % 256));
        }
    return image;
}

// A NORM_INF of zero means every byte of every channel is equal.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0.0; }

// Local contrast: the mean absolute Laplacian of the grey image at half size (the finest
// pyramid level compares every pixel with itself, so the filter works from the next level on).
double MeanAbsLaplacian(const cv::Mat& rgba) {
    cv::Mat grey, laplacian;
    cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
    cv::pyrDown(grey, grey);
    cv::Laplacian(grey, laplacian, CV_32F);
    return cv::mean(cv::abs(laplacian))[0];
}

}  // namespace

TEST_F(ForegroundPass, AlphaOfOneHundredLeavesEverythingAlone) {
    // Alpha 100 must leave the pass without effect, even though the curve, zero saturation and
    // high brightness set here would change pixels. No bytes change, no progress is reported, the
    // progress start stays 0 and the power-table exponent is -1.
    _CurrentParams->foreAlpha = 100.0f;
    _CurrentParams->useCurves = 2;
    _CurrentParams->foreSaturation = 0.0f;
    _CurrentParams->foreBrightness = 100.0f;
    cv::Mat image = TexturedImage(40, 30);
    const cv::Mat original = image.clone();
    Run(image);
    EXPECT_TRUE(SameBytes(image, original));
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(_ForeProgressStart, 0.0f);
    EXPECT_EQ(_PowTableExponent, -1.0f);
}

TEST_F(ForegroundPass, OneLevelKeepsThePixelsAndZeroSaturationMakesThemGrey) {
    const cv::Mat original = TexturedImage(48, 36);
    cv::Mat oneLevel;
    // Level counts of 0 and below -1 work as one level.
    for (int layers : {1, 0, -7}) {
        // Level counts of 1, 0 and -7 must give byte-identical results, each within one level of
        // the original, since one level has no detail to change.
        SCOPED_TRACE(testing::Message() << "nLayers " << layers);
        _CurrentParams->nLayers = layers;
        _CurrentParams->foreSaturation = 100.0f;
        cv::Mat image = original.clone();
        Run(image);
        EXPECT_LE(cv::norm(image, original, cv::NORM_INF), 1.0);
        // oneLevel keeps the first run's buffer, because assigning a new clone to image rebinds
        // image only.
        if (oneLevel.empty()) oneLevel = image;
        EXPECT_TRUE(SameBytes(image, oneLevel));

        _CurrentParams->foreSaturation = 0.0f;
        image = original.clone();
        Run(image);
        for (int i = 0; i < image.rows; ++i)
            for (int j = 0; j < image.cols; ++j) {
                const cv::Vec4b p = image.at<cv::Vec4b>(i, j), o = original.at<cv::Vec4b>(i, j);
                ASSERT_EQ(p[0], p[1]);
                ASSERT_EQ(p[1], p[2]);
                // Zero saturation makes each pixel grey at its truncated weighted luminance, with
                // alpha untouched.
                ASSERT_NEAR(p[0], std::trunc(0.299 * o[0] + 0.587 * o[1] + 0.114 * o[2]), 1);
                ASSERT_EQ(p[3], o[3]) << "alpha";
            }
    }
}

// Reports come at start + 10 and start + 15, then level steps share the span up to 90 evenly, then
// 95 and 100. With 5 levels from 0 the steps are 15, 40, 65, 90, 25 apart; from 50 they run from
// 65 to 90, 25/3 apart. Two levels have no middle steps.
TEST_F(ForegroundPass, ProgressRunsFromTheStartToOneHundred) {
    struct Case {
        int layers;
        float start;
        bool noProgress;
        std::vector<float> expected;
    } cases[] = {
        {2, 0.0f, false, {10, 15, 95, 100}},
        {5, 0.0f, false, {10, 15, 15, 40, 65, 90, 95, 100}},
        {5, 50.0f, false, {60, 65, 65, 65 + 25.0f / 3, 65 + 50.0f / 3, 90, 95, 100}},
        {5, 50.0f, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nLayers " << c.layers << " start " << c.start);
        g_reports.clear();
        _CurrentParams->nLayers = c.layers;
        _ForeProgressStart = c.start;
        _ForeProgressEnd = 100.0f;
        _NoProgress = c.noProgress;
        cv::Mat image = TexturedImage(64, 48);
        Run(image);
        ASSERT_EQ(g_reports.size(), c.expected.size());
        for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_NEAR(g_reports[k], c.expected[k], 1e-3) << "report " << k;
        // Even with progress off, the pass moves the shared range to start + 15 and 95.
        EXPECT_EQ(_ForeProgressStart, c.start + 15.0f);
        EXPECT_EQ(_ForeProgressEnd, 95.0f);
    }
    // TearDown does not reset _NoProgress, so the test clears it.
    _NoProgress = 0;
}

// A stop at any report up to 95 leaves every byte as it was. The pixels change only after the 95
// report, so only a stop at 100 sees them changed. Each case runs in both the banded and the
// planar form.
TEST_F(ForegroundPass, StopBeforeTheMergeLeavesThePixelsUnchanged) {
    struct Case {
        float stopAt;
        bool changed;
    } cases[] = {{10, false}, {15, false}, {40, false}, {90, false}, {95, false}, {100, true}};
    const cv::Mat original = TexturedImage(64, 48);
    for (const bool bands : {true, false})  // the banded form and the planar one
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "stop at " << c.stopAt << (bands ? " in bands" : " through planes"));
            _TerminateRendering = 0;
            _ForeProgressStart = 0.0f;
            g_reports.clear();
            g_stopAt = c.stopAt;
            cv::Mat image = original.clone();
            _UseFastKernels = bands;
            Run(image);
            // Restored at once, so the next case and later tests run the fast form.
            _UseFastKernels = true;
            EXPECT_EQ(!SameBytes(image, original), c.changed);
            ASSERT_FALSE(g_reports.empty());
            EXPECT_NEAR(g_reports.back(), c.stopAt, 1e-3) << "nothing is reported after the stop";
        }

    // A render asked to break: nothing runs.
    _TerminateRendering = 0;
    // A render already told to break does nothing and reports nothing, even with no stop
    // requested.
    _ProcessPreviewState = PROCESSPREVIEWSTATE_BREAK;
    g_reports.clear();
    g_stopAt = -1.0f;
    cv::Mat image = original.clone();
    Run(image);
    EXPECT_TRUE(SameBytes(image, original));
    EXPECT_TRUE(g_reports.empty());
}

// The pass in bands of rows on the packed pixels against the planar form on one thread: every
// byte the same, over sizes that cut into many bands (odd ones too), channel counts, padded rows,
// level counts, curves, growth, a sigma of 0 and thread counts.
TEST_F(ForegroundPass, BandsGiveTheBytesOfThePlanarForm) {
    struct Case {
        int w, h, channels, padding, layers;
        bool growth;
        int curve;
        float sigma, alpha, saturation, brightness;
    } cases[] = {
        {301, 203, 4, 0, 5, true, 0, 55, 160, 100, 0},
        {131, 701, 4, 0, 5, true, 2, 55, 160, 100, 0},   // many bands; odd rows at every level
        {700, 130, 4, 12, 10, true, 0, 55, 120, 80, 10},  // padded rows; levels held at the count that fits
        {259, 387, 3, 0, -1, false, 4, 30, 190, 130, -20},
        {133, 265, 1, 3, 2, false, 0, 55, 60, 100, 0},
        {190, 261, 4, 0, 1, false, 6, 55, 160, 0, 5},
        {97, 1, 4, 0, 5, true, 0, 55, 160, 100, 0},
        {2, 390, 4, 0, 5, true, 0, 55, 160, 100, 0},
        {121, 163, 4, 0, 5, true, 1, 0, 160, 100, 0},  // sigma 0: the remapping keeps every pixel
        {641, 481, 4, 0, -1, true, 0, 55, 160, 100, 0},  // coarser levels large enough to split
    };
    const int threads = cv::getNumThreads();
    // Progress is off for the whole table of cases and is switched back on after it.
    _NoProgress = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels << " levels " << c.layers);
        const cv::Mat rgba = TexturedImage(c.w, c.h);
        cv::Mat packed;
        if (c.channels == 4) packed = rgba;
        if (c.channels == 3) cv::cvtColor(rgba, packed, cv::COLOR_RGBA2RGB);
        // The one-channel case takes the green channel.
        if (c.channels == 1) cv::extractChannel(rgba, packed, 1);
        // Padded frames hold 77 in the extra columns, and _RowBytes below takes the padded step,
        // so both forms must stride past these bytes.
        cv::Mat frame(c.h, c.w + c.padding, packed.type(), cv::Scalar::all(77));
        packed.copyTo(frame.colRange(0, c.w));
        _CurrentParams->nLayers = c.layers;
        _CurrentParams->layerSigmaGrowth = c.growth;
        _CurrentParams->useCurves = c.curve;
        _CurrentParams->foreSigma = c.sigma;
        _CurrentParams->foreAlpha = c.alpha;
        _CurrentParams->foreSaturation = c.saturation;
        _CurrentParams->foreBrightness = c.brightness;
        // Each run works on its own copy of the frame and restores the thread count and
        // _UseFastKernels, so runs and cases do not affect each other.
        const auto run = [&](bool fast, int runThreads) {
            cv::Mat image = frame.clone();
            _ImageWidth = c.w;
            _ImageHeight = c.h;
            _BytesPerPixel = c.channels;
            _RowBytes = static_cast<int32_t>(image.step[0]);
            _ForeImageData = image.data;
            _UseFastKernels = fast;
            cv::setNumThreads(runThreads);
            ProcessForeground();
            cv::setNumThreads(threads);
            _UseFastKernels = true;
            return image;
        };
        // The planar form on one thread is the reference. It must change the frame, or agreement
        // would prove nothing.
        const cv::Mat plain = run(false, 1);
        EXPECT_FALSE(SameBytes(plain, frame));
        // The band cuts follow the thread count.
        for (const int bandThreads : {threads, 3, 1}) {
            // The thread count changes where the bands are cut, and no cut may change a byte.
            SCOPED_TRACE(testing::Message() << bandThreads << " threads");
            EXPECT_TRUE(SameBytes(run(true, bandThreads), plain));
        }
    }
    _NoProgress = 0;
}

// The pass with the blend made band by band against the pass and then the whole blend, on one
// thread in the plain forms: the same bytes, over band cuts, channel counts, mask kinds and
// padded rows; a pass that does not write the pixels (off, or stopped) leaves the blend undone.
TEST_F(ForegroundPass, BlendAfterEachBandGivesTheBytesOfTheBlendAfterThePass) {
    struct Case {
        int w, h, channels, maskChannels, padding;
        float alpha, stopAt;
        bool blended;
    } cases[] = {
        {301, 203, 4, 1, 0, 160, -1, true},
        {131, 701, 4, 4, 0, 160, -1, true},  // many bands, a four-channel mask
        {200, 130, 4, 1, 8, 120, -1, true},  // padded rows
        {97, 65, 3, 1, 0, 160, -1, true},
        {97, 65, 4, 1, 0, 100, -1, false},  // the pass is off
        {97, 65, 4, 1, 0, 160, 95, false},  // stopped before it writes
    };
    const int threads = cv::getNumThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels << " mask " << c.maskChannels
                                        << " alpha " << c.alpha << " stop " << c.stopAt);
        const cv::Mat rgba = TexturedImage(c.w, c.h);
        cv::Mat packed = rgba;
        if (c.channels == 3) cv::cvtColor(rgba, packed, cv::COLOR_RGBA2RGB);
        cv::Mat frame(c.h, c.w + c.padding, packed.type(), cv::Scalar::all(77));
        packed.copyTo(frame.colRange(0, c.w));
        // image0 is the frame without its padding. Flipping it left to right gives a background
        // that differs in most places, so a blend shows.
        const cv::Mat image0 = frame.colRange(0, c.w);
        cv::Mat background;
        cv::flip(image0, background, 1);
        // A random mask with one or four channels, depending on the case.
        cv::Mat mask(c.h, c.w, CV_8UC(c.maskChannels));
        cv::randu(mask, 0, 256);
        _CurrentParams->foreAlpha = c.alpha;
        const auto run = [&](bool fast, bool& blended) {
            cv::Mat whole = frame.clone();
            // A view into whole: the pass writes through the view, and whole, padding included, is
            // what the lambda returns and the test compares.
            cv::Mat image = whole.colRange(0, c.w);
            _ImageWidth = c.w;
            _ImageHeight = c.h;
            _BytesPerPixel = c.channels;
            _RowBytes = static_cast<int32_t>(image.step[0]);
            _ForeImageData = image.data;
            _TerminateRendering = 0;
            _ForeProgressStart = 0.0f;
            g_stopAt = c.stopAt;
            _UseFastKernels = fast;
            // The plain path runs on one thread and blends after the whole pass. The fast path
            // blends band by band and reports whether it did.
            if (!fast) cv::setNumThreads(1);
            if (fast) {
                blended = ProcessForegroundThenBlend(image, background, mask);
            } else {
                ProcessForeground();
                blended = false;
            }
            // A blend is added here only when the fast path did not blend and the case expects
            // one, so passes that are off or stopped leave the frame alone.
            if (!blended && c.blended) BlendByMask(image, background, mask);
            cv::setNumThreads(threads);
            _UseFastKernels = true;
            _TerminateRendering = 0;
            return whole;
        };
        bool blended = false;
        const cv::Mat plain = run(false, blended);
        const cv::Mat fast = run(true, blended);
        // blended holds the flag from the fast run, the second call.
        EXPECT_EQ(blended, c.blended);
        EXPECT_TRUE(SameBytes(fast, plain));
        // The reference changes the frame exactly when a blend is expected.
        EXPECT_EQ(SameBytes(plain, frame), !c.blended);
    }
    g_stopAt = -1.0f;
}

// Alphas of 200 and 250 must give the bytes of 199 and a power-table exponent of 0.01, with the
// table still starting at 0.
TEST_F(ForegroundPass, AlphaAtOrAboveTwoHundredIsHeldBelowIt) {
    const cv::Mat original = TexturedImage(40, 30);
    _CurrentParams->foreAlpha = 199.0f;
    cv::Mat held = original.clone();
    Run(held);
    for (float alpha : {200.0f, 250.0f}) {
        SCOPED_TRACE(testing::Message() << "foreAlpha " << alpha);
        _CurrentParams->foreAlpha = alpha;
        cv::Mat image = original.clone();
        Run(image);
        EXPECT_FLOAT_EQ(_PowTableExponent, 0.01f);
        EXPECT_EQ(_PowTable[0], 0.0f);
        EXPECT_TRUE(SameBytes(image, held));
    }
    EXPECT_FALSE(SameBytes(held, original));
}

TEST_F(ForegroundPass, StrengthensOrSoftensTheDetailOfAPhoto) {
    // On failure the read result carries an error, which the assertion prints. MatFromUIImage must
    // give four 8-bit channels for MeanAbsLaplacian's RGBA conversion.
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const cv::Mat photo = MatFromUIImage(read.image);
    ASSERT_EQ(photo.type(), CV_8UC4);
    const double before = MeanAbsLaplacian(photo);

    cv::Mat strong = photo.clone();  // the defaults: foreAlpha 160, foreSigma 55, 5 levels
    Run(strong);
    // The defaults must raise local contrast by more than 30%, and alpha 40 below must lower it by
    // at least 5%.
    EXPECT_GT(MeanAbsLaplacian(strong), before * 1.3);

    _CurrentParams->foreAlpha = 40.0f;
    cv::Mat soft = photo.clone();
    Run(soft);
    EXPECT_LT(MeanAbsLaplacian(soft), before * 0.95);
}
