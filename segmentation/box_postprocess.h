#pragma once
// Turns the network's raw boxes into the boxes segmentation works on, and sets the effect centre.
#include "segmentation/object_detection.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>
#include <vector>

// A float truncated toward zero; values beyond the 32-bit range saturate and NaN gives 0.
inline int32_t SaturateToInt(float value) {
    if (!(value == value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}
// A 64-bit sum or difference brought back into the 32-bit range.
inline int32_t SaturateToInt(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Grows, clamps, filters and merges the boxes; the whole-photo fallback box stands in when none
// is left. Scales and clamps the given list in place; sets _EffectCenterX / _EffectCenterY.
std::vector<Detection> PostProcessBoxes(std::vector<Detection>& list, float width, float height);

// Grows every box about its centre by factor.
void ScaleBoxes(std::vector<Detection>& list, float factor);
// Clamps one box into [minX, maxX] x [minY, maxY].
void ClampBox(cv::Rect& rect, float minX, float minY, float maxX, float maxY);
// The boxes that are not minor, in their order.
std::vector<Detection> FilterMinorBoxes(std::vector<Detection> list, float width, float height);
// True when the box is small for its distance from the photo's vertical centre line.
bool IsMinorBox(const Detection& box, double maxArea, float width);
// True when the two boxes count as one subject.
bool BoxesOverlap(const cv::Rect& a, const cv::Rect& b);
// Merges overlapping boxes into the earlier one, in one pass.
void MergeOverlappingBoxes(std::vector<Detection>& list);
// Sets the effect centre to the centre of the bounding box of all boxes (0, 0 for none).
void SetEffectCenter(const std::vector<Detection>& list);
