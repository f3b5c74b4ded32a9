#pragma once
// Object detection with a Caffe MobileNet-SSD network through OpenCV's dnn module.
#include "platform/image/platform_image.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdint>
#include <string>
#include <vector>

// One detected box.
struct Detection {
    float confidence = 0.0f;  // the network's score; 0 for a box set by hand or the fallback box
    int32_t classId = 0;      // the network's label: 15 person, 8 cat, 12 dog; 0 background
    cv::Rect rect;            // pixels of the detection image (the photo's points)
};

// The boxes of the last photo, in the network's row order after post-processing.
extern std::vector<Detection> _Detections;

// The photo through the median filter, detection with the bundle's network ("MobileNetSSD_deploy"
// of types "caffemodel" and "prototxt") at threshold 0.2, post-processing into _Detections and the
// effect centre. Returns the 4-channel matrix of the filtered photo; empty for nil (nothing changes).
cv::Mat DetectObjects(const platform::PlatformImage& image);

// Runs the network once on a 3-channel 8-bit image (R, G, B) and returns every row above threshold.
// A network that is missing, unreadable or empty gives "cant load dnn model!!!" on standard output
// and an empty list; so does an OpenCV error while it runs (logged).
std::vector<Detection> RunSSDDetector(const cv::Mat& image, const std::string& weightsPath,
                                      const std::string& descriptionPath, float threshold);

// The stages of RunSSDDetector.
// The network from its two files; an empty network when a path is empty or reading fails (logged).
cv::dnn::Net LoadSSDNetwork(const std::string& weightsPath, const std::string& descriptionPath);
// The 1x3x300x300 blob of the image, values scaled by 1/255, channels kept in their order.
cv::Mat MakeSSDInputBlob(const cv::Mat& image);
// The output "detection_out" for the blob given as "data".
cv::Mat ForwardSSD(cv::dnn::Net& net, const cv::Mat& blob);
// The rows [image, label, confidence, x1, y1, x2, y2] of the output whose confidence is above
// threshold, as boxes in pixels of a cols x rows image (not clamped). An output of another shape
// gives an empty list (logged).
std::vector<Detection> DetectionsFromOutput(const cv::Mat& output, int cols, int rows, float threshold);
