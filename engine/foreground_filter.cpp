#include "engine/foreground_filter.h"

#include "engine/effect_params.h"
#include "engine/instruction_sets.h"
#include "engine/image_bridge.h"
#include "engine/image_memory.h"
#include "engine/render_state.h"
#include "engine/tone_curves.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

float _PowTable[1001] = {};
std::atomic<float> _PowTableExponent{-1.0f};

namespace {

// The remapping sigma of level k of n (coarse to fine), which grows towards the finest level when
// sigmaGrowth is set.
float LevelSigma(int32_t k, int32_t n, float sigma, bool sigmaGrowth) {
    if (n < 3) return sigma;
    const float t = static_cast<float>(n - 2 - k) / static_cast<float>(n - 2);
    return sigmaGrowth ? sigma * (1.0f + 2.5f * t) : sigma;
}

// Reports the progress of level k of n and gives its sigma.
float ReportLevelAndItsSigma(int32_t k, int32_t n, float sigma, bool sigmaGrowth) {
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

void CopyFloats(const cv::Mat& src, cv::Mat& dst) {
    CV_Assert(src.type() == CV_32FC1);
    if (dst.data == src.data) return;
    dst.create(src.size(), CV_32FC1);
    ForFloatRows(src, [&](int i) {
        std::memcpy(dst.ptr<float>(i), src.ptr<float>(i), static_cast<size_t>(src.cols) * sizeof(float));
    });
}

// dst := a + b (sign 1) or a - b (sign -1); dst may be a or b.
void AddFloats(const cv::Mat& a, const cv::Mat& b, cv::Mat& dst, int sign) {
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
int PyramidBands(cv::Size size, int rowStep) {
    if (!_UseFastKernels.load() || static_cast<int64_t>(size.area()) < kSplitPixels) return 1;
    const int rows = size.height / rowStep;
    return std::max(1, std::min(cv::getNumThreads() * 2, rows / 16));
}

void PyrDownFloats(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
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

void PyrUpFloats(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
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
std::vector<int> CoarseColumns(int cols, int coarseCols, float xRatio) {
    std::vector<int> columns(cols);
    for (int j = 0; j < cols; ++j)
        columns[j] = TruncateToIndex(std::trunc(static_cast<float>(j) * xRatio), coarseCols - 1);
    return columns;
}

inline int CoarseRow(int i, int coarseRows, float yRatio) {
    return TruncateToIndex(std::trunc(static_cast<float>(i) * yRatio), coarseRows - 1);
}

// dst := the remapping of src against coarse (dst may be src).
void RemapInto(const cv::Mat& src, cv::Mat& dst, const cv::Mat& coarse, float sigma, float xRatio, float yRatio) {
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

const LumaWeights& Weights() {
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
void LuminanceOfPixels(const uint8_t* p, int n, float* out, int from = 0) {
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
__attribute__((target("avx2"))) void LuminanceOfPixelsAvx2(const uint8_t* p, int n, float* out) {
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

__attribute__((target("avx2"))) void WriteLuminanceAvx2(uint8_t* p, const float* l, int n, float saturation,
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

cv::Size NextLevelSize(const cv::Mat& level) { return cv::Size((level.cols + 1) / 2, (level.rows + 1) / 2); }

// Levels first+1 .. last made from `current` (level `first`), each in store[(level - 1) & 1]:
// at := level last, above := level last-1 (empty when last == first).
void PyrDownChain(cv::Mat current, int first, int last, cv::Mat (&store)[2], cv::Mat& above, cv::Mat& at) {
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
cv::Mat CollapseLevels(cv::Mat* levels, int32_t count, cv::Mat& scratch) {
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

void RebuildToneCurve(int32_t curveType) {
    switch (curveType) {
        case 1: SetCurvePreset1(&_ToneCurve); break;
        case 2: SetCurvePreset2(&_ToneCurve); break;
        case 3: SetCurvePreset3(&_ToneCurve); break;
        case 4: SetCurvePreset4(&_ToneCurve); break;
        case 5: SetCurvePreset5(&_ToneCurve); break;
        default: SetIdentityCurve(&_ToneCurve); break;
    }
}


// The detail filter on the packed working image in bands of rows. It gives the bytes of the
// planar form (MultiLayerDetailFilter, then the merge) without its full-size float buffers:
// the luminance and every remapped image are made band by band from the pixels where they are
// read, and the finest output level is only ever a band. What it keeps are the coarser levels
// (levels 1 and up of the Gaussian and output pyramids, and of one remapped image), about a
// quarter of the image's floats each.
//
// Each band of a pyramid step is made by OpenCV from the rows it reads plus a margin, as in
// PyrDownFloats and PyrUpFloats, so every row is the one a call on the whole image gives.
constexpr int kDownBandRows = 32;  // output rows of a band of a pyrDown of remapped rows, about
constexpr int kWriteBandRows = 64;  // rows of a band of the last pass, about

// Rows of a band (a multiple of `multiple`) for `rows` rows in bands of about `target`: on several
// threads the band count is rounded up to a multiple of theirs, so the last bands do not leave
// most threads waiting.
int BandRows(int rows, int target, int multiple) {
    const int threads = std::max(1, cv::getNumThreads());
    int bands = (rows + target - 1) / target;
    if (bands > threads) bands = (bands + threads - 1) / threads * threads;
    const int bandRows = (rows + bands - 1) / bands;
    return std::max(multiple, (bandRows + multiple - 1) / multiple * multiple);
}

// Band buffers, two a worker: a band takes a free pair and gives it back when done, so at most
// one pair a thread running at once is ever made, and the pairs serve every pass of a filter.
// The pairs are kept from one render to the next: freeing them at the end of each would hand
// their pages back to the system on one thread.
class BandBuffers {
public:
    using Pair = std::pair<cv::Mat, cv::Mat>;
    Pair* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            made_.push_back(std::make_unique<Pair>());
            return made_.back().get();
        }
        Pair* pair = free_.back();
        free_.pop_back();
        return pair;
    }
    void give(Pair* pair) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(pair);
    }
    // Makes `pairs` pairs of at least first and second floats, carved from one block of image
    // memory. A fresh block comes in huge pages, where buffers of their own (below the size that
    // is mapped) come in small pages that every thread faults in one by one at once. Nothing is
    // done while a band holds a pair or when the pairs are large enough already.
    void reserve(int pairs, size_t first, size_t second) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() != made_.size()) return;
        const auto fits = [&](const std::unique_ptr<Pair>& p) {
            return p->first.total() >= first && p->second.total() >= second;
        };
        if (static_cast<int>(made_.size()) >= pairs && std::all_of(made_.begin(), made_.end(), fits)) return;
        const size_t firstRoom = (first + 15) & ~size_t{15}, secondRoom = (second + 15) & ~size_t{15};
        made_.clear();
        free_.clear();
        block_ = NewImageMat(1, static_cast<int>(static_cast<size_t>(pairs) * (firstRoom + secondRoom)), CV_32FC1);
        float* at = block_.ptr<float>();
        for (int i = 0; i < pairs; ++i, at += firstRoom + secondRoom) {
            made_.push_back(std::make_unique<Pair>(cv::Mat(1, static_cast<int>(firstRoom), CV_32FC1, at),
                                                   cv::Mat(1, static_cast<int>(secondRoom), CV_32FC1, at + firstRoom)));
            free_.push_back(made_.back().get());
        }
    }
    // Frees the memory of the pairs no band holds.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Pair* pair : free_) {
            pair->first.release();
            pair->second.release();
        }
        if (free_.size() == made_.size()) block_.release();
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Pair>> made_;
    std::vector<Pair*> free_;
    cv::Mat block_;  // the memory of the reserved pairs
};

BandBuffers& KeptBandBuffers() {
    static BandBuffers* pool = new BandBuffers;  // never destroyed: a render may run at exit
    return *pool;
}

// body(buffers, band) for every band in [0, bands), on OpenCV's threads.
template <typename Body>
void ForBands(int bands, BandBuffers& pool, const Body& body) {
    if (bands <= 0) return;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        BandBuffers::Pair* buffers = pool.take();
        for (int b = range.start; b < range.end; ++b) body(*buffers, b);
        pool.give(buffers);
    });
}

// A float matrix of rows x cols on buffer (grown when too small; kept otherwise).
cv::Mat BandOf(cv::Mat& buffer, int rows, int cols) {
    const size_t needed = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    if (buffer.empty() || buffer.total() < needed) buffer.create(1, static_cast<int>(needed), CV_32FC1);
    return cv::Mat(rows, cols, CV_32FC1, buffer.ptr<float>());
}

// Float matrices carved one after another from the shared scratch block, each at a 64-byte
// boundary; they live as long as the store.
class LevelStore {
public:
    // Room for matrices of these sizes; std::bad_alloc when it cannot be had (the renderer logs
    // it and gives no image).
    explicit LevelStore(const std::vector<cv::Size>& sizes) {
        size_t floats = 0;
        for (const cv::Size& size : sizes) floats += Rounded(size);
        base_ = reinterpret_cast<float*>(scratch_.get(std::max<size_t>(floats, 1) * sizeof(float)));
        if (!base_) throw std::bad_alloc();
        capacity_ = floats;
    }

    cv::Mat take(cv::Size size) {
        CV_Assert(used_ + Rounded(size) <= capacity_);
        cv::Mat mat(size, CV_32FC1, base_ + used_);
        used_ += Rounded(size);
        return mat;
    }

private:
    static size_t Rounded(cv::Size size) { return (static_cast<size_t>(size.area()) + 15) & ~size_t{15}; }

    SharedScratch scratch_;
    float* base_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

class BandedDetailFilter {
    // A remapping against Gaussian level k with its sigma.
    struct Remapping {
        int k;
        float sigma;
    };

public:
    // The luminance of pixels (bpp bytes a pixel, rows rowBytes apart), through the tone-curve
    // table when curve is not null.
    BandedDetailFilter(const uint8_t* pixels, int width, int height, int bpp, size_t rowBytes, const uint8_t* curve)
        : pixels_(pixels), width_(width), height_(height), bpp_(bpp), rowBytes_(rowBytes), curve_(curve) {}

    // Every level up to the finest output level, which the write makes band by band; false
    // when stopped.
    bool Run(int32_t levelCount, bool sigmaGrowth, float sigma) {
        const int n = ImagePyramid::LevelCount(height_, width_, levelCount);
        count_ = n;
        ReserveBandBuffers();
        if (RenderShouldStop()) return false;
        if (n == 1) {  // one level: every pixel against itself
            finestSigma_ = sigma;
            return !RenderShouldStop();
        }
        // Levels 1 .. n-1 of the Gaussian and output pyramids and the two chain buffers (levels
        // 1 and 2) in one block; level 0 of the Gaussian is the luminance itself.
        const auto half = [](cv::Size size) { return cv::Size((size.width + 1) / 2, (size.height + 1) / 2); };
        std::vector<cv::Size> levelSizes(n, cv::Size(width_, height_));
        for (int k = 1; k < n; ++k) levelSizes[k] = half(levelSizes[k - 1]);
        const cv::Size chainSizes[2] = {cv::Size(std::max(1, levelSizes[1].area()), 1),
                                        cv::Size(std::max(1, half(levelSizes[1]).area()), 1)};
        std::vector<cv::Size> stored(levelSizes.begin() + 1, levelSizes.end());
        stored.insert(stored.end(), levelSizes.begin() + 1, levelSizes.end());
        stored.insert(stored.end(), std::begin(chainSizes), std::end(chainSizes));
        stored.push_back(levelSizes[1]);  // level 1 of the second remapping of a pair
        store_ = std::make_unique<LevelStore>(stored);
        std::vector<cv::Mat> gaussian(n);
        output_.assign(n, cv::Mat());
        for (int k = 1; k < n; ++k) gaussian[k] = store_->take(levelSizes[k]);
        for (int k = 1; k < n; ++k) output_[k] = store_->take(levelSizes[k]);
        for (int c = 0; c < 2; ++c) chain_[c] = store_->take(chainSizes[c]);
        const cv::Mat pairDown = store_->take(levelSizes[1]);

        PyrDownOfRows([&](int first, int end, float* out) { Luminance(first, end, out); }, gaussian[1]);
        for (int k = 2; k < n; ++k) PyrDownFloats(gaussian[k - 1], gaussian[k], NextLevelSize(gaussian[k - 1]));
        if (RenderShouldStop()) return false;

        // The remappings against the top level and then levels n-2 .. 1, two at a time: level 1 of
        // both from one pass over the pixels (the second reads a band's pixels from the cache), the
        // first in the chain buffer, the second in a buffer of its own that the first's chain leaves.
        std::vector<Remapping> remappings{{n - 1, sigma}};
        for (int k = n - 2; k >= 1; --k) remappings.push_back({k, LevelSigma(k, n, sigma, sigmaGrowth)});
        cv::Mat above, at;
        for (size_t i = 0; i < remappings.size(); i += 2) {
            const size_t count = std::min<size_t>(2, remappings.size() - i);
            cv::Mat downs[2] = {cv::Mat(levelSizes[1], CV_32FC1, chain_[0].ptr<float>()), pairDown};
            RemappedDowns(gaussian, remappings.data() + i, count, downs);
            for (size_t j = 0; j < count; ++j) {
                const int k = remappings[i + j].k;
                if (k < n - 1) ReportLevelAndItsSigma(k, n, sigma, sigmaGrowth);
                PyrDownChain(downs[j], 1, std::min(k + 1, n - 1), chain_, above, at);
                // Laplacian level k of the remapped image: its level k less its upsampled level k+1.
                if (k == n - 1)
                    CopyFloats(at, output_[n - 1]);
                else
                    CombineUpsampled(at, above, output_[k], -1);
                if (RenderShouldStop()) return false;
            }
        }

        // The finest Laplacian is made in the write; it needs level 1 of this remapping, which is
        // level 1 of the Gaussian where the remapping leaves every value as it is.
        finestSigma_ = ReportLevelAndItsSigma(0, n, sigma, sigmaGrowth);
        if (OffsetAgainstItself(finestSigma_) == 0.0f)
            finestDown_ = gaussian[1];
        else
            RemappedLevels(cv::Mat(), finestSigma_, 1, above, finestDown_);
        if (RenderShouldStop()) return false;
        // The collapse of levels 1 and up, from the coarsest: each level plus the upsampled sum above it.
        for (int k = n - 2; k >= 1; --k) CombineUpsampled(output_[k + 1], output_[k], output_[k], 1);
        return !RenderShouldStop();
    }

    // The filtered pixels into pixels (the image the filter read), saturation as a factor;
    // rowsWritten (when given) is called with each band of rows as soon as they are written.
    void Write(uint8_t* pixels, float saturation, float brightness,
               const std::function<void(int first, int end)>& rowsWritten = nullptr) const {
        const LumaWeights& weights = Weights();
        const cv::Size size(width_, height_);
        const int bandRows = BandRows(height_, kWriteBandRows, 2);  // even: see AddUpsampledRows
        ForBands((height_ + bandRows - 1) / bandRows, buffers_, [&](BandBuffers::Pair& buffers, int b) {
            cv::Mat& buffer = buffers.first;
            cv::Mat& upBuffer = buffers.second;
            const int d0 = b * bandRows, d1 = std::min(height_, d0 + bandRows);
            cv::Mat band = BandOf(buffer, d1 - d0, width_);
            // The finest remapped rows, less their upsampled level 1, plus the upsampled sum of
            // the coarser output levels.
            Remapped(cv::Mat(), {}, finestSigma_, d0, d1, band.ptr<float>());
            if (count_ >= 2) {
                AddUpsampledRows(finestDown_, size, d0, d1, upBuffer, band, -1);
                AddUpsampledRows(output_[1], size, d0, d1, upBuffer, band, 1);
            }
            for (int i = d0; i < d1; ++i) {
                uint8_t* p = pixels + static_cast<size_t>(i) * rowBytes_;
                const float* l = band.ptr<float>(i - d0);
                if (bpp_ == 4) {
                    WriteLuminanceOfPackedPixels(p, l, width_, saturation, brightness, true);
                } else if (bpp_ >= 3) {
                    for (int j = 0; j < width_; ++j, p += bpp_)
                        WriteLuminance(weights, p[0], p[1], p[2], l[j], saturation, brightness);
                } else {
                    for (int j = 0; j < width_; ++j, p += bpp_) p[0] = TruncateToByte((l[j] + brightness) * 255.0f);
                }
            }
            if (rowsWritten) rowsWritten(d0, d1);
        });
    }

private:
    // A pair for every thread, large enough for the bands of PyrDownOfRows and of Write.
    void ReserveBandBuffers() {
        const size_t W = static_cast<size_t>(width_), halfW = static_cast<size_t>((width_ + 1) / 2);
        const size_t down = static_cast<size_t>(BandRows((height_ + 1) / 2, kDownBandRows, 1));
        const size_t write = static_cast<size_t>(BandRows(height_, kWriteBandRows, 2));
        // Source rows of a band and its output rows; rows of a write band and of its upsampling.
        const size_t first = std::max((2 * down + 4) * W, write * W);
        const size_t second = std::max((down + 3) * halfW, (write + 10) * W);
        buffers_.reserve(std::max(1, cv::getNumThreads()), first, second);
    }

    void Luminance(int first, int end, float* out) const {
        const LumaWeights& weights = Weights();
        for (int i = first; i < end; ++i, out += width_) {
            const uint8_t* p = pixels_ + static_cast<size_t>(i) * rowBytes_;
            if (bpp_ == 4) {
                LuminanceOfPackedPixels(p, width_, out, true);
            } else if (bpp_ >= 3) {
                for (int j = 0; j < width_; ++j, p += bpp_) out[j] = LuminanceOf(weights, p[0], p[1], p[2]);
            } else {
                for (int j = 0; j < width_; ++j, p += bpp_) out[j] = static_cast<float>(p[0]) / 255.0f;
            }
            if (curve_)
                for (int j = 0; j < width_; ++j) out[j] = CurveOf(curve_, out[j]);
        }
    }

    // Rows first .. end-1 of the luminance remapped against coarse through columns (coarse
    // empty: against the luminance itself, whose ratios are 1, so every pixel meets its own value).
    // Against itself every difference is 0 (within any sigma above 0), so each value r becomes
    // r + (-sigma) * table[0]: the offset to add, 0 when there is none to add (no sigma above 0,
    // or table[0] is 0, as with every positive exponent, and r + (-0) is r itself).
    static float OffsetAgainstItself(float sigma) { return sigma > 0.0f ? -sigma * LookupPow(0.0f / sigma) : 0.0f; }

    void Remapped(const cv::Mat& coarse, const std::vector<int>& columns, float sigma, int first, int end,
                  float* out) const {
        Luminance(first, end, out);
        if (coarse.empty()) {
            const float offset = OffsetAgainstItself(sigma);
            if (offset != 0.0f)
                for (size_t k = 0, n = static_cast<size_t>(end - first) * width_; k < n; ++k) out[k] = out[k] + offset;
            return;
        }
        // Neighbouring fine rows meet the same coarse row: its samples are spread over the fine
        // columns once for all of them.
        const float yRatio = CoarseRatio(coarse.rows, height_);
        std::vector<float> samples(width_);
        int spreadRow = -1;
        for (int i = first; i < end; ++i, out += width_) {
            const int row = CoarseRow(i, coarse.rows, yRatio);
            if (row != spreadRow) {
                const float* c = coarse.ptr<float>(row);
                for (int j = 0; j < width_; ++j) samples[j] = c[columns[j]];
                spreadRow = row;
            }
            RemapRow(out, out, width_, samples.data(), nullptr, sigma);
        }
    }

    static float CoarseRatio(int coarse, int fine) { return static_cast<float>(coarse) / static_cast<float>(fine); }

    // dst := cv::pyrDown of the full-size image whose rows source(first, end, out) gives.
    template <typename Source>
    void PyrDownOfRows(const Source& source, cv::Mat& dst) const {
        PyrDownOfEach(1, [&](size_t, int first, int end, float* out) { source(first, end, out); }, &dst);
    }

    // dsts[j] := cv::pyrDown of the full-size image whose rows sources(j, first, end, out) gives,
    // for j < count, band by band: every image's band in turn while the band's pixels are in the cache.
    template <typename Sources>
    void PyrDownOfEach(size_t count, const Sources& sources, cv::Mat* dsts) const {
        const cv::Size size((width_ + 1) / 2, (height_ + 1) / 2);
        for (size_t j = 0; j < count; ++j) dsts[j].create(size, CV_32FC1);
        const int bandRows = BandRows(size.height, kDownBandRows, 1);
        ForBands((size.height + bandRows - 1) / bandRows, buffers_, [&](BandBuffers::Pair& buffers, int b) {
            cv::Mat& buffer = buffers.first;
            cv::Mat& outBuffer = buffers.second;
            // Output row y reads source rows 2y - 2 .. 2y + 2; the band starts on an even row.
            const int y0 = b * bandRows, y1 = std::min(size.height, y0 + bandRows);
            const int s0 = std::max(0, 2 * y0 - 2), s1 = std::min(height_, 2 * y1 + 2);
            cv::Mat band = BandOf(buffer, s1 - s0, width_);
            cv::Mat out = BandOf(outBuffer, (band.rows + 1) / 2, size.width);
            for (size_t j = 0; j < count; ++j) {
                sources(j, s0, s1, band.ptr<float>());
                cv::pyrDown(band, out, out.size());
                out.rowRange(y0 - s0 / 2, y1 - s0 / 2).copyTo(dsts[j].rowRange(y0, y1));
            }
        });
    }

    // Level 1 of the luminance remapped against gaussian[k] with sigma, for each of count
    // remappings, into downs[j] (matrices of level 1's size), in one pass over the pixels.
    void RemappedDowns(const std::vector<cv::Mat>& gaussian, const Remapping* remappings, size_t count,
                       cv::Mat* downs) const {
        std::vector<std::vector<int>> columns(count);
        for (size_t j = 0; j < count; ++j) {
            const cv::Mat& coarse = gaussian[remappings[j].k];
            columns[j] = CoarseColumns(width_, coarse.cols, CoarseRatio(coarse.cols, width_));
        }
        PyrDownOfEach(
            count,
            [&](size_t j, int first, int end, float* out) {
                Remapped(gaussian[remappings[j].k], columns[j], remappings[j].sigma, first, end, out);
            },
            downs);
    }

    // band += sign * rows d0 .. d1-1 (d0 even) of cv::pyrUp(src) to size.
    static void AddUpsampledRows(const cv::Mat& src, cv::Size size, int d0, int d1, cv::Mat& buffer, cv::Mat& band,
                                 int sign) {
        // Output rows 2y and 2y + 1 read source rows y - 1 .. y + 1.
        const int s0 = std::max(0, d0 / 2 - 2), s1 = std::min(src.rows, (d1 - 1) / 2 + 3);
        const cv::Mat in = src.rowRange(s0, s1);
        cv::Mat up = BandOf(buffer, s1 == src.rows ? size.height - 2 * s0 : 2 * in.rows, size.width);
        cv::pyrUp(in, up, up.size());
        for (int i = d0; i < d1; ++i) {
            const float* u = up.ptr<float>(i - 2 * s0);
            float* out = band.ptr<float>(i - d0);
            if (sign > 0)
                for (int j = 0; j < size.width; ++j) out[j] = out[j] + u[j];
            else
                for (int j = 0; j < size.width; ++j) out[j] = out[j] - u[j];
        }
    }

    // dst := base + sign * cv::pyrUp(src) to base's size (dst of that size, or base itself), in
    // bands of rows, each added while its upsampled rows are in the cache: the sums AddFloats
    // gives on the whole upsampling.
    void CombineUpsampled(const cv::Mat& src, const cv::Mat& base, cv::Mat& dst, int sign) const {
        const cv::Size size = base.size();
        const int bandRows = BandRows(size.height, kWriteBandRows, 2);  // even: see AddUpsampledRows
        ForBands((size.height + bandRows - 1) / bandRows, buffers_, [&](BandBuffers::Pair& buffers, int b) {
            const int d0 = b * bandRows, d1 = std::min(size.height, d0 + bandRows);
            cv::Mat rows = dst.rowRange(d0, d1);
            if (dst.data != base.data) base.rowRange(d0, d1).copyTo(rows);
            AddUpsampledRows(src, size, d0, d1, buffers.second, rows, sign);
        });
    }

    // The image remapped against coarse (empty: against itself), its level 1 made band by band
    // from its rows, then levels 2 .. last in the two chain buffers: at := level last,
    // above := level last-1 (when last >= 2).
    void RemappedLevels(const cv::Mat& coarse, float sigma, int last, cv::Mat& above, cv::Mat& at) {
        const std::vector<int> columns =
            coarse.empty() ? std::vector<int>() : CoarseColumns(width_, coarse.cols, CoarseRatio(coarse.cols, width_));
        cv::Mat current(cv::Size((width_ + 1) / 2, (height_ + 1) / 2), CV_32FC1, chain_[0].ptr<float>());
        PyrDownOfRows([&](int first, int end, float* out) { Remapped(coarse, columns, sigma, first, end, out); },
                      current);
        PyrDownChain(current, 1, last, chain_, above, at);
    }

    const uint8_t* pixels_;
    int width_, height_, bpp_;
    size_t rowBytes_;
    const uint8_t* curve_;
    int count_ = 0;
    float finestSigma_ = 0.0f;
    std::unique_ptr<LevelStore> store_;  // the memory of the matrices below
    std::vector<cv::Mat> output_;  // output levels 1 .. count-1; after Run, level 1 holds their sum
    cv::Mat chain_[2];
    cv::Mat finestDown_;  // level 1 of the finest remapping
    BandBuffers& buffers_ = KeptBandBuffers();
};

}  // namespace

void ReleaseBandBuffers() { KeptBandBuffers().release(); }

void BuildPowTable(float exponent) {
    for (int i = 0; i <= 1000; ++i) _PowTable[i] = powf(static_cast<float>(i) / 1000.0f, exponent);
    _PowTableExponent = exponent;
}

float PowLookup(float x) { return LookupPow(x); }

void LuminanceOfPackedPixels(const uint8_t* pixels, int n, float* out, bool fast) {
#ifdef LUMETTO_LUMINANCE_AVX2
    if (fast && CanUseAvx2()) return LuminanceOfPixelsAvx2(pixels, n, out);
#endif
    (void)fast;
    LuminanceOfPixels(pixels, n, out);
}

void WriteLuminanceOfPackedPixels(uint8_t* pixels, const float* l, int n, float saturation, float brightness,
                                  bool fast) {
    const LumaWeights& weights = Weights();
#ifdef LUMETTO_LUMINANCE_AVX2
    if (fast && CanUseAvx2()) return WriteLuminanceAvx2(pixels, l, n, saturation, brightness, weights);
#endif
    (void)fast;
    for (int j = 0; j < n; ++j, pixels += 4)
        WriteLuminance(weights, pixels[0], pixels[1], pixels[2], l[j], saturation, brightness);
}

int32_t ImagePyramid::LevelCount(int32_t rows, int32_t cols, int32_t requestedCount) {
    if (rows <= 0 || cols <= 0) return 0;
    const int32_t lmax = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(std::min(rows, cols))))) + 1;
    if (requestedCount == -1 || requestedCount > lmax) return lmax;
    if (requestedCount < 1) return 1;
    return requestedCount;
}

ImagePyramid::ImagePyramid(const cv::Mat& image, int32_t requestedCount) {
    CV_Assert(image.empty() || image.type() == CV_32FC1);
    count = LevelCount(image.rows, image.cols, requestedCount);
    if (count == 0) return;
    levels = new cv::Mat[count];
    CopyFloats(image, levels[0]);
    for (int32_t k = 1; k < count; ++k) PyrDownFloats(levels[k - 1], levels[k], NextLevelSize(levels[k - 1]));
}

ImagePyramid::ImagePyramid(int32_t cols, int32_t rows, int32_t requestedCount) {
    count = LevelCount(rows, cols, requestedCount);
    if (count == 0) return;
    levels = new cv::Mat[count];
    levels[0].create(rows, cols, CV_32FC1);
    for (int32_t k = 1; k < count; ++k) levels[k].create(NextLevelSize(levels[k - 1]), CV_32FC1);
}

ImagePyramid::~ImagePyramid() {
    for (int32_t k = 0; k < count; ++k) levels[k].release();
    delete[] levels;
}

cv::Mat ImagePyramid::Collapse() {
    cv::Mat scratch;
    return Collapse(scratch);
}

cv::Mat ImagePyramid::Collapse(cv::Mat& scratch) { return CollapseLevels(levels, count, scratch); }

uint8_t* SplitToPlanesStrided(uint8_t* planar, const uint8_t* packed, int32_t stride) {
    if (!planar) return nullptr;
    if (!packed) return planar;
    const size_t w = static_cast<size_t>(std::max(_ImageWidth, 0));
    const size_t h = static_cast<size_t>(std::max(_ImageHeight, 0));
    const int32_t bpp = _BytesPerPixel;
    cv::parallel_for_(cv::Range(0, static_cast<int>(h)), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            const uint8_t* row = packed + static_cast<size_t>(i) * static_cast<size_t>(stride);
            if (bpp == 4) {
                // The image bridge's four bytes per pixel, all planes in one sweep of the row.
                uint8_t* out[4];
                for (int32_t c = 0; c < 4; ++c) out[c] = planar + c * w * h + static_cast<size_t>(i) * w;
                for (size_t j = 0; j < w; ++j) {
                    out[0][j] = row[4 * j];
                    out[1][j] = row[4 * j + 1];
                    out[2][j] = row[4 * j + 2];
                    out[3][j] = row[4 * j + 3];
                }
                continue;
            }
            for (int32_t c = 0; c < bpp; ++c) {
                uint8_t* out = planar + c * w * h + static_cast<size_t>(i) * w;
                for (size_t j = 0; j < w; ++j) out[j] = row[j * bpp + c];
            }
        }
    });
    return planar;
}

