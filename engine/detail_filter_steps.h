#pragma once
// The steps the detail filter's planar and banded forms share: the levels' sigmas, element-wise
// float passes and pyramid steps split over the threads, the remapping of details, the luminance
// of pixels and its write-back, and the pass's progress reports.
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/instruction_sets.h"
#include "engine/render_state.h"
#include "engine/tone_curves.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace detail_filter {

// The remapping sigma of level k of n (coarse to fine), which grows towards the finest level when
// sigmaGrowth is set.
inline float LevelSigma(int32_t k, int32_t n, float sigma, bool sigmaGrowth) {
    if (n < 3) return sigma;
    const float t = static_cast<float>(n - 2 - k) / static_cast<float>(n - 2);
    return sigmaGrowth ? sigma * (1.0f + 2.5f * t) : sigma;
}

// Reports the progress of level k of n and gives its sigma.
inline float ReportLevelAndItsSigma(int32_t k, int32_t n, float sigma, bool sigmaGrowth) {
    if (n >= 3) {
        const float t = static_cast<float>(n - 2 - k) / static_cast<float>(n - 2);
        ReportProgress(_ForeProgressStart + t * ((_ForeProgressEnd - 5.0f) - _ForeProgressStart), 100.0f);
    }
    return LevelSigma(k, n, sigma, sigmaGrowth);
}

// foreAlpha at which the exponent (200 - foreAlpha)/100 would reach 0; kept below it.
constexpr float kAlphaLimit = 200.0f;
constexpr float kHighestAlpha = 199.0f;

inline float LookupPow(float x) {
    const float scaled = x * 1000.0f;
    if (!(scaled > 0.0f)) return _PowTable[0];  // also NaN
    if (scaled >= 1000.0f) return _PowTable[1000];
    return _PowTable[static_cast<int>(scaled)];
}

inline uint8_t TruncateToByte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

inline int TruncateToIndex(float v, int last) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(last)) return last;
    return static_cast<int>(v);
}

// Element-wise work on float matrices of one size, rows split over the threads (OpenCV's own
// add, subtract and copy run on one thread); the same values as OpenCV's.
// Below this many pixels a pass runs on the calling thread: waking the others would cost more
// than the pass.
constexpr int64_t kSplitPixels = int64_t{1} << 13;

template <typename Body>
void ForFloatRows(const cv::Mat& shape, const Body& body) {
    if (static_cast<int64_t>(shape.rows) * shape.cols < kSplitPixels) {
        for (int i = 0; i < shape.rows; ++i) body(i);
        return;
    }
    cv::parallel_for_(cv::Range(0, shape.rows), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) body(i);
    });
}

inline void CopyFloats(const cv::Mat& src, cv::Mat& dst) {
    CV_Assert(src.type() == CV_32FC1);
    if (dst.data == src.data) return;
    dst.create(src.size(), CV_32FC1);
    ForFloatRows(src, [&](int i) {
        std::memcpy(dst.ptr<float>(i), src.ptr<float>(i), static_cast<size_t>(src.cols) * sizeof(float));
    });
}

// dst := a + b (sign 1) or a - b (sign -1); dst may be a or b.
inline void AddFloats(const cv::Mat& a, const cv::Mat& b, cv::Mat& dst, int sign) {
    CV_Assert(a.type() == CV_32FC1 && b.type() == CV_32FC1 && a.size() == b.size());
    if (dst.data != a.data && dst.data != b.data) dst.create(a.size(), CV_32FC1);
    ForFloatRows(a, [&](int i) {
        const float* x = a.ptr<float>(i);
        const float* y = b.ptr<float>(i);
        float* out = dst.ptr<float>(i);
        if (sign > 0)
            for (int j = 0; j < a.cols; ++j) out[j] = x[j] + y[j];
        else
            for (int j = 0; j < a.cols; ++j) out[j] = x[j] - y[j];
    });
}

