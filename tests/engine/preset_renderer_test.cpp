/*
 * Drives ProcessPreset end to end, on small solid images and on a photo. When the model is marked
 * changed, or the cached background cannot serve, it loads the preset, turns sharpness and size
 * into effectSize and maskFeather, renders the background into _CachedBackground and clears the
 * changed mark; otherwise it reuses the cache. Either way the source's subject is composited over
 * the background through the first channel of a feathered mask. Progress goes to the function set
 * with SetProgressFunction, and _ProcessPreviewState and _TerminateRendering decide where a render
 * stops; the fixture sets these globals before each test and restores them after.
 */
#include "engine/background_kernels.h"
#include "engine/effect_params.h"
#include "engine/hex_bokeh.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "engine/star_sprites.h"
#include "platform/image/image_file.h"
#include "tests/engine/preset_test_folder.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Every progress report as a (done, total) pair, in order; cleared in SetUp and before each render
// whose reports are checked.
std::vector<std::pair<float, float>> g_progress;
void RecordProgress(float done, float total) { g_progress.emplace_back(done, total); }

// A mask image: background 255 in the first channel, a subject rectangle of 0; green 255 so
// that reading any channel but the first shows.
PlatformImage RectMask(cv::Size size, cv::Rect subject) {
    cv::Mat mask(size, CV_8UC4, cv::Scalar(255, 255, 0, 255));
    mask(subject).setTo(cv::Scalar(0, 255, 0, 255));
    return UIImageFromMat(mask);
}

PlatformImage Solid(cv::Size size, cv::Scalar rgba) { return UIImageFromMat(cv::Mat(size, CV_8UC4, rgba)); }

class Renderer : public testing::Test {
protected:
    void SetUp() override {
        SetDefaultEffectParams();
        p.foreAlpha = 100;  // the foreground filter off unless a test turns it on
        // An empty cache, so the first render of a test draws the background itself unless the
        // test caches one.
        InitCachedBackground();
        // The rendering state lets a render run past its stop points; the stop-point test sets the
        // other states.
        _ProcessPreviewState.store(PROCESSPREVIEWSTATE_RENDERING);
        _TerminateRendering.store(0);
        _ProgressBase.store(0.0f);
        _NoProgress.store(0);
        g_progress.clear();
        SetProgressFunction(RecordProgress);
        // Default preset for the fixture's model; "Zoom" loads as blurType 3, which tests read to
        // tell whether a load happened.
        folder.write("zoom", R"({"BlurType": "Zoom"})");
        model.setPreset("zoom");
    }
    void TearDown() override {
        SetProgressFunction(nullptr);
        _ProcessPreviewState.store(PROCESSPREVIEWSTATE_NONE);
        _TerminateRendering.store(0);
        InitCachedBackground();
    }

    // Makes the cached background a solid colour, as a finished render would leave it.
    void CacheSolid(cv::Size size, cv::Scalar rgba) {
        _CachedBackground = cv::Mat(size, CV_8UC4, rgba);
        // Marking the model unchanged makes the next ProcessPreset take this cache instead of
        // loading the preset.
        model.setWasChanged(false);
    }

    PresetFolder folder;
    ModelParams model;
    EffectParams& p = *_CurrentParams;
    const cv::Size small{24, 20};
};

