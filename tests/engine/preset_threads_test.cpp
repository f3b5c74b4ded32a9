// The whole render of every shipped preset in the fast forms on all of OpenCV's threads gives the
// same bytes as the plain forms on one thread, and as the fast forms on one thread: the fast
// forms change only how the result is computed, and the parallel forms split only work whose
// result does not depend on the split.
#include "engine/image_bridge.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tests/support/test_support.h"
#include "tools/preset_scene.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

namespace {

TEST(PresetThreads, EveryShippedPresetRendersTheSamePlainOnOneThreadAndFastOnOneAndOnAll) {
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
        _UseFastKernels = false;
        const cv::Mat plain = preset_scene::RenderPreset(scene, entry.file);
        _UseFastKernels = true;
        const cv::Mat one = preset_scene::RenderPreset(scene, entry.file);
        cv::setNumThreads(threads);
        const cv::Mat all = preset_scene::RenderPreset(scene, entry.file);
        ASSERT_FALSE(plain.empty()) << entry.file;
        for (const auto& [name, fast] : {std::pair{"one thread", one}, std::pair{"all threads", all}}) {
            ASSERT_EQ(fast.size(), plain.size()) << entry.file << " " << name;
            EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0) << entry.file << " " << name;
        }
    }
    _UseFastKernels = true;
    _NoProgress = 0;
    cv::setNumThreads(threads);
    platform::Bundle::SetResourceRoot("");
}

}  // namespace
