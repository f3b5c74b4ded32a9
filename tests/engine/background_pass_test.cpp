/*
 * Tests the background pass on a four-byte working image. The pass blurs the three colour planes
 * with the kernel its blur type selects and can then distort them; each test rebuilds the expected
 * bytes by running those kernels and ApplyDistortion directly. The fixture saves the render
 * globals, puts the pass in a rendering state and restores everything afterwards, and UseImage
 * points the globals at a cv::Mat. Progress goes through a recorder or a stop hook installed with
 * SetProgressFunction, so tests can check report values or stop part way. Other tests compare fast
 * and plain forms byte for byte and check that empty or odd images stay untouched.
 */
#include "engine/background_kernels.h"
#include "engine/background_pass.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/noise_distortion.h"
#include "engine/render_state.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<uint8_t>;

// Fills every byte, including each pixel's fourth byte, from an mt19937 seeded with `seed`, so
// equal seeds give equal images; indexing data up to total() * 4 relies on a freshly allocated Mat
// being continuous.
cv::Mat RandomImage(int rows, int cols, uint32_t seed) {
    cv::Mat image(rows, cols, CV_8UC4);
    std::mt19937 rng(seed);
    for (size_t k = 0; k < image.total() * 4; ++k) image.data[k] = static_cast<uint8_t>(rng() & 255);
    return image;
}

// Copies the first three bytes of each four-byte pixel into three separate planes, the layout the
// blur kernels and ApplyDistortion take; like RandomImage it indexes data as one continuous block,
// so it suits whole images, not column views.
std::vector<Plane> ColourPlanes(const cv::Mat& image) {
    std::vector<Plane> planes(3, Plane(image.total()));
    for (size_t k = 0; k < image.total(); ++k)
        for (int c = 0; c < 3; ++c) planes[c][k] = image.data[4 * k + c];
    return planes;
}

// The fourth byte of every pixel, so a test can check that the pass leaves it as it was.
Plane AlphaPlane(const cv::Mat& image) {
    Plane alpha(image.total());
    for (size_t k = 0; k < image.total(); ++k) alpha[k] = image.data[4 * k + 3];
    return alpha;
}

// Progress values in the order they arrive; SetUp and each progress case clear it.
std::vector<float> g_reports;
// Checks that each report is out of 100 and keeps only the done value.
void RecordProgress(float done, float total) {
    EXPECT_EQ(total, 100.0f);
    g_reports.push_back(done);
}

// Holds the render globals at a rendering state around one test and restores them after it.
class BackgroundPassTest : public ::testing::Test {
protected:
    // Saves what the tests change, then resets the parameters to their defaults and enters the
    // rendering state. In any other state the pass only sets the default centre, as the end of
    // StopRequestLeavesTheImageAsItWas shows.
    void SetUp() override {
        savedParams_ = *_CurrentParams;
        savedState_ = _ProcessPreviewState.load();
        savedCx_ = _EffectCenterX.load();
        savedCy_ = _EffectCenterY.load();
        savedBase_ = _ProgressBase.load();
        *_CurrentParams = EffectParams{};
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        _TerminateRendering = 0;
        _NoProgress = 0;
        _PreviewScale = 1.0f;
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;
        _ProgressBase = 0.0f;
        g_reports.clear();
    }
    // Clears _BackImageData so the global no longer points at this test's image once that image is
    // freed, drops the progress hook, and hands OpenCV back its default thread count with -1.
    void TearDown() override {
        *_CurrentParams = savedParams_;
        _ProcessPreviewState = savedState_;
        _TerminateRendering = 0;
        _NoProgress = 0;
        _EffectCenterX = savedCx_;
        _EffectCenterY = savedCy_;
        _ProgressBase = savedBase_;
        _BackImageData = nullptr;
        SetProgressFunction(nullptr);
        cv::setNumThreads(-1);
    }
    // Takes the row bytes from step[0], not width × 4, so a colRange view whose rows lie further
    // apart than its width also works; the Mat must outlive the calls that use these globals.
    static void UseImage(cv::Mat& image) {
        _ImageWidth = image.cols;
        _ImageHeight = image.rows;
        _BytesPerPixel = static_cast<int32_t>(image.elemSize());
        _RowBytes = static_cast<int32_t>(image.step[0]);
        _BackImageData = image.data;
    }

private:
    EffectParams savedParams_{};
    uint8_t savedState_ = 0;
    float savedCx_ = 0, savedCy_ = 0, savedBase_ = 0;
};