TEST_F(Renderer, SizeAndSharpnessGiveEffectSizeAndFeather) {
    struct Case {
        const char* sharpness;
        const char* size;
        float effectSize;
        float maskFeather;
    };
    // The feather is a base from sharpness (Sharp 0, Normal 15, Smooth 20) plus 0, 0, 5 or 10 for
    // Small, Medium, Large and Giant; the effect size is 5, 10, 15 or 20 by size alone. Smooth
    // with Large gives 20 + 5 = 25, and the unknown "Blurry" keeps the loaded 5 and adds Giant's
    // 10 to give 15.
    const Case cases[] = {
        {"Sharp", "Small", 5, 0},   {"Sharp", "Medium", 10, 0},   {"Sharp", "Large", 15, 5},
        {"Sharp", "Giant", 20, 10}, {"Normal", "Small", 5, 15},   {"Normal", "Medium", 10, 15},
        {"Normal", "Large", 15, 20}, {"Normal", "Giant", 20, 25}, {"Smooth", "Small", 5, 20},
        {"Smooth", "Medium", 10, 20}, {"Smooth", "Large", 15, 25}, {"Smooth", "Giant", 20, 30},
        // Unknown words leave their field as the preset load left it (feather 5, size 10).
        {"Blurry", "Giant", 20, 15}, {"Normal", "Huge", 10, 15},
    };
    for (const Case& c : cases) {
        model.setSharpness(c.sharpness);
        model.setSize(c.size);
        model.setWasChanged(true);
        // Written before each render so the check sees values the render wrote, not those of the
        // last case.
        p.effectSize = -1;
        p.maskFeather = -1;
        EXPECT_FALSE(ProcessPreset(Solid(small, {9, 9, 9, 255}), RectMask(small, {4, 4, 8, 8}), model).isNull());
        EXPECT_EQ(p.effectSize, c.effectSize) << c.sharpness << " " << c.size;
        EXPECT_EQ(p.maskFeather, c.maskFeather) << c.sharpness << " " << c.size;
    }

    // A preset that names a model size renders at that size.
    folder.write("giant", R"({"BlurType": "Blur", "Model Size": "Giant"})");
    model.setPreset("giant");
    model.setSharpness("Normal");
    model.setSize("Small");
    model.setWasChanged(true);
    EXPECT_FALSE(ProcessPreset(Solid(small, {9, 9, 9, 255}), RectMask(small, {4, 4, 8, 8}), model).isNull());
    EXPECT_EQ(model.size(), "Giant");
    EXPECT_EQ(p.effectSize, 20.0f);
    EXPECT_EQ(p.maskFeather, 25.0f);
}

TEST_F(Renderer, MaskIsDilatedAboveFifteenAndBlurred) {
    const cv::Size size(80, 72);
    const cv::Rect subject(18, 14, 40, 36);
    const PlatformImage mask = RectMask(size, subject);
    const PlatformImage black = Solid(size, {0, 0, 0, 255});
    // Pairs of feather and ellipse width: up to 15 there is no dilation; above it the width is the
    // feather minus 14, so 20, 25 and 30 give 6, 11 and 16.
    const std::pair<float, int> cases[] = {{0, 0}, {5, 0}, {10, 0}, {15, 0}, {20, 6}, {25, 11}, {30, 16}};
    for (const auto& [feather, ellipseWidth] : cases) {
        // Caching before each pass keeps the model unchanged, so the preset is not reloaded and
        // the feather set next is the one used.
        CacheSolid(size, {255, 255, 255, 255});
        p.maskFeather = feather;
        const cv::Mat result = MatFromUIImage(ProcessPreset(black, mask, model));
        ASSERT_EQ(result.size(), size);

        cv::Mat expectedMask(size, CV_8UC1, cv::Scalar(255));
        expectedMask(subject).setTo(0);
        if (ellipseWidth > 0)
            cv::dilate(expectedMask, expectedMask,
                       cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(ellipseWidth, ellipseWidth)));
        if (feather > 0) {
            // Kernel width is 2 * feather + 1, e.g. 11 for a feather of 5; a zero feather skips
            // the blur.
            ASSERT_TRUE(SeparableGaussianBlur(expectedMask.data, nullptr, size.width, size.height,
                                              2 * static_cast<uint32_t>(feather) + 1));
        }
        cv::Mat expected(size, CV_8UC4, cv::Scalar(0, 0, 0, 255));
        // The black source over the white cache, weighted by the expected mask, must match the
        // render byte for byte.
        BlendByMask(expected, _CachedBackground, expectedMask);
        EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0) << "feather " << feather;
    }
    // The feather softens the edge: a blurred mask has values between the two sides.
    p.maskFeather = 15;
    const cv::Mat soft = MatFromUIImage(ProcessPreset(black, mask, model));
    // A pixel on the subject's left edge, halfway down, where the blurred mask is neither fully
    // subject nor fully background.
    const uint8_t edge = soft.at<cv::Vec4b>(subject.y + subject.height / 2, subject.x)[0];
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);
}

