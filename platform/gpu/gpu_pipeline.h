#pragma once
// The GPU image-filter pipeline (OpenGL ES 2.0 over EGL): still-image sources, filters from
// fragment-shader source, two-input filters, chaining, read-back. Typical use:
//   auto source = GpuImageSource::create(image);
//   auto filter = GpuMedianFilter::create();
//   source->addTarget(filter);
//   filter->holdNextFrameForReadBack();
//   source->processImage();
//   PlatformImage result = filter->currentFrameImage();
// Every step returns nil/nullptr/false after one log line with its cause.
#include "platform/gpu/gpu_context.h"
#include "platform/gpu/gpu_filter.h"
#include "platform/gpu/gpu_image_source.h"
#include "platform/gpu/gpu_median_filter.h"
#include "platform/gpu/gpu_two_input_filter.h"
