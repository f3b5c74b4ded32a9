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
