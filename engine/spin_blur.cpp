// The spin blur: the plain form pixel by pixel, and the eight- and sixteen-lane forms that find
// each sample's positions and weights once for every plane.
#include "engine/spin_blur.h"

#include "engine/instruction_sets.h"
#include "engine/kernel_support.h"
#include "engine/spin_tables.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

using namespace kernels;

namespace {

std::atomic<int32_t> g_spinLanesForTesting{16};

}  // namespace

void SetSpinLanesForTesting(int32_t lanes) { g_spinLanesForTesting = lanes; }

int32_t SampleFourNeighbours(const uint8_t* plane, int32_t height, int32_t width, float x, float y) {
    if (!PlaneIsUsable(plane, width, height)) return 0;
    // trunc(x) >= W or < -1 (and NaN) give 0.
    if (!(x > -2.0f && x < static_cast<float>(width))) return 0;
    if (!(y > -2.0f && y < static_cast<float>(height))) return 0;
    const int32_t xi = static_cast<int32_t>(x);
    const int32_t yi = static_cast<int32_t>(y);
    const size_t stride = static_cast<size_t>(width);
    if (xi == -1) return plane[static_cast<size_t>(std::max(yi, 0)) * stride];
    if (yi == -1) return plane[static_cast<size_t>(xi)];
    const uint8_t* p = plane + static_cast<size_t>(yi) * stride + static_cast<size_t>(xi);
    if (xi == width - 1 || yi == height - 1) return p[0];
    const float fx = x - static_cast<float>(xi);
    const float fy = y - static_cast<float>(yi);
    float wtl = 2.0f - fx - fy;
    float wtr = 1.0f + fx - fy;
    float wbl = 1.0f - fx + fy;
    float wbr = fx + fy;
    wtl *= wtl;
    wtr *= wtr;
    wbl *= wbl;
    wbr *= wbr;
    const float sum = wtl + wtr + wbl + wbr;
    if (sum != 0.0f) {
        wtl /= sum;
        wtr /= sum;
        wbl /= sum;
        wbr /= sum;
    }
    const float v = wtl * static_cast<float>(p[0]) + wtr * static_cast<float>(p[1]) +
                    wbl * static_cast<float>(p[stride]) + wbr * static_cast<float>(p[stride + 1]);
    return static_cast<int32_t>(v + 0.5f);
}

int32_t SpinSampleCount(int32_t width, int32_t height, float arc, float centerX, float centerY) {
    // The distance to the farthest corner.
    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    const int64_t ex = TruncClamped(std::fmax(W - centerX, centerX), -1e9f, 1e9f);
    const int64_t ey = TruncClamped(std::fmax(H - centerY, centerY), -1e9f, 1e9f);
    const double R = std::sqrt(static_cast<double>(ex * ex + ey * ey));
    const float a = arc * 0.017453289f;
    const float n = 4.0f * a * std::sqrt(static_cast<float>(std::trunc(R))) + 2.0f;
    if (!(n >= 1.0f)) return 0;
    return TruncClamped(n, 0.0f, kMaxSamples);
}

namespace {

// The spin blur of one pixel, the plain form.
inline void SpinPixel(const uint8_t* source, int32_t width, int32_t height, float centerX, float centerY,
                      const float* cosines, const float* sines, int32_t n, int32_t x, float dy, uint8_t& out) {
    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    const float dx = static_cast<float>(x) - centerX;
    int64_t sum = 0;
    int32_t count = 0;
    for (int32_t l = 0; l < n; ++l) {
        const float c = cosines[l];
        const float s = sines[l];
        const float xs = centerX + dx * c - dy * s;
        const float ys = centerY + dx * s + dy * c;
        if (ys >= 0.0f && ys < H && xs >= 0.0f && xs < W) {
            sum += SampleFourNeighbours(source, height, width, xs, ys);
            ++count;
        }
    }
    if (count > 0) out = static_cast<uint8_t>(sum / count);
}

enum class SpinPath { kPlain, kEight, kSixteen };

// The rows a line of sixteen samples may span to be read without a gather.
constexpr int32_t kSpinWindowRows = 4;

// The rows of the spin blur's planes: the unblurred planes read (each followed by
// kSpinSourcePadding readable bytes) and the rows written.
struct SpinRow {
    const uint8_t* const* sources;
    uint8_t* const* outs;  // row y of each plane
    int32_t width, height;
    float centerX, centerY, dy;
    const float* cosines;
    const float* sines;
    int32_t n;
    // dy times each sine and cosine, for the eight-lane path.
    const float* dySines;
    const float* dyCosines;
};

#ifdef LUMETTO_KERNELS_AVX2
// The smallest of the lanes `taken` of v, in every lane. The positions of a sample grow or shrink
// from lane to lane, so with every lane taken the first and the last suffice.
__attribute__((target("avx2"))) inline __m256i WindowCorner(__m256i v, __m256i taken, int takenLanes) {
    if (takenLanes == 0xFF) {
        const __m256i ends = _mm256_min_epi32(v, _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)));
        return _mm256_broadcastd_epi32(_mm256_castsi256_si128(ends));
    }
    v = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MAX), v, taken);
    v = _mm256_min_epi32(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
    return _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
}

