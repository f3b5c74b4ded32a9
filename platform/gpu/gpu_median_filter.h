#pragma once
// The 3x3 median filter of the pipeline: for red, green and blue separately, the median of
// each pixel's 3x3 neighbourhood (edge pixels repeat outward); the output is opaque and has
// the input's size.
#include "platform/gpu/gpu_filter.h"

namespace platform {

class GpuMedianFilter : public GpuFilter {
public:
    static const char* const kFragmentShader;
    // nullptr with one log line on failure. Any thread.
    static std::shared_ptr<GpuMedianFilter> create();

private:
    GpuMedianFilter() : GpuFilter(1) {}
};

}  // namespace platform
