#pragma once
// The banded form of the detail filter: the pass on the packed pixels in bands of rows.
#include "engine/effect_params.h"

#include <cstdint>
#include <functional>

namespace detail_filter {

// The pass from the split on, on the packed pixels in bands of rows: the planar form's bytes,
// progress and stops.
// rowsWritten is given each band of rows once its pixels are final; false when the pass
// stopped before writing any.
bool FilterInBands(const EffectParams& params, int32_t width, int32_t height, int32_t bpp, float exponent,
                   const std::function<void(int first, int end)>& rowsWritten = nullptr);

}  // namespace detail_filter