// The byte shuffle taking byte j of every 32-bit lane to its lowest byte, the others 0.
__attribute__((target("avx2"))) inline __m256i SpreadByte(int32_t j) {
    const int32_t none = static_cast<int32_t>(0x80808000u);
    return _mm256_setr_epi32(none + j, none + 4 + j, none + 8 + j, none + 12 + j, none + j, none + 4 + j,
                             none + 8 + j, none + 12 + j);
}

// One sample of eight lanes, found by SpinEightSamples for SpinEight to read every plane with:
// its weights, the lanes taking the pixel itself (the last column and row) and the lanes inside
// the plane; where the lanes' neighbours lie in one window (`window` not 0) the window's offset
// and a byte shuffle for each of its three rows, else the offsets of the top and bottom
// neighbours for gathers.
struct alignas(32) SpinEightSample {
    __m256 wtl, wtr, wbl, wbr;
    __m256i edge, taken;
    __m256i read[3];
    size_t at;
    int32_t window;
};

// SpinEightSample::window for a window in which every lane is inside the plane and none at its
// last row or column.
constexpr int32_t kSpinEightWholeWindow = 2;

// The samples per batch: found together, then read together, which keeps the long chain of each
// sample's arithmetic from holding up the reads of the others.
constexpr int32_t kSpinEightBatch = 32;

