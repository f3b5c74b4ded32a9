// The whole render of every shipped preset on all of OpenCV's threads gives the same bytes as on
// one thread, and the fast forms of the kernels the same bytes as their plain forms on one
// thread: the parallel forms split only work whose result does not depend on the split.
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tests/support/test_support.h"
#include "tools/preset_scene.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

namespace {

TEST(PresetThreads, EveryShippedPresetRendersTheSameOnOneThreadAndOnAll) {
    platform::Bundle::SetResourceRoot(testing_support::SourceDir() + "/resources");
    const platform::ImageReadResult read =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const preset_scene::Scene scene =
        preset_scene::MakeScene(preset_scene::ScaledToLongSide(MatFromUIImage(read.image), 720));
    const int threads = cv::getNumThreads();
    _NoProgress = 1;
    for (const PresetEntry& entry : AllPresets()) {
        cv::setNumThreads(1);
        const cv::Mat one = preset_scene::RenderPreset(scene, entry.file);
        _UseFastKernels = false;
        const cv::Mat plain = preset_scene::RenderPreset(scene, entry.file);
        _UseFastKernels = true;
        cv::setNumThreads(threads);
        const cv::Mat all = preset_scene::RenderPreset(scene, entry.file);
        ASSERT_FALSE(one.empty()) << entry.file;
        ASSERT_EQ(all.size(), one.size()) << entry.file;
        EXPECT_EQ(cv::norm(all, one, cv::NORM_INF), 0) << entry.file;
        ASSERT_EQ(plain.size(), one.size()) << entry.file;
        EXPECT_EQ(cv::norm(plain, one, cv::NORM_INF), 0) << entry.file << " (plain forms)";
    }
    _NoProgress = 0;
    cv::setNumThreads(threads);
    platform::Bundle::SetResourceRoot("");
}

}  // namespace
