// Image memory across renders: once a render of one size has run, the next ones find every
// image-sized buffer again instead of mapping new memory.
#include "engine/background_pass.h"
#include "engine/image_memory.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tests/engine/preset_test_folder.h"
#include "tests/support/test_support.h"
#include "tools/preset_scene.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The test portrait as RGBA; empty (with a failure) when it cannot be read.
cv::Mat PortraitPhoto() {
    const platform::ImageReadResult read =
        platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    EXPECT_FALSE(read.image.isNull()) << read.error;
    return MatFromUIImage(read.image);
}

long PageFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A fresh block whose size is no whole number of huge pages is faulted in huge pages to its end,
// not its tail one small page at a time, where the system offers huge pages to the memory asking.
TEST(ImageMemory, FreshBlocksFaultInAFewHugePagesToTheirEnd) {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string modes((std::istreambuf_iterator<char>(setting)), std::istreambuf_iterator<char>());
    if (modes.find("[never]") != std::string::npos || modes.empty()) GTEST_SKIP() << "no huge pages here";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's checks of the writes fault in its own shadow pages";
#endif
    ReleaseImageMemory();
    // Tails of a few sizes, so that no lucky start of the mapping leaves them all fitting.
    for (const int rows : {1001, 1237, 1500, 1777, 1999}) {
        cv::Mat block = NewImageMat(rows, 4000, CV_8UC1);
        const long before = PageFaultsOfThisThread();
        std::memset(block.data, 1, block.total());
        EXPECT_LT(PageFaultsOfThisThread() - before, 16) << rows << " rows";
    }
    ReleaseImageMemory();
}

TEST(ImageMemory, RepeatedRendersOfOneSizeMapNoNewMemory) {
    platform::Bundle::SetResourceRoot(testing_support::SourceDir() + "/resources");
    const cv::Mat photo = PortraitPhoto();
    ASSERT_FALSE(photo.empty());
    // Large enough that a single plane is an image-sized block.
    const preset_scene::Scene scene =
        preset_scene::MakeScene(preset_scene::CoverCut(photo, 1280, 960));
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

// The passes that share one scratch block: a render of one size after a render of another, or
// while the block is leased elsewhere, gives the bytes of a render from nothing kept.
TEST(ImageMemory, SharedScratchServesRendersOfTwoSizesInTurn) {
    platform::Bundle::SetResourceRoot(testing_support::SourceDir() + "/resources");
    const cv::Mat photo = PortraitPhoto();
    ASSERT_FALSE(photo.empty());
    // Odd sizes, so that the pyramid levels do not halve evenly.
    const preset_scene::Scene scenes[] = {preset_scene::MakeScene(preset_scene::CoverCut(photo, 1279, 961)),
                                          preset_scene::MakeScene(preset_scene::CoverCut(photo, 601, 451))};
    _NoProgress = 1;
    // Noise blur with distortion and the detail filter; the soft bokeh with its blur and stars.
    for (const char* preset : {"preset10", "new_bokehSoft01"}) {
        SCOPED_TRACE(preset);
        cv::Mat fresh[2];
        for (int i = 0; i < 2; ++i) {
            ReleasePlaneBuffers();
            ReleaseImageMemory();
            fresh[i] = preset_scene::RenderPreset(scenes[i], preset);
            ASSERT_FALSE(fresh[i].empty());
        }
        for (const int i : {0, 1, 0, 1}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cv::norm(preset_scene::RenderPreset(scenes[i], preset), fresh[i], cv::NORM_INF), 0);
        }
        SharedScratch held;
        uint8_t* bytes = held.get(size_t{4} << 20);
        ASSERT_NE(bytes, nullptr);
        std::memset(bytes, 0x5a, size_t{4} << 20);
        EXPECT_EQ(cv::norm(preset_scene::RenderPreset(scenes[0], preset), fresh[0], cv::NORM_INF), 0);
        EXPECT_EQ(bytes[0], 0x5a);
        EXPECT_EQ(bytes[(size_t{4} << 20) - 1], 0x5a);
    }
    _NoProgress = 0;
    platform::Bundle::SetResourceRoot("");
}

