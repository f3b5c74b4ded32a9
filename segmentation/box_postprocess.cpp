/*
 * Turns detector boxes into the working set. Each box is grown 10 percent about its centre and
 * clamped inside the photo with a margin. A copy is then screened against the largest box by its
 * horizontal distance from the centre line, and overlapping boxes are merged. The caller's list
 * keeps the grown and clamped boxes. An empty result gets one box inset 2 pixels from each edge,
 * and the centre of the returned boxes' bounding box goes to _EffectCenterX and _EffectCenterY.
 */
#include "segmentation/box_postprocess.h"

#include "engine/render_state.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kGrowthFactor = 1.1f;
constexpr float kClampMin = 1.0f;
constexpr float kClampMargin = 2.0f;
// A box is minor when its area is below (offset * 0.75 + 0.005) * maxArea. Centred on the middle
// line it must be under 0.5 percent of the largest area; centred on a side edge (offset 0.5) it
// must be under 38 percent.
constexpr double kMinorSlope = 0.75;
constexpr double kMinorFloor = 0.005;
constexpr double kOverlapRatio = 0.35;
constexpr double kContainmentRatio = 0.75;
constexpr int32_t kFallbackInset = 2;

int64_t Area(const cv::Rect& rect) { return static_cast<int64_t>(rect.width) * rect.height; }

// Class ids 8, 12 and 15 have their offset halved in IsMinorBox, so they must be smaller to be
// dropped.
bool IsHalvedClass(int32_t classId) { return classId == 8 || classId == 12 || classId == 15; }

// One axis of ClampBox: position and length in place.
void ClampAxis(int& position, int& length, float minimum, float maximum) {
    const int64_t farEdge = static_cast<int64_t>(position) + length;
    // The far edge is summed in 64 bits. Low is the larger start and high the smaller end:
    // position 0, length 100 in [1, 98] gives position 1, length 97.
    const int32_t low = minimum > static_cast<float>(position) ? SaturateToInt(minimum) : position;
    const int32_t high = static_cast<float>(farEdge) > maximum ? SaturateToInt(maximum) : SaturateToInt(farEdge);
    position = std::min(low, high);
    length = SaturateToInt(std::abs(static_cast<int64_t>(low) - high));
}

}  // namespace

void ScaleBoxes(std::vector<Detection>& list, float factor) {
    for (Detection& box : list) {
        cv::Rect& r = box.rect;
        const float fw = static_cast<float>(r.width);
        const float fh = static_cast<float>(r.height);
        const float gw = fw * factor;
        const float gh = fh * factor;
        // The origin moves back by half the growth, truncated toward zero: width 105 at factor 1.1
        // becomes 115, with the shift of -5.25 cut to -5.
        r.x = SaturateToInt(static_cast<int64_t>(r.x) + SaturateToInt((fw - gw) * 0.5f));
        r.y = SaturateToInt(static_cast<int64_t>(r.y) + SaturateToInt((fh - gh) * 0.5f));
        r.width = SaturateToInt(gw);
        r.height = SaturateToInt(gh);
    }
}

void ClampBox(cv::Rect& rect, float minX, float minY, float maxX, float maxY) {
    ClampAxis(rect.x, rect.width, minX, maxX);
    ClampAxis(rect.y, rect.height, minY, maxY);
}

bool IsMinorBox(const Detection& box, double maxArea, float width) {
    const cv::Rect& r = box.rect;
    const int64_t centreX = static_cast<int64_t>(r.x) + r.width / 2;
    float offset = std::fabs(0.5f * width - static_cast<float>(centreX)) / width;
    if (IsHalvedClass(box.classId)) offset *= 0.5f;
    const double threshold = std::fma(static_cast<double>(offset), kMinorSlope, kMinorFloor) * maxArea;
    // With the centre inside the photo the threshold stays under 0.38 * maxArea, so the largest
    // box survives; a maxArea of 0 drops nothing.
    return threshold > static_cast<double>(Area(r));
}

std::vector<Detection> FilterMinorBoxes(std::vector<Detection> list, float width, float height) {
    (void)height;  // the decision depends on the horizontal position only
    if (list.size() <= 1) return list;
    double maxArea = 0.0;
    for (const Detection& box : list) maxArea = std::max(maxArea, static_cast<double>(Area(box.rect)));
    std::vector<Detection> kept;
    kept.reserve(list.size());
    for (const Detection& box : list)
        if (!IsMinorBox(box, maxArea, width)) kept.push_back(box);
    return kept;
}

bool BoxesOverlap(const cv::Rect& a, const cv::Rect& b) {
    // Here | is the smallest enclosing rectangle, not the union. Two 10 x 10 boxes 5 apart share
    // 50 of 150 pixels, ratio 0.33, and 50 is short of 75 percent of 100, so they do not overlap.
    const int64_t intersection = Area(a & b);
    if (intersection < 1) return false;
    const int64_t unionArea = Area(a | b);
    if (unionArea < 1) return false;
    const float ratio = static_cast<float>(intersection) / static_cast<float>(unionArea);
    if (static_cast<double>(ratio) > kOverlapRatio) return true;
    const double smaller = static_cast<double>(std::min(Area(a), Area(b)));
    return static_cast<float>(intersection) >= static_cast<float>(kContainmentRatio * smaller);
}

void MergeOverlappingBoxes(std::vector<Detection>& list) {
    for (size_t p = 0; p < list.size(); ++p) {
        // q stays put after an erase, as the next box takes its slot. Boxes already passed over
        // for this p are not retested against the grown rectangle.
        for (size_t q = p + 1; q < list.size();) {
            if (BoxesOverlap(list[p].rect, list[q].rect)) {
                list[p].rect = list[p].rect | list[q].rect;
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(q));
            } else {
                ++q;
            }
        }
    }
}

void SetEffectCenter(const std::vector<Detection>& list) {
    if (list.empty()) {
        _EffectCenterX = 0.0f;
        _EffectCenterY = 0.0f;
        return;
    }
    float minX = 1e6f, minY = 1e6f, maxX = -1e6f, maxY = -1e6f;
    for (const Detection& box : list) {
        const cv::Rect& r = box.rect;
        minX = std::min(minX, static_cast<float>(r.x));
        minY = std::min(minY, static_cast<float>(r.y));
        maxX = std::max(maxX, static_cast<float>(SaturateToInt(static_cast<int64_t>(r.x) + r.width)));
        maxY = std::max(maxY, static_cast<float>(SaturateToInt(static_cast<int64_t>(r.y) + r.height)));
    }
    _EffectCenterX = (minX + maxX) * 0.5f;
    _EffectCenterY = (minY + maxY) * 0.5f;
}

std::vector<Detection> PostProcessBoxes(std::vector<Detection>& list, float width, float height) {
    // Only these two steps change the caller's list; FilterMinorBoxes works on a copy.
    ScaleBoxes(list, kGrowthFactor);
    for (Detection& box : list)
        ClampBox(box.rect, kClampMin, kClampMin, width - kClampMargin, height - kClampMargin);
    std::vector<Detection> working = FilterMinorBoxes(list, width, height);
    MergeOverlappingBoxes(working);
    if (working.empty()) {
        Detection fallback;
        fallback.rect = cv::Rect(kFallbackInset, kFallbackInset, SaturateToInt(width - 2.0f * kFallbackInset),
                                 SaturateToInt(height - 2.0f * kFallbackInset));
        working.push_back(fallback);
    }
    SetEffectCenter(working);
    return working;
}