// The kernel a blur type runs, with the length the test expects for the plane.
void RunExpectedKernel(uint8_t blurType, Plane& plane, int32_t w, int32_t h, float length, float angle) {
    // Spin and zoom are centred at (w / 2, h / 2) with integer division, the centre the pass
    // itself picks when a case leaves the effect centre at the origin; other blur types run no
    // kernel.
    switch (blurType) {
        case BLUR_GAUSS: GaussBlurPlane(plane.data(), w, h, length); break;
        case BLUR_RADIAL: SpinBlurPlane(plane.data(), w, h, length, w / 2, h / 2); break;
        case BLUR_ZOOM: ZoomBlurPlane(plane.data(), w, h, length, w / 2, h / 2); break;
        case BLUR_MOTION: MotionBlurPlane(plane.data(), w, h, length, angle); break;
        case BLUR_RANDOM: NoiseBlurPlane(plane.data(), w, h, length, 90.0f, angle); break;
        default: break;
    }
}

// Each case sets only the parameters that change the blur length or the distortion amount, then
// checks every colour plane of the pass against its kernel and distortion run directly, with the
// alpha bytes kept.
TEST_F(BackgroundPassTest, StrengthFromWidthSizeTypeAndAberration) {
    struct Case {
        std::string name;
        int width, height;
        uint8_t blurType;
        float turbulenceType;
        uint8_t starType;
        float aberration;
        float lengths[3];     // per plane, as passed to the kernel
        float distortion[3];  // _DistortionAmount per plane; 0: no distortion
    };
    // With aberration 20 the first and third planes get 40 × (1 − 20/210) ≈ 36.19 and 40 × (1 +
    // 20/210) ≈ 43.81 around the middle plane's 40.
    const float less = 40.0f * (1.0f - 20.0f / 210.0f);
    const float more = 40.0f * (1.0f + 20.0f / 210.0f);
    // At effect size 10, widths from 999 to 1024 give the lengths in the first cases, and 2000
    // doubles motion from 70 to 140. Sprite type 6 and distortion each multiply motion by 1.5,
    // giving 105 for one and 157.5 for both; star type 5 changes nothing. Zoom aberration 20 gives
    // 10 × 1.2, 10 and 10 × 0.8.
    const Case cases[] = {
        {"gauss", 1024, 32, BLUR_GAUSS, 0, 0, 0, {15, 15, 15}, {}},
        {"spin", 1024, 32, BLUR_RADIAL, 0, 0, 0, {5, 5, 5}, {}},
        {"zoom", 1024, 32, BLUR_ZOOM, 0, 0, 0, {10, 10, 10}, {}},
        {"motion", 1024, 32, BLUR_MOTION, 0, 0, 0, {70, 70, 70}, {}},
        {"noise", 1024, 32, BLUR_RANDOM, 0, 0, 0, {50, 50, 50}, {}},
        {"999 wide", 999, 4, BLUR_MOTION, 0, 0, 0, {70, 70, 70}, {}},
        {"1000 wide", 1000, 4, BLUR_MOTION, 0, 0, 0, {70, 70, 70}, {}},
        {"2000 wide", 2000, 4, BLUR_MOTION, 0, 0, 0, {140, 140, 140}, {}},
        {"bokeh sprites", 1024, 8, BLUR_MOTION, 0, 6, 0, {105, 105, 105}, {}},
        {"star sprites", 1024, 8, BLUR_MOTION, 0, 5, 0, {70, 70, 70}, {}},
        {"zoom aberration", 1024, 32, BLUR_ZOOM, 0, 0, 20, {12, 10, 8}, {}},
        {"gauss ignores aberration", 1024, 32, BLUR_GAUSS, 0, 0, 20, {15, 15, 15}, {}},
        {"distortion aberration", 240, 40, BLUR_NONE, 1, 0, 20, {}, {less, 40, more}},
        {"motion with distortion", 1024, 8, BLUR_MOTION, 3, 0, 0, {105, 105, 105}, {40, 40, 40}},
        {"motion, distortion, sprites", 1024, 8, BLUR_MOTION, 4, 7, 0, {157.5f, 157.5f, 157.5f}, {40, 40, 40}},
    };
    for (const Case& c : cases) {
        *_CurrentParams = EffectParams{};
        _CurrentParams->blurType = c.blurType;
        _CurrentParams->turbulenceType = c.turbulenceType;
        _CurrentParams->starType = c.starType;
        _CurrentParams->aberration = c.aberration;
        _CurrentParams->effectSize = 10.0f;
        _CurrentParams->angle = 30.0f;
        _CurrentParams->randomSeed = 1.0f;
        _CurrentParams->turbulenceSize = 6.0f;
        _CurrentParams->turbulenceProportion = 20.0f;
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;

        // Mat rows are the height and columns the width; the seed is fixed so every case starts
        // from the same bytes.
        cv::Mat image = RandomImage(c.height, c.width, 9);
        const cv::Mat original = image.clone();
        UseImage(image);
        // What the pass should do, from the lengths and amounts of the case.
        std::vector<Plane> expected = ColourPlanes(original);
        if (c.blurType != BLUR_NONE)
            for (int i = 0; i < 3; ++i) RunExpectedKernel(c.blurType, expected[i], c.width, c.height, c.lengths[i], 30);
        // Repeats what the pass is expected to set for turbulence size 6 and proportion 20: a
        // middle centre, scale 0.5/6 and proportion 0.2. The centre then goes back to the origin
        // so the pass starts from the state the case set up.
        if (c.turbulenceType != 0) {
            _EffectCenterX = static_cast<float>(c.width / 2);
            _EffectCenterY = static_cast<float>(c.height / 2);
            _DistortionScale = 0.5f / 6.0f;
            _DistortionProportion = 0.2f;
            for (int i = 0; i < 3; ++i) {
                const Plane input = expected[i];
                _DistortionAmount = c.distortion[i];
                ApplyDistortion(expected[i].data(), input.data());
            }
            _EffectCenterX = 0.0f;
            _EffectCenterY = 0.0f;
        }

        // The argument is the no-progress flag, which the pass keeps in _NoProgress, as
        // ProgressOfTheBlurAndDistortionStages checks.
        ProcessBackground(0);
        const std::vector<Plane> result = ColourPlanes(image);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(result[i], expected[i]) << c.name << " plane " << i;
        EXPECT_EQ(AlphaPlane(image), AlphaPlane(original)) << c.name;
        // Guards against a case passing only because neither side changed anything.
        EXPECT_NE(result, ColourPlanes(original)) << c.name;
        if (c.turbulenceType != 0) {
            // Planes are distorted in order, so the amount left in the global is the third
            // plane's.
            EXPECT_FLOAT_EQ(_DistortionAmount, c.distortion[2]) << c.name;
        }
    }
}