TEST_F(Renderer, UnchangedModelCompositesOverTheCachedBackground) {
    const PlatformImage source = Solid(small, {40, 80, 120, 255});
    const cv::Rect subject(6, 5, 10, 8);
    const PlatformImage mask = RectMask(small, subject);
    model.setSharpness("Sharp");
    // The model starts changed, so this render loads "zoom", draws the background and then clears
    // the mark; the foreground's progress starts at 50 after it.
    ASSERT_FALSE(ProcessPreset(source, mask, model).isNull());
    EXPECT_FALSE(model.wasChanged());
    EXPECT_EQ(_ForeProgressStart, 50.0f);
    ASSERT_EQ(_CachedBackground.size(), small);
    EXPECT_EQ(p.blurType, 3);

    // Only the foreground changes: no preset load, the same background pixels.
    _CachedBackground.setTo(cv::Scalar(200, 10, 20, 255));
    const uint8_t* cachedPixels = _CachedBackground.data;
    p.blurType = 4;
    // A broken preset file and no "loadPreset" in the log show that the cached path reads no
    // preset; blurType keeps the 4 set by hand.
    folder.write("zoom", "not json");
    std::string log;
    cv::Mat result;
    log = CaptureLog([&] { result = MatFromUIImage(ProcessPreset(source, mask, model)); });
    EXPECT_EQ(log.find("loadPreset"), std::string::npos) << log;
    EXPECT_EQ(p.blurType, 4);
    EXPECT_EQ(_ForeProgressStart, 0.0f);
    EXPECT_EQ(_CachedBackground.data, cachedPixels);
    // The render points _BackImageData at the cached pixels themselves.
    EXPECT_EQ(_BackImageData, cachedPixels);
    // Inside the subject the source's colour, outside it the cache's.
    EXPECT_EQ(result.at<cv::Vec4b>(subject.y + 2, subject.x + 2), cv::Vec4b(40, 80, 120, 255));
    EXPECT_EQ(result.at<cv::Vec4b>(1, 1), cv::Vec4b(200, 10, 20, 255));
}

TEST_F(Renderer, ProgressOfTheRendererItself) {
    const PlatformImage source = Solid(small, {1, 2, 3, 255});
    const PlatformImage mask = RectMask(small, {2, 2, 5, 5});
    // Idle state: the cached render skips the foreground pass and still reports its 100.
    CacheSolid(small, {7, 7, 7, 255});
    // In the idle state the cached render still completes and reports progress once, as 100 of
    // 100.
    _ProcessPreviewState.store(PROCESSPREVIEWSTATE_NONE);
    EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
    EXPECT_EQ(g_progress, (std::vector<std::pair<float, float>>{{100.0f, 100.0f}}));

    g_progress.clear();
    // _NoProgress silences every report, including that final one.
    _NoProgress.store(1);
    EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
    EXPECT_TRUE(g_progress.empty());
    _NoProgress.store(0);

    // A changed model starts its progress at 0 unless the editing screen's 25..50 is set.
    const std::pair<float, float> bases[] = {{10, 0}, {25, 25}, {49.5f, 49.5f}, {50, 0}, {80, 0}};
    for (const auto& [before, after] : bases) {
        model.setWasChanged(true);
        _ProgressBase.store(before);
        EXPECT_TRUE(ProcessPreset(source, mask, model).isNull());  // stops after the preset load
        EXPECT_EQ(_ProgressBase.load(), after) << before;
    }
    // An unchanged model leaves the base as it was.
    model.setWasChanged(false);
    _ProgressBase.store(10);
    EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
    EXPECT_EQ(_ProgressBase.load(), 10.0f);

    // With the foreground filter on, its progress starts at 0 over the cache and at 50 after a
    // background render; the renderer's 100 comes last.
    p.foreAlpha = 160;
    _ProcessPreviewState.store(PROCESSPREVIEWSTATE_RENDERING);
    for (const bool changed : {false, true}) {
        g_progress.clear();
        model.setWasChanged(changed);
        EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
        // 10 over the cache is 0 + 10 and 60 after a background render is 50 + 10; the test only
        // asks that this report appear somewhere in the list.
        const std::pair<float, float> first(changed ? 60.0f : 10.0f, 100.0f);
        EXPECT_NE(std::find(g_progress.begin(), g_progress.end(), first), g_progress.end()) << changed;
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.back(), std::make_pair(100.0f, 100.0f));
    }
}

