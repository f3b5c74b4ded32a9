#pragma once
// The planar form of the detail filter, the reference the banded form is held to.
#include "engine/effect_params.h"

#include <cstdint>

namespace detail_filter {

// The pass from the split on: the planar form, the reference the banded form is held to.
void FilterThroughPlanes(const EffectParams& params, int32_t width, int32_t height, int32_t bpp, float exponent);

}  // namespace detail_filter