void MergeFromPlanesStrided(const uint8_t* planar, uint8_t* packed, int32_t stride, int32_t skip) {
    if (!planar || !packed) return;
    const size_t w = static_cast<size_t>(std::max(_ImageWidth, 0));
    const size_t h = static_cast<size_t>(std::max(_ImageHeight, 0));
    const int32_t bpp = _BytesPerPixel;
    const int32_t merged = std::clamp(bpp - skip, 0, bpp);
    cv::parallel_for_(cv::Range(0, static_cast<int>(h)), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            uint8_t* row = packed + static_cast<size_t>(i) * static_cast<size_t>(stride);
            for (int32_t c = 0; c < merged; ++c) {
                const uint8_t* in = planar + c * w * h + static_cast<size_t>(i) * w;
                for (size_t j = 0; j < w; ++j) row[j * bpp + c] = in[j];
            }
            if (skip != 0 && merged < bpp)
                for (size_t j = 0; j < w; ++j) row[j * bpp + merged] = 255;
        }
    });
}

void PlanarToLuminance(const uint8_t* planes, cv::Mat& luminance, int32_t width, int32_t height, int32_t channels,
                       int32_t planeStride) {
    luminance.create(height, width, CV_32FC1);
    const size_t planeSize = static_cast<size_t>(planeStride) * height;
    const LumaWeights& weights = Weights();
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
        for (int32_t i = rows.start; i < rows.end; ++i) {
            const uint8_t* p0 = planes + static_cast<size_t>(i) * planeStride;
            float* out = luminance.ptr<float>(i);
            if (channels >= 3) {
                const uint8_t* p1 = p0 + planeSize;
                const uint8_t* p2 = p1 + planeSize;
                for (int32_t j = 0; j < width; ++j) out[j] = LuminanceOf(weights, p0[j], p1[j], p2[j]);
            } else {
                for (int32_t j = 0; j < width; ++j) out[j] = static_cast<float>(p0[j]) / 255.0f;
            }
        }
    });
}