// Expected scales: size 0 gives 0 and 14 gives 0.5/14, while 15 and 30 give 0.5/45 and 0.5/90,
// three times the size in the divisor. A proportion of −30 becomes −0.3.
TEST_F(BackgroundPassTest, DistortionFrequencyAndProportion) {
    struct Case {
        float turbulenceSize, scale;
    };
    for (Case c : {Case{0, 0}, Case{14, 0.5f / 14}, Case{15, 0.5f / 45}, Case{30, 0.5f / 90}}) {
        _CurrentParams->turbulenceType = TURBULENCE_TURBULENCE;
        _CurrentParams->turbulenceSize = c.turbulenceSize;
        _CurrentParams->turbulenceProportion = -30.0f;
        _CurrentParams->effectSize = 10.0f;
        cv::Mat image = RandomImage(12, 16, 1);
        UseImage(image);
        ProcessBackground(0);
        EXPECT_FLOAT_EQ(_DistortionScale, c.scale) << c.turbulenceSize;
        EXPECT_FLOAT_EQ(_DistortionProportion, -0.3f);
    }
}

// Default parameters select no blur and no distortion, so the image must stay the same. X −3 still
// becomes 20, which is 41 / 2, while Y 7.5 is kept. After the pass, rand() giving the value that
// followed srand(0) shows the pass reseeds as srand(0) does, despite srand(77).
TEST_F(BackgroundPassTest, NothingToDoStillDefaultsTheCentreAndReseeds) {
    cv::Mat image = RandomImage(30, 41, 2);
    const cv::Mat original = image.clone();
    UseImage(image);
    std::srand(0);
    const int first = std::rand();
    std::srand(77);
    _EffectCenterX = -3.0f;
    _EffectCenterY = 7.5f;
    ProcessBackground(0);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);
    EXPECT_EQ(_EffectCenterX.load(), 20.0f);
    EXPECT_EQ(_EffectCenterY.load(), 7.5f);
    EXPECT_EQ(std::rand(), first);
}