TEST_F(Renderer, StarsAreDrawnOnTheBokehResult) {
    folder.linkResources("STARS");
    folder.write("amp", R"({"BlurType": "Blur", "Bokeh Type": "Bokeh AMP", "Star Type": "Star 2",
                            "Star Density": 80, "Star Values": 100})");
    const cv::Size size(96, 80);
    cv::Mat pattern(size, CV_8UC4);
    // A fixed-seed random pattern gives the bokeh detail to spread, so the comparison is not
    // between flat images.
    cv::RNG(7).fill(pattern, cv::RNG::UNIFORM, 0, 256);
    const PlatformImage source = UIImageFromMat(pattern);
    const cv::Rect subject(30, 20, 30, 40);
    const PlatformImage mask = RectMask(size, subject);
    model.setPreset("amp");
    model.setSharpness("Sharp");
    model.setSize("Medium");
    _MeanBrightness.store(128);

    // Seeding the C generator before the render and again before the hand-made stars gives both
    // passes the same random sequence.
    std::srand(0);
    const cv::Mat result = MatFromUIImage(ProcessPreset(source, mask, model));
    ASSERT_FALSE(result.empty());
    const cv::Mat cached = _CachedBackground.clone();

    // The same background made by hand: the bokeh of the untouched source, then the stars.
    cv::Mat expected = MatFromUIImage(ProcessBokeh(source, mask, p.effectSize / 5, p.bokehBlend));
    ASSERT_EQ(expected.size(), size);
    const cv::Mat bokehOnly = expected.clone();
    // DrawStars works on the buffer these globals describe, so they are pointed at the hand-made
    // image.
    _ImageWidth = expected.cols;
    _ImageHeight = expected.rows;
    _BytesPerPixel = 4;
    _RowBytes = static_cast<int32_t>(expected.step[0]);
    _BackImageData = expected.data;
    std::srand(0);
    DrawStars();
    // Ensures the stars changed something, so the match with the cache below is more than the
    // bokeh agreeing.
    EXPECT_GT(cv::norm(expected, bokehOnly, cv::NORM_L1), 0) << "no star was drawn";
    EXPECT_EQ(cv::norm(cached, expected, cv::NORM_INF), 0);
    // The result shows the cached background outside the subject.
    cv::Mat outside = result.clone();
    // Pasting the cache's subject area into a copy of the result leaves only the outside to
    // compare.
    cached(subject).copyTo(outside(subject));
    EXPECT_EQ(cv::norm(outside, cached, cv::NORM_INF), 0);
}

TEST_F(Renderer, StopPointsLeaveTheModelChangedAndTheCache) {
    struct Case {
        bool changed;
        uint8_t state;
        uint8_t terminate;
        bool image;
    };
    // A changed model stops when the state is not rendering or termination is asked. An unchanged
    // model with termination also stops, while one in the break state still gives the image made
    // from the cache.
    const Case cases[] = {
        {true, PROCESSPREVIEWSTATE_NONE, 0, false},
        {true, PROCESSPREVIEWSTATE_BREAK, 0, false},
        {true, PROCESSPREVIEWSTATE_RENDERING, 1, false},
        {false, PROCESSPREVIEWSTATE_RENDERING, 1, false},
        {false, PROCESSPREVIEWSTATE_BREAK, 0, true},
    };
    const PlatformImage source = Solid(small, {1, 2, 3, 255});
    const PlatformImage mask = RectMask(small, {2, 2, 5, 5});
    for (const Case& c : cases) {
        CacheSolid(small, {7, 7, 7, 255});
        const uint8_t* cachedPixels = _CachedBackground.data;
        model.setWasChanged(c.changed);
        // "Giant" on a reset block shows whether the size was applied: 20 only after a load, the
        // default 10 otherwise.
        model.setSize("Giant");
        SetDefaultEffectParams();
        _ProcessPreviewState.store(c.state);
        _TerminateRendering.store(c.terminate);
        EXPECT_EQ(ProcessPreset(source, mask, model).isNull(), !c.image) << int(c.state) << int(c.terminate);
        EXPECT_EQ(model.wasChanged(), c.changed);
        // No stop replaces the cached buffer.
        EXPECT_EQ(_CachedBackground.data, cachedPixels);
        // A changed model's preset and size are loaded before the first stop point.
        EXPECT_EQ(p.blurType, c.changed ? 3 : 1);
        EXPECT_EQ(p.effectSize, c.changed ? 20.0f : 10.0f);
    }
}

// Asks the render to stop at the first progress report (the bokeh's first line pass).
void TerminateOnProgress(float, float) { _TerminateRendering.store(1); }

