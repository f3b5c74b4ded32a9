#pragma once
// The motion blur: each pixel the mean of the pixels on a digital line in one direction.
#include "engine/kernel_rows.h"

#include <cstdint>

// Each pixel := the mean of the pixels on a digital line from it in the angle's direction (degrees,
// from +x toward +y, rows growing downward).
void MotionBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float angle);
// MotionBlurPlane of `count` planes (1 to 3) with a length each, read from `sources`, which stay
// as they are, and given to sink row by row, as ZoomBlurPlanesToRows does.
bool MotionBlurPlanesToRows(const uint8_t* const* sources, const float* lengths, int32_t count, int32_t width,
                            int32_t height, float angle, bool (*shouldStop)(), const PlaneRowSink& sink);
