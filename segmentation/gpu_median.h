#pragma once
// The 3x3 median of a photo: on the GPU filter pipeline, or on the processor where the GL
// renderer is itself a software rasterizer (the same pixels, many times faster there).
#include "platform/image/platform_image.h"

// The median-filtered photo (each colour channel, alpha 255), or nil when the pipeline
// yields none.
platform::PlatformImage GPUMedian(const platform::PlatformImage& image);

// The two roads GPUMedian chooses from; both give the same pixels.
platform::PlatformImage MedianOnGpuPipeline(const platform::PlatformImage& image);
platform::PlatformImage MedianOnProcessor(const platform::PlatformImage& image);