// OpenCV's pyramid steps run on one thread. These split the output rows into bands, each made by
// OpenCV from the source rows it reads plus a margin; only rows whose reads lie inside their band
// are kept, and a band that reaches an edge of the image has that edge's own border, so every row
// is the one a single call gives. A step to fewer than kSplitPixels output pixels is one band;
// band borders fall on multiples of `rowStep` output rows.
inline int PyramidBands(cv::Size size, int rowStep) {
    if (!_UseFastKernels.load() || static_cast<int64_t>(size.area()) < kSplitPixels) return 1;
    const int rows = size.height / rowStep;
    return std::max(1, std::min(cv::getNumThreads() * 2, rows / 16));
}

inline void PyrDownFloats(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
    const int bands = PyramidBands(size, 1);
    if (bands <= 1) return cv::pyrDown(src, dst, size);
    dst.create(size, CV_32FC1);
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            // Output row y reads source rows 2y - 2 .. 2y + 2; the band starts on an even row.
            const int y0 = size.height * b / bands, y1 = size.height * (b + 1) / bands;
            const int s0 = std::max(0, 2 * y0 - 4), s1 = std::min(src.rows, 2 * y1 + 4);
            const cv::Mat band = src.rowRange(s0, s1);
            cv::Mat out;
            cv::pyrDown(band, out, cv::Size(size.width, (band.rows + 1) / 2));
            out.rowRange(y0 - s0 / 2, y1 - s0 / 2).copyTo(dst.rowRange(y0, y1));
        }
    });
}

inline void PyrUpFloats(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
    const int bands = PyramidBands(size, 2);
    if (bands <= 1) return cv::pyrUp(src, dst, size);
    dst.create(size, CV_32FC1);
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            // Output rows 2y and 2y + 1 read source rows y - 1 .. y + 1; bands start on even rows.
            const int d0 = 2 * ((size.height / 2) * b / bands);
            const int d1 = b + 1 == bands ? size.height : 2 * ((size.height / 2) * (b + 1) / bands);
            const int s0 = std::max(0, d0 / 2 - 2), s1 = std::min(src.rows, (d1 - 1) / 2 + 3);
            const cv::Mat band = src.rowRange(s0, s1);
            const int rows = s1 == src.rows ? size.height - 2 * s0 : 2 * band.rows;
            cv::Mat out;
            cv::pyrUp(band, out, cv::Size(size.width, rows));
            out.rowRange(d0 - 2 * s0, d1 - 2 * s0).copyTo(dst.rowRange(d0, d1));
        }
    });
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_REMAP_AVX2 1

// The remapping of RemapRow below on eight pixels at a time, for sigma above 0: the same
// operations on each lane, the coarse samples (unless c holds one per column) and table entries
// gathered. Returns the pixels done; the caller does the rest.
template <bool spread>
__attribute__((target("avx2"))) int RemapRowAvx2(const float* f, float* out, int cols, const float* c,
                                                 const int* columns, float sigma) {
    const __m256 s = _mm256_set1_ps(sigma), negative = _mm256_set1_ps(-sigma);
    const __m256 thousand = _mm256_set1_ps(1000.0f), zero = _mm256_setzero_ps();
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i lastEntry = _mm256_set1_epi32(1000);
    int j = 0;
    for (; j + 8 <= cols; j += 8) {
        const __m256 r = spread ? _mm256_loadu_ps(c + j)
                                : _mm256_i32gather_ps(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + j)), 4);
        const __m256 value = _mm256_loadu_ps(f + j);
        const __m256 difference = _mm256_sub_ps(value, r);
        const __m256 d = _mm256_and_ps(difference, magnitude);
        const __m256 beyond = _mm256_cmp_ps(d, s, _CMP_GT_OQ);
        const __m256 signedSigma = _mm256_blendv_ps(negative, s, _mm256_cmp_ps(difference, zero, _CMP_GT_OQ));
        // LookupPow: entry 0 for no scaled value above 0 (NaN too), entry 1000 from 1000 on.
        const __m256 scaled = _mm256_mul_ps(_mm256_div_ps(d, s), thousand);
        __m256i entry = _mm256_and_si256(_mm256_cvttps_epi32(scaled),
                                         _mm256_castps_si256(_mm256_cmp_ps(scaled, zero, _CMP_GT_OQ)));
        entry = _mm256_blendv_epi8(entry, lastEntry, _mm256_castps_si256(_mm256_cmp_ps(scaled, thousand, _CMP_GE_OQ)));
        const __m256 bent = _mm256_add_ps(r, _mm256_mul_ps(signedSigma, _mm256_i32gather_ps(_PowTable, entry, 4)));
        _mm256_storeu_ps(out + j, _mm256_blendv_ps(bent, value, beyond));
    }
    return j;
}
#endif

