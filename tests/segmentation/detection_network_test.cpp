/*
 * Runs the whole detection path against a real SSD network and checks what DetectObjects leaves in
 * the shared _Detections list and in _EffectCenterX and _EffectCenterY. The fixture points
 * platform::Bundle at an empty temporary resource root and a fresh user data folder. A test
 * therefore has to call InstallNetwork, or write its own network files, before DetectObjects can
 * find a network. The cases cover the raw rows and post-processed boxes on the portrait, class
 * scores driven by colour, missing or broken files giving the fallback box, a null photo leaving
 * the shared state as it was, and a one-pixel photo.
 */
#include "segmentation/box_postprocess.h"
#include "segmentation/object_detection.h"

#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "tests/support/test_support.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The source of the real network files. DetectObjects only sees them after a test copies them, or
// writes bytes derived from them, into the user data folder.
const std::string kNetDir = LUMETTO_TEST_SSD_NET_DIR;
// These names have to match the ones DetectObjects looks up. The missing-files test expects the
// weights name to appear in its error message.
const std::string kWeights = "MobileNetSSD_deploy.caffemodel";
const std::string kDescription = "MobileNetSSD_deploy.prototxt";

// Reads the whole file as raw bytes. The broken-files test builds its truncated and altered copies
// from these.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncating means each case of the broken-files loop replaces whatever the previous case wrote.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A photo of a single colour, so the test network's class scores depend on the colour alone.
PlatformImage SolidPhoto(int width, int height, QColor colour) {
    QImage bitmap(width, height, QImage::Format_RGB32);
    bitmap.fill(colour);
    return PlatformImage(bitmap);
}

// The bundle holds nothing; the user data folder holds whatever network files a test puts there.
class DetectionNetwork : public testing::Test {
protected:
    // The resource root is an empty folder, so the network can only come from the user data
    // folder.
    void SetUp() override {
        platform::Bundle::SetResourceRoot(testing_support::MakeTempDir("detection-bundle"));
        userData_ = testing_support::MakeTempDir("detection-user");
        platform::Bundle::SetUserDataFolder(userData_);
    }
    // Resets both folders to empty paths so that later tests do not see these temporary folders.
    void TearDown() override {
        platform::Bundle::SetResourceRoot("");
        platform::Bundle::SetUserDataFolder("");
    }
    // With default options copy_file throws if the target already exists, so this is called at
    // most once per test.
    void InstallNetwork() {
        fs::copy_file(fs::path(kNetDir) / kWeights, userData_ / kWeights);
        fs::copy_file(fs::path(kNetDir) / kDescription, userData_ / kDescription);
    }
    fs::path userData_;
};

// The mean of one channel over a 100x100 cell of the 300x300 network input, in 0..1.
double CellMean(const cv::Mat& rgba, int channel, int cellRow, int cellColumn) {
    // Converts to RGB, resizes to 300x300 with linear interpolation and averages one 100x100 cell.
    // For example, row 1, column 1 is Rect(100, 100, 100, 100), the centre cell. The portrait test
    // compares confidences with these means to within 1e-5.
    cv::Mat rgb, resized;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::resize(rgb, resized, cv::Size(300, 300), 0, 0, cv::INTER_LINEAR);
    return cv::mean(resized(cv::Rect(cellColumn * 100, cellRow * 100, 100, 100)))[channel] / 255.0;
}