TEST_F(Renderer, StopDuringTheBackgroundKeepsTheModelChangedAndTheCache) {
    // No blur and "Bokeh GPU", so the first progress report comes from the bokeh pass.
    folder.write("gpu", R"({"BlurType": "None", "Bokeh Type": "Bokeh GPU"})");
    model.setPreset("gpu");
    const PlatformImage source = Solid(small, {1, 2, 3, 255});
    const PlatformImage mask = RectMask(small, {2, 2, 5, 5});
    CacheSolid(small, {7, 7, 7, 255});
    const uint8_t* cachedPixels = _CachedBackground.data;
    model.setWasChanged(true);
    SetProgressFunction(TerminateOnProgress);
    // The stopped render still returns an image, but the model stays changed and the cache keeps
    // its old buffer, so the next render draws the background again.
    EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
    EXPECT_TRUE(model.wasChanged());
    EXPECT_EQ(_CachedBackground.data, cachedPixels);
}

TEST_F(Renderer, BadRequests) {
    const PlatformImage source = Solid(small, {1, 2, 3, 255});
    const PlatformImage mask = RectMask(small, {2, 2, 5, 5});
    struct Case {
        const char* name;
        PlatformImage source, mask;
        std::optional<std::string> preset;
        bool image;
        const char* log;
    };
    // Source or mask problems give no image: a mask one pixel too wide or far too short is
    // rejected like a null one. A null preset name or a name with no file is only logged and still
    // gives an image.
    const Case cases[] = {
        {"nil source", PlatformImage(), mask, "zoom", false, "ProcessPreset>>>"},
        {"nil mask", source, PlatformImage(), "zoom", false, "does not fit"},
        {"mask too wide", source, RectMask({25, 20}, {2, 2, 5, 5}), "zoom", false, "does not fit"},
        {"mask too short", source, RectMask({24, 3}, {2, 0, 5, 2}), "zoom", false, "does not fit"},
        {"no preset name", source, mask, std::nullopt, true, "cannot load a preset!!!! (null)"},
        {"missing preset", source, mask, "nosuch", true, "cannot load a preset!!!! nosuch"},
    };
    for (const Case& c : cases) {
        SetDefaultEffectParams();
        p.blurType = 4;
        model.setPreset(c.preset);
        model.setWasChanged(true);
        PlatformImage result;
        const std::string log = CaptureLog([&] { result = ProcessPreset(c.source, c.mask, model); });
        EXPECT_EQ(result.isNull(), !c.image) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ":\n" << log;
        // The changed mark is cleared exactly when an image comes back.
        EXPECT_EQ(model.wasChanged(), !c.image) << c.name;
    }
    // A missing file renders the default background range; no name leaves the block alone.
    model.setPreset("nosuch");
    model.setWasChanged(true);
    p.blurType = 4;
    EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
    // The missing file still reset the background range, so blurType falls from 4 to the default
    // 1.
    EXPECT_EQ(p.blurType, 1);
}

TEST_F(Renderer, CacheThatCannotServeIsRenderedAgain) {
    const PlatformImage source = Solid(small, {1, 2, 3, 255});
    const PlatformImage mask = RectMask(small, {2, 2, 5, 5});
    // An empty cache, one a row too tall and one smaller than the source: none can serve, so each
    // render reloads the preset (blurType goes from 4 back to 3) and caches at the source's size.
    for (const cv::Size cached : {cv::Size(), cv::Size(24, 21), cv::Size(10, 10)}) {
        if (cached.empty())
            InitCachedBackground();
        else
            CacheSolid(cached, {7, 7, 7, 255});
        model.setWasChanged(false);
        p.blurType = 4;
        EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
        EXPECT_EQ(_CachedBackground.size(), small);
        EXPECT_FALSE(model.wasChanged());
        EXPECT_EQ(p.blurType, 3);  // the preset was loaded again
    }
}

