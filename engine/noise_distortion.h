#pragma once
// The noise-field distortion of background planes, cartesian and polar.
#include "engine/background_kernels.h"
#include "engine/noise_fields.h"

#include <cstdint>

// Set by the background pass for the plane being distorted.
extern float _DistortionAmount;      // strength of the displacement
extern float _DistortionScale;       // frequency of the noise field
extern float _DistortionProportion;  // x/y proportion of the noise field

// std::atan2(y[k], x[k]) into angles[k], k < n, several lanes at a time where the processor has
// them; the same values.
void Atan2Lanes(const float* y, const float* x, float* angles, int32_t n);

// Distorts a plane of _ImageWidth by _ImageHeight bytes by the turbulence type of the current
// parameters: cartesian for 0..3, polar otherwise. Input and output may be the same plane.
void ApplyDistortion(uint8_t* output, const uint8_t* input);
// ApplyDistortion of `count` planes, plane p with _DistortionAmount amounts[p]: the same bytes as
// one plane after the other, and _DistortionAmount is left at the last amount. The fast form
// computes each pixel's noise once for all planes (except for "Swirl", whose field depends on
// the amount), and planes of one amount share each pixel's turn and sampling as well; it samples
// sixteen or eight pixels at a time where the processor can. shouldStop (may be null) is asked between rows; false when it stopped the
// distortion (the outputs are then partly written).
bool ApplyDistortionPlanes(uint8_t* const* outputs, const uint8_t* const* inputs, const float* amounts,
                           int32_t count, bool (*shouldStop)());
// The fast form of ApplyDistortionPlanes for 1 to 3 planes, each finished row given to sink
// instead of written to an output plane (the inputs stay as they are): the same bytes.
bool ApplyDistortionPlanesToRows(const uint8_t* const* inputs, const float* amounts, int32_t count,
                                 bool (*shouldStop)(), const PlaneRowSink& sink);
// ApplyDistortionPlanesToRows of the first `count` channels of packed pixels of bytesPerPixel
// bytes each (rows without gaps), as if split into planes: the same bytes.
bool ApplyDistortionOfPixelsToRows(const uint8_t* pixels, int32_t bytesPerPixel, const float* amounts, int32_t count,
                                   bool (*shouldStop)(), const PlaneRowSink& sink);
// "Radial", "Radial Smooth" and "Swirl": the noise field in polar coordinates about the effect centre.
void DistortPolar(uint8_t* output, const uint8_t* input);
// "Turbulence", "Smooth" and "Turbulence 2".
void DistortCartesian(uint8_t* output, const uint8_t* input);
// Bilinear sample of an _ImageWidth by _ImageHeight plane, coordinates clamped into it.
float SampleBilinearClamped(const uint8_t* plane, float x, float y);
