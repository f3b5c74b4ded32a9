// The Gaussian blur of a plane, by the image bridge's separable blur.
#include "engine/gaussian_plane_blur.h"

#include "engine/image_bridge.h"
#include "engine/kernel_support.h"

#include <cmath>

using namespace kernels;

void GaussBlurPlane(uint8_t* plane, int32_t width, int32_t height, float radius) {
    GaussBlurPlanes(&plane, 1, width, height, radius);
}

void GaussBlurPlanes(uint8_t* const* planes, int32_t count, int32_t width, int32_t height, float radius) {
    // Zero planes, or any plane that is not usable, leaves every plane unblurred.
    if (count < 1) return;
    for (int32_t p = 0; p < count; ++p)
        if (!PlaneIsUsable(planes[p], width, height)) return;
    // The comparison fails for NaN as well as for negatives.
    if (!(radius >= 0.0f)) return;  // negative (or NaN): invalid kernel size
    const double half = std::trunc(static_cast<double>(radius));
    // The half kernel must stay below both sides; a width of 10 allows at most 9.
    if (half >= width || half >= height) return;
    // For example, radius 7.9 truncates to 7, which gives a kernel of size 15.
    const uint32_t size = 2u * static_cast<uint32_t>(half) + 1u;
    SeparableGaussianBlurPlanes(planes, static_cast<uint32_t>(count), static_cast<uint32_t>(width),
                                static_cast<uint32_t>(height), size);
}