// One row of the remapping: out[j] from f[j] and its coarse sample c[columns[j]] (columns null:
// c[j], c holding the samples spread over the fine columns); out may be f.
inline void RemapRow(const float* f, float* out, int cols, const float* c, const int* columns, float sigma) {
    if (!(sigma > 0.0f)) {
        // Every difference is beyond a sigma of 0 or below, or is 0 and maps onto itself.
        if (out != f) std::memcpy(out, f, static_cast<size_t>(cols) * sizeof(float));
        return;
    }
    int j = 0;
#ifdef LUMETTO_REMAP_AVX2
    if (_UseFastKernels.load(std::memory_order_relaxed) && CanUseAvx2())
        j = columns ? RemapRowAvx2<false>(f, out, cols, c, columns, sigma) : RemapRowAvx2<true>(f, out, cols, c, columns, sigma);
#endif
    for (; j < cols; ++j) {
        const float r = columns ? c[columns[j]] : c[j];
        const float value = f[j];
        const float difference = value - r;
        const float d = std::fabs(difference);
        if (d > sigma) {
            out[j] = value;
        } else {
            const float signedSigma = difference > 0.0f ? sigma : -sigma;
            out[j] = r + signedSigma * LookupPow(d / sigma);
        }
    }
}

// The coarse column of every fine column, and the coarse row of a fine row, for the ratios.
inline std::vector<int> CoarseColumns(int cols, int coarseCols, float xRatio) {
    std::vector<int> columns(cols);
    for (int j = 0; j < cols; ++j)
        columns[j] = TruncateToIndex(std::trunc(static_cast<float>(j) * xRatio), coarseCols - 1);
    return columns;
}

inline int CoarseRow(int i, int coarseRows, float yRatio) {
    return TruncateToIndex(std::trunc(static_cast<float>(i) * yRatio), coarseRows - 1);
}

// dst := the remapping of src against coarse (dst may be src).
inline void RemapInto(const cv::Mat& src, cv::Mat& dst, const cv::Mat& coarse, float sigma, float xRatio, float yRatio) {
    CV_Assert(src.type() == CV_32FC1 && coarse.type() == CV_32FC1 && !coarse.empty());
    if (dst.data != src.data) dst.create(src.size(), CV_32FC1);
    if (!(sigma > 0.0f)) {
        CopyFloats(src, dst);
        return;
    }
    const std::vector<int> columns = CoarseColumns(src.cols, coarse.cols, xRatio);
    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            RemapRow(src.ptr<float>(i), dst.ptr<float>(i), src.cols, coarse.ptr<float>(CoarseRow(i, coarse.rows, yRatio)),
                     columns.data(), sigma);
    });
}

// BT.601 luma 0.299 R + 0.587 G + 0.114 B in double precision, then float, with every
// product looked up (the same doubles the products give).
struct LumaWeights {
    double red[256], green[256], blue[256];
    LumaWeights() {
        for (int v = 0; v < 256; ++v) {
            red[v] = 0.299 * v;
            green[v] = 0.587 * v;
            blue[v] = 0.114 * v;
        }
    }
    float Luma(uint8_t r, uint8_t g, uint8_t b) const { return static_cast<float>(red[r] + green[g] + blue[b]); }
};

inline const LumaWeights& Weights() {
    static const LumaWeights weights;
    return weights;
}

inline float LuminanceOf(const LumaWeights& weights, uint8_t r, uint8_t g, uint8_t b) {
    const float y = weights.Luma(r, g, b);
    return y > 255.0f ? 1.0f : y / 255.0f;
}

inline float CurveOf(const uint8_t* table, float value) {
    return static_cast<float>(table[TruncateToIndex(value * 255.0f, 255)]) / 255.0f;
}