// The samples l0 .. l1 - 1 of the eight pixels x0 .. x0 + 7 of a row, the plain form's arithmetic
// operation for operation, into `samples` (those with no lane inside the plane left out); returns
// how many. The eight positions of a sample lie on a line of about nine columns; where it spans
// at most two rows, every lane's four neighbours are in the 16 bytes from the leftmost column of
// those rows and of the row below.
__attribute__((target("avx2"))) int32_t SpinEightSamples(const SpinRow& row, int32_t x0, int32_t l0, int32_t l1,
                                                          SpinEightSample* samples) {
    const __m256 W = _mm256_set1_ps(static_cast<float>(row.width));
    const __m256 H = _mm256_set1_ps(static_cast<float>(row.height));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 cx = _mm256_set1_ps(row.centerX);
    const __m256 cy = _mm256_set1_ps(row.centerY);
    const __m256 xs0 = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x0)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 dx = _mm256_sub_ps(xs0, cx);
    const __m256i lastColumn = _mm256_set1_epi32(row.width - 1);
    const __m256i lastRow = _mm256_set1_epi32(row.height - 1);
    const __m256i stride = _mm256_set1_epi32(row.width);
    const __m256i lastWindowColumn = _mm256_set1_epi32(14);
    const __m256i noBytes = _mm256_set1_epi32(static_cast<int32_t>(0x80808080u));
    const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
    const __m256i oneLane = _mm256_set1_epi32(1);
    const __m256i lowByteEverywhere = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0,
                                                       4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    // The last window whose three rows of 16 bytes end inside the copy and its padding.
    const int64_t lastWindow = static_cast<int64_t>(row.width) * row.height + static_cast<int64_t>(kCopyPadding) -
                               2 * static_cast<int64_t>(row.width) - 16;
    int32_t found = 0;
    for (int32_t l = l0; l < l1; ++l) {
        const __m256 c = _mm256_set1_ps(row.cosines[l]);
        const __m256 s = _mm256_set1_ps(row.sines[l]);
        const __m256 xs = _mm256_sub_ps(_mm256_add_ps(cx, _mm256_mul_ps(dx, c)), _mm256_set1_ps(row.dySines[l]));
        const __m256 ys = _mm256_add_ps(_mm256_add_ps(cy, _mm256_mul_ps(dx, s)), _mm256_set1_ps(row.dyCosines[l]));
        const __m256 inside = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(ys, zero, _CMP_GE_OQ), _mm256_cmp_ps(ys, H, _CMP_LT_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(xs, zero, _CMP_GE_OQ), _mm256_cmp_ps(xs, W, _CMP_LT_OQ)));
        const int insideLanes = _mm256_movemask_ps(inside);
        if (insideLanes == 0) continue;
        SpinEightSample& sample = samples[found++];
        // Lanes outside the plane sample (0, 0) and are dropped when summed.
        const __m256 x = _mm256_and_ps(xs, inside);
        const __m256 y = _mm256_and_ps(ys, inside);
        const __m256i xi = _mm256_cvttps_epi32(x);
        const __m256i yi = _mm256_cvttps_epi32(y);
        const __m256 fx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(xi));
        const __m256 fy = _mm256_sub_ps(y, _mm256_cvtepi32_ps(yi));
        __m256 wtl = _mm256_sub_ps(_mm256_sub_ps(two, fx), fy);
        __m256 wtr = _mm256_sub_ps(_mm256_add_ps(one, fx), fy);
        __m256 wbl = _mm256_add_ps(_mm256_sub_ps(one, fx), fy);
        __m256 wbr = _mm256_add_ps(fx, fy);
        wtl = _mm256_mul_ps(wtl, wtl);
        wtr = _mm256_mul_ps(wtr, wtr);
        wbl = _mm256_mul_ps(wbl, wbl);
        wbr = _mm256_mul_ps(wbr, wbr);
        // With 0 <= fx, fy < 1 the total is 6 - 4(fx + fy) + 2(fx + fy)^2 + 2(fx - fy)^2 >= 4, so
        // the plain form's test for a zero total always passes.
        const __m256 total = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(wtl, wtr), wbl), wbr);
        sample.wtl = _mm256_div_ps(wtl, total);
        sample.wtr = _mm256_div_ps(wtr, total);
        sample.wbl = _mm256_div_ps(wbl, total);
        sample.wbr = _mm256_div_ps(wbr, total);
        const __m256i edge = _mm256_or_si256(_mm256_cmpeq_epi32(xi, lastColumn), _mm256_cmpeq_epi32(yi, lastRow));
        const __m256i taken = _mm256_castps_si256(inside);
        sample.edge = edge;
        sample.taken = taken;

        // Lane i takes bytes k and k + 1 of its top row to bytes 0 and 1, of the row below to
        // bytes 2 and 3 (a shuffle byte 0x80 gives 0).
        const __m256i left = WindowCorner(xi, taken, insideLanes);
        const __m256i top = WindowCorner(yi, taken, insideLanes);
        const __m256i k = _mm256_sub_epi32(xi, left);
        const __m256i rowOf = _mm256_sub_epi32(yi, top);
        const __m256i inWindow =
            _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(k, lastWindowColumn), lastWindowColumn),
                             _mm256_cmpeq_epi32(_mm256_max_epu32(rowOf, oneLane), oneLane));
        const int64_t at = _mm256_cvtsi256_si32(_mm256_add_epi32(_mm256_mullo_epi32(top, stride), left));
        sample.window = !_mm256_testc_si256(inWindow, taken) || at > lastWindow ? 0
                        : insideLanes == 0xFF && _mm256_testz_si256(edge, edge) ? kSpinEightWholeWindow
                                                                               : 1;
        if (sample.window) {
            sample.at = static_cast<size_t>(at);
            // k in every byte, plus 1 in the second and fourth (k is at most 14).
            const __m256i both = _mm256_add_epi32(_mm256_shuffle_epi8(k, lowByteEverywhere), _mm256_set1_epi32(0x01000100));
            const __m256i inFirst = _mm256_cmpeq_epi32(rowOf, _mm256_setzero_si256());
            const __m256i inSecond = _mm256_cmpeq_epi32(rowOf, oneLane);
            sample.read[0] = _mm256_blendv_epi8(noBytes, both, _mm256_and_si256(inFirst, lowHalf));
            sample.read[1] = _mm256_blendv_epi8(
                noBytes, both, _mm256_or_si256(_mm256_and_si256(inSecond, lowHalf), _mm256_andnot_si256(lowHalf, inFirst)));
            sample.read[2] = _mm256_blendv_epi8(noBytes, both, _mm256_andnot_si256(lowHalf, inSecond));
        } else {
            const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(yi, stride), xi);
            sample.read[0] = index;
            sample.read[1] = _mm256_blendv_epi8(_mm256_add_epi32(index, stride), index, edge);
        }
    }
    return found;
}