// The table holds every expected report. A lone blur from 0 reports 0, 16.665 and 33.33 and leaves
// the base at 50. Blur with distortion from 20 steps by 4.9995 from 20 and again from 35, leaving
// 35. With the no-progress flag there are no reports and the base ends at 25.
TEST_F(BackgroundPassTest, ProgressOfTheBlurAndDistortionStages) {
    struct Case {
        std::string name;
        uint8_t blurType;
        float turbulenceType;
        float base;
        uint8_t noProgress;
        std::vector<float> reports;
        float finalBase;
    };
    const Case cases[] = {
        {"blur", BLUR_GAUSS, 0, 0, 0, {0.0f, 16.665f, 33.33f}, 50},
        {"blur from 25", BLUR_ZOOM, 0, 25, 0, {25.0f, 33.3325f, 41.665f}, 50},
        {"blur and distortion", BLUR_GAUSS, 1, 20, 0, {20.0f, 24.9995f, 29.999f, 35.0f, 39.9995f, 44.999f}, 35},
        {"distortion only", BLUR_NONE, 4, 20, 0, {35.0f, 39.9995f, 44.999f}, 35},
        {"no progress", BLUR_GAUSS, 1, 0, 1, {}, 25},
    };
    SetProgressFunction(RecordProgress);
    for (const Case& c : cases) {
        _CurrentParams->blurType = c.blurType;
        _CurrentParams->turbulenceType = c.turbulenceType;
        _CurrentParams->turbulenceSize = 5.0f;
        _CurrentParams->effectSize = 2.0f;
        _ProgressBase = c.base;
        g_reports.clear();
        cv::Mat image = RandomImage(20, 30, 3);
        UseImage(image);
        ProcessBackground(c.noProgress);
        ASSERT_EQ(g_reports.size(), c.reports.size()) << c.name;
        for (size_t k = 0; k < c.reports.size(); ++k) EXPECT_NEAR(g_reports[k], c.reports[k], 1e-3) << c.name;
        EXPECT_FLOAT_EQ(_ProgressBase.load(), c.finalBase) << c.name;
        EXPECT_EQ(_NoProgress.load(), c.noProgress);
    }
}

// Asks the pass to stop from inside its k-th progress report.
int g_stopAtReport = 0;
// Chooses the stop route: raising _TerminateRendering, or switching the preview state to break.
bool g_stopByTermination = false;
// Counts down on each report and raises the chosen stop only when the count reaches zero; after
// that the count is negative and later reports do nothing.
void StopAtReport(float, float) {
    if (--g_stopAtReport == 0) {
        if (g_stopByTermination)
            _TerminateRendering = 1;
        else
            _ProcessPreviewState = PROCESSPREVIEWSTATE_BREAK;
    }
}

// Motion blur with swirl distortion gives six reports. A stop raised at any of the first five must
// leave every byte of the working image as it was, by either route.
TEST_F(BackgroundPassTest, StopRequestLeavesTheImageAsItWas) {
    SetProgressFunction(StopAtReport);
    for (bool termination : {false, true}) {
        // Six reports: three planes blurred, three distorted; a stop at any of them but the last.
        for (int report = 1; report <= 5; ++report) {
            // The previous iteration left one stop raised, so both are lowered before the next
            // run.
            _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
            _TerminateRendering = 0;
            g_stopAtReport = report;
            g_stopByTermination = termination;
            *_CurrentParams = EffectParams{};
            _CurrentParams->blurType = BLUR_MOTION;
            _CurrentParams->useBW = 1;
            _CurrentParams->turbulenceType = TURBULENCE_SWIRL;
            _CurrentParams->turbulenceSize = 4.0f;
            _CurrentParams->effectSize = 5.0f;
            cv::Mat image = RandomImage(24, 36, 4);
            const cv::Mat original = image.clone();
            UseImage(image);
            ProcessBackground(0);
            EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0) << "report " << report;
        }
    }
    // Not rendering from the start: nothing happens, but the centre is defaulted.
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    _TerminateRendering = 0;
    g_stopAtReport = 0;
    cv::Mat image = RandomImage(24, 36, 4);
    const cv::Mat original = image.clone();
    UseImage(image);
    _EffectCenterX = 0.0f;
    ProcessBackground(0);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);
    EXPECT_EQ(_EffectCenterX.load(), 18.0f);
}

