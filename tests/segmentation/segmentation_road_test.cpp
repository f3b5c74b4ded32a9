// From the portrait photo to its subject mask and a render through it: detection (with the test
// network, and with no network at all), GrabCut per box, smoothing, then the renderer.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "segmentation/object_detection.h"
#include "segmentation/segmentation_driver.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class SegmentationRoad : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        bundle_ = testing_support::MakeTempDir("road-bundle");
        fs::create_directories(fs::path(bundle_) / "Presets");
        std::ofstream(fs::path(bundle_) / "Presets" / "gauss.json") << R"({"BlurType": "Blur"})";
        platform::Bundle::SetResourceRoot(bundle_);
        const std::string user = testing_support::MakeTempDir("road-user");
        platform::Bundle::SetUserDataFolder(user);
        if (GetParam())
            for (const char* file : {"MobileNetSSD_deploy.prototxt", "MobileNetSSD_deploy.caffemodel"})
                fs::copy_file(fs::path(LUMETTO_TEST_SSD_NET_DIR) / file, fs::path(user) / file);
    }
    void TearDown() override {
        platform::Bundle::SetResourceRoot("");
        platform::Bundle::SetUserDataFolder("");
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    }
    std::string bundle_;
};

}  // namespace

TEST_P(SegmentationRoad, PhotoToMaskToRender) {
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull());
    const PlatformImage photo = read.image;

    cv::Mat segmentation = DetectObjects(photo);
    ASSERT_EQ(segmentation.size(), cv::Size(512, 600));
    ASSERT_FALSE(_Detections.empty());
    if (!GetParam()) {
        ASSERT_EQ(_Detections.size(), 1u);
        EXPECT_EQ(_Detections[0].rect, cv::Rect(2, 2, 508, 596));  // the fallback box
    }
    segmentation = SegmentByGrabCut(segmentation);
    SmoothMaskEdges(segmentation);
    ASSERT_EQ(segmentation.type(), CV_8UC3);
    ASSERT_EQ(segmentation.size(), cv::Size(512, 600));

    // A hand-marked region of the face is subject; the top corners are background (with the test
    // network its "cat" box reaches over the top-left corner, so only the top-right one counts).
    const cv::Rect face(245, 210, 30, 40);
    cv::Mat channel0;
    cv::extractChannel(segmentation, channel0, 0);
    EXPECT_EQ(cv::countNonZero(channel0(face)), 0);
    if (!GetParam()) {
        EXPECT_EQ(channel0.at<uchar>(0, 0), 255);
    }
    EXPECT_EQ(channel0.at<uchar>(0, 511), 255);

    const PlatformImage mask = UIImageFromMat(segmentation);
    ASSERT_FALSE(mask.isNull());
    SetDefaultEffectParams();
    _CurrentParams->foreAlpha = 100;  // no detail filter: the subject keeps the source's pixels
    ModelParams model;
    model.setPreset(std::string("gauss"));
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    const PlatformImage result = ProcessPreset(photo, mask, model);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    ASSERT_FALSE(result.isNull());
    const cv::Mat rendered = MatFromUIImage(result);
    const cv::Mat source = MatFromUIImage(photo);
    EXPECT_EQ(cv::norm(rendered(face), source(face), cv::NORM_INF), 0.0);
    // The blurred background shows where the mask says background.
    cv::Mat diff;
    cv::absdiff(rendered, source, diff);
    EXPECT_GT(cv::mean(diff, channel0 == 255)[0], 2.0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutNetwork, SegmentationRoad, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "TestNetwork" : "NoNetwork"; });

// Photos of one pixel's width or height go the whole road: detection, masking at a working size
// of at least a pixel a side, smoothing and a render of the photo's size.
TEST_P(SegmentationRoad, OnePixelThinPhotosGoTheWholeRoad) {
    for (const QSize size : {QSize(1100, 1), QSize(1, 1024), QSize(1, 1), QSize(501, 1)}) {
        SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
        QImage bitmap(size, QImage::Format_RGBA8888_Premultiplied);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) bitmap.setPixelColor(x, y, QColor((x * 7) % 256, (y * 3) % 256, 90));
        const PlatformImage photo(bitmap);
        cv::Mat segmentation;
        ASSERT_NO_THROW({
            segmentation = DetectObjects(photo);
            segmentation = SegmentByGrabCut(segmentation);
            SmoothMaskEdges(segmentation);
        });
        ASSERT_EQ(segmentation.size(), cv::Size(size.width(), size.height()));
        const PlatformImage mask = UIImageFromMat(segmentation);
        ASSERT_FALSE(mask.isNull());
        SetDefaultEffectParams();
        ModelParams model;
        model.setPreset(std::string("gauss"));
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        PlatformImage result;
        ASSERT_NO_THROW(result = ProcessPreset(photo, mask, model));
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        ASSERT_FALSE(result.isNull());
        EXPECT_EQ(result.size(), photo.size());
    }
}

// A photo masks the same whatever was masked before it in the process: GrabCut's seeding starts
// from one state for every photo.
TEST_P(SegmentationRoad, SamePhotoGivesTheSameMaskWithOtherPhotosBetween) {
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull());
    const QImage portrait = read.image.bitmap();
    auto automaticMask = [](const QImage& bitmap) {
        cv::Mat segmentation = DetectObjects(PlatformImage(bitmap));
        return SegmentByGrabCut(segmentation);
    };
    const cv::Mat first = automaticMask(portrait);
    ASSERT_FALSE(first.empty());
    automaticMask(portrait.mirrored(true, false));
    automaticMask(portrait.scaled(300, 350, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    const cv::Mat again = automaticMask(portrait);
    ASSERT_EQ(again.size(), first.size());
    EXPECT_EQ(cv::norm(first, again, cv::NORM_INF), 0.0);
}