// The spin blur of the eight pixels x0 .. x0 + 7 of a row in `Planes` planes, the samples' positions
// and weights found once (SpinEightSamples) for every plane, whose neighbours come from the
// windows' rows by shuffles or else from two gathers.
template <int Planes>
__attribute__((target("avx2"))) void SpinEight(const SpinRow& row, int32_t x0) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const __m256i spread0 = SpreadByte(0);
    const __m256i spread1 = SpreadByte(1);
    const __m256i spread2 = SpreadByte(2);
    const size_t rowBytes = static_cast<size_t>(row.width);
    SpinEightSample samples[kSpinEightBatch];
    __m256i sum[Planes];
    for (int p = 0; p < Planes; ++p) sum[p] = _mm256_setzero_si256();
    __m256i count = _mm256_setzero_si256();
    for (int32_t l0 = 0; l0 < row.n; l0 += kSpinEightBatch) {
        const int32_t found = SpinEightSamples(row, x0, l0, std::min(row.n, l0 + kSpinEightBatch), samples);
        for (int32_t i = 0; i < found; ++i) {
            const SpinEightSample& sample = samples[i];
            for (int p = 0; p < Planes; ++p) {
                __m256i p0, p1, p2, p3;
                if (sample.window) {
                    const uint8_t* window = row.sources[p] + sample.at;
                    const __m256i row0 =
                        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)));
                    const __m256i row1 = _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + rowBytes)));
                    const __m256i row2 = _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 2 * rowBytes)));
                    const __m256i four = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(row0, sample.read[0]),
                                                                         _mm256_shuffle_epi8(row1, sample.read[1])),
                                                         _mm256_shuffle_epi8(row2, sample.read[2]));
                    p0 = _mm256_shuffle_epi8(four, spread0);
                    p1 = _mm256_shuffle_epi8(four, spread1);
                    p2 = _mm256_shuffle_epi8(four, spread2);
                    p3 = _mm256_srli_epi32(four, 24);
                } else {
                    const int* base = reinterpret_cast<const int*>(row.sources[p]);
                    const __m256i top = _mm256_i32gather_epi32(base, sample.read[0], 1);
                    const __m256i bottom = _mm256_i32gather_epi32(base, sample.read[1], 1);
                    p0 = _mm256_and_si256(top, lowByte);
                    p1 = _mm256_and_si256(_mm256_srli_epi32(top, 8), lowByte);
                    p2 = _mm256_and_si256(bottom, lowByte);
                    p3 = _mm256_and_si256(_mm256_srli_epi32(bottom, 8), lowByte);
                }
                const __m256 v = _mm256_add_ps(
                    _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(sample.wtl, _mm256_cvtepi32_ps(p0)),
                                                _mm256_mul_ps(sample.wtr, _mm256_cvtepi32_ps(p1))),
                                  _mm256_mul_ps(sample.wbl, _mm256_cvtepi32_ps(p2))),
                    _mm256_mul_ps(sample.wbr, _mm256_cvtepi32_ps(p3)));
                const __m256i value = _mm256_cvttps_epi32(_mm256_add_ps(v, half));
                if (sample.window == kSpinEightWholeWindow)
                    sum[p] = _mm256_add_epi32(sum[p], value);
                else
                    sum[p] = _mm256_add_epi32(sum[p], _mm256_and_si256(_mm256_blendv_epi8(value, p0, sample.edge), sample.taken));
            }
            count = _mm256_sub_epi32(count, sample.taken);
        }
    }
    alignas(32) int32_t counts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count);
    for (int p = 0; p < Planes; ++p) {
        alignas(32) int32_t sums[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums), sum[p]);
        for (int i = 0; i < 8; ++i)
            if (counts[i] > 0) row.outs[p][x0 + i] = static_cast<uint8_t>(sums[i] / counts[i]);
    }
}
LUMETTO_AVX512_HEADER_WARNINGS_OFF

