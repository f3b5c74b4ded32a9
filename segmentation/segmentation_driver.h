#pragma once
// From the detection image and the box list to the subject mask, and the box previews.
#include "platform/image/platform_image.h"
#include "segmentation/object_detection.h"

#include "segmentation/grabcut_manager.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// The merged subject mask (CV_8UC3, channel 0: 0 subject, 255 background) of the detection
// image's size. The argument is a header: it may be rescaled in place.
cv::Mat SegmentByGrabCut(cv::Mat image);
// One GrabCut run per box on the working image, merged into one mask.
cv::Mat GrabCutBoxes(const std::vector<Detection>& list, cv::Mat image, float scale);
// _Detections becomes exactly one box.
void SetSingleBox(float x, float y, float width, float height);
// Draws each box's rectangle into the matrix's pixels; returns the same matrix.
cv::Mat DrawBoxes(cv::Mat image, std::vector<Detection> list, const cv::Scalar& color);
// The boxed preview shown while masking runs.
platform::PlatformImage DrawBoxesOnImage(cv::Mat image);
// The grey picture with the boxes, for the mask editor.
platform::PlatformImage DrawBoxesOnGrayImage(const platform::PlatformImage& image);
void ContrastPosterize(cv::Mat image, int32_t levels, float contrast);
void MinCombineInRect(const cv::Mat& source, cv::Mat destination, const cv::Rect& rect);
// Blurs and stretches the first byte of each pixel, in place.
void SmoothMaskEdges(cv::Mat image);
