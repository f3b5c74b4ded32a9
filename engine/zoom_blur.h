#pragma once
// The zoom blur: each pixel the mean of samples on its line toward the centre.
#include "engine/kernel_rows.h"

#include <cstdint>

// Each pixel := the mean of up to trunc(length / 2) samples on the line toward the centre.
void ZoomBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float centerX, float centerY);
// ZoomBlurPlane (MotionBlurPlane) of `count` planes (1 to 3) with a length each, read from
// `sources`, which stay as they are, and given to sink row by row: the same bytes as the kernel
// on a copy of each plane. shouldStop (may be null) is asked between rows; false when it stopped
// the blur.
bool ZoomBlurPlanesToRows(const uint8_t* const* sources, const float* lengths, int32_t count, int32_t width,
                          int32_t height, float centerX, float centerY, bool (*shouldStop)(),
                          const PlaneRowSink& sink);
// ZoomBlurPlanesToRows of the three planes of the first three bytes of four-byte pixels (rows of
// `width` pixels without gaps), all of one length, read from the pixels themselves.
bool ZoomBlurPixelsToRows(const uint8_t* pixels, float length, int32_t width, int32_t height, float centerX,
                          float centerY, bool (*shouldStop)(), const PlaneRowSink& sink);