void LuminanceToPlanar(uint8_t* planes, const cv::Mat& luminance, int32_t width, int32_t height, int32_t channels,
                       int32_t planeStride, float saturation, float brightness) {
    CV_Assert(luminance.type() == CV_32FC1 && luminance.rows == height && luminance.cols == width);
    const size_t planeSize = static_cast<size_t>(planeStride) * height;
    const LumaWeights& weights = Weights();
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
        for (int32_t i = rows.start; i < rows.end; ++i) {
            uint8_t* p0 = planes + static_cast<size_t>(i) * planeStride;
            const float* l = luminance.ptr<float>(i);
            if (channels >= 3) {
                uint8_t* p1 = p0 + planeSize;
                uint8_t* p2 = p1 + planeSize;
                for (int32_t j = 0; j < width; ++j)
                    WriteLuminance(weights, p0[j], p1[j], p2[j], l[j], saturation, brightness);
            } else {
                for (int32_t j = 0; j < width; ++j) p0[j] = TruncateToByte((l[j] + brightness) * 255.0f);
            }
        }
    });
}

void RemapDetails(cv::Mat& fine, const cv::Mat& coarse, float sigma, float xRatio, float yRatio) {
    RemapInto(fine, fine, coarse, sigma, xRatio, yRatio);
}

