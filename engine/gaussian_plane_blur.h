#pragma once
// The Gaussian blur of a plane of the background pass (the separable blur of the image bridge).
#include <cstdint>

// Gaussian of kernel size 2 * trunc(radius) + 1 in place; no blur for a negative radius or a half
// kernel that is not below both sides.
void GaussBlurPlane(uint8_t* plane, int32_t width, int32_t height, float radius);
// GaussBlurPlane on `count` planes of one size; the same bytes as one plane after the other (none
// is blurred when any plane is missing).
void GaussBlurPlanes(uint8_t* const* planes, int32_t count, int32_t width, int32_t height, float radius);
