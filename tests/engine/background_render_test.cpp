/*
 * Checks that every background preset changes the portrait's background while the subject region
 * comes out unchanged. The fixture resets the global effect parameters, the cached background and
 * the render flags before and after each test, so presets and renders do not carry over between
 * tests. The test builds a mask from the subject rectangle and writes each preset as JSON into the
 * test folder. It renders each one through ProcessPreset and compares the result with the source.
 * The subject must match byte for byte, and the mean change per background pixel must exceed 2.
 */
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "platform/image/image_file.h"
#include "tests/engine/preset_test_folder.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>

namespace {

// Renders the portrait photo with a rectangular subject through every background effect.
class BackgroundRender : public testing::Test {
protected:
    // Defaults come first because the foreAlpha override below has to land on top of them, not be
    // reset by them.
    void SetUp() override {
        SetDefaultEffectParams();
        _CurrentParams->foreAlpha = 100;  // the foreground filter off: the subject stays the source
        InitCachedBackground();
        // A state other than rendering makes the passes stop early (the bokeh stop tests rely on
        // this), so each test starts in the rendering state with the terminate flag and progress
        // base cleared.
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        _TerminateRendering = 0;
        _ProgressBase = 0.0f;
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;
    }
    // Puts the shared globals back to their defaults, so tests in other suites do not see this
    // suite's state.
    void TearDown() override {
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        InitCachedBackground();
        SetDefaultEffectParams();
    }
    PresetFolder folder;
};

TEST_F(BackgroundRender, BackgroundChangesAndSubjectStays) {
    const PlatformImage photo =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath())).image;
    ASSERT_FALSE(photo.isNull());
    const cv::Mat source = MatFromUIImage(photo);
    // The subject is the centre half in each direction. For an 800x600 photo it spans x 200..599
    // and y 150..449, which is a quarter of the pixels.
    const cv::Rect subject(source.cols / 4, source.rows / 4, source.cols / 2, source.rows / 2);
    // The first channel is 255 on the background and 0 on the subject, with alpha opaque
    // everywhere. The other tests read the mask the same way.
    cv::Mat maskMat(source.size(), CV_8UC4, cv::Scalar(255, 0, 0, 255));
    maskMat(subject).setTo(cv::Scalar(0, 0, 0, 255));
    const PlatformImage mask = UIImageFromMat(maskMat);

    struct Case {
        const char* name;
        const char* json;
    };
    // Each case uses its own effect. Cases with BlurType "None" make sure the turbulence,
    // desaturation or bokeh alone is enough to change the background.
    const Case cases[] = {
        {"gauss", R"({"BlurType": "Blur"})"},
        {"spin", R"({"BlurType": "Radial", "Aberration": 20})"},
        {"zoom", R"({"BlurType": "Zoom", "Aberration": 20})"},
        {"motion", R"({"BlurType": "Motion", "Angle": 30})"},
        {"noise", R"({"BlurType": "Random", "Angle": 45, "Random Seed": 3})"},
        {"turbulence", R"({"BlurType": "None", "TurbulenceType": "Turbulence", "Turbulence Size": 8})"},
        {"swirl in grey", R"({"BlurType": "Blur", "TurbulenceType": "Swirl", "Turbulence Size": 20, "Use B&W": "YES"})"},
        {"grey background", R"({"BlurType": "None", "back_saturation": 0})"},
        {"soft bokeh", R"({"BlurType": "None", "Bokeh Type": "Bokeh SOFT"})"},
    };
    for (const Case& c : cases) {
        // Each case writes a new preset file under its own name, and the model then selects that
        // preset by the same name.
        folder.write(c.name, c.json);
        ModelParams model;
        model.setPreset(c.name);
        model.setSharpness("Sharp");  // no feather: the subject edge is exact
        model.setSize("Medium");
        model.setWasChanged(true);
        const PlatformImage rendered = ProcessPreset(photo, mask, model);
        ASSERT_FALSE(rendered.isNull()) << c.name;
        const cv::Mat result = MatFromUIImage(rendered);
        ASSERT_EQ(result.size(), source.size());

        // An infinity norm of 0 means no channel of any subject pixel differs from the source.
        EXPECT_EQ(cv::norm(result(subject), source(subject), cv::NORM_INF), 0.0) << c.name;
        cv::Mat difference;
        cv::absdiff(result, source, difference);
        // Only the three colour channels are summed; alpha is left out. The subject contributes
        // nothing once the check above passes, so the whole sum belongs to the background.
        const double changed = cv::sum(difference)[0] + cv::sum(difference)[1] + cv::sum(difference)[2];
        // In the 800x600 example this is 480000 - 120000 = 360000 pixels, so the summed channel
        // change must exceed 720000.
        const double backgroundPixels = static_cast<double>(source.total() - subject.area());
        EXPECT_GT(changed / backgroundPixels, 2.0) << c.name;  // mean change per background pixel
    }
}

}  // namespace
