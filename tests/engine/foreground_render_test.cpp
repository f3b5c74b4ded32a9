// A whole render of the portrait photo: the default foreground treatment strengthens the
// detail of the subject.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "platform/image/image_file.h"
#include "tests/engine/preset_test_folder.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Mean absolute Laplacian of the grey image at half size over a region.
double LocalContrast(const cv::Mat& rgba, cv::Rect region) {
    cv::Mat grey, laplacian;
    cv::cvtColor(rgba(region), grey, cv::COLOR_RGBA2GRAY);
    cv::pyrDown(grey, grey);
    cv::Laplacian(grey, laplacian, CV_32F);
    return cv::mean(cv::abs(laplacian))[0];
}

}  // namespace

TEST(ForegroundRender, DefaultTreatmentStrengthensTheDetailOfTheSubject) {
    PresetFolder folder;
    folder.write("portrait", R"({"BlurType": "Blur"})");
    SetDefaultEffectParams();
    ASSERT_EQ(_CurrentParams->foreAlpha, 160.0f);
    ASSERT_EQ(_CurrentParams->foreSigma, 55.0f);
    ASSERT_EQ(_CurrentParams->nLayers, 5);
    InitCachedBackground();

    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const cv::Mat source = MatFromUIImage(read.image);
    // The subject: the middle of the picture (first channel 0), the rest background (255).
    const cv::Rect subject(source.cols / 4, source.rows / 6, source.cols / 2, source.rows * 2 / 3);
    cv::Mat mask(source.size(), CV_8UC4, cv::Scalar(255, 0, 0, 255));
    mask(subject).setTo(cv::Scalar(0, 0, 0, 255));

    ModelParams model;
    model.setPreset("portrait");
    model.setSharpness("Sharp");
    model.setSize("Medium");
    model.setWasChanged(true);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    _TerminateRendering = 0;
    const PlatformImage rendered = ProcessPreset(read.image, UIImageFromMat(mask), model);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    ASSERT_FALSE(rendered.isNull());
    const cv::Mat result = MatFromUIImage(rendered);
    ASSERT_EQ(result.size(), source.size());

    const cv::Rect inside(subject.x + 8, subject.y + 8, subject.width - 16, subject.height - 16);
    const double before = LocalContrast(source, inside);
    const double after = LocalContrast(result, inside);
    EXPECT_GT(after, before * 1.3) << "source " << before << ", render " << after;
    // Detail, not a shift of the tones: the subject keeps its mean brightness.
    cv::Mat greySource, greyResult;
    cv::cvtColor(source(inside), greySource, cv::COLOR_RGBA2GRAY);
    cv::cvtColor(result(inside), greyResult, cv::COLOR_RGBA2GRAY);
    EXPECT_NEAR(cv::mean(greyResult)[0], cv::mean(greySource)[0], 6.0);
    InitCachedBackground();
}