void ApplyCurveLut(cv::Mat& values) {
    CV_Assert(values.empty() || values.type() == CV_32FC1);
    const uint8_t* table = _ToneCurve.lut;
    cv::parallel_for_(cv::Range(0, values.rows), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            float* row = values.ptr<float>(i);
            for (int j = 0; j < values.cols; ++j) row[j] = CurveOf(table, row[j]);
        }
    });
}

void MultiLayerDetailFilter(uint8_t* planes, int32_t width, int32_t height, int32_t channels, int32_t levelCount,
                            uint8_t sigmaGrowth, int32_t curveType, float sigma, float saturationPercent,
                            float brightness) {
    if (!planes || width <= 0 || height <= 0) return;
    cv::Mat luminance;
    PlanarToLuminance(planes, luminance, width, height, channels, width);
    if (RenderShouldStop()) return;

    if (curveType > 0) {
        if (curveType != _LastCurveType) RebuildToneCurve(curveType);
        _LastCurveType = curveType;
        ApplyCurveLut(luminance);
    }

    ImagePyramid output(luminance.cols, luminance.rows, levelCount);
    {
        ImagePyramid gaussian(luminance, levelCount);
        // The finest Gaussian level is a copy of the luminance: the remapping reads that copy and
        // writes into the luminance's own buffer, which later serves the collapse.
        const cv::Mat& base = gaussian.levels[0];
        cv::Mat& remapped = luminance;
        const int32_t n = gaussian.count;
        if (RenderShouldStop()) return;

        DownChain chain(base.size());
        cv::Mat above, at;

        const cv::Mat& top = gaussian.levels[n - 1];
        RemapInto(base, remapped, top, sigma, static_cast<float>(top.cols) / static_cast<float>(remapped.cols),
                  static_cast<float>(top.rows) / static_cast<float>(remapped.rows));
        chain.Run(remapped, n - 1, above, at);
        CopyFloats(at, output.levels[n - 1]);
        if (RenderShouldStop()) return;

        for (int32_t k = n - 2; k >= 0; --k) {
            const float levelSigma = ReportLevelAndItsSigma(k, n, sigma, sigmaGrowth);
            const cv::Mat& coarse = gaussian.levels[k];
            RemapInto(base, remapped, coarse, levelSigma,
                      static_cast<float>(coarse.cols) / static_cast<float>(remapped.cols),
                      static_cast<float>(coarse.rows) / static_cast<float>(remapped.rows));
            // Laplacian level k of the remapped image: its level k less its upsampled level k+1.
            chain.Run(remapped, k + 1, above, at);
            cv::Mat& laplacian = output.levels[k];
            PyrUpFloats(at, laplacian, above.size());
            AddFloats(above, laplacian, laplacian, -1);
            if (RenderShouldStop()) return;
        }
    }

    cv::Mat result = output.Collapse(luminance);
    if (RenderShouldStop()) return;
    LuminanceToPlanar(planes, result, width, height, channels, width, saturationPercent / 100.0f, brightness);
}