// SpinEight in sixteen lanes, of which `lanes` are in the row. The sixteen samples lie on a line
// of about 17 columns; where it spans few rows, each lane's four neighbours come from the loads of
// its row and the row below, picked by a byte permutation, in place of two gathers. The mean of a lane's samples is at most 255 and
// its sums stay below 2^31, so the quotient in doubles truncates to the integer division's.
template <int Planes>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void SpinSixteen(const SpinRow& row, int32_t x0, __mmask16 lanes) {
    const __m512 W = _mm512_set1_ps(static_cast<float>(row.width));
    const __m512 H = _mm512_set1_ps(static_cast<float>(row.height));
    const __m512 zero = _mm512_setzero_ps();
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 two = _mm512_set1_ps(2.0f);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 cx = _mm512_set1_ps(row.centerX);
    const __m512 cy = _mm512_set1_ps(row.centerY);
    const __m512 dyv = _mm512_set1_ps(row.dy);
    const __m512 xs0 = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(x0)),
                                     _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512 dx = _mm512_sub_ps(xs0, cx);
    const __m512i lastColumn = _mm512_set1_epi32(row.width - 1);
    const __m512i lastRow = _mm512_set1_epi32(row.height - 1);
    const __m512i stride = _mm512_set1_epi32(row.width);
    const __m512i lowByte = _mm512_set1_epi32(0xFF);
    const __m512i oneLane = _mm512_set1_epi32(1);
    __m512i sum[Planes];
    for (int p = 0; p < Planes; ++p) sum[p] = _mm512_setzero_si512();
    __m512i count = _mm512_setzero_si512();
    for (int32_t l = 0; l < row.n; ++l) {
        const __m512 c = _mm512_set1_ps(row.cosines[l]);
        const __m512 s = _mm512_set1_ps(row.sines[l]);
        const __m512 xs = _mm512_sub_ps(_mm512_add_ps(cx, _mm512_mul_ps(dx, c)), _mm512_mul_ps(dyv, s));
        const __m512 ys = _mm512_add_ps(_mm512_add_ps(cy, _mm512_mul_ps(dx, s)), _mm512_mul_ps(dyv, c));
        const __mmask16 inside = lanes & _mm512_cmp_ps_mask(ys, zero, _CMP_GE_OQ) &
                                 _mm512_cmp_ps_mask(ys, H, _CMP_LT_OQ) & _mm512_cmp_ps_mask(xs, zero, _CMP_GE_OQ) &
                                 _mm512_cmp_ps_mask(xs, W, _CMP_LT_OQ);
        if (inside == 0) continue;
        // Lanes outside the plane sample (0, 0) and are dropped below.
        const __m512 x = _mm512_maskz_mov_ps(inside, xs);
        const __m512 y = _mm512_maskz_mov_ps(inside, ys);
        const __m512i xi = _mm512_cvttps_epi32(x);
        const __m512i yi = _mm512_cvttps_epi32(y);
        const __m512 fx = _mm512_sub_ps(x, _mm512_cvtepi32_ps(xi));
        const __m512 fy = _mm512_sub_ps(y, _mm512_cvtepi32_ps(yi));
        __m512 wtl = _mm512_sub_ps(_mm512_sub_ps(two, fx), fy);
        __m512 wtr = _mm512_sub_ps(_mm512_add_ps(one, fx), fy);
        __m512 wbl = _mm512_add_ps(_mm512_sub_ps(one, fx), fy);
        __m512 wbr = _mm512_add_ps(fx, fy);
        wtl = _mm512_mul_ps(wtl, wtl);
        wtr = _mm512_mul_ps(wtr, wtr);
        wbl = _mm512_mul_ps(wbl, wbl);
        wbr = _mm512_mul_ps(wbr, wbr);
        const __m512 total = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(wtl, wtr), wbl), wbr);  // >= 4
        wtl = _mm512_div_ps(wtl, total);
        wtr = _mm512_div_ps(wtr, total);
        wbl = _mm512_div_ps(wbl, total);
        wbr = _mm512_div_ps(wbr, total);
        const __mmask16 edge = _mm512_cmpeq_epi32_mask(xi, lastColumn) | _mm512_cmpeq_epi32_mask(yi, lastRow);
        // The positions grow or shrink from lane to lane, so the first and last lanes inside give
        // the span, which the vector compares then confirm for every lane.
        alignas(64) int32_t columns[16];
        alignas(64) int32_t rows[16];
        _mm512_store_si512(columns, xi);
        _mm512_store_si512(rows, yi);
        const int first = __builtin_ctz(inside);
        const int last = 31 - __builtin_clz(static_cast<uint32_t>(inside));
        const int32_t xmin = std::min(columns[first], columns[last]);
        const int32_t ymin = std::min(rows[first], rows[last]);
        const int32_t span = std::max(rows[first], rows[last]) - ymin + 1;
        // Lane i takes bytes k and k + 1 of the 64 loaded from column xmin of its row and of the
        // row below, k = xi - xmin.
        const __m512i k = _mm512_sub_epi32(xi, _mm512_set1_epi32(xmin));
        const __m512i rowOf = _mm512_sub_epi32(yi, _mm512_set1_epi32(ymin));
        const bool fewRows = span <= kSpinWindowRows &&
                             _mm512_mask_cmplt_epu32_mask(inside, k, _mm512_set1_epi32(63)) == inside &&
                             _mm512_mask_cmplt_epu32_mask(inside, rowOf, _mm512_set1_epi32(span)) == inside;
        // The permutation's bytes k, 64 + k, k + 1 and 65 + k: top left, bottom left, top right and
        // bottom right; or the offsets of the top neighbours and of the bottom ones (not read at the
        // last row, whose lanes take the pixel).
        __m512i picks = _mm512_setzero_si512();
        __m512i index = _mm512_setzero_si512();
        if (fewRows)
            picks = _mm512_add_epi32(_mm512_mullo_epi32(k, _mm512_set1_epi32(0x01010101)),
                                     _mm512_set1_epi32(0x41014000));
        else
            index = _mm512_add_epi32(_mm512_mullo_epi32(yi, stride), xi);
        const __mmask16 below = inside & ~_mm512_cmpeq_epi32_mask(yi, lastRow);
        const size_t rowBytes = static_cast<size_t>(row.width);
        for (int p = 0; p < Planes; ++p) {
            // Top left, bottom left, top right, bottom right.
            __m512i four = _mm512_setzero_si512();
            if (fewRows) {
                const uint8_t* at = row.sources[p] + static_cast<size_t>(ymin) * rowBytes + static_cast<size_t>(xmin);
                __m512i lower = _mm512_loadu_si512(at);
                for (int32_t r = 0; r < span; ++r) {
                    const __m512i upper = lower;
                    // The row below the last is the last again, as its lanes take the pixel.
                    if (ymin + r + 1 < row.height) at += rowBytes;
                    lower = _mm512_loadu_si512(at);
                    four = _mm512_mask_mov_epi32(four,
                                                 _mm512_mask_cmpeq_epi32_mask(inside, rowOf, _mm512_set1_epi32(r)),
                                                 _mm512_permutex2var_epi8(upper, picks, lower));
                }
            } else {
                const __m512i top = _mm512_mask_i32gather_epi32(four, inside, index, row.sources[p], 1);
                const __m512i bottom =
                    _mm512_mask_i32gather_epi32(four, below, _mm512_add_epi32(index, stride), row.sources[p], 1);
                const __m512i lowBytes = _mm512_set1_epi32(0xFF);
                four = _mm512_or_si512(
                    _mm512_or_si512(_mm512_and_si512(top, lowBytes), _mm512_slli_epi32(_mm512_and_si512(bottom, lowBytes), 8)),
                    _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(top, 8), lowBytes), 16),
                                    _mm512_slli_epi32(_mm512_srli_epi32(bottom, 8), 24)));
            }
            const __m512i p0 = _mm512_and_si512(four, lowByte);
            const __m512i p1 = _mm512_and_si512(_mm512_srli_epi32(four, 16), lowByte);
            const __m512i p2 = _mm512_and_si512(_mm512_srli_epi32(four, 8), lowByte);
            const __m512i p3 = _mm512_srli_epi32(four, 24);
            const __m512 v = _mm512_add_ps(
                _mm512_add_ps(
                    _mm512_add_ps(_mm512_mul_ps(wtl, _mm512_cvtepi32_ps(p0)), _mm512_mul_ps(wtr, _mm512_cvtepi32_ps(p1))),
                    _mm512_mul_ps(wbl, _mm512_cvtepi32_ps(p2))),
                _mm512_mul_ps(wbr, _mm512_cvtepi32_ps(p3)));
            const __m512i sample = _mm512_mask_blend_epi32(edge, _mm512_cvttps_epi32(_mm512_add_ps(v, half)), p0);
            sum[p] = _mm512_mask_add_epi32(sum[p], inside, sum[p], sample);
        }
        count = _mm512_mask_add_epi32(count, inside, count, oneLane);
    }
    const __mmask16 sampled = _mm512_cmpgt_epi32_mask(count, _mm512_setzero_si512());
    const __m512i divisor = _mm512_max_epi32(count, oneLane);
    const __m512d countLow = _mm512_cvtepi32_pd(_mm512_castsi512_si256(divisor));
    const __m512d countHigh = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(divisor, 1));
    for (int p = 0; p < Planes; ++p) {
        const __m256i low =
            _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(sum[p])), countLow));
        const __m256i high =
            _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(sum[p], 1)), countHigh));
        const __m512i mean = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        _mm512_mask_cvtepi32_storeu_epi8(row.outs[p] + x0, sampled, mean);
    }
}
LUMETTO_AVX512_HEADER_WARNINGS_ON
#endif