// A pixel's colour after its luminance became l: its chroma scaled by saturation, the luminance
// offset by brightness.
inline void WriteLuminance(const LumaWeights& weights, uint8_t& r, uint8_t& g, uint8_t& b, float l, float saturation,
                           float brightness) {
    const float red = r, blue = b;
    const float y = weights.Luma(r, g, b);
    const float u = 0.493f * (blue - y) * saturation;
    const float v = 0.877f * (red - y) * saturation;
    const float newY = (l + brightness) * 255.0f;
    r = TruncateToByte(newY + v / 0.877f);
    g = TruncateToByte(newY - 0.39393f * u - 0.58081f * v);
    b = TruncateToByte(newY + u / 0.493f);
}

// The luminance of n packed four-byte pixels with the products the weight tables hold (0.299 *
// red in double precision is the table's entry), summed in the same order.
inline void LuminanceOfPixels(const uint8_t* p, int n, float* out, int from = 0) {
    for (int j = from; j < n; ++j) {
        const double sum = 0.299 * static_cast<double>(p[4 * j]) + 0.587 * static_cast<double>(p[4 * j + 1]) +
                           0.114 * static_cast<double>(p[4 * j + 2]);
        const float y = static_cast<float>(sum);
        out[j] = y > 255.0f ? 1.0f : y / 255.0f;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_LUMINANCE_AVX2 1

// Eight pixels' weighted sums 0.299 R + 0.587 G + 0.114 B as floats: 299 R + 587 G + 114 B is
// exact in 32-bit lanes, and its one correctly rounded division by 1000 gives, for every colour,
// the float that the sum of the double products rounds to (the tests check all of them).
__attribute__((target("avx2"))) inline __m256 SumsOfEight(__m256i pixels) {
    const __m256i evenBytes = _mm256_set1_epi32(0x00ff00ff);
    const __m256i redBlue = _mm256_and_si256(pixels, evenBytes);
    const __m256i greenFourth = _mm256_and_si256(_mm256_srli_epi32(pixels, 8), evenBytes);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(redBlue, _mm256_set1_epi32((114 << 16) | 299)),
                                         _mm256_madd_epi16(greenFourth, _mm256_set1_epi32(587)));
    return _mm256_div_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(1000.0f));
}

// The same values eight pixels at a time; a sum is at most 255, so none is held at 1.
__attribute__((target("avx2"))) inline void LuminanceOfPixelsAvx2(const uint8_t* p, int n, float* out) {
    int j = 0;
    const __m256 full = _mm256_set1_ps(255.0f);
    for (; j + 8 <= n; j += 8) {
        const __m256 y = SumsOfEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * j)));
        _mm256_storeu_ps(out + j, _mm256_div_ps(y, full));
    }
    LuminanceOfPixels(p, n, out, j);
}

// WriteLuminance on eight pixels at a time, the same operations in the same order.
__attribute__((target("avx2"))) inline __m256i TruncateToBytes(__m256 v) {
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));  // also NaN
    return _mm256_cvttps_epi32(_mm256_min_ps(v, _mm256_set1_ps(255.0f)));
}

__attribute__((target("avx2"))) inline void WriteLuminanceAvx2(uint8_t* p, const float* l, int n, float saturation,
                                                         float brightness, const LumaWeights& weights) {
    int j = 0;
    const __m256i low = _mm256_set1_epi32(0xff);
    for (; j + 8 <= n; j += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * j));
        const __m256 red = _mm256_cvtepi32_ps(_mm256_and_si256(pixels, low));
        const __m256 blue = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixels, 16), low));
        const __m256 y = SumsOfEight(pixels);
        const __m256 s = _mm256_set1_ps(saturation);
        const __m256 u = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.493f), _mm256_sub_ps(blue, y)), s);
        const __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.877f), _mm256_sub_ps(red, y)), s);
        const __m256 newY =
            _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(l + j), _mm256_set1_ps(brightness)), _mm256_set1_ps(255.0f));
        const __m256i r = TruncateToBytes(_mm256_add_ps(newY, _mm256_div_ps(v, _mm256_set1_ps(0.877f))));
        const __m256i g = TruncateToBytes(_mm256_sub_ps(_mm256_sub_ps(newY, _mm256_mul_ps(_mm256_set1_ps(0.39393f), u)),
                                                        _mm256_mul_ps(_mm256_set1_ps(0.58081f), v)));
        const __m256i b = TruncateToBytes(_mm256_add_ps(newY, _mm256_div_ps(u, _mm256_set1_ps(0.493f))));
        const __m256i alpha = _mm256_andnot_si256(_mm256_set1_epi32(0xffffff), pixels);
        const __m256i out = _mm256_or_si256(_mm256_or_si256(alpha, r),
                                            _mm256_or_si256(_mm256_slli_epi32(g, 8), _mm256_slli_epi32(b, 16)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4 * j), out);
    }
    for (; j < n; ++j) WriteLuminance(weights, p[4 * j], p[4 * j + 1], p[4 * j + 2], l[j], saturation, brightness);
}
#endif