namespace {

// The reports before the filter and the power table for the exponent; false when stopped.
bool StartForegroundProgress(float exponent) {
    const float start = _ForeProgressStart;
    if (!_NoProgress.load()) {
        ReportProgress(start + 10.0f, 100.0f);
        if (RenderShouldStop()) return false;
        ReportProgress(start + 15.0f, 100.0f);
    }
    _ForeProgressStart = start + 15.0f;
    _ForeProgressEnd = 95.0f;
    if (RenderShouldStop()) return false;
    if (exponent != _PowTableExponent) BuildPowTable(exponent);
    return true;
}

// The checks and the report between the filter and the pixels' change; false when stopped.
bool ReachMerge() {
    if (RenderShouldStop()) return false;
    if (!_NoProgress.load()) {
        ReportProgress(95.0f, 100.0f);
        if (RenderShouldStop()) return false;
    }
    return true;
}

void FinishForeground() {
    if (RenderShouldStop()) return;
    if (!_NoProgress.load()) ReportProgress(100.0f, 100.0f);
}

// The pass from the split on: the planar form, the reference the banded form is held to.
void FilterThroughPlanes(const EffectParams& params, int32_t width, int32_t height, int32_t bpp, float exponent) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp);
    std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[bytes]);
    if (!planes) return;
    SplitToPlanesStrided(planes.get(), _ForeImageData, _RowBytes);
    if (!StartForegroundProgress(exponent)) return;
    MultiLayerDetailFilter(planes.get(), width, height, bpp, params.nLayers, params.layerSigmaGrowth, params.useCurves,
                           params.foreSigma / 50.0f, params.foreSaturation, params.foreBrightness / 500.0f);
    if (!ReachMerge()) return;
    MergeFromPlanesStrided(planes.get(), _ForeImageData, _RowBytes, 0);
    FinishForeground();
}

