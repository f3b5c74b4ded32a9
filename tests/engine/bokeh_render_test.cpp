// The portrait photo rendered with a bokeh preset and sprites: the bokeh and the sprites land on
// the background, the composite keeps the subject.
#include "engine/effect_params.h"
#include "engine/hex_bokeh.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "platform/image/image_file.h"
#include "tests/engine/preset_test_folder.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdlib>

namespace {

TEST(BokehRender, PortraitWithBokehAndSpritesKeepsTheSubject) {
    PresetFolder folder;
    // The sprite names used below come from the resources linked here.
    folder.linkResources("STARS");
    struct Case {
        const char* preset;
        const char* bokeh;
        const char* sprite;
    } cases[] = {
        {"amp_stars", R"("Bokeh Type": "Bokeh AMP", "Star Density": 50, "Star Values": 120, "Star Sizes": 30)",
         "Star 3"},
        {"soft_sprites", R"("Bokeh Type": "Bokeh SOFT", "Star Density": 30, "Star Values": 60, "Star Sizes": 25)",
         "Bokeh 4"},
    };

    const platform::ImageReadResult read =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const PlatformImage& source = read.image;
    const cv::Mat S = MatFromUIImage(source);
    cv::Mat maskMat(S.size(), CV_8UC4, cv::Scalar(255, 0, 0, 255));
    // The subject is a filled ellipse with channel 0 set to 0, centred at 3/5 of the height. Its
    // half-axes are a quarter of the width and a third of the height, and everything outside it is
    // background.
    cv::ellipse(maskMat, cv::Point(S.cols / 2, S.rows * 3 / 5), cv::Size(S.cols / 4, S.rows / 3), 0, 0, 360,
                cv::Scalar(0, 0, 0, 255), cv::FILLED);
    const PlatformImage mask = UIImageFromMat(maskMat);

    // Renders the preset with the given sprites; the background it made stays in the cache.
    auto render = [&](const Case& c, const std::string& sprite) {
        // The "_plain" suffix keeps the preset without sprites separate from the one with sprites,
        // so both files exist side by side.
        const std::string name = std::string(c.preset) + (sprite == "None" ? "_plain" : "");
        // Turning off the blur and the foreground filter leaves the bokeh and the sprites as the
        // only changes to the background.
        folder.write(name, std::string(R"({"BlurType": "None", "fore_alpha": 100, )") + c.bokeh +
                               R"(, "Star Type": ")" + sprite + R"("})");
        SetDefaultEffectParams();
        // Clears the cache before each render, so the second render builds its own background
        // instead of reusing the first one.
        InitCachedBackground();
        ModelParams model;
        model.setPreset(name);
        model.setSharpness("Sharp");
        model.setSize("Medium");
        _MeanBrightness = 128.0f;
        _ProgressBase = 25.0f;
        _TerminateRendering = 0;
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        // The same rand seed before every render makes any rand-driven choices repeat from run to
        // run.
        std::srand(0);
        const cv::Mat result = MatFromUIImage(ProcessPreset(source, mask, model));
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        return result;
    };

    for (const Case& c : cases) {
        render(c, "None");
        // Clones the cache because the next render overwrites it. This copy is the background with
        // bokeh and no sprites.
        const cv::Mat bokehOnly = _CachedBackground.clone();
        ASSERT_EQ(bokehOnly.size(), S.size()) << c.preset;
        EXPECT_GT(cv::norm(bokehOnly, S, cv::NORM_L1), 0) << c.preset << ": no bokeh";

        const cv::Mat result = render(c, c.sprite);
        ASSERT_EQ(result.size(), S.size()) << c.preset;

        int subjectChanged = 0, spritePixels = 0, hiddenSpritePixels = 0;
        for (int y = 0; y < S.rows; ++y) {
            for (int x = 0; x < S.cols; ++x) {
                const bool subject = maskMat.at<cv::Vec4b>(y, x)[0] == 0;
                const cv::Vec4b out = result.at<cv::Vec4b>(y, x);
                if (subject) {
                    subjectChanged += out != S.at<cv::Vec4b>(y, x);
                    // Counts subject pixels where the cached background differs from the
                    // sprite-free one, meaning sprites were drawn there.
                    hiddenSpritePixels += _CachedBackground.at<cv::Vec4b>(y, x) != bokehOnly.at<cv::Vec4b>(y, x);
                } else {
                    // Any difference from the sprite-free background outside the subject is taken
                    // to be a sprite pixel.
                    spritePixels += out != bokehOnly.at<cv::Vec4b>(y, x);
                }
            }
        }
        EXPECT_EQ(subjectChanged, 0) << c.preset;
        EXPECT_GT(spritePixels, 500) << c.preset << ": too few sprite pixels on the background";
        // Sprites are drawn over the whole background image; the composite hides those behind the subject.
        EXPECT_GT(hiddenSpritePixels, 0) << c.preset;
    }
    // Puts the defaults and an empty cache back for the tests that follow.
    SetDefaultEffectParams();
    InitCachedBackground();
}

}  // namespace