inline cv::Size NextLevelSize(const cv::Mat& level) { return cv::Size((level.cols + 1) / 2, (level.rows + 1) / 2); }

// Levels first+1 .. last made from `current` (level `first`), each in store[(level - 1) & 1]:
// at := level last, above := level last-1 (empty when last == first).
inline void PyrDownChain(cv::Mat current, int first, int last, cv::Mat (&store)[2], cv::Mat& above, cv::Mat& at) {
    cv::Mat previous;
    for (int j = first + 1; j <= last; ++j) {
        const cv::Size size = NextLevelSize(current);
        cv::Mat next(size, CV_32FC1, store[(j - 1) & 1].ptr<float>());
        PyrDownFloats(current, next, size);
        previous = current;
        current = next;
    }
    above = previous;
    at = current;
}

// Levels 1 .. last of the Gaussian pyramid of a base image, in two reused buffers (odd levels
// in one, even levels in the other), so that a level and the one above it are both at hand.
class DownChain {
public:
    explicit DownChain(cv::Size base) {
        const cv::Size one((base.width + 1) / 2, (base.height + 1) / 2);
        const cv::Size two((one.width + 1) / 2, (one.height + 1) / 2);
        store_[0].create(1, std::max(1, one.area()), CV_32FC1);
        store_[1].create(1, std::max(1, two.area()), CV_32FC1);
    }

    // at := level `last` (the base itself for 0); above := level last-1 (when last > 0).
    void Run(const cv::Mat& base, int last, cv::Mat& above, cv::Mat& at) { PyrDownChain(base, 0, last, store_, above, at); }

private:
    cv::Mat store_[2];
};

// Sum of levels[0 .. count-1] from the coarsest up, each added to the upsampled sum, into
// levels[0]; the upsampling goes into scratch when it holds a continuous float buffer of the
// finest level's size (else into a buffer of its own).
inline cv::Mat CollapseLevels(cv::Mat* levels, int32_t count, cv::Mat& scratch) {
    if (count == 0) return cv::Mat();
    cv::Mat sum = levels[count - 1];
    if (count == 1) return sum;
    // One buffer of the finest size serves every upsampled level.
    const size_t finest = levels[0].total();
    cv::Mat store = scratch;
    if (store.type() != CV_32FC1 || !store.isContinuous() || store.total() < finest)
        store.create(1, static_cast<int>(finest), CV_32FC1);
    for (int32_t k = count - 2; k >= 0; --k) {
        cv::Mat up(levels[k].size(), CV_32FC1, store.ptr<float>());
        PyrUpFloats(sum, up, levels[k].size());
        AddFloats(levels[k], up, levels[k], 1);
        sum = levels[k];
    }
    return sum;
}

inline void RebuildToneCurve(int32_t curveType) {
    switch (curveType) {
        case 1: SetCurvePreset1(&_ToneCurve); break;
        case 2: SetCurvePreset2(&_ToneCurve); break;
        case 3: SetCurvePreset3(&_ToneCurve); break;
        case 4: SetCurvePreset4(&_ToneCurve); break;
        case 5: SetCurvePreset5(&_ToneCurve); break;
        default: SetIdentityCurve(&_ToneCurve); break;
    }
}

// The reports before the filter and the power table for the exponent; false when stopped.
bool StartForegroundProgress(float exponent);
// The checks and the report between the filter and the pixels' change; false when stopped.
bool ReachMerge();
void FinishForeground();

}  // namespace detail_filter
