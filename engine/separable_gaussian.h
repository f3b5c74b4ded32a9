#pragma once
// The separable Gaussian blur of 8-bit planes: the plain form, the reference, and the fast form's
// AVX2 and AVX-512 lanes, which give its bytes.
#include <atomic>
#include <cstdint>
#include <vector>

struct GaussianKernel {
    std::vector<float> weights;
    uint32_t count = 0;
    float rounding = 0.5f;
};

// The widest vectors, in floats, the blur's fast form may take (16 or 8, where the processor has
// them): the tests set 8 to run the narrower form as well.
extern std::atomic<uint32_t> _FastBlurMaxLanes;

bool MakeGaussianKernel(GaussianKernel& kernel, uint32_t size);
// Blurs one 8-bit plane of width * height bytes; in place when dst is null.
bool SeparableGaussianBlur(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t kernelSize);
// SeparableGaussianBlur of `count` planes of one size, each in place; the same bytes as one plane
// after the other.
bool SeparableGaussianBlurPlanes(uint8_t* const* planes, uint32_t count, uint32_t width, uint32_t height,
                                 uint32_t kernelSize);
