/*
 * Finds objects in a photo with a Caffe SSD network. The photo is median-filtered, turned into a
 * matrix without alpha and stretched into a 300 x 300 blob for the network; output rows above the
 * threshold become pixel boxes. The network is read from its bundle files on every call, and a
 * failure at any stage gives an empty list instead of an error. The boxes then go through
 * post-processing and replace the shared _Detections list.
 */
#include "segmentation/object_detection.h"

#include "engine/image_bridge.h"
#include "platform/foundation/log.h"
#include "segmentation/box_postprocess.h"
#include "segmentation/gpu_median.h"

#include <opencv2/imgproc.hpp>

#include <exception>
#include <iostream>

namespace {

// Constructs the list empty among the static initialisers; it is destroyed at exit.
std::vector<Detection> InitDetectionList() { return {}; }

// The image is stretched to this square whatever its aspect; boxes come back as fractions and are
// scaled to the original size.
constexpr int kBlobSide = 300;
constexpr float kBlobScale = 1.0f / 255.0f;
constexpr float kDetectionThreshold = 0.2f;
// Seven floats per output row, the layout DetectionsFromOutput indexes.
constexpr int kRowColumns = 7;
const char* const kNetworkName = "MobileNetSSD_deploy";

// A float label truncated to an unsigned integer, saturating; NaN and negatives give 0.
uint32_t TruncateToLabel(float value) {
    if (!(value > 0.0f)) return 0;
    // Floats of 2^32 and above would overflow the conversion.
    if (value >= 4294967296.0f) return 0xffffffffu;
    return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<Detection> _Detections = InitDetectionList();

cv::dnn::Net LoadSSDNetwork(const std::string& weightsPath, const std::string& descriptionPath) {
    if (weightsPath.empty() || descriptionPath.empty()) return cv::dnn::Net();
    try {
        // readNetFromCaffe takes the description first and the weights second; OpenCV errors
        // derive from std::exception and are caught below.
        cv::dnn::Net net = cv::dnn::readNetFromCaffe(descriptionPath, weightsPath);
        if (net.empty()) platform::Warn("cannot read the detector network: it has no layers");
        return net;
    } catch (const std::exception& e) {
        platform::WarnF("cannot read the detector network: %s", e.what());
        return cv::dnn::Net();
    }
}

cv::Mat MakeSSDInputBlob(const cv::Mat& image) {
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(kBlobSide, kBlobSide), 0, 0, cv::INTER_LINEAR);
    // Bytes 0 to 255 become 0 to 1, with no mean, no crop and no R/B swap; the blob size is taken
    // from the resized image.
    return cv::dnn::blobFromImage(resized, static_cast<double>(kBlobScale), cv::Size(), cv::Scalar(), false, false,
                                  CV_32F);
}

cv::Mat ForwardSSD(cv::dnn::Net& net, const cv::Mat& blob) {
    net.setInput(blob, "data", 1.0, cv::Scalar());
    return net.forward("detection_out");
}

std::vector<Detection> DetectionsFromOutput(const cv::Mat& output, int cols, int rows, float threshold) {
    if (output.dims != 4 || output.type() != CV_32F || output.size[3] < kRowColumns || !output.isContinuous()) {
        platform::WarnF("unexpected detector output: %d dimensions, type %d", output.dims, output.type());
        return {};
    }
    // The 1 x 1 x N x 7 output is viewed as an N x 7 table without copying; the const_cast only
    // satisfies the constructor, and the table is only read.
    const cv::Mat table(output.size[2], output.size[3], CV_32F, const_cast<uchar*>(output.data));
    const float width = static_cast<float>(cols);
    const float height = static_cast<float>(rows);
    std::vector<Detection> list;
    for (int i = 0; i < table.rows; ++i) {
        const float* row = table.ptr<float>(i);
        const float confidence = row[2];
        // Written negated so that a NaN confidence is skipped too.
        if (!(confidence > threshold)) continue;
        Detection d;
        d.confidence = confidence;
        d.classId = static_cast<int32_t>(TruncateToLabel(row[1]));
        // Corners are fractions of the image: with cols 640, x1 0.25 and x2 0.75 give x 160 and
        // width 320. The difference is formed in 64 bits before it is saturated.
        const int32_t x = SaturateToInt(row[3] * width);
        const int32_t y = SaturateToInt(row[4] * height);
        d.rect = cv::Rect(x, y, SaturateToInt(static_cast<int64_t>(SaturateToInt(row[5] * width)) - x),
                          SaturateToInt(static_cast<int64_t>(SaturateToInt(row[6] * height)) - y));
        list.push_back(d);
    }
    return list;
}

std::vector<Detection> RunSSDDetector(const cv::Mat& image, const std::string& weightsPath,
                                      const std::string& descriptionPath, float threshold) {
    cv::dnn::Net net = LoadSSDNetwork(weightsPath, descriptionPath);
    if (net.empty()) {
        if (platform::TraceOn()) std::cout << "cant load dnn model!!!" << std::endl;
        return {};
    }
    try {
        const cv::Mat output = ForwardSSD(net, MakeSSDInputBlob(image));
        return DetectionsFromOutput(output, image.cols, image.rows, threshold);
    } catch (const std::exception& e) {
        platform::WarnF("the detector network failed: %s", e.what());
        return {};
    }
}

cv::Mat DetectObjects(const platform::PlatformImage& image) {
    if (image.isNull()) return cv::Mat();
    platform::PlatformImage filtered = GPUMedian(image);
    if (filtered.isNull()) {
        platform::Log("WWWWWWWW  GPUMedian return nil! WWWWWWWW");
        // Without the filter the unfiltered photo is used, so detection still runs.
        filtered = image;
    }
    cv::Mat source = MatFromUIImage(filtered);
    platform::LogF("source image channels = %d", source.channels());
    cv::Mat detectionImage;
    if (source.channels() >= 4)
        cv::cvtColor(source, detectionImage, cv::COLOR_RGBA2RGB);
    else
        detectionImage = source;

    const std::optional<std::string> weights = BundleResourcePath(kNetworkName, "caffemodel");
    const std::optional<std::string> description = BundleResourcePath(kNetworkName, "prototxt");
    // A missing resource gives an empty path, which LoadSSDNetwork turns into an empty network and
    // RunSSDDetector into an empty list; that empty list still goes through PostProcessBoxes.
    _Detections = RunSSDDetector(detectionImage, weights.value_or(std::string()), description.value_or(std::string()),
                                 kDetectionThreshold);
    _Detections = PostProcessBoxes(_Detections, static_cast<float>(image.width()),
                                   static_cast<float>(image.height()));
    return source;
}