// A pass that cannot have its scratch (the noise blur's sums, the distortion's output, the detail
// filter's levels) makes the render give no image with a log line; the next render is whole.
TEST(ImageMemory, RenderWithoutSharedScratchGivesNoImage) {
    const cv::Mat photo = PortraitPhoto();
    ASSERT_FALSE(photo.empty());
    const preset_scene::Scene scene =
        preset_scene::MakeScene(preset_scene::CoverCut(photo, 601, 451));
    PresetFolder folder;
    folder.linkResources("STARS");
    const char* const shipped[] = {"preset10", "new_flat01", "new_bokehSoft01"};
    for (const char* preset : shipped) {
        std::ifstream file(testing_support::SourceDir() + "/resources/Presets/" + preset + ".json");
        folder.write(preset, std::string(std::istreambuf_iterator<char>(file), {}));
    }
    // A zoom and a distortion, whose planes between the two take the block, without the detail
    // filter's levels to fail after them.
    folder.write("zoom_distortion", R"({"BlurType": "Zoom", "TurbulenceType": "Turbulence", "fore_alpha": 100})");
    _NoProgress = 1;
    for (const char* preset : {"preset10", "zoom_distortion", "new_flat01", "new_bokehSoft01"}) {
        SCOPED_TRACE(preset);
        const cv::Mat whole = preset_scene::RenderPreset(scene, preset);
        ASSERT_FALSE(whole.empty());
        SetSharedScratchFailureForTesting(true);
        cv::Mat failed;
        const std::string log = CaptureLog([&] { failed = preset_scene::RenderPreset(scene, preset); });
        SetSharedScratchFailureForTesting(false);
        EXPECT_TRUE(failed.empty());
        EXPECT_NE(log.find("ProcessPreset: out of memory"), std::string::npos) << log;
        EXPECT_EQ(cv::norm(preset_scene::RenderPreset(scene, preset), whole, cv::NORM_INF), 0);
    }
    _NoProgress = 0;
}

// One lease at a time holds the shared block; another gets a buffer of its own, and the block is
// found again by the next lease of a size it serves.
TEST(ImageMemory, SharedScratchLeasesTheBlockToOneHolder) {
    ReleasePlaneBuffers();
    constexpr size_t kBytes = size_t{3} << 20;
    uint8_t* block = nullptr;
    {
        SharedScratch first;
        block = first.get(kBytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(first.get(kBytes - 1000), block);  // the holder asking again keeps its block
        SharedScratch second;
        uint8_t* own = second.get(kBytes);
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, block);
    }
    SharedScratch next;
    EXPECT_EQ(next.get(kBytes - 100), block);
}

// Image-sized blocks of sizes that are no whole number of pages, written end to end: once freed
// and released, the process's address space is what it was, so no room around a block stays
// mapped and no unmap reaches past one.
TEST(ImageMemory, ReleasedBlocksGiveBackTheirWholeMapping) {
    auto mappedKilobytes = [] {
        std::ifstream status("/proc/self/status");
        std::string key;
        long value = -1;
        while (status >> key)
            if (key == "VmSize:" && status >> value) break;
        return value;
    };
    ReleaseImageMemory();
    const long before = mappedKilobytes();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 3; ++round) {
        std::vector<cv::Mat> mats;
        for (const int rows : {1031, 2688, 777})
            mats.push_back(NewImageMat(rows, 3583, round == 1 ? CV_8UC1 : CV_8UC4));
        for (cv::Mat& m : mats) {
            m.setTo(cv::Scalar::all(round + 1));
            EXPECT_EQ(m.ptr<uint8_t>(m.rows - 1)[m.cols * m.elemSize() - 1], round + 1);
        }
    }
    ReleaseImageMemory();
    EXPECT_LE(mappedKilobytes() - before, 1024);
}

}  // namespace
