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
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

// Every shipped preset on the scene: the plain forms on one thread, the fast forms on one thread
// and on all of them, the same bytes.
void ExpectEveryPresetRendersAlike(const preset_scene::Scene& scene, const std::string& where) {
    const int threads = cv::getNumThreads();
    for (const PresetEntry& entry : AllPresets()) {
        cv::setNumThreads(1);
        _UseFastKernels = false;
        const cv::Mat plain = preset_scene::RenderPreset(scene, entry.file);
        _UseFastKernels = true;
        const cv::Mat one = preset_scene::RenderPreset(scene, entry.file);
        cv::setNumThreads(threads);
        const cv::Mat all = preset_scene::RenderPreset(scene, entry.file);
        ASSERT_FALSE(plain.empty()) << entry.file << " " << where;
        for (const auto& [name, fast] : {std::pair{"one thread", one}, std::pair{"all threads", all}}) {
            ASSERT_EQ(fast.size(), plain.size()) << entry.file << " " << where << " " << name;
            EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0) << entry.file << " " << where << " " << name;
        }
    }
    _UseFastKernels = true;
    cv::setNumThreads(threads);
}

cv::Mat PortraitPhoto() {
    const platform::ImageReadResult read =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    EXPECT_FALSE(read.image.isNull()) << read.error;
    return MatFromUIImage(read.image);
}

TEST(PresetThreads, EveryShippedPresetRendersTheSamePlainOnOneThreadAndFastOnOneAndOnAll) {
    platform::Bundle::SetResourceRoot(testing_support::SourceDir() + "/resources");
    const cv::Mat photo = PortraitPhoto();
    ASSERT_FALSE(photo.empty());
    _NoProgress = 1;
    ExpectEveryPresetRendersAlike(preset_scene::MakeScene(preset_scene::ScaledToLongSide(photo, 720)), "720");
    _NoProgress = 0;
    platform::Bundle::SetResourceRoot("");
}

TEST(PresetThreads, EveryShippedPresetRendersTheSameOnTinyAndThinPhotos) {
    // One pixel, one row or column, and sizes off every strip and vector width.
    platform::Bundle::SetResourceRoot(testing_support::SourceDir() + "/resources");
    const cv::Mat photo = PortraitPhoto();
    ASSERT_FALSE(photo.empty());
    _NoProgress = 1;
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 23), cv::Size(23, 1), cv::Size(2, 2), cv::Size(3, 41),
                                cv::Size(41, 3), cv::Size(17, 9)}) {
        cv::Mat small;
        cv::resize(photo, small, size, 0, 0, cv::INTER_AREA);
        ExpectEveryPresetRendersAlike(preset_scene::MakeScene(small),
                                      std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    _NoProgress = 0;
    platform::Bundle::SetResourceRoot("");
}

}  // namespace