// The noise blur with aberration and smooth distortion should differ from the source. One thread
// and four threads must agree, and the two four-thread runs also check that repeated runs agree.
TEST_F(BackgroundPassTest, SameInputRendersTheSameOutputWithAnyThreadCount) {
    *_CurrentParams = EffectParams{};
    _CurrentParams->blurType = BLUR_RANDOM;
    _CurrentParams->useBW = 1;
    _CurrentParams->aberration = 30.0f;
    _CurrentParams->angle = 60.0f;
    _CurrentParams->randomSeed = 4.0f;
    _CurrentParams->turbulenceType = TURBULENCE_SMOOTH;
    _CurrentParams->turbulenceSize = 10.0f;
    _CurrentParams->turbulenceProportion = 40.0f;
    _CurrentParams->effectSize = 10.0f;
    const cv::Mat source = RandomImage(90, 130, 5);
    std::vector<cv::Mat> results;
    for (int threads : {1, 4, 4}) {
        cv::setNumThreads(threads);
        cv::Mat image = source.clone();
        UseImage(image);
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;
        ProcessBackground(0);
        results.push_back(image);
    }
    EXPECT_GT(cv::norm(results[0], source, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(results[0], results[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(results[1], results[2], cv::NORM_INF), 0.0);
}

// The pass reading the image it is to copy, in the fast form on all threads, against the copy
// and then the pass in the plain form on one thread: every byte the same (the fourth ones
// included), for each kind of pass, alone and before a distortion, with and without aberration
// (which gives the planes strengths of their own, and the blue plane no zoom at 100); nothing
// written, and false, where the pass changes nothing.
TEST_F(BackgroundPassTest, PassFromTheCopySourceGivesTheBytesOfThePassOnTheCopy) {
    struct Case {
        uint8_t blurType;
        float turbulenceType;
        uint8_t useBW;
        float aberration;
        bool writes;
    } cases[] = {
        {BLUR_GAUSS, 0, 0, 0, true},
        {BLUR_RADIAL, 0, 1, 0, true},
        {BLUR_ZOOM, 0, 0, 0, true},
        {BLUR_ZOOM, 0, 1, 100, true},
        {BLUR_MOTION, 0, 0, 0, true},
        {BLUR_MOTION, 0, 0, 40, true},
        {BLUR_RANDOM, 0, 0, 0, true},
        {BLUR_NONE, TURBULENCE_SMOOTH, 0, 0, true},
        {BLUR_NONE, TURBULENCE_SWIRL, 1, 30, true},
        {BLUR_NONE, TURBULENCE_RADIAL, 0, 50, true},
        {BLUR_GAUSS, TURBULENCE_TURBULENCE, 0, 0, true},
        {BLUR_ZOOM, TURBULENCE_TURBULENCE2, 0, 0, true},
        {BLUR_ZOOM, TURBULENCE_RADIAL, 0, 100, true},
        {BLUR_MOTION, TURBULENCE_SWIRL, 0, 30, true},
        {BLUR_NONE, 0, 1, 0, false},
    };
    // Sets _UseFastKernels back to true however the test ends, since each case switches it off for
    // the plain run.
    struct FastKernelsBack {
        ~FastKernelsBack() { _UseFastKernels = true; }
    } back;
    const cv::Mat source = RandomImage(61, 83, 9);  // fourth bytes not 255
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "blur " << int(c.blurType) << " turbulence " << c.turbulenceType
                                        << " aberration " << c.aberration);
        *_CurrentParams = EffectParams{};
        _CurrentParams->blurType = c.blurType;
        _CurrentParams->turbulenceType = c.turbulenceType;
        _CurrentParams->turbulenceSize = 10.0f;
        _CurrentParams->useBW = c.useBW;
        _CurrentParams->aberration = c.aberration;
        _CurrentParams->angle = 30.0f;
        _CurrentParams->effectSize = 10.0f;
        // Whether the pass writes at all must match what BackgroundPassChangesPixels predicts from
        // the parameters alone.
        EXPECT_EQ(BackgroundPassChangesPixels(*_CurrentParams), c.writes);
        _UseFastKernels = false;
        cv::setNumThreads(1);
        cv::Mat plain = source.clone();
        UseImage(plain);
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;
        ProcessBackground(0);
        _UseFastKernels = true;
        cv::setNumThreads(-1);
        // Filled with 3 so a pass that should write nothing can be told apart from one that writes
        // bytes of its own.
        cv::Mat fast(source.size(), source.type(), cv::Scalar::all(3));
        UseImage(fast);
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;
        // Reads `source` directly and writes into the image UseImage installed; its return value
        // reports whether it wrote.
        EXPECT_EQ(ProcessBackgroundFromCopySource(source.data, 0), c.writes);
        if (c.writes) {
            EXPECT_GT(cv::norm(plain, source, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0.0);
        } else {
            EXPECT_EQ(cv::norm(fast, cv::Mat(source.size(), source.type(), cv::Scalar::all(3)), cv::NORM_INF), 0.0);
        }
    }
}

// Worked bytes: saturation 0 turns (200, 100, 50) into grey 124. Brightness 0.25 lifts 100 to 163,
// and brightness −1 and 1 clamp to 0 and 255. Saturation 3 gives (255, 51, 0). The fourth byte, 7,
// is never changed.
TEST_F(BackgroundPassTest, AdjustBrightnessSaturationOnPixels) {
    struct Case {
        float b, s;
        cv::Vec4b in, out;
    };
    const Case cases[] = {
        {0, 1, {100, 100, 100, 7}, {100, 100, 100, 7}},
        {0, 1, {200, 100, 50, 7}, {200, 99, 50, 7}},
        {0, 0, {200, 100, 50, 7}, {124, 124, 124, 7}},
        {0.25f, 1, {100, 100, 100, 7}, {163, 163, 163, 7}},
        {-1, 1, {200, 100, 50, 7}, {0, 0, 0, 7}},
        {1, 1, {200, 100, 50, 7}, {255, 255, 255, 7}},
        {0, 3, {200, 100, 50, 7}, {255, 51, 0, 7}},
    };
    for (const Case& c : cases) {
        cv::Mat image(2, 3, CV_8UC4, cv::Scalar(c.in[0], c.in[1], c.in[2], c.in[3]));
        UseImage(image);
        AdjustBrightnessSaturation(c.b, c.s);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(image.at<cv::Vec4b>(y, x), c.out) << c.b << " " << c.s;
    }
}

TEST_F(BackgroundPassTest, AdjustBrightnessSaturationFastFormGivesThePlainBytes) {
    // Every byte value in every channel (random pixels), widths around the four pixels of a
    // step, a row step with a gap, and amounts that clamp at both ends or reach NaN.
    struct Amounts {
        float b, s;
    } amounts[] = {{0, 1}, {-1, 1}, {0.75f, 1}, {0.2f, 0.5f}, {0, 0}, {0, 3}, {1, -2}, {-0.3f, 1e30f}, {0, NAN}};
    // A copy of `image` whose first `cols` columns the plain or the fast form adjusted.
    const auto adjusted = [](const cv::Mat& image, int cols, const Amounts& a, bool fast) {
        cv::Mat copy = image.clone();
        cv::Mat part = copy.colRange(0, cols);
        _UseFastKernels = fast;
        UseImage(part);
        AdjustBrightnessSaturation(a.b, a.s);
        _UseFastKernels = true;
        return copy;
    };
    // Widths around multiples of four, with two extra columns that must stay as they are.
    for (const int cols : {1, 3, 4, 5, 9, 67}) {
        cv::Mat source(7, cols + 2, CV_8UC4);
        cv::randu(source, 0, 256);
        for (const Amounts& a : amounts)
            EXPECT_EQ(cv::norm(adjusted(source, cols, a, true), adjusted(source, cols, a, false), cv::NORM_INF), 0.0)
                << cols << " columns, " << a.b << " " << a.s;
    }
    // Every colour once, the fourth bytes varied.
    cv::Mat colours(4096, 4096, CV_8UC4);
    // 4096 × 4096 pixels is 2^24, one for each 24-bit colour, with k × 7 varying the fourth byte.
    for (int k = 0; k < 1 << 24; ++k)
        colours.ptr<cv::Vec4b>()[k] = cv::Vec4b(uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k * 7));
    for (const Amounts& a : {Amounts{0.75f, 1}, Amounts{-0.3f, 0.6f}})
        EXPECT_EQ(cv::norm(adjusted(colours, colours.cols, a, true), adjusted(colours, colours.cols, a, false),
                           cv::NORM_INF),
                  0.0)
            << "every colour, " << a.b << " " << a.s;
}

TEST_F(BackgroundPassTest, AdjustBrightnessSaturationRowsAndTermination) {
    // Rows with a gap: the gap bytes are not pixels and stay.
    cv::Mat wide(4, 6, CV_8UC4, cv::Scalar(200, 100, 50, 9));
    // A view of the first four columns of a six-column image, so each row ends in an eight-byte
    // gap.
    cv::Mat image = wide.colRange(0, 4);
    UseImage(image);
    AdjustBrightnessSaturation(0, 0);
    EXPECT_EQ(cv::norm(image, cv::Mat(4, 4, CV_8UC4, cv::Scalar(124, 124, 124, 9)), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(wide.colRange(4, 6), cv::Mat(4, 2, CV_8UC4, cv::Scalar(200, 100, 50, 9)), cv::NORM_INF), 0.0);

    cv::Mat untouched(4, 4, CV_8UC4, cv::Scalar(200, 100, 50, 9));
    const cv::Mat original = untouched.clone();
    UseImage(untouched);
    // With termination already raised, the adjustment must change no byte.
    _TerminateRendering = 1;
    AdjustBrightnessSaturation(0, 0);
    EXPECT_EQ(cv::norm(untouched, original, cv::NORM_INF), 0.0);
}

// Around a centre of (50, 50), the corner pixel turns fully grey (116) and the centre pixel keeps
// its colour. Half way along the diagonal gives (179, 104, 66).
TEST_F(BackgroundPassTest, RadialDesaturateTowardTheCorners) {
    cv::Mat image(100, 100, CV_8UC4, cv::Scalar(200, 100, 50, 33));
    UseImage(image);
    _EffectCenterX = 50.0f;
    _EffectCenterY = 50.0f;
    RadialDesaturate(image.data, 100, 100, 4);
    EXPECT_EQ(image.at<cv::Vec4b>(0, 0), cv::Vec4b(116, 116, 116, 33));
    EXPECT_EQ(image.at<cv::Vec4b>(50, 50), cv::Vec4b(200, 100, 50, 33));
    const cv::Vec4b between = image.at<cv::Vec4b>(25, 25);  // half way: f = 1/4
    EXPECT_EQ(between, cv::Vec4b(179, 104, 66, 33));

    // A single pixel has no diagonal to measure against: it turns grey, without dividing by 0.
    cv::Mat dot(1, 1, CV_8UC3, cv::Scalar(30, 60, 90));
    _EffectCenterX = 0.0f;
    _EffectCenterY = 0.0f;
    // With three bytes per pixel, (30, 60, 90) becomes grey 60.
    RadialDesaturate(dot.data, 1, 1, 3);
    EXPECT_EQ(dot.at<cv::Vec3b>(0, 0), cv::Vec3b(60, 60, 60));
}

// A length of 0 must leave every byte alone. A length of 3 must equal GaussBlurPlane at 3 on each
// colour plane, with alpha kept.
TEST_F(BackgroundPassTest, BlurAllPlanesIsTheGaussianOfEachPlane) {
    cv::Mat image = RandomImage(30, 40, 6);
    const cv::Mat original = image.clone();
    UseImage(image);
    BlurAllPlanes(0);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);
    BlurAllPlanes(3);
    std::vector<Plane> expected = ColourPlanes(original);
    for (Plane& plane : expected) GaussBlurPlane(plane.data(), 40, 30, 3.0f);
    EXPECT_EQ(ColourPlanes(image), expected);
    EXPECT_EQ(AlphaPlane(image), AlphaPlane(original));
}

// Each size is run with bytes per pixel from 0 to 5, in the fast and the plain form. Sizes 0 and 5
// must produce no buffer; the others split min(bpp, 3) planes, one whole plane after another.
TEST_F(BackgroundPassTest, SplitAndMergeForEveryPixelSize) {
    // The fast and the plain forms, sizes of one row or column and widths off the lane count.
    struct Case {
        bool fast;
        int32_t W, H;
    };
    std::vector<Case> cases;
    for (const bool fast : {true, false})
        for (const auto& [W, H] : {std::pair{5, 3}, {1, 1}, {8, 1}, {1, 9}, {13, 7}, {37, 11}})
            cases.push_back({fast, W, H});
    struct FastKernelsBack {
        ~FastKernelsBack() { _UseFastKernels = true; }
    } back;
    for (const Case& size : cases) {
        for (int bpp = 0; bpp <= 5; ++bpp) {
            SCOPED_TRACE(testing::Message() << (size.fast ? "fast " : "plain ") << size.W << "x" << size.H << " bpp "
                                            << bpp);
            _UseFastKernels = size.fast;
            const int32_t W = size.W;
            const int32_t H = size.H;
            // max(bpp, 1) keeps the buffer non-empty when bpp is 0, so there is always a pointer
            // to pass.
            std::vector<uint8_t> pixels(static_cast<size_t>(W * H * std::max(bpp, 1)));
            for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<uint8_t>(k * 7);
            const std::vector<uint8_t> original = pixels;
            _ImageWidth = W;
            _ImageHeight = H;
            _BytesPerPixel = bpp;
            PlaneBuffer planes;
            SplitToPlanes(pixels.data(), planes);
            if (bpp < 1 || bpp > 4) {
                EXPECT_FALSE(planes) << bpp;
                continue;
            }
            ASSERT_TRUE(planes);
            const int count = std::min(bpp, 3);
            for (int c = 0; c < count; ++c)
                for (int k = 0; k < W * H; ++k) {
                    // Plane c holds byte c of every pixel; each byte is inverted, so the merge can
                    // be checked against the original.
                    ASSERT_EQ(planes[c * W * H + k], original[k * bpp + c]);
                    planes[c * W * H + k] = static_cast<uint8_t>(255 - planes[c * W * H + k]);
                }
            // The merge must empty the buffer and write back only the split bytes; the fourth byte
            // of a four-byte pixel stays as it was.
            MergeFromPlanes(pixels.data(), planes);
            EXPECT_FALSE(planes);
            for (int k = 0; k < W * H; ++k)
                for (int c = 0; c < bpp; ++c)
                    ASSERT_EQ(pixels[k * bpp + c], c < count ? 255 - original[k * bpp + c] : original[k * bpp + c]);
        }
    }
}

// Zero or negative sizes, zero bytes per pixel and five bytes per pixel must leave every one of
// the 64 bytes at 5, whichever of these calls runs.
TEST_F(BackgroundPassTest, EmptyOrOddWorkingImagesAreLeftAlone) {
    _CurrentParams->blurType = BLUR_GAUSS;
    _CurrentParams->turbulenceType = TURBULENCE_RADIAL;
    _CurrentParams->useBW = 1;
    _CurrentParams->effectSize = 10.0f;
    struct Case {
        int32_t w, h, bpp;
    };
    std::vector<uint8_t> pixels(64, 5);
    for (Case c : {Case{0, 4, 4}, Case{4, 0, 4}, Case{4, 4, 0}, Case{2, 2, 5}, Case{-3, 4, 4}}) {
        _ImageWidth = c.w;
        _ImageHeight = c.h;
        _BytesPerPixel = c.bpp;
        _RowBytes = c.w * c.bpp;
        _BackImageData = pixels.data();
        ProcessBackground(0);
        BlurAllPlanes(3);
        if (c.bpp < 3 || c.w < 1 || c.h < 1) AdjustBrightnessSaturation(0.2f, 0.5f);
        for (uint8_t v : pixels) ASSERT_EQ(v, 5) << c.w << "x" << c.h << "x" << c.bpp;
    }
    _ImageWidth = 4;
    _ImageHeight = 4;
    _BytesPerPixel = 4;
    // Valid sizes with no pixel data: the calls only need to return without touching memory.
    _BackImageData = nullptr;
    ProcessBackground(0);
    BlurAllPlanes(3);
    AdjustBrightnessSaturation(0.2f, 0.5f);
}

}  // namespace