// One row of the spin blur in every plane: sixteen pixels at a time (the last ones masked) or
// eight where the vector paths may run, the rest pixel by pixel.
template <int Planes>
void SpinRowOfPlanes(const SpinRow& row, SpinPath fast) {
    int32_t x = 0;
#ifdef LUMETTO_KERNELS_AVX2
    if (fast == SpinPath::kSixteen) {
        for (; x < row.width; x += 16) {
            const int32_t left = row.width - x;
            SpinSixteen<Planes>(row, x, left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1u));
        }
        return;
    }
    if (fast == SpinPath::kEight)
        for (; x + 8 <= row.width; x += 8) SpinEight<Planes>(row, x);
#else
    (void)fast;
#endif
    for (int p = 0; p < Planes; ++p)
        for (int32_t i = x; i < row.width; ++i)
            SpinPixel(row.sources[p], row.width, row.height, row.centerX, row.centerY, row.cosines, row.sines, row.n,
                      i, row.dy, row.outs[p][i]);
}

// One arc of the spin blur: its number of samples, the path that takes them, and the cosine and
// sine of each sample's angle (a single sample sits at the arc's start).
struct SpinArc {
    int32_t n = 0;
    SpinPath path = SpinPath::kPlain;
    std::vector<float> cosines;
    std::vector<float> sines;
};

