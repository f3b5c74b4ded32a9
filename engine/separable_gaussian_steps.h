#pragma once
// What the separable Gaussian blur's plain and fast forms share: the rounding of a sum to a byte,
// the reflection at the edges, and the fast form's entry.
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_HAS_AVX2_PATH 1
#endif

namespace separable_gaussian {

inline uint8_t RoundToByte(float sum, float rounding) {
    const float v = sum + rounding;
    if (v >= 255.0f) return 255;
    if (v <= 0.0f) return 0;
    return static_cast<uint8_t>(v);
}

inline uint32_t Reflect101(int64_t i, uint32_t n) {
    if (i < 0) return static_cast<uint32_t>(-i);
    if (i >= n) return static_cast<uint32_t>(2 * (int64_t(n) - 1) - i);
    return static_cast<uint32_t>(i);
}

#ifdef LUMETTO_HAS_AVX2_PATH
// The fast blur of `count` planes of one size, from srcs[p] into dsts[p]: the rows of all planes
// split over the threads in one loop, then the columns of all planes in another, so that the
// threads wait for each other twice, not twice for every plane.
void FastSeparableBlurPlanes(const uint8_t* const* srcs, uint8_t* const* dsts, uint32_t count, uint32_t W,
                             uint32_t H, uint32_t k, const float* weights, float rounding);
#endif

}  // namespace separable_gaussian
