// The blend through the mask: pixel by pixel, or eight pixels at a time in AVX2.
#include "engine/blend_by_mask.h"

#include "engine/image_memory.h"
#include "engine/instruction_sets.h"
#include "platform/foundation/log.h"

#include <cstdio>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The message BlendByMask prints for matrices it cannot blend, or null when it can.
const char* BlendRefusal(const cv::Mat& D, const cv::Mat& S, const cv::Mat& M) {
    if (!D.data || !S.data || !M.data) return "some byte = NULL !!!!";
    // A mask of another size, or images of different pixel sizes, would be read out of bounds.
    if (D.cols != S.cols || D.rows != S.rows || M.cols != D.cols || M.rows != D.rows ||
        D.elemSize() != S.elemSize())
        return "sizes missmatch!!!!";
    if (S.elemSize() < 3 || D.depth() != CV_8U || S.depth() != CV_8U || M.depth() != CV_8U)
        return "sizes missmatch!!!!";
    return nullptr;
}

}  // namespace

bool BlendFits(const cv::Mat& D, const cv::Mat& S, const cv::Mat& M) { return BlendRefusal(D, S, M) == nullptr; }

namespace {

// One pixel of the blend: D := trunc((1 - a) * D + a * S) on its first three bytes, a = m / 255.
inline void BlendPixel(uint8_t* d, const uint8_t* s, uint8_t m) {
    const float a = static_cast<float>(m) / 255.0f;
    const float keep = 1.0f - a;
    for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(keep * static_cast<float>(d[c]) + a * static_cast<float>(s[c]));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The blend of 4-byte pixels with a 1-byte mask, eight pixels a step: the same division,
// products and sum as the plain form, in float lanes (two pixels' four bytes a vector), the
// fourth byte kept from D. Returns the pixels done; the caller blends the rest.
// Eight bytes as eight floats.
__attribute__((target("avx2"), always_inline)) inline __m256 EightBytesAsFloats(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) int BlendPixels8(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
    const __m256 full = _mm256_set1_ps(255.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i fourth = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i pairs[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                              _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    // Packing twice leaves the pixels in the order 0 2 4 6 1 3 5 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint8_t* dp = d + 4 * x;
        const uint8_t* sp = s + 4 * x;
        // A mask of 0 keeps D's bytes and one of 255 takes S's: 1 * v + 0 * w is v exactly.
        uint64_t eight;
        std::memcpy(&eight, m + x, sizeof eight);
        if (eight == 0) continue;
        if (eight == ~uint64_t{0}) {
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp));
            const __m256i taken = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), _mm256_blendv_epi8(taken, before, fourth));
            continue;
        }
        const __m256 a = _mm256_div_ps(EightBytesAsFloats(m + x), full);
        const __m256 keep = _mm256_sub_ps(one, a);
        __m256i sums[4];
        for (int p = 0; p < 4; ++p) {
            const __m256 ap = _mm256_permutevar8x32_ps(a, pairs[p]);
            const __m256 kp = _mm256_permutevar8x32_ps(keep, pairs[p]);
            const __m256 v = _mm256_add_ps(_mm256_mul_ps(kp, EightBytesAsFloats(dp + 8 * p)), _mm256_mul_ps(ap, EightBytesAsFloats(sp + 8 * p)));
            sums[p] = _mm256_cvttps_epi32(v);
        }
        const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(sums[0], sums[1]), _mm256_packus_epi32(sums[2], sums[3]));
        const __m256i blended = _mm256_permutevar8x32_epi32(bytes, order);
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), _mm256_blendv_epi8(blended, before, fourth));
    }
    return x;
}
#endif

}  // namespace

void BlendRowsByMask(cv::Mat& D, const cv::Mat& S, const cv::Mat& M, int first, int end) {
    const size_t e = S.elemSize();
    const size_t f = M.elemSize();
#if defined(__x86_64__) && defined(__GNUC__)
    const bool eightAtOnce = _UseFastKernels.load(std::memory_order_relaxed) && e == 4 && f == 1 && CanUseAvx2();
#else
    const bool eightAtOnce = false;
#endif
    for (int y = first; y < end; ++y) {
        uint8_t* d = D.ptr<uint8_t>(y);
        const uint8_t* s = S.ptr<uint8_t>(y);
        const uint8_t* m = M.ptr<uint8_t>(y);
        int x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (eightAtOnce) x = BlendPixels8(d, s, m, D.cols);
#endif
        for (d += x * e, s += x * e, m += x * f; x < D.cols; ++x, d += e, s += e, m += f) BlendPixel(d, s, m[0]);
    }
}

void BlendByMask(cv::Mat& D, const cv::Mat& S, const cv::Mat& M) {
    if (const char* refusal = BlendRefusal(D, S, M)) {
        if (platform::TraceOn()) {
            std::printf("%s\n", refusal);
            std::fflush(stdout);
        }
        return;
    }
    ForRowRanges(D.rows, [&](int first, int end) { BlendRowsByMask(D, S, M, first, end); });
}