SpinArc MakeSpinArc(int32_t width, int32_t height, float arc, float centerX, float centerY) {
    SpinArc spin;
    const int32_t n = SpinSampleCount(width, height, arc, centerX, centerY);
    if (n < 1) return spin;
    spin.n = n;
    // Vector lanes while the sums and offsets fit them.
    if (_UseFastKernels.load() && CanUseAvx2() && n <= (1 << 22) && FitsVectorLanes(width, height))
        spin.path = g_spinLanesForTesting.load() == 16 && CanUseAvx512Vbmi() ? SpinPath::kSixteen : SpinPath::kEight;
    const SpinTables& tables = GetSpinTables();
    const float a = arc * 0.017453289f;
    const float step = n > 1 ? a / static_cast<float>(n - 1) : 0.0f;
    const float start = -a / 2.0f;
    spin.cosines.resize(static_cast<size_t>(n));
    spin.sines.resize(static_cast<size_t>(n));
    for (int32_t l = 0; l < n; ++l) {
        const float tenths = (start + step * static_cast<float>(l)) * 1800.0f / 3.141592f;
        int64_t t = std::isfinite(tenths) ? static_cast<int64_t>(std::fmin(std::fmax(tenths, -1e15f), 1e15f)) : 0;
        t %= 3600;
        if (t < 0) t += 3600;
        spin.cosines[static_cast<size_t>(l)] = tables.cosine[static_cast<size_t>(t)];
        spin.sines[static_cast<size_t>(l)] = tables.sine[static_cast<size_t>(t)];
    }
    return spin;
}

// Row y of `count` planes (1 to 3) of one arc, read from the arc's sources (as its path reads
// them) into outs, which hold the row as it was: a pixel with no sample inside keeps it.
void SpinRowOfArc(const SpinArc& spin, const uint8_t* const* sources, uint8_t* const* outs, int32_t count,
                  int32_t width, int32_t height, float centerX, float centerY, int32_t y) {
    const int32_t n = spin.n;
    const float dy = static_cast<float>(y) - centerY;
    // The eight-lane path alone reads the products (n is bounded there).
    thread_local std::vector<float> products;
    const bool eight = spin.path == SpinPath::kEight;
    if (eight) {
        products.resize(2 * static_cast<size_t>(n));
        for (int32_t l = 0; l < n; ++l) {
            products[static_cast<size_t>(l)] = dy * spin.sines[static_cast<size_t>(l)];
            products[static_cast<size_t>(n + l)] = dy * spin.cosines[static_cast<size_t>(l)];
        }
    }
    const SpinRow row{sources, outs, width, height, centerX, centerY, dy, spin.cosines.data(), spin.sines.data(), n,
                      eight ? products.data() : nullptr, eight ? products.data() + n : nullptr};
    if (count == 3)
        SpinRowOfPlanes<3>(row, spin.path);
    else if (count == 2)
        SpinRowOfPlanes<2>(row, spin.path);
    else
        SpinRowOfPlanes<1>(row, spin.path);
}

