// The separable Gaussian blur: the kernel, the plain form's passes, and the choice of form.
#include "engine/separable_gaussian.h"

#include "engine/instruction_sets.h"
#include "engine/separable_gaussian_steps.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace separable_gaussian;

bool MakeGaussianKernel(GaussianKernel& kernel, uint32_t n) {
    const uint32_t half = n / 2;
    // Room for the full odd kernel even if an even size is asked for.
    kernel.weights.assign(std::max<uint32_t>(n, 2 * half + 1), 0.0f);
    kernel.count = n;
    kernel.weights[half] = 1.0f;
    if (n >= 2) {
        const float step = 3.0f / static_cast<float>(half);
        for (uint32_t i = 0; i < std::max<uint32_t>(half, 1); ++i) {
            const float t = step * static_cast<float>(i + 1);
            const float tt = t * t;
            const float w = static_cast<float>(std::exp(-0.5 * static_cast<double>(tt)));
            kernel.weights[half + 1 + i] = w;
            kernel.weights[half - 1 - i] = w;
        }
    }
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += kernel.weights[i];
    for (uint32_t i = 0; i < n; ++i) kernel.weights[i] /= sum;
    return true;
}

namespace {

// Mirrors half bytes on each side of buffer[half .. half + n) without repeating the edge.
inline void MirrorEdges(uint8_t* buffer, uint32_t n, uint32_t half) {
    uint8_t* line = buffer + half;
    for (uint32_t i = 1; i <= half; ++i) {
        line[-static_cast<int64_t>(i)] = line[i];
        line[n - 1 + i] = line[n - 1 - i];
    }
}

// Every output is the float sum of weight[j] * input[j] for j = 0 .. k-1, taken in that order,
// plus the rounding term, truncated. The loops below keep that order per output while running
// over whole rows, so the result does not depend on how the rows are split between threads.
void HorizontalPass(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k, const float* weights,
                    float rounding, uint32_t y0, uint32_t y1) {
    const uint32_t half = k / 2;
    std::vector<uint8_t> buffer(W + 2 * half);
    std::vector<float> sums(W);
    for (uint32_t y = y0; y < y1; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * W;
        std::copy(row, row + W, buffer.begin() + half);
        MirrorEdges(buffer.data(), W, half);
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (uint32_t j = 0; j < k; ++j) {
            const float w = weights[j];
            const uint8_t* window = buffer.data() + j;
            float* out = sums.data();
            for (uint32_t x = 0; x < W; ++x) out[x] += w * static_cast<float>(window[x]);
        }
        uint8_t* out = dst + static_cast<size_t>(y) * W;
        for (uint32_t x = 0; x < W; ++x) out[x] = RoundToByte(sums[x], rounding);
    }
}

void VerticalPass(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t H, uint32_t k, const float* weights,
                  float rounding, uint32_t y0, uint32_t y1) {
    const uint32_t half = k / 2;
    std::vector<float> sums(W);
    for (uint32_t y = y0; y < y1; ++y) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (uint32_t j = 0; j < k; ++j) {
            const float w = weights[j];
            const uint8_t* row = src + static_cast<size_t>(Reflect101(int64_t(y) + j - half, H)) * W;
            float* out = sums.data();
            for (uint32_t x = 0; x < W; ++x) out[x] += w * static_cast<float>(row[x]);
        }
        uint8_t* out = dst + static_cast<size_t>(y) * W;
        for (uint32_t x = 0; x < W; ++x) out[x] = RoundToByte(sums[x], rounding);
    }
}

template <typename Body>
void ForRowBlocks(uint32_t rows, const Body& body) {
    const int blocks = static_cast<int>(std::min<uint32_t>(rows, 64));
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
        for (int b = r.start; b < r.end; ++b) {
            const uint32_t y0 = static_cast<uint32_t>(uint64_t(rows) * uint32_t(b) / uint32_t(blocks));
            const uint32_t y1 = static_cast<uint32_t>(uint64_t(rows) * uint32_t(b + 1) / uint32_t(blocks));
            body(y0, y1);
        }
    });
}

// The plain form: a horizontal plane of its own, then the vertical pass from it.
void PlainSeparableBlur(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t H, uint32_t k, const float* weights,
                        float rounding) {
    std::vector<uint8_t> horizontal(static_cast<size_t>(W) * H);
    ForRowBlocks(H, [&](uint32_t y0, uint32_t y1) {
        HorizontalPass(src, horizontal.data(), W, k, weights, rounding, y0, y1);
    });
    ForRowBlocks(H, [&](uint32_t y0, uint32_t y1) {
        VerticalPass(horizontal.data(), dst, W, H, k, weights, rounding, y0, y1);
    });
}

}  // namespace

std::atomic<uint32_t> _FastBlurMaxLanes{16};

namespace {

// The blur of `count` planes of one size, srcs[p] into dsts[p]; false (nothing written) for a
// missing plane or a kernel size that is even, 0 or not below half of both sides.
bool BlurPlanes(const uint8_t* const* srcs, uint8_t* const* dsts, uint32_t count, uint32_t W, uint32_t H, uint32_t k) {
    if (count == 0 || W == 0 || H == 0 || k == 0 || k % 2 == 0) return false;
    for (uint32_t p = 0; p < count; ++p)
        if (!srcs[p] || !dsts[p]) return false;
    const uint32_t half = k / 2;
    if (!(half < W && half < H)) return false;

    GaussianKernel kernel;
    MakeGaussianKernel(kernel, k);
    kernel.rounding = 0.5f;
    const float* weights = kernel.weights.data();
#ifdef LUMETTO_HAS_AVX2_PATH
    // The fast form makes output rows in pairs.
    if (_UseFastKernels.load() && CanUseAvx2() && H >= 2) {
        FastSeparableBlurPlanes(srcs, dsts, count, W, H, k, weights, kernel.rounding);
        return true;
    }
#endif
    for (uint32_t p = 0; p < count; ++p) PlainSeparableBlur(srcs[p], dsts[p], W, H, k, weights, kernel.rounding);
    return true;
}

}  // namespace

bool SeparableGaussianBlurPlanes(uint8_t* const* planes, uint32_t count, uint32_t W, uint32_t H, uint32_t k) {
    return BlurPlanes(planes, planes, count, W, H, k);
}

bool SeparableGaussianBlur(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t H, uint32_t k) {
    uint8_t* const into = dst ? dst : const_cast<uint8_t*>(src);
    return BlurPlanes(&src, &into, 1, W, H, k);
}