TEST_F(DetectionNetwork, PortraitGivesTheNetworksBoxesPostProcessed) {
    InstallNetwork();
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(read.image.isNull()) << read.error;

    // The result keeps the photo's own size, 512x600 for the portrait, and has four 8-bit
    // channels.
    const cv::Mat result = DetectObjects(read.image);
    ASSERT_EQ(result.type(), CV_8UC4);
    ASSERT_EQ(result.size(), cv::Size(512, 600));

    // The network's rows: person (red of the centre cell), cat (blue of the top-left cell, its box
    // reaching beyond the top-left corner), bird at 0.2001; the dog at exactly 0.2 is dropped.
    cv::Mat rgb;
    // Runs the detector again, directly on the result's RGB with threshold 0.2, to see the boxes
    // before post-processing.
    cv::cvtColor(result, rgb, cv::COLOR_RGBA2RGB);
    const std::vector<Detection> raw =
        RunSSDDetector(rgb, (userData_ / kWeights).string(), (userData_ / kDescription).string(), 0.2f);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0].rect, cv::Rect(202, 47, 107, 505));
    EXPECT_EQ(raw[1].rect, cv::Rect(-22, -26, 215, 252));
    EXPECT_EQ(raw[2].rect, cv::Rect(372, 47, 108, 505));

    ASSERT_EQ(_Detections.size(), 3u);
    EXPECT_EQ(_Detections[0].classId, 15);
    // Channel 0 of the RGBA result is red.
    EXPECT_NEAR(_Detections[0].confidence, CellMean(result, 0, 1, 1), 1e-5);
    // The raw box (202, 47, 107, 505) grown by 1.1: width 117.7 truncates to 117 and x moves back
    // 5; height 555.5 truncates to 555 and y moves back 25.
    EXPECT_EQ(_Detections[0].rect, cv::Rect(197, 22, 117, 555));
    EXPECT_EQ(_Detections[1].classId, 8);
    EXPECT_NEAR(_Detections[1].confidence, CellMean(result, 2, 0, 0), 1e-5);
    // Grown to (-32, -38, 236, 277), then clamped to start at 1 while its far edges stay at 204
    // and 239.
    EXPECT_EQ(_Detections[1].rect, cv::Rect(1, 1, 203, 238));
    EXPECT_EQ(_Detections[2].classId, 3);
    EXPECT_EQ(_Detections[2].confidence, 0.2001f);
    // The bird spans x 367 to 485 and the person 197 to 314, so the two do not overlap and are not
    // merged.
    EXPECT_EQ(_Detections[2].rect, cv::Rect(367, 22, 118, 555));
    // The bounding box of all three boxes runs x 1 to 485 and y 1 to 577, so the centre is (243,
    // 289).
    EXPECT_FLOAT_EQ(_EffectCenterX.load(), 243.0f);
    EXPECT_FLOAT_EQ(_EffectCenterY.load(), 289.0f);
}

// Red must give class 15 with confidence close to 1 and never class 8; blue must give the reverse.
TEST_F(DetectionNetwork, NetworkSeesRedGreenBlue) {
    InstallNetwork();
    struct Case {
        QColor colour;
        int32_t expectedClass, absentClass;
    } cases[] = {{QColor(255, 0, 0), 15, 8}, {QColor(0, 0, 255), 8, 15}};
    for (const Case& c : cases) {
        const cv::Mat result = DetectObjects(SolidPhoto(400, 300, c.colour));
        ASSERT_EQ(result.type(), CV_8UC4);
        bool found = false;
        for (const Detection& d : _Detections) {
            EXPECT_NE(d.classId, c.absentClass) << c.colour.name().toStdString();
            if (d.classId == c.expectedClass) {
                found = true;
                EXPECT_NEAR(d.confidence, 1.0f, 1e-5f);
            }
        }
        EXPECT_TRUE(found) << c.colour.name().toStdString();
    }
}

// The fallback box is the photo inset by 2 on each side, with confidence 0 and class 0, centred on
// the photo. For 400x300 this is (2, 2, 396, 296) with centre (200, 150).
void ExpectFallbackBox(float width, float height) {
    ASSERT_EQ(_Detections.size(), 1u);
    EXPECT_EQ(_Detections[0].rect, cv::Rect(2, 2, static_cast<int>(width - 4), static_cast<int>(height - 4)));
    EXPECT_EQ(_Detections[0].confidence, 0.0f);
    EXPECT_EQ(_Detections[0].classId, 0);
    EXPECT_FLOAT_EQ(_EffectCenterX.load(), width / 2);
    EXPECT_FLOAT_EQ(_EffectCenterY.load(), height / 2);
}

