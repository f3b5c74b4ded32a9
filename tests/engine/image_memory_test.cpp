// Image memory across renders: once a render of one size has run, the next ones find every
// image-sized buffer again instead of mapping new memory.
#include "engine/background_pass.h"
#include "engine/image_memory.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tests/support/test_support.h"
#include "tools/preset_scene.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageMemory, RepeatedRendersOfOneSizeMapNoNewMemory) {
    platform::Bundle::SetResourceRoot(testing_support::SourceDir() + "/resources");
    const platform::ImageReadResult read =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    // Large enough that a single plane is an image-sized block.
    const preset_scene::Scene scene =
        preset_scene::MakeScene(preset_scene::CoverCut(MatFromUIImage(read.image), 1280, 960));
    _NoProgress = 1;
    // The Gaussian with the detail filter, noise with turbulence and aberration, stars.
    for (const char* preset : {"new_flat01", "new_rainbow01", "preset10"}) {
        SCOPED_TRACE(preset);
        ReleasePlaneBuffers();
        ReleaseImageMemory();
        const size_t start = FreshImageMemoryBytes();
        // The first result stays held, as a shown result does while the next render runs.
        const cv::Mat first = preset_scene::RenderPreset(scene, preset);
        ASSERT_FALSE(first.empty());
        EXPECT_GT(FreshImageMemoryBytes(), start);
        preset_scene::RenderPreset(scene, preset);
        const size_t settled = FreshImageMemoryBytes();
        const cv::Mat third = preset_scene::RenderPreset(scene, preset);
        EXPECT_EQ(FreshImageMemoryBytes(), settled);
        EXPECT_EQ(cv::norm(first, third, cv::NORM_INF), 0);
    }
    _NoProgress = 0;
    platform::Bundle::SetResourceRoot("");
}

}  // namespace