// The spin blur of `count` planes (1 to 3) with one arc, the samples' positions and weights found
// once for all of them; false when shouldStop (asked between rows) stopped it.
bool SpinBlurSameArc(uint8_t* const* planes, int32_t count, int32_t width, int32_t height, float arc, float centerX,
                     float centerY, bool (*shouldStop)()) {
    const SpinArc spin = MakeSpinArc(width, height, arc, centerX, centerY);
    if (spin.n < 1) return true;
    KeptPlaneCopy copies[3];
    const uint8_t* sources[3] = {};
    for (int32_t p = 0; p < count; ++p) {
        copies[p] = KeptPlaneCopy(planes[p], width, height);
        sources[p] = copies[p].get();
    }

    std::atomic<bool> stopped{false};
    ParallelRows(height, [&](int32_t y) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (shouldStop && shouldStop()) {
            stopped = true;
            return;
        }
        uint8_t* outs[3] = {};
        for (int32_t p = 0; p < count; ++p) outs[p] = planes[p] + static_cast<size_t>(y) * static_cast<size_t>(width);
        SpinRowOfArc(spin, sources, outs, count, width, height, centerX, centerY, y);
    });
    return !stopped.load();
}

}  // namespace

void SpinBlurPlane(uint8_t* plane, int32_t width, int32_t height, float arc, float centerX, float centerY) {
    if (!PlaneIsUsable(plane, width, height)) return;
    SpinBlurSameArc(&plane, 1, width, height, arc, centerX, centerY, nullptr);
}

bool SpinBlurPlanes(uint8_t* const* planes, const float* arcs, int32_t count, int32_t width, int32_t height,
                    float centerX, float centerY, bool (*shouldStop)()) {
    if (count < 1 || count > 3 || width <= 0 || height <= 0) return true;
    for (int32_t p = 0; p < count; ++p)
        if (planes[p] == nullptr) return true;
    // Planes of one arc share their samples; others go one after the other.
    if (std::all_of(arcs, arcs + count, [&](float arc) { return arc == arcs[0]; }))
        return SpinBlurSameArc(planes, count, width, height, arcs[0], centerX, centerY, shouldStop);
    for (int32_t p = 0; p < count; ++p)
        if (!SpinBlurSameArc(planes + p, 1, width, height, arcs[p], centerX, centerY, shouldStop)) return false;
    return true;
}


bool SpinBlurPlanesToRows(const uint8_t* const* sources, const float* arcs, int32_t count, int32_t width,
                          int32_t height, float centerX, float centerY, bool (*shouldStop)(),
                          const PlaneRowSink& sink) {
    if (!PlanesAreUsable(sources, count, width, height)) return true;
    // Planes of one arc share it; others take their own.
    const bool sameArc = std::all_of(arcs, arcs + count, [&](float arc) { return arc == arcs[0]; });
    SpinArc spins[3];
    for (int32_t p = 0; p < (sameArc ? 1 : count); ++p) spins[p] = MakeSpinArc(width, height, arcs[p], centerX, centerY);
    const size_t rowBytes = static_cast<size_t>(width);
    return RowsOfPlanesToSink(width, height, shouldStop, sink, [&](int32_t y, uint8_t* buffer, const uint8_t** made) {
        uint8_t* outs[3] = {};
        for (int32_t p = 0; p < count; ++p) {
            made[p] = outs[p] = buffer + static_cast<size_t>(p) * rowBytes;
            std::memcpy(outs[p], sources[p] + static_cast<size_t>(y) * rowBytes, rowBytes);
        }
        if (sameArc) {
            if (spins[0].n >= 1) SpinRowOfArc(spins[0], sources, outs, count, width, height, centerX, centerY, y);
            return;
        }
        for (int32_t p = 0; p < count; ++p)
            if (spins[p].n >= 1) SpinRowOfArc(spins[p], sources + p, outs + p, 1, width, height, centerX, centerY, y);
    });
}