// No network is installed, so neither folder holds the files. The result must still have the
// photo's size.
TEST_F(DetectionNetwork, MissingFilesGiveTheFallbackBox) {
    const testing_support::ScopedTrace trace;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const cv::Mat result = DetectObjects(SolidPhoto(400, 300, Qt::gray));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.size(), cv::Size(400, 300));
    EXPECT_NE(err.find("Couldn't find 'MobileNetSSD_deploy.caffemodel' in bundle."), std::string::npos) << err;
    EXPECT_NE(out.find("cant load dnn model!!!"), std::string::npos) << out;
    ExpectFallbackBox(400, 300);
}

TEST_F(DetectionNetwork, BrokenFilesGiveTheFallbackBox) {
    const std::string weights = ReadBytes(fs::path(kNetDir) / kWeights);
    const std::string description = ReadBytes(fs::path(kNetDir) / kDescription);
    // A fixed byte pattern, the same on every run, so a failing case reproduces.
    std::string garbage(4096, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919u + 13u) % 251u);
    std::string misfit = description;
    // Changing one output count keeps the description readable but makes it disagree with the
    // weights, so loading succeeds and the run fails.
    misfit.replace(misfit.find("num_output: 378"), 15, "num_output: 377");
    const char* const unreadable = "cannot read the detector network";
    const char* const failed = "the detector network failed";
    struct Case {
        const char* name;
        std::string weights, description;
        const char* logLine;  // the warning that gives the reason
    } cases[] = {
        {"truncated weights", weights.substr(0, weights.size() / 2), description, unreadable},
        {"garbage weights", garbage, description, unreadable},
        {"garbage description", weights, garbage, unreadable},
        {"truncated description", weights, description.substr(0, description.size() / 3), unreadable},
        {"description without layers", weights, "name: \"nothing\"\n", unreadable},
        {"weights that do not fit", weights, misfit, failed},  // reads, fails when it runs
    };
    for (const Case& c : cases) {
        WriteBytes(userData_ / kWeights, c.weights);
        WriteBytes(userData_ / kDescription, c.description);
        // Two stale entries, so the fallback check proves DetectObjects replaced the list rather
        // than leaving it.
        _Detections.assign(2, Detection{0.9f, 15, cv::Rect(1, 2, 3, 4)});
        const testing_support::ScopedTrace trace;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const cv::Mat result = DetectObjects(SolidPhoto(200, 100, Qt::white));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Placed after the capture so the case name appears in any failure message below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result.size(), cv::Size(200, 100));
        // The load-failure line must appear in every case except the one whose logLine is the
        // run-failure constant. The comparison is of pointers to the same constant.
        EXPECT_EQ(out.find("cant load dnn model!!!") != std::string::npos, c.logLine != failed) << out;
        if (c.logLine) {
            EXPECT_NE(err.find(c.logLine), std::string::npos) << err;
        }
        ExpectFallbackBox(200, 100);
    }
}

// The preset detections and centre make any overwrite by DetectObjects visible. A null photo must
// give an empty Mat and change nothing.
TEST_F(DetectionNetwork, NilPhotoChangesNothing) {
    InstallNetwork();
    _Detections.assign(1, Detection{0.5f, 12, cv::Rect(5, 6, 7, 8)});
    _EffectCenterX = 12.5f;
    _EffectCenterY = 7.0f;
    EXPECT_TRUE(DetectObjects(PlatformImage()).empty());
    ASSERT_EQ(_Detections.size(), 1u);
    EXPECT_EQ(_Detections[0].rect, cv::Rect(5, 6, 7, 8));
    EXPECT_EQ(_EffectCenterX.load(), 12.5f);
    EXPECT_EQ(_EffectCenterY.load(), 7.0f);
}

// Even a 1x1 photo must give a 1x1 RGBA result and at least one detection.
TEST_F(DetectionNetwork, OnePixelPhoto) {
    InstallNetwork();
    const cv::Mat result = DetectObjects(SolidPhoto(1, 1, Qt::red));
    EXPECT_EQ(result.type(), CV_8UC4);
    EXPECT_EQ(result.size(), cv::Size(1, 1));
    EXPECT_FALSE(_Detections.empty());
}

}  // namespace
