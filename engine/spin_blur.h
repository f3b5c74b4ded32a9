#pragma once
// The spin blur: each pixel the mean of samples on an arc about the centre.
#include "engine/kernel_rows.h"

#include <cstddef>
#include <cstdint>

// Each pixel := the mean of samples on an arc of `arc` degrees about the centre.
void SpinBlurPlane(uint8_t* plane, int32_t width, int32_t height, float arc, float centerX, float centerY);
// SpinBlurPlane on `count` planes (1 to 3) with an arc each, the same bytes as one plane after the
// other; planes of one arc share the samples' positions and weights. shouldStop (may be null) is
// asked between rows; the result is false when it stopped the blur (the planes are then partly
// blurred).
bool SpinBlurPlanes(uint8_t* const* planes, const float* arcs, int32_t count, int32_t width, int32_t height,
                    float centerX, float centerY, bool (*shouldStop)());
// Tests: the widest vector path the spin blur may take, 16 (where the processor has it) or 8 lanes.
void SetSpinLanesForTesting(int32_t lanes);
// The number of samples the spin blur takes per pixel (below 1: the plane stays).
int32_t SpinSampleCount(int32_t width, int32_t height, float arc, float centerX, float centerY);
// SpinBlurPlanes of planes read from `sources`, which stay as they are, given to sink row by row;
// every source must have kSpinSourcePadding readable bytes after its last pixel.
bool SpinBlurPlanesToRows(const uint8_t* const* sources, const float* arcs, int32_t count, int32_t width,
                          int32_t height, float centerX, float centerY, bool (*shouldStop)(),
                          const PlaneRowSink& sink);
constexpr size_t kSpinSourcePadding = 64;
// The spin blur's sampler: a smoothing weighted mean of the four neighbours at (x, y).
int32_t SampleFourNeighbours(const uint8_t* plane, int32_t height, int32_t width, float x, float y);