TEST_F(Renderer, PortraitPhotoThroughAnEllipseMask) {
    const platform::ImageReadResult read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const PlatformImage& source = read.image;
    const cv::Mat S = MatFromUIImage(source);
    // The mask's first channel is 255 outside a filled ellipse of 0 whose half-axes are a quarter
    // of the width and a third of the height.
    cv::Mat maskMat(S.size(), CV_8UC4, cv::Scalar(255, 0, 0, 255));
    cv::ellipse(maskMat, cv::Point(S.cols / 2, S.rows / 2), cv::Size(S.cols / 4, S.rows / 3), 0, 0, 360,
                cv::Scalar(0, 0, 0, 255), cv::FILLED);
    const PlatformImage mask = UIImageFromMat(maskMat);
    // A fore_alpha of 100 keeps the foreground filter off, so subject pixels must equal the source
    // exactly.
    folder.write("portrait", R"({"BlurType": "Blur", "back_brightness": 30, "fore_alpha": 100})");
    model.setPreset("portrait");
    model.setSharpness("Sharp");
    model.setSize("Medium");

    // Checks every pixel: the subject is the source's, the background the cached background's.
    auto expectComposite = [&](const cv::Mat& result) {
        ASSERT_EQ(result.size(), S.size());
        int subjectPixels = 0, backgroundPixels = 0;
        for (int y = 0; y < S.rows; ++y) {
            for (int x = 0; x < S.cols; ++x) {
                const bool subject = maskMat.at<cv::Vec4b>(y, x)[0] == 0;
                const cv::Vec4b expected = (subject ? S : _CachedBackground).at<cv::Vec4b>(y, x);
                ASSERT_EQ(result.at<cv::Vec4b>(y, x), expected) << x << "," << y << (subject ? " subject" : " background");
                ++(subject ? subjectPixels : backgroundPixels);
            }
        }
        // The ellipse covers pi / 12, about 26%, of the image, above the fifth required; the rest,
        // about 74%, is well above a third.
        EXPECT_GT(subjectPixels, S.total() / 5);
        EXPECT_GT(backgroundPixels, S.total() / 3);
    };

    expectComposite(MatFromUIImage(ProcessPreset(source, mask, model)));
    EXPECT_FALSE(model.wasChanged());
    EXPECT_EQ(p.backBrightness, 30.0f);
    // The preset's background is blurred and brighter than the photo.
    cv::Mat sourceGrey, backgroundGrey, sourceDetail, backgroundDetail;
    cv::cvtColor(S, sourceGrey, cv::COLOR_RGBA2GRAY);
    cv::cvtColor(_CachedBackground, backgroundGrey, cv::COLOR_RGBA2GRAY);
    // A back_brightness of 30 must lift the mean grey by more than 5 over the photo.
    EXPECT_GT(cv::mean(backgroundGrey)[0], cv::mean(sourceGrey)[0] + 5);
    cv::Laplacian(sourceGrey, sourceDetail, CV_32F);
    cv::Laplacian(backgroundGrey, backgroundDetail, CV_32F);
    // The mean absolute Laplacian measures fine detail; the background must have under half of the
    // photo's, which shows the blur.
    EXPECT_LT(cv::mean(cv::abs(backgroundDetail))[0], 0.5 * cv::mean(cv::abs(sourceDetail))[0]);

    // A background that plainly differs from the photo: the photo mirrored, in the cache.
    cv::flip(_CachedBackground.clone(), _CachedBackground, 1);
    ASSERT_GT(cv::norm(_CachedBackground, S, cv::NORM_L1), 0);
    expectComposite(MatFromUIImage(ProcessPreset(source, mask, model)));
}

TEST_F(Renderer, RenderWithItsOwnParametersOnAnotherThread) {
    // The render reads and fills only its own block; the screens' block, changed on this thread
    // meanwhile, keeps what was written to it, and the result is the one of a plain render.
    folder.write("bright", R"({"BlurType": "Blur", "back_brightness": 40, "fore_alpha": 150})");
    model.setPreset("bright");
    const PlatformImage source = Solid({64, 48}, {60, 90, 120, 255});
    const PlatformImage mask = RectMask({64, 48}, {16, 12, 32, 24});
    EffectParams own = p;
    PlatformImage threaded;
    // The render gets its own copy of the block to read and fill, while this thread keeps writing
    // fore_alpha into the shared one.
    std::thread render([&] { threaded = ProcessPreset(source, mask, model, own); });
    for (int i = 0; i < 2000; ++i) p.foreAlpha = float(100 + i % 50);
    render.join();
    // The last write has i = 1999, so 100 + 1999 % 50 = 149.
    EXPECT_EQ(p.foreAlpha, 149.0f);
    // The preset's back_brightness of 40 reached only the render's own block.
    EXPECT_EQ(p.backBrightness, 0.0f);
    EXPECT_EQ(own.backBrightness, 40.0f);
    EXPECT_EQ(own.foreAlpha, 150.0f);
    // The shared pointer still points at the screens' block after the render.
    EXPECT_EQ(_CurrentParams, &_EffectParamsBlock);

    // The same parameters rendered on this thread, with the model marked changed again so the
    // preset is reloaded, must give the same bytes.
    p = own;
    model.setWasChanged(true);
    const PlatformImage plain = ProcessPreset(source, mask, model);
    ASSERT_FALSE(threaded.isNull());
    EXPECT_EQ(cv::norm(MatFromUIImage(threaded), MatFromUIImage(plain), cv::NORM_INF), 0);
}

}  // namespace

