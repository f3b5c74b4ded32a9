// The detector with real convolutions: a network with ordinary and depthwise convolution layers
// under the program's matrix allocator, and the network files the build converts into its bundle.
#include "engine/image_bridge.h"
#include "engine/image_memory.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "segmentation/object_detection.h"
#include "tests/segmentation/detector_network_folders.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kWeights = "MobileNetSSD_deploy.caffemodel";
const char* const kDescription = "MobileNetSSD_deploy.prototxt";

cv::Mat PortraitRGB() {
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    EXPECT_FALSE(read.image.isNull()) << read.error;
    cv::Mat rgb;
    cv::cvtColor(MatFromUIImage(read.image), rgb, cv::COLOR_RGBA2RGB);
    return rgb;
}

// Restores the program's allocator when a test ends, whatever it set.
struct AllocatorGuard {
    ~AllocatorGuard() { cv::Mat::setDefaultAllocator(ImageMatAllocator()); }
};

}  // namespace

TEST(DetectorConvolutions, GiveTheSameRowsUnderTheProgramsAllocatorAsUnderOpenCVs) {
    ASSERT_EQ(cv::Mat::getDefaultAllocator(), ImageMatAllocator());
    const cv::Mat photo = PortraitRGB();
    ASSERT_FALSE(photo.empty());
    const std::string folder = LUMETTO_TEST_CONV_SSD_NET_DIR;
    const std::string weights = folder + "/" + kWeights, description = folder + "/" + kDescription;

    AllocatorGuard guard;
    const std::vector<Detection> program = RunSSDDetector(photo, weights, description, 0.2f);
    cv::Mat::setDefaultAllocator(cv::Mat::getStdAllocator());
    const std::vector<Detection> standard = RunSSDDetector(photo, weights, description, 0.2f);

    // The rows of the network (person, cat and bird pass the threshold): a failed forward pass
    // would give none.
    ASSERT_EQ(standard.size(), 3u);
    ASSERT_EQ(program.size(), standard.size());
    for (size_t i = 0; i < standard.size(); ++i) {
        EXPECT_EQ(program[i].classId, standard[i].classId) << "row " << i;
        EXPECT_EQ(program[i].confidence, standard[i].confidence) << "row " << i;
        EXPECT_EQ(program[i].rect, standard[i].rect) << "row " << i;
    }
}

// The network converted by the build, where the bundle of the program finds it.
class BundledDetectorNetwork : public testing::Test {
protected:
    void SetUp() override {
        const fs::path bundle = testing_support::DetectorBundleDir();
        if (!fs::exists(bundle / kWeights) || !fs::exists(bundle / kDescription)) {
            LUMETTO_END_WITHOUT_DETECTOR_NETWORK("no converted detector network in "
                                                 << bundle << ": scripts/setup could not fetch the model package");
        }
        platform::Bundle::SetResourceRoot(bundle.string());
        platform::Bundle::SetUserDataFolder(testing_support::MakeTempDir("detector-user"));
    }
    void TearDown() override {
        platform::Bundle::SetResourceRoot("");
        platform::Bundle::SetUserDataFolder("");
    }
};

TEST_F(BundledDetectorNetwork, IsFoundThroughTheBundle) {
    const auto weights = BundleResourcePath("MobileNetSSD_deploy", "caffemodel");
    const auto description = BundleResourcePath("MobileNetSSD_deploy", "prototxt");
    ASSERT_TRUE(weights && description);
    EXPECT_EQ(fs::path(*weights).parent_path(), testing_support::DetectorBundleDir());
    EXPECT_FALSE(LoadSSDNetwork(*weights, *description).empty());
}

TEST_F(BundledDetectorNetwork, FindsThePersonOfThePortrait) {
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;
    const cv::Mat result = DetectObjects(read.image);
    ASSERT_EQ(result.size(), cv::Size(512, 600));

    // One box, the person's, from the network (the fallback box has confidence 0), around the
    // whole figure: she fills the frame but for the dark margins.
    ASSERT_EQ(_Detections.size(), 1u);
    const Detection& person = _Detections[0];
    EXPECT_EQ(person.classId, 15);
    EXPECT_GT(person.confidence, 0.2f);
    const cv::Rect figure(40, 60, 440, 530);  // head to the bottom edge, shoulder to shoulder
    EXPECT_EQ(person.rect & figure, figure) << person.rect;
    EXPECT_GT(static_cast<double>(person.rect.area()), 0.8 * 512 * 600);
}
