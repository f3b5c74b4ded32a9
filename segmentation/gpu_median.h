#pragma once
// The 3x3 median of a photo on the GPU filter pipeline.
#include "platform/image/platform_image.h"

// The median-filtered photo, or nil when the pipeline yields none.
platform::PlatformImage GPUMedian(const platform::PlatformImage& image);
