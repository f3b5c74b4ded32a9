/*
 * Builds a filter with two input slots; create returns nullptr when initWithFragmentShader fails.
 */
#include "platform/gpu/gpu_two_input_filter.h"

namespace platform {

std::shared_ptr<GpuTwoInputFilter> GpuTwoInputFilter::create(const std::string& fragmentSource) {
    std::shared_ptr<GpuTwoInputFilter> filter(new GpuTwoInputFilter());
    if (!filter->initWithFragmentShader(fragmentSource)) return nullptr;
    return filter;
}

}  // namespace platform