// A kernel that cannot allocate its buffer makes the render give no image with a log line, not
// an unblurred image passed off as finished; the next render works again.
TEST_F(Renderer, KernelAllocationFailureGivesNoImage) {
    const PlatformImage source = Solid(small, {1, 2, 3, 255});
    const PlatformImage mask = RectMask(small, {2, 2, 5, 5});
    // Cleared right after the capture and before any expectation, so the render at the end of the
    // test allocates normally.
    SetKernelAllocationFailureForTesting(true);
    PlatformImage result;
    const std::string log = CaptureLog([&] { result = ProcessPreset(source, mask, model); });
    SetKernelAllocationFailureForTesting(false);
    EXPECT_TRUE(result.isNull());
    EXPECT_NE(log.find("ProcessPreset: out of memory"), std::string::npos) << log;
    // The failure keeps the model changed, so the following render draws the background again and
    // now succeeds.
    EXPECT_TRUE(model.wasChanged());
    model.setWasChanged(true);
    EXPECT_FALSE(ProcessPreset(source, mask, model).isNull());
}

// Backgrounds that stay the source, or whose first change is the brightness and saturation: the
// fast form (the source's own pixels as the background, the change made row by row with the copy)
// against the plain form, for the result and the cached background, first and again from the cache.
TEST_F(Renderer, BackgroundsOfTheSourceGiveThePlainBytes) {
    cv::Mat pixels(41, 67, CV_8UC4);
    cv::randu(pixels, 0, 256);
    // Viewed as one row per pixel with four columns, column 3 is alpha, so the source is made
    // fully opaque; the mask keeps random values in every channel.
    pixels.reshape(1, pixels.rows * pixels.cols).col(3).setTo(255);
    const PlatformImage source = UIImageFromMat(pixels);
    cv::Mat maskPixels(pixels.size(), CV_8UC4);
    cv::randu(maskPixels, 0, 256);
    const PlatformImage mask = UIImageFromMat(maskPixels);
    // Two presets keep the source as the background and two change its brightness and saturation;
    // fore_alpha 100 leaves the foreground filter off, while 130 and 160 turn it on.
    const char* presets[] = {
        R"({"BlurType": "None", "fore_alpha": 100})",
        R"({"BlurType": "None", "fore_alpha": 130})",
        R"({"BlurType": "None", "back_brightness": 30, "back_saturation": 60, "fore_alpha": 100})",
        R"({"BlurType": "None", "back_brightness": -20, "back_saturation": 140, "fore_alpha": 160})",
    };
    for (const char* preset : presets) {
        SCOPED_TRACE(preset);
        folder.write("source", preset);
        const auto render = [&](bool fast) {
            // Each run starts from an empty cache and a fresh model, so the first render draws the
            // background and the second is served from the cache.
            _UseFastKernels = fast;
            InitCachedBackground();
            ModelParams m;
            m.setPreset("source");
            const cv::Mat first = MatFromUIImage(ProcessPreset(source, mask, m));
            const cv::Mat background = _CachedBackground.clone();
            const cv::Mat again = MatFromUIImage(ProcessPreset(source, mask, m));
            // Restored to true so the flag set for the plain run does not reach later tests.
            _UseFastKernels = true;
            return std::vector<cv::Mat>{first, background, again};
        };
        const std::vector<cv::Mat> plain = render(false), fast = render(true);
        for (size_t k = 0; k < plain.size(); ++k) {
            ASSERT_FALSE(plain[k].empty());
            ASSERT_EQ(fast[k].size(), plain[k].size());
            // The result, the cached background and the render from the cache must each match byte
            // for byte.
            EXPECT_EQ(cv::norm(fast[k], plain[k], cv::NORM_INF), 0) << k;
        }
    }
}
