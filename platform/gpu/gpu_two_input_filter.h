#pragma once
// The two-input filter base: input slot 0 is the image (inputTexture), slot 1 a second
// texture (secondInputTexture), both read at textureCoordinate. It renders once both slots
// have a frame; the output has the image's size.
#include "platform/gpu/gpu_filter.h"

namespace platform {

class GpuTwoInputFilter : public GpuFilter {
public:
    // nullptr with one log line when there is no context or the shader fails. Any thread.
    static std::shared_ptr<GpuTwoInputFilter> create(const std::string& fragmentSource);

protected:
    GpuTwoInputFilter() : GpuFilter(2) {}
};

}  // namespace platform