// The same pass on the packed pixels in bands of rows: the same bytes, progress and stops.
// rowsWritten is given each band of rows once its pixels are final; false when the pass
// stopped before writing any.
bool FilterInBands(const EffectParams& params, int32_t width, int32_t height, int32_t bpp, float exponent,
                   const std::function<void(int first, int end)>& rowsWritten = nullptr) {
    if (!StartForegroundProgress(exponent)) return false;
    const int32_t curveType = params.useCurves;
    if (RenderShouldStop()) return false;
    if (curveType > 0) {
        if (curveType != _LastCurveType) RebuildToneCurve(curveType);
        _LastCurveType = curveType;
    }
    BandedDetailFilter filter(_ForeImageData, width, height, bpp, static_cast<size_t>(_RowBytes),
                              curveType > 0 ? _ToneCurve.lut : nullptr);
    if (!filter.Run(params.nLayers, params.layerSigmaGrowth, params.foreSigma / 50.0f)) return false;
    if (!ReachMerge()) return false;
    filter.Write(_ForeImageData, params.foreSaturation / 100.0f, params.foreBrightness / 500.0f, rowsWritten);
    FinishForeground();
    return true;
}

// The parameters' exponent when the pass is to run on the working image; false when it is not.
bool ForegroundRuns(const EffectParams& params, float& exponent) {
    if (RenderShouldStop() || params.foreAlpha == 100.0f) return false;
    if (!_ForeImageData || _ImageWidth <= 0 || _ImageHeight <= 0 || _BytesPerPixel <= 0) return false;
    const float alpha = params.foreAlpha < kAlphaLimit ? params.foreAlpha : kHighestAlpha;
    exponent = (200.0f - alpha) / 100.0f;
    return true;
}

}  // namespace

void ProcessForeground() {
    const EffectParams params = *_CurrentParams;
    float exponent = 0.0f;
    if (!ForegroundRuns(params, exponent)) return;
    if (_UseFastKernels.load())
        FilterInBands(params, _ImageWidth, _ImageHeight, _BytesPerPixel, exponent);
    else
        FilterThroughPlanes(params, _ImageWidth, _ImageHeight, _BytesPerPixel, exponent);
}

bool ProcessForegroundThenBlend(cv::Mat& image, const cv::Mat& background, const cv::Mat& mask) {
    if (!_UseFastKernels.load() || image.data != _ForeImageData || image.step[0] != static_cast<size_t>(_RowBytes) || image.cols != _ImageWidth ||
        image.rows != _ImageHeight || static_cast<int32_t>(image.elemSize()) != _BytesPerPixel ||
        !BlendFits(image, background, mask)) {
        ProcessForeground();
        return false;
    }
    const EffectParams params = *_CurrentParams;
    float exponent = 0.0f;
    if (!ForegroundRuns(params, exponent)) return false;
    return FilterInBands(params, _ImageWidth, _ImageHeight, _BytesPerPixel, exponent,
                         [&](int first, int end) { BlendRowsByMask(image, background, mask, first, end); });
}
