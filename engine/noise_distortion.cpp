#include "engine/noise_distortion.h"

#include "engine/background_kernels.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/instruction_sets.h"
#include "engine/noise_fields.h"
#include "engine/render_state.h"

#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core/utility.hpp>

float _DistortionAmount = 0.0f;
float _DistortionScale = 0.0f;
float _DistortionProportion = 0.0f;

using noise_fields::Clamp;
using noise_fields::CosSin;

namespace {

// Row and column scales of the noise field from the frequency and the proportion.
struct FieldScales {
    float row;
    float column;
};

FieldScales ScalesFromProportion(float s, float p) {
    if (p >= 0.0f) return {s * (1.0f + 5.0f * p), s};
    return {s, s * (1.0f - 5.0f * p)};
}

bool DistortionInputIsUsable(const uint8_t* output, const uint8_t* input) {
    return output != nullptr && input != nullptr && _ImageWidth >= 1 && _ImageHeight >= 1;
}

// The plane's byte (x, y) is plane[(y * width + x) * step]: step 1 for a plane of its own, the
// pixel size for a channel of packed pixels.
float SampleBilinear(const uint8_t* plane, int32_t width, int32_t height, float x, float y, size_t step = 1) {
    const int32_t xi = static_cast<int32_t>(Clamp(x, 0.0f, static_cast<float>(width - 1)));
    const int32_t yi = static_cast<int32_t>(Clamp(y, 0.0f, static_cast<float>(height - 1)));
    const size_t stride = static_cast<size_t>(width) * step;
    const uint8_t* p = plane + static_cast<size_t>(yi) * stride + static_cast<size_t>(xi) * step;
    if (xi + 1 >= width || yi + 1 >= height) return static_cast<float>(p[0]);
    const float fx = x - static_cast<float>(xi);
    const float fy = y - static_cast<float>(yi);
    float w00 = (1.0f - fx) * (1.0f - fy);
    float w10 = fx * (1.0f - fy);
    float w01 = (1.0f - fx) * fy;
    float w11 = fx * fy;
    const float sum = w00 + w10 + w01 + w11;
    if (sum > 0.0f) {
        w00 /= sum;
        w10 /= sum;
        w01 /= sum;
        w11 /= sum;
    }
    return w00 * static_cast<float>(p[0]) + w10 * static_cast<float>(p[step]) + w01 * static_cast<float>(p[stride]) +
           w11 * static_cast<float>(p[stride + step]);
}

// The sample for the pixel (x, y) turned by the angle of cosine c and sine s about the displaced
// centre (xd, yd); an axis that leaves the plane keeps the pixel's own coordinate.
inline uint8_t TurnedSample(const uint8_t* input, int32_t width, int32_t height, float x, float y, float xd, float yd,
                            float c, float s, size_t step = 1) {
    float xt = xd + (x - xd) * c - (y - yd) * s;
    float yt = yd + (x - xd) * s + (y - yd) * c;
    if (!(xt >= 0.0f && xt < static_cast<float>(width))) xt = x;
    if (!(yt >= 0.0f && yt < static_cast<float>(height))) yt = y;
    const float v = SampleBilinear(input, width, height, xt, yt, step);
    return static_cast<uint8_t>(Clamp(v, 0.0f, 255.0f));
}

// Turns the pixel (x, y) by phi about (xd, yd) and writes the sample there.
inline void WriteTurnedSample(uint8_t* out, const uint8_t* input, int32_t width, int32_t height, float x, float y,
                              float xd, float yd, float phi) {
    float c, s;
    CosSin(phi, c, s);
    *out = TurnedSample(input, width, height, x, y, xd, yd, c, s);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_TURN_AVX2 1

// !(v >= low) ? low : (v > high ? high : v) in every lane.
__attribute__((target("avx2"))) inline __m256 ClampLanes(__m256 v, __m256 low, __m256 high) {
    const __m256 t = _mm256_blendv_ps(low, v, _mm256_cmp_ps(v, low, _CMP_GE_OQ));
    return _mm256_blendv_ps(t, high, _mm256_cmp_ps(t, high, _CMP_GT_OQ));
}

// Where eight pixels of a row sample their plane and with which weights: the same for every
// plane turned with the same strength.
struct TurnedLanes {
    __m256 w00, w10, w01, w11;
    alignas(32) int32_t offset[8];  // of the samples' top-left bytes
};

// The sampling of TurnedSample for the eight pixels x0 .. x0 + 7 of row y; false when one of them
// samples the last column or row, which the scalar form takes. Needs width, height >= 2.
__attribute__((target("avx2"))) inline bool TurnedEightLanes(int32_t width, int32_t height, int32_t x0, float y,
                                                             const float* xd, const float* yd, const float* c,
                                                             const float* s, TurnedLanes& lanes) {
    const __m256 x = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256 yv = _mm256_set1_ps(y);
    const __m256 cx = _mm256_loadu_ps(xd);
    const __m256 cy = _mm256_loadu_ps(yd);
    const __m256 cc = _mm256_loadu_ps(c);
    const __m256 ss = _mm256_loadu_ps(s);
    const __m256 dx = _mm256_sub_ps(x, cx);
    const __m256 dy = _mm256_sub_ps(yv, cy);
    __m256 xt = _mm256_sub_ps(_mm256_add_ps(cx, _mm256_mul_ps(dx, cc)), _mm256_mul_ps(dy, ss));
    __m256 yt = _mm256_add_ps(_mm256_add_ps(cy, _mm256_mul_ps(dx, ss)), _mm256_mul_ps(dy, cc));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 W = _mm256_set1_ps(static_cast<float>(width));
    const __m256 H = _mm256_set1_ps(static_cast<float>(height));
    const __m256 inX = _mm256_and_ps(_mm256_cmp_ps(xt, zero, _CMP_GE_OQ), _mm256_cmp_ps(xt, W, _CMP_LT_OQ));
    const __m256 inY = _mm256_and_ps(_mm256_cmp_ps(yt, zero, _CMP_GE_OQ), _mm256_cmp_ps(yt, H, _CMP_LT_OQ));
    xt = _mm256_blendv_ps(x, xt, inX);
    yt = _mm256_blendv_ps(yv, yt, inY);
    const __m256i xi = _mm256_cvttps_epi32(ClampLanes(xt, zero, _mm256_set1_ps(static_cast<float>(width - 1))));
    const __m256i yi = _mm256_cvttps_epi32(ClampLanes(yt, zero, _mm256_set1_ps(static_cast<float>(height - 1))));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i edge = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_add_epi32(xi, one), _mm256_set1_epi32(width - 1)),
                                         _mm256_cmpgt_epi32(_mm256_add_epi32(yi, one), _mm256_set1_epi32(height - 1)));
    if (!_mm256_testz_si256(edge, edge)) return false;
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.offset),
                       _mm256_add_epi32(_mm256_mullo_epi32(yi, _mm256_set1_epi32(width)), xi));
    const __m256 fx = _mm256_sub_ps(xt, _mm256_cvtepi32_ps(xi));
    const __m256 fy = _mm256_sub_ps(yt, _mm256_cvtepi32_ps(yi));
    const __m256 unit = _mm256_set1_ps(1.0f);
    const __m256 gx = _mm256_sub_ps(unit, fx);
    const __m256 gy = _mm256_sub_ps(unit, fy);
    __m256 w00 = _mm256_mul_ps(gx, gy);
    __m256 w10 = _mm256_mul_ps(fx, gy);
    __m256 w01 = _mm256_mul_ps(gx, fy);
    __m256 w11 = _mm256_mul_ps(fx, fy);
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(w00, w10), w01), w11);
    // Dividing by a sum of exactly 1 changes nothing.
    if (_mm256_movemask_ps(_mm256_cmp_ps(sum, unit, _CMP_EQ_OQ)) != 0xFF) {
        const __m256 positive = _mm256_cmp_ps(sum, zero, _CMP_GT_OQ);
        w00 = _mm256_blendv_ps(w00, _mm256_div_ps(w00, sum), positive);
        w10 = _mm256_blendv_ps(w10, _mm256_div_ps(w10, sum), positive);
        w01 = _mm256_blendv_ps(w01, _mm256_div_ps(w01, sum), positive);
        w11 = _mm256_blendv_ps(w11, _mm256_div_ps(w11, sum), positive);
    }
    lanes.w00 = w00;
    lanes.w10 = w10;
    lanes.w01 = w01;
    lanes.w11 = w11;
    return true;
}

// trunc(|t / 2pi|) in every lane.
__attribute__((target("avx2"))) inline __m256 WholeTurns(__m256 t) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    return _mm256_round_ps(_mm256_and_ps(_mm256_div_ps(t, _mm256_set1_ps(6.283184f)), magnitude),
                           _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// b where mask is set, else a.
__attribute__((target("avx2"))) inline __m256 Pick(__m256 a, __m256 b, __m256i mask) {
    return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(mask));
}

// The float of these bits in every lane.
__attribute__((target("avx2"))) inline __m256 Word(uint32_t bits) {
    return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits)));
}

// atan2f(y, x) as the library computes it, in eight lanes: the quotient's arctangent from one of
// five reductions and two polynomials in single precision, then placed in the quadrant of
// (x, y). False, with nothing written, when a lane needs one of the library's special cases (a
// zero, infinite or NaN argument, x exactly 1, or a quotient below 2^-29 or from 2^25 up).
__attribute__((target("avx2"))) inline bool Atan2EightLanes(__m256 y, __m256 x, __m256& angle) {
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    const __m256i hy = _mm256_castps_si256(y);
    const __m256i hx = _mm256_castps_si256(x);
    const __m256i iy = _mm256_and_si256(hy, magnitude);
    const __m256i ix = _mm256_and_si256(hx, magnitude);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i infinity = _mm256_set1_epi32(0x7f7fffff);
    const __m256i apart = _mm256_srai_epi32(_mm256_sub_epi32(iy, ix), 23);
    const __m256 t = _mm256_castsi256_ps(_mm256_and_si256(_mm256_castps_si256(_mm256_div_ps(y, x)), magnitude));
    const __m256i bt = _mm256_castps_si256(t);
    __m256i special = _mm256_or_si256(_mm256_cmpeq_epi32(ix, zero), _mm256_cmpeq_epi32(iy, zero));
    special = _mm256_or_si256(special, _mm256_or_si256(_mm256_cmpgt_epi32(ix, infinity), _mm256_cmpgt_epi32(iy, infinity)));
    special = _mm256_or_si256(special, _mm256_cmpeq_epi32(hx, _mm256_set1_epi32(0x3f800000)));
    special = _mm256_or_si256(special, _mm256_or_si256(_mm256_cmpgt_epi32(apart, _mm256_set1_epi32(60)),
                                                       _mm256_cmpgt_epi32(_mm256_set1_epi32(-60), apart)));
    special = _mm256_or_si256(special, _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x31000000), bt),
                                                       _mm256_cmpgt_epi32(bt, _mm256_set1_epi32(0x4bffffff))));
    if (!_mm256_testz_si256(special, special)) return false;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 oneHalf = _mm256_set1_ps(1.5f);
    // Below 7/16 the quotient itself; then (2t - 1) / (2 + t), (t - 1) / (t + 1),
    // (t - 1.5) / (1.5 t + 1) and -1 / t from 11/16, 19/16 and 2.4375 on.
    const __m256i small = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x3ee00000), bt);
    const __m256i below11 = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x3f300000), bt);
    const __m256i below19 = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x3f980000), bt);
    const __m256i below39 = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x401c0000), bt);
    __m256 numerator = _mm256_set1_ps(-1.0f);
    __m256 denominator = t;
    numerator = Pick(numerator, _mm256_sub_ps(t, oneHalf), below39);
    denominator = Pick(denominator, _mm256_add_ps(_mm256_mul_ps(t, oneHalf), one), below39);
    numerator = Pick(numerator, _mm256_sub_ps(t, one), below19);
    denominator = Pick(denominator, _mm256_add_ps(t, one), below19);
    numerator = Pick(numerator, _mm256_sub_ps(_mm256_add_ps(t, t), one), below11);
    denominator = Pick(denominator, _mm256_add_ps(t, _mm256_set1_ps(2.0f)), below11);
    numerator = Pick(numerator, t, small);
    denominator = Pick(denominator, one, small);
    const __m256 r = _mm256_div_ps(numerator, denominator);
    const __m256 z = _mm256_mul_ps(r, r);
    const __m256 w = _mm256_mul_ps(z, z);
    __m256 odd = _mm256_add_ps(_mm256_mul_ps(Word(0x3c8569d7), w), Word(0x3d4bda59));
    odd = _mm256_add_ps(_mm256_mul_ps(odd, w), Word(0x3d886b35));
    odd = _mm256_add_ps(_mm256_mul_ps(odd, w), Word(0x3dba2e6e));
    odd = _mm256_add_ps(_mm256_mul_ps(odd, w), Word(0x3e124925));
    odd = _mm256_add_ps(_mm256_mul_ps(odd, w), Word(0x3eaaaaab));
    odd = _mm256_mul_ps(odd, z);
    __m256 even = _mm256_sub_ps(_mm256_mul_ps(Word(0xbd15a221), w), Word(0x3d6ef16b));
    even = _mm256_sub_ps(_mm256_mul_ps(even, w), Word(0x3d9d8795));
    even = _mm256_sub_ps(_mm256_mul_ps(even, w), Word(0x3de38e38));
    even = _mm256_sub_ps(_mm256_mul_ps(even, w), Word(0x3e4ccccd));
    even = _mm256_mul_ps(even, w);
    const __m256 p = _mm256_mul_ps(_mm256_add_ps(odd, even), r);
    // The reduction's arctangent, high and low parts, by 0 .. 3 for the four reductions.
    const __m256i reduction = _mm256_add_epi32(_mm256_set1_epi32(3), _mm256_add_epi32(below11, _mm256_add_epi32(below19, below39)));
    const __m256 high = _mm256_permutevar8x32_ps(
        _mm256_castsi256_ps(_mm256_setr_epi32(0x3eed6338, 0x3f490fda, 0x3f7b985e, 0x3fc90fda, 0, 0, 0, 0)), reduction);
    const __m256 low = _mm256_permutevar8x32_ps(
        _mm256_castsi256_ps(_mm256_setr_epi32(0x31ac3769, 0x33222168, 0x33140fb4, 0x33a22168, 0, 0, 0, 0)), reduction);
    const __m256 reduced = _mm256_sub_ps(high, _mm256_sub_ps(_mm256_sub_ps(p, low), r));
    const __m256 a = Pick(reduced, _mm256_sub_ps(r, p), small);
    // Into the quadrant: a for x > 0 (negated for y < 0); pi - (a + c) for x < 0, y > 0 and
    // (a + c) - pi for both below 0, c the low part of pi.
    const __m256 pi = Word(0x40490fdb);
    const __m256 piLow = Word(0x33bbbd2e);
    const __m256 sum = _mm256_add_ps(a, piLow);
    const __m256 left = Pick(_mm256_sub_ps(pi, sum), _mm256_sub_ps(sum, pi), _mm256_cmpgt_epi32(zero, hy));
    const __m256 right = _mm256_xor_ps(a, _mm256_and_ps(y, _mm256_set1_ps(-0.0f)));
    angle = Pick(right, left, _mm256_cmpgt_epi32(zero, hx));
    return true;
}

// std::atan2 of eight pairs, in lanes unless one of them needs a special case.
__attribute__((target("avx2"))) void Atan2RunOfEight(const float* y, const float* x, float* angles) {
    __m256 a;
    if (Atan2EightLanes(_mm256_loadu_ps(y), _mm256_loadu_ps(x), a)) {
        _mm256_storeu_ps(angles, a);
        return;
    }
    for (int k = 0; k < 8; ++k) angles[k] = std::atan2(y[k], x[k]);
}

// The lanes mirror one version of the library's atan2f: used only where the library gives
// their bits (checked once on offsets of every quadrant and quotient range).
bool Atan2Avx2Usable() {
    static const bool usable = [] {
        if (!CanUseAvx2()) return false;
        std::vector<float> y, x;
        for (const float centre : {0.0f, 0.5f, 0.3f})
            for (int32_t b = -70; b <= 70; b += 3)
                for (int32_t a = -700; a < 700; a += 7) {
                    y.push_back(static_cast<float>(a) * 0.37f + centre);
                    x.push_back(static_cast<float>(b) - centre);
                }
        const size_t whole = y.size() - y.size() % 8;
        std::vector<float> angles(whole);
        for (size_t k = 0; k < whole; k += 8) Atan2RunOfEight(y.data() + k, x.data() + k, angles.data() + k);
        for (size_t k = 0; k < whole; ++k) {
            const float expected = std::atan2(y[k], x[k]);
            if (std::memcmp(&expected, &angles[k], sizeof expected) != 0) return false;
        }
        return true;
    }();
    return usable;
}

// What the polar field's coordinates of a row depend on.
struct PolarRow {
    float y, a, cx, cy;
    bool swirl;
    float sa, sr, seed;
};

// The polar angle theta[k] of PolarAngle and the field's coordinates u[k], v[k] for the pixels k
// of a row, eight at a time; returns where it stopped.
__attribute__((target("avx2"))) size_t PolarCoordinatesAvx2(const PolarRow& row, float* theta, float* u, float* v,
                                                            size_t count) {
    const __m256 pi = _mm256_set1_ps(3.141592f);
    const __m256 twoPi = _mm256_set1_ps(6.283184f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 dy = _mm256_set1_ps(row.y - row.cy);
    const __m256 a = _mm256_set1_ps(row.a);
    const __m256 angleSeed = _mm256_set1_ps(row.seed * 113.23f);
    const __m256 radiusSeed = _mm256_set1_ps(row.seed * 31.35f);
    size_t k = 0;
    const __m256 centreX = _mm256_set1_ps(row.cx);
    const __m256 rowToCentre = _mm256_set1_ps(row.cy - row.y);
    const bool atan2InLanes = Atan2Avx2Usable();
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_cvtepi32_ps(
            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        __m256 t;
        if (!atan2InLanes || !Atan2EightLanes(_mm256_sub_ps(centreX, x), rowToCentre, t)) {
            for (size_t i = k; i < k + 8; ++i) theta[i] = std::atan2(row.cx - static_cast<float>(i), row.cy - row.y);
            t = _mm256_loadu_ps(theta + k);
        }
        const __m256 dx = _mm256_sub_ps(x, centreX);
        const __m256 r = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)));
        if (row.swirl) t = _mm256_add_ps(t, _mm256_div_ps(_mm256_mul_ps(a, r), _mm256_set1_ps(40.0f)));
        const __m256 below = _mm256_cmp_ps(t, zero, _CMP_LT_OQ);
        t = _mm256_blendv_ps(t, _mm256_add_ps(t, _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(two, WholeTurns(t)), two), pi)),
                             below);
        const __m256 above = _mm256_cmp_ps(t, twoPi, _CMP_GT_OQ);
        t = _mm256_blendv_ps(t, _mm256_sub_ps(t, _mm256_mul_ps(_mm256_mul_ps(two, WholeTurns(t)), pi)), above);
        _mm256_storeu_ps(theta + k, t);
        _mm256_storeu_ps(u + k, _mm256_mul_ps(_mm256_set1_ps(row.sa), _mm256_add_ps(angleSeed, t)));
        _mm256_storeu_ps(v + k, _mm256_mul_ps(_mm256_set1_ps(row.sr), _mm256_add_ps(radiusSeed, r)));
    }
    return k;
}

// The bytes of pixels `offset` and offset + 1 of row yi and of row yi + 1, bytes `step` apart, as
// one lane: row yi in the low half.
inline int32_t FourNeighbours(const uint8_t* input, int32_t width, int32_t offset, size_t step) {
    const uint8_t* p = input + static_cast<size_t>(offset) * step;
    const size_t below = static_cast<size_t>(width) * step;
    if (step == 1) {
        uint16_t top, bottom;
        std::memcpy(&top, p, sizeof top);
        std::memcpy(&bottom, p + below, sizeof bottom);
        return static_cast<int32_t>(top | (static_cast<uint32_t>(bottom) << 16));
    }
    return static_cast<int32_t>(p[0] | (uint32_t(p[step]) << 8) | (uint32_t(p[below]) << 16) |
                                (uint32_t(p[below + step]) << 24));
}

// The eight bytes of one plane sampled as `lanes` says from the lanes' neighbours, `four` (as
// FourNeighbours gives them).
__attribute__((target("avx2"))) inline void TurnedBytesOfNeighbours(__m256i four, const TurnedLanes& lanes,
                                                                    uint8_t* out) {
    const __m256i byte = _mm256_set1_epi32(255);
    const __m256 p00 = _mm256_cvtepi32_ps(_mm256_and_si256(four, byte));
    const __m256 p10 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(four, 8), byte));
    const __m256 p01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(four, 16), byte));
    const __m256 p11 = _mm256_cvtepi32_ps(_mm256_srli_epi32(four, 24));
    const __m256 v =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(lanes.w00, p00), _mm256_mul_ps(lanes.w10, p10)),
                                    _mm256_mul_ps(lanes.w01, p01)),
                      _mm256_mul_ps(lanes.w11, p11));
    const __m256i bytes = _mm256_cvttps_epi32(ClampLanes(v, _mm256_setzero_ps(), _mm256_set1_ps(255.0f)));
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// The eight bytes of one plane (bytes `step` apart) sampled as `lanes` says: the neighbours read
// one by one, which is quicker than gathering them on processors whose gathers are slow.
__attribute__((target("avx2"))) inline void TurnedEightBytes(const uint8_t* input, int32_t width, size_t step,
                                                             const TurnedLanes& lanes, uint8_t* out) {
    const auto at = [&](int k) { return FourNeighbours(input, width, lanes.offset[k], step); };
    TurnedBytesOfNeighbours(_mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)), lanes, out);
}

// TurnedEightBytes of the first three bytes of four-byte pixels: each lane's two pixels in its
// row and in the next read at once, eight bytes each, and each channel's bytes picked from them.
__attribute__((target("avx2"))) inline void TurnedEightPixels(const uint8_t* pixels, int32_t width,
                                                              const TurnedLanes& lanes, uint8_t* const* outs) {
    const size_t below = 4 * static_cast<size_t>(width);
    const auto pair = [&](int k, size_t row) {
        int64_t v;
        std::memcpy(&v, pixels + 4 * static_cast<size_t>(lanes.offset[k]) + row, sizeof v);
        return v;
    };
    // Lanes 0 .. 3 and 4 .. 7, two lanes to each half.
    const __m256i top0 = _mm256_setr_epi64x(pair(0, 0), pair(1, 0), pair(2, 0), pair(3, 0));
    const __m256i top1 = _mm256_setr_epi64x(pair(4, 0), pair(5, 0), pair(6, 0), pair(7, 0));
    const __m256i bottom0 = _mm256_setr_epi64x(pair(0, below), pair(1, below), pair(2, below), pair(3, below));
    const __m256i bottom1 = _mm256_setr_epi64x(pair(4, below), pair(5, below), pair(6, below), pair(7, below));
    // Gathered as lanes 0 1 4 5 | 2 3 6 7.
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    for (int c = 0; c < 3; ++c) {
        const char a = static_cast<char>(c), b = static_cast<char>(c + 4), d = static_cast<char>(c + 8),
                   e = static_cast<char>(c + 12);
        const __m256i topFirst = _mm256_setr_epi8(a, b, -1, -1, d, e, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, a, b, -1,
                                                  -1, d, e, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i bottomFirst = _mm256_setr_epi8(-1, -1, a, b, -1, -1, d, e, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     a, b, -1, -1, d, e, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i topSecond = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, a, b, -1, -1, d, e, -1, -1, -1, -1,
                                                   -1, -1, -1, -1, -1, -1, a, b, -1, -1, d, e, -1, -1);
        const __m256i bottomSecond = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, a, b, -1, -1, d, e, -1,
                                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, a, b, -1, -1, d, e);
        const __m256i words =
            _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(top0, topFirst), _mm256_shuffle_epi8(bottom0, bottomFirst)),
                            _mm256_or_si256(_mm256_shuffle_epi8(top1, topSecond), _mm256_shuffle_epi8(bottom1, bottomSecond)));
        TurnedBytesOfNeighbours(_mm256_permutevar8x32_epi32(words, order), lanes, outs[c]);
    }
}
#endif

#ifdef LUMETTO_TURN_AVX2
#define LUMETTO_TURN_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi")))
LUMETTO_AVX512_HEADER_WARNINGS_OFF

// TurnedLanes for sixteen pixels.
struct TurnedLanes16 {
    __m512 w00, w10, w01, w11;
    __m512i offset;
};

// !(v >= low) ? low : (v > high ? high : v) in every lane.
LUMETTO_TURN_AVX512 inline __m512 ClampLanes16(__m512 v, __m512 low, __m512 high) {
    const __m512 t = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, low, _CMP_GE_OQ), low, v);
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t, high, _CMP_GT_OQ), t, high);
}

// TurnedEightLanes for the sixteen pixels x0 .. x0 + 15 of row y, operation for operation.
LUMETTO_TURN_AVX512 inline bool TurnedSixteenLanes(int32_t width, int32_t height, int32_t x0, float y, const float* xd,
                                                   const float* yd, const float* c, const float* s,
                                                   TurnedLanes16& lanes) {
    const __m512 x = _mm512_cvtepi32_ps(
        _mm512_add_epi32(_mm512_set1_epi32(x0), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    const __m512 yv = _mm512_set1_ps(y);
    const __m512 cx = _mm512_loadu_ps(xd);
    const __m512 cy = _mm512_loadu_ps(yd);
    const __m512 cc = _mm512_loadu_ps(c);
    const __m512 ss = _mm512_loadu_ps(s);
    const __m512 dx = _mm512_sub_ps(x, cx);
    const __m512 dy = _mm512_sub_ps(yv, cy);
    __m512 xt = _mm512_sub_ps(_mm512_add_ps(cx, _mm512_mul_ps(dx, cc)), _mm512_mul_ps(dy, ss));
    __m512 yt = _mm512_add_ps(_mm512_add_ps(cy, _mm512_mul_ps(dx, ss)), _mm512_mul_ps(dy, cc));
    const __m512 zero = _mm512_setzero_ps();
    const __m512 W = _mm512_set1_ps(static_cast<float>(width));
    const __m512 H = _mm512_set1_ps(static_cast<float>(height));
    const __mmask16 inX = _mm512_cmp_ps_mask(xt, zero, _CMP_GE_OQ) & _mm512_cmp_ps_mask(xt, W, _CMP_LT_OQ);
    const __mmask16 inY = _mm512_cmp_ps_mask(yt, zero, _CMP_GE_OQ) & _mm512_cmp_ps_mask(yt, H, _CMP_LT_OQ);
    xt = _mm512_mask_blend_ps(inX, x, xt);
    yt = _mm512_mask_blend_ps(inY, yv, yt);
    const __m512i xi = _mm512_cvttps_epi32(ClampLanes16(xt, zero, _mm512_set1_ps(static_cast<float>(width - 1))));
    const __m512i yi = _mm512_cvttps_epi32(ClampLanes16(yt, zero, _mm512_set1_ps(static_cast<float>(height - 1))));
    const __mmask16 edge = _mm512_cmpge_epi32_mask(xi, _mm512_set1_epi32(width - 1)) |
                           _mm512_cmpge_epi32_mask(yi, _mm512_set1_epi32(height - 1));
    if (edge != 0) return false;
    lanes.offset = _mm512_add_epi32(_mm512_mullo_epi32(yi, _mm512_set1_epi32(width)), xi);
    const __m512 fx = _mm512_sub_ps(xt, _mm512_cvtepi32_ps(xi));
    const __m512 fy = _mm512_sub_ps(yt, _mm512_cvtepi32_ps(yi));
    const __m512 unit = _mm512_set1_ps(1.0f);
    const __m512 gx = _mm512_sub_ps(unit, fx);
    const __m512 gy = _mm512_sub_ps(unit, fy);
    __m512 w00 = _mm512_mul_ps(gx, gy);
    __m512 w10 = _mm512_mul_ps(fx, gy);
    __m512 w01 = _mm512_mul_ps(gx, fy);
    __m512 w11 = _mm512_mul_ps(fx, fy);
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(w00, w10), w01), w11);
    if (_mm512_cmp_ps_mask(sum, unit, _CMP_EQ_OQ) != 0xFFFF) {
        const __mmask16 positive = _mm512_cmp_ps_mask(sum, zero, _CMP_GT_OQ);
        w00 = _mm512_mask_div_ps(w00, positive, w00, sum);
        w10 = _mm512_mask_div_ps(w10, positive, w10, sum);
        w01 = _mm512_mask_div_ps(w01, positive, w01, sum);
        w11 = _mm512_mask_div_ps(w11, positive, w11, sum);
    }
    lanes.w00 = w00;
    lanes.w10 = w10;
    lanes.w01 = w01;
    lanes.w11 = w11;
    return true;
}

// The sixteen bytes of one plane of its own sampled as `lanes` says. Each lane gathers the four
// bytes from its top-left neighbour on and the four that end with its bottom-right one (so that
// no read passes the plane's last byte), and keeps the first two of the one and the last two of
// the other.
LUMETTO_TURN_AVX512 inline void TurnedSixteenBytes(const uint8_t* input, int32_t width, const TurnedLanes16& lanes,
                                                   uint8_t* out) {
    const __m512i top = _mm512_i32gather_epi32(lanes.offset, input, 1);
    const __m512i bottom = _mm512_i32gather_epi32(_mm512_add_epi32(lanes.offset, _mm512_set1_epi32(width - 2)), input, 1);
    const __m512i four = _mm512_mask_blend_epi16(0xAAAAAAAA, top, bottom);
    const __m512i byte = _mm512_set1_epi32(255);
    const __m512 p00 = _mm512_cvtepi32_ps(_mm512_and_si512(four, byte));
    const __m512 p10 = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(four, 8), byte));
    const __m512 p01 = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(four, 16), byte));
    const __m512 p11 = _mm512_cvtepi32_ps(_mm512_srli_epi32(four, 24));
    const __m512 v =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(lanes.w00, p00), _mm512_mul_ps(lanes.w10, p10)),
                                    _mm512_mul_ps(lanes.w01, p01)),
                      _mm512_mul_ps(lanes.w11, p11));
    const __m512i bytes = _mm512_cvttps_epi32(ClampLanes16(v, _mm512_setzero_ps(), _mm512_set1_ps(255.0f)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(bytes));
}

// TurnedRows' sixteen-lane runs for planes of their own (bytes 1 apart): sixteen pixels at a
// time from x on, each run that samples the last column or row given to `eight` for its two
// halves. Returns where it stopped.
template <class Eight>
LUMETTO_TURN_AVX512 int32_t TurnedRunsOfSixteen(const uint8_t* const* inputs, uint8_t* const* outs, int32_t planes,
                                                int32_t width, int32_t height, float y, const float* xd,
                                                const float* yd, const float* c, const float* s, int32_t count,
                                                const Eight& eight) {
    int32_t x = 0;
    for (; x + 16 <= count; x += 16) {
        TurnedLanes16 lanes;
        if (!TurnedSixteenLanes(width, height, x, y, xd + x, yd + x, c + x, s + x, lanes)) {
            eight(x);
            eight(x + 8);
            continue;
        }
        for (int32_t p = 0; p < planes; ++p) TurnedSixteenBytes(inputs[p], width, lanes, outs[p] + x);
    }
    return x;
}
LUMETTO_AVX512_HEADER_WARNINGS_ON
#endif

// TurnedSample for the pixels x < count of row y of each of `planes` planes (bytes `step` apart)
// into outs[p][x]: the same bytes, sixteen or eight at a time where the processor can, the
// sampling found once for all planes.
void TurnedRows(const uint8_t* const* inputs, size_t step, uint8_t* const* outs, int32_t planes, int32_t width,
                int32_t height, float y, const float* xd, const float* yd, const float* c, const float* s,
                int32_t count) {
    int32_t x = 0;
#ifdef LUMETTO_TURN_AVX2
    // The offsets are 32-bit.
    if (CanUseAvx2() && width >= 2 && height >= 2 &&
        static_cast<int64_t>(width) * height < (int64_t(1) << 31)) {
        // The three channels of four-byte pixels read together.
        const bool pixels = step == 4 && planes == 3 && inputs[1] == inputs[0] + 1 && inputs[2] == inputs[0] + 2;
        const auto eight = [&](int32_t at) {
            TurnedLanes lanes;
            if (TurnedEightLanes(width, height, at, y, xd + at, yd + at, c + at, s + at, lanes)) {
                if (pixels) {
                    uint8_t* rows[3] = {outs[0] + at, outs[1] + at, outs[2] + at};
                    TurnedEightPixels(inputs[0], width, lanes, rows);
                    return;
                }
                for (int32_t p = 0; p < planes; ++p) TurnedEightBytes(inputs[p], width, step, lanes, outs[p] + at);
                return;
            }
            for (int32_t p = 0; p < planes; ++p)
                for (int32_t k = at; k < at + 8; ++k)
                    outs[p][k] = TurnedSample(inputs[p], width, height, static_cast<float>(k), y, xd[k], yd[k], c[k],
                                              s[k], step);
        };
        if (step == 1 && NoiseAvx512Available())
            x = TurnedRunsOfSixteen(inputs, outs, planes, width, height, y, xd, yd, c, s, count, eight);
        for (; x + 8 <= count; x += 8) eight(x);
    }
#endif
    for (int32_t p = 0; p < planes; ++p)
        for (int32_t k = x; k < count; ++k)
            outs[p][k] =
                TurnedSample(inputs[p], width, height, static_cast<float>(k), y, xd[k], yd[k], c[k], s[k], step);
}

// Rows in parallel when input and output differ; in order when they are the same plane.
void ForEachOutputRow(const uint8_t* output, const uint8_t* input, int32_t rows,
                      const std::function<void(int32_t)>& body) {
    if (output == input) {
        for (int32_t y = 0; y < rows; ++y) body(y);
    } else {
        ParallelRows(rows, body);
    }
}

constexpr float kPi = 3.141592f;
constexpr float kTwoPi = 6.283184f;
constexpr float kSeamStart = 5.9690247f;
constexpr float kSeamWidth = 0.31415921f;

}  // namespace

void Atan2Lanes(const float* y, const float* x, float* angles, int32_t n) {
    int32_t k = 0;
#ifdef LUMETTO_TURN_AVX2
    if (Atan2Avx2Usable()) {
        for (; k + 8 <= n; k += 8) Atan2RunOfEight(y + k, x + k, angles + k);
    }
#endif
    for (; k < n; ++k) angles[k] = std::atan2(y[k], x[k]);
}

float SampleBilinearClamped(const uint8_t* plane, float x, float y) {
    if (plane == nullptr || _ImageWidth < 1 || _ImageHeight < 1) return 0.0f;
    return SampleBilinear(plane, _ImageWidth, _ImageHeight, x, y);
}

void ApplyDistortion(uint8_t* output, const uint8_t* input) {
    const float type = std::fmin(std::fmax(_CurrentParams->turbulenceType, -1e9f), 1e9f);
    const uint32_t T = static_cast<uint32_t>(static_cast<int32_t>(type));
    if (T <= 3)
        DistortCartesian(output, input);
    else
        DistortPolar(output, input);
}

namespace {

int32_t TurbulenceType() {
    return static_cast<int32_t>(std::fmin(std::fmax(_CurrentParams->turbulenceType, -1e9f), 1e9f));
}

// The noise field of a distortion and how a pixel moves through it. Noise(x, y, a) is the field
// at a pixel; Write turns the pixel by it with one plane's strength. Only "Swirl" makes the
// field itself depend on the strength.
class DistortionField {
public:
    struct Noise {
        float n;
        float q;  // "Smooth": the noise behind the displacement's length
    };

    DistortionField(bool polar)
        : polar_(polar),
          width_(_ImageWidth),
          height_(_ImageHeight),
          T_(TurbulenceType()),
          seed_(_CurrentParams->randomSeed),
          cx_(_EffectCenterX.load()),
          cy_(_EffectCenterY.load()),
          previewScale_(_PreviewScale.load()) {
        const FieldScales scales = ScalesFromProportion(_DistortionScale, _DistortionProportion);
        if (polar) {
            sr_ = scales.row;
            sa_ = scales.column * 100.0f;
        } else {
            sy_ = scales.row;
            sx_ = scales.column;
        }
    }

    bool NoiseDependsOnStrength() const { return polar_ && T_ == 6; }

    // a of a plane distorted with `amount`.
    float Strength(float amount) const { return polar_ ? amount * 1.5f / 100.0f : amount / previewScale_ / 100.0f; }

    Noise At(float x, float y, float a) const { return polar_ ? PolarNoise(x, y, a) : CartesianNoise(x, y); }

    void Write(uint8_t* out, const uint8_t* input, float x, float y, const Noise& noise, float a) const {
        const float D = 150.0f * a;
        float xd;
        float yd;
        if (!polar_ && T_ == 2) {
            const float q = std::fabs(2.5f * D * noise.q);
            xd = x + 0.75f * q;
            yd = y + 0.5f * q;
        } else {
            float c, s;
            CosSin(noise.n, c, s);
            xd = x + c * D;
            yd = y + std::fabs(s) * D;
        }
        WriteTurnedSample(out, input, width_, height_, x, y, xd, yd, a * noise.n);
    }

    // Buffers of a row for Row and WriteRows.
    struct RowBuffers {
        std::vector<float> n, q;  // each pixel's Noise
        std::vector<float> cosN, absSinN;  // of each pixel's noise value, for every plane
        std::vector<float> xd, yd, c, s;
        std::vector<uint8_t> out;  // the rows of up to three planes that go to a sink
        explicit RowBuffers(int32_t width) {
            for (std::vector<float>* b : {&n, &q, &cosN, &absSinN, &xd, &yd, &c, &s})
                b->resize(static_cast<size_t>(width));
            out.resize(3 * static_cast<size_t>(width));
        }
    };

    // The cosine and |sine| of the row's noise values in b, which WriteRows reads except for
    // "Smooth".
    void TurnsOfNoise(RowBuffers& b) const {
        if (!polar_ && T_ == 2) return;
        const size_t W = b.n.size();
        SinCosLanes(b.n.data(), b.absSinN.data(), b.cosN.data(), width_);
        for (size_t k = 0; k < W; ++k) b.absSinN[k] = std::fabs(b.absSinN[k]);
    }

    // Write for every pixel of row y of `planes` planes turned with the same strength a, from the
    // row's noise in b (and TurnsOfNoise): the same bytes.
    void WriteRows(uint8_t* const* outs, const uint8_t* const* inputs, size_t step, int32_t planes, float y, float a,
                   RowBuffers& b) const {
        const float D = 150.0f * a;
        const bool smooth = !polar_ && T_ == 2;
        for (int32_t k = 0; k < width_; ++k) {
            const size_t i = static_cast<size_t>(k);
            const float x = static_cast<float>(k);
            if (smooth) {
                const float q = std::fabs(2.5f * D * b.q[i]);
                b.xd[i] = x + 0.75f * q;
                b.yd[i] = y + 0.5f * q;
            } else {
                b.xd[i] = x + b.cosN[i] * D;
                b.yd[i] = y + b.absSinN[i] * D;
            }
            b.s[i] = a * b.n[i];
        }
        SinCosLanes(b.s.data(), b.s.data(), b.c.data(), width_);
        TurnedRows(inputs, step, outs, planes, width_, height_, y, b.xd.data(), b.yd.data(), b.c.data(), b.s.data(),
                   width_);
    }

    // At(x, y, a) for every pixel x < width of row y into b.n and b.q, the noise evaluated many lanes
    // at a time.
    struct RowBuffers;
    void Row(float y, float a, RowBuffers& b) const {
        const size_t W = static_cast<size_t>(width_);
        // WriteRows' buffers, free until the noise is made.
        std::vector<float>& u = b.xd;
        std::vector<float>& v = b.yd;
        std::vector<float>& n = b.n;
        if (polar_) {
            std::vector<float>& theta = b.s;
            size_t first = 0;
#ifdef LUMETTO_TURN_AVX2
            if (CanUseAvx2())
                first = PolarCoordinatesAvx2({y, a, cx_, cy_, T_ == 6, sa_, sr_, seed_}, theta.data(), u.data(),
                                             v.data(), W);
#endif
            for (size_t k = first; k < W; ++k) {
                const float x = static_cast<float>(k);
                float angle;
                float r;
                PolarAngle(x, y, a, angle, r);
                theta[k] = angle;
                u[k] = sa_ * (seed_ * 113.23f + angle);
                v[k] = sr_ * (seed_ * 31.35f + r);
            }
            PolarFieldLanes(u, v, n);
            std::vector<size_t> seam;
            for (size_t k = 0; k < W; ++k)
                if (theta[k] > kSeamStart) seam.push_back(k);
            if (seam.empty()) return;
            std::vector<float> su(seam.size()), sv(seam.size()), sn(seam.size());
            for (size_t m = 0; m < seam.size(); ++m) {
                su[m] = sa_ * (seed_ * 113.23f + (theta[seam[m]] - kSeamStart - kSeamWidth));
                sv[m] = v[seam[m]];
            }
            PolarFieldLanes(su, sv, sn);
            for (size_t m = 0; m < seam.size(); ++m) {
                const float w = (theta[seam[m]] - kSeamStart) / kSeamWidth;
                n[seam[m]] = w * sn[m] + (1.0f - w) * n[seam[m]];
            }
            return;
        }
        const float row = sy_ * (seed_ * 12.345f + y);
        for (size_t k = 0; k < W; ++k) u[k] = sx_ * (seed_ * 1.345f + static_cast<float>(k));
        std::fill(v.begin(), v.end(), row);
        if (T_ == 3) {
            SimplexNoise2DLanes(u.data(), v.data(), n.data(), width_);
        } else if (T_ == 2) {
            SmoothNoiseLanes(u.data(), row, b.q.data(), n.data(), width_);
        } else {
            FractalNoise2DLanes(u.data(), v.data(), n.data(), width_);
        }
    }

private:
    void PolarAngle(float x, float y, float a, float& theta, float& r) const {
        theta = std::atan2(cx_ - x, cy_ - y);
        r = std::sqrt((x - cx_) * (x - cx_) + (y - cy_) * (y - cy_));
        if (T_ == 6) theta = theta + a * r / 40.0f;
        if (theta < 0.0f) theta += (2.0f * std::trunc(std::fabs(theta / kTwoPi)) + 2.0f) * kPi;
        if (theta > kTwoPi) theta -= 2.0f * std::trunc(std::fabs(theta / kTwoPi)) * kPi;
    }

    void PolarFieldLanes(const std::vector<float>& u, const std::vector<float>& v, std::vector<float>& n) const {
        const int32_t count = static_cast<int32_t>(u.size());
        if (T_ == 5)
            SimplexNoise2DLanes(u.data(), v.data(), n.data(), count);
        else
            FractalNoise2DLanes(u.data(), v.data(), n.data(), count);
    }

    Noise PolarNoise(float x, float y, float a) const {
        float theta;
        float r;
        PolarAngle(x, y, a, theta, r);
        float n = PolarField(theta, r);
        if (theta > kSeamStart) {
            // Blend toward the field a full turn back, so it joins up where the angle wraps.
            const float w = (theta - kSeamStart) / kSeamWidth;
            const float wrapped = PolarField(theta - kSeamStart - kSeamWidth, r);
            n = w * wrapped + (1.0f - w) * n;
        }
        return {n, 0.0f};
    }

    float PolarField(float theta, float r) const {
        const float u = sa_ * (seed_ * 113.23f + theta);
        const float v = sr_ * (seed_ * 31.35f + r);
        return T_ == 5 ? SimplexNoise2D(u, v) : FractalNoise2D(u, v);
    }

    Noise CartesianNoise(float x, float y) const {
        const float v = sy_ * (seed_ * 12.345f + y);
        const float u = sx_ * (seed_ * 1.345f + x);
        if (T_ == 3) return {SimplexNoise2D(u, v), 0.0f};
        if (T_ == 2) {
            const float q = SimplexNoise2D(u + 125.1235f, v - 543.234f);
            double sum = SimplexNoise2D(u + 23.1235f, v + 43.234f);
            sum += 0.5 * SimplexNoise2D(2.0f * u, 2.0f * v);
            sum += 0.25 * SimplexNoise2D(4.0f * u, 4.0f * v);
            sum += 0.125 * SimplexNoise2D(8.0f * u, 8.0f * v);
            sum += 0.0625 * SimplexNoise2D(16.0f * u, 16.0f * v);
            return {std::fabs(static_cast<float>(sum)), q};
        }
        return {FractalNoise2D(u, v), 0.0f};
    }

    bool polar_;
    int32_t width_;
    int32_t height_;
    int32_t T_;
    float seed_;
    float cx_;
    float cy_;
    float previewScale_;
    float sr_ = 0.0f, sa_ = 0.0f, sx_ = 0.0f, sy_ = 0.0f;
};

// The calling thread's row buffers for rows of `width` pixels, kept from one call to the next.
DistortionField::RowBuffers& ThreadRowBuffers(int32_t width) {
    thread_local std::unique_ptr<DistortionField::RowBuffers> buffers;
    if (!buffers || buffers->n.size() != static_cast<size_t>(width))
        buffers = std::make_unique<DistortionField::RowBuffers>(width);
    return *buffers;
}

void Distort(bool polar, uint8_t* output, const uint8_t* input) {
    if (!DistortionInputIsUsable(output, input)) return;
    const int32_t width = _ImageWidth;
    const DistortionField field(polar);
    const float a = field.Strength(_DistortionAmount);
    ForEachOutputRow(output, input, _ImageHeight, [&](int32_t yi) {
        uint8_t* out = output + static_cast<size_t>(yi) * static_cast<size_t>(width);
        const float y = static_cast<float>(yi);
        for (int32_t xi = 0; xi < width; ++xi) {
            const float x = static_cast<float>(xi);
            field.Write(out + xi, input, x, y, field.At(x, y, a), a);
        }
    });
}

bool IsPolar() { return static_cast<uint32_t>(TurbulenceType()) > 3; }

}  // namespace

void DistortPolar(uint8_t* output, const uint8_t* input) { Distort(true, output, input); }

void DistortCartesian(uint8_t* output, const uint8_t* input) { Distort(false, output, input); }

namespace {

// The fast form of the distortion of `count` planes (1 to 3, bytes `step` apart): rows in
// parallel, each pixel's noise computed once for all planes. Row y of plane p goes to
// outputs[p], or, without outputs, to a buffer of the calling thread, which sink then takes.
bool DistortRowsFast(const uint8_t* const* inputs, size_t step, const float* amounts, int32_t count,
                     bool (*shouldStop)(), uint8_t* const* outputs, const PlaneRowSink* sink) {
    const int32_t width = _ImageWidth;
    const DistortionField field(IsPolar());
    std::vector<float> strengths;
    for (int32_t p = 0; p < count; ++p) strengths.push_back(field.Strength(amounts[p]));
    // Planes of one strength (no aberration) also share each pixel's turn and sampling.
    constexpr int32_t kMaxSharedPlanes = 3;
    const bool sameStrength = count <= kMaxSharedPlanes && std::all_of(strengths.begin(), strengths.end(),
                                                                       [&](float a) { return a == strengths[0]; });
    const bool shared = sameStrength || !field.NoiseDependsOnStrength();
    std::atomic<bool> stopped{false};
    // Rows handed out one by one, so that threads finish together; each thread keeps its row
    // buffers (made and freed for every row, they would have the allocator map and clear their
    // pages again and again).
    cv::parallel_for_(cv::Range(0, _ImageHeight), [&](const cv::Range& range) {
        DistortionField::RowBuffers& buffers = ThreadRowBuffers(width);
        for (int32_t yi = range.start; yi < range.end; ++yi) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (shouldStop && shouldStop()) {
                stopped = true;
                return;
            }
            const size_t row = static_cast<size_t>(yi) * static_cast<size_t>(width);
            const float y = static_cast<float>(yi);
            uint8_t* outs[kMaxSharedPlanes];
            for (int32_t p = 0; p < count; ++p)
                outs[p] = outputs ? outputs[p] + row : buffers.out.data() + static_cast<size_t>(p) * width;
            if (shared) {
                field.Row(y, strengths[0], buffers);
                field.TurnsOfNoise(buffers);
            }
            if (sameStrength) {
                field.WriteRows(outs, inputs, step, count, y, strengths[0], buffers);
            } else {
                for (int32_t p = 0; p < count; ++p) {
                    const float a = strengths[static_cast<size_t>(p)];
                    if (!shared) {
                        field.Row(y, a, buffers);
                        field.TurnsOfNoise(buffers);
                    }
                    field.WriteRows(outs + p, inputs + p, step, 1, y, a, buffers);
                }
            }
            if (sink) (*sink)(yi, outs);
        }
    });
    _DistortionAmount = amounts[count - 1];
    return !stopped.load();
}

}  // namespace

bool ApplyDistortionPlanes(uint8_t* const* outputs, const uint8_t* const* inputs, const float* amounts,
                           int32_t count, bool (*shouldStop)()) {
    if (count < 1) return true;
    bool separate = true;
    for (int32_t p = 0; p < count; ++p) separate = separate && DistortionInputIsUsable(outputs[p], inputs[p]) &&
                                                   outputs[p] != inputs[p];
    // The plain form, plane after plane (also where a plane is its own input, whose rows must be
    // done in order).
    if (!_UseFastKernels.load() || !separate || count == 1) {
        for (int32_t p = 0; p < count; ++p) {
            _DistortionAmount = amounts[p];
            ApplyDistortion(outputs[p], inputs[p]);
            if (shouldStop && shouldStop()) return false;
        }
        return true;
    }
    return DistortRowsFast(inputs, 1, amounts, count, shouldStop, outputs, nullptr);
}

bool ApplyDistortionPlanesToRows(const uint8_t* const* inputs, const float* amounts, int32_t count,
                                 bool (*shouldStop)(), const PlaneRowSink& sink) {
    if (count < 1 || count > 3) return true;
    for (int32_t p = 0; p < count; ++p)
        if (!DistortionInputIsUsable(inputs[p], inputs[p])) return true;
    return DistortRowsFast(inputs, 1, amounts, count, shouldStop, nullptr, &sink);
}

bool ApplyDistortionOfPixelsToRows(const uint8_t* pixels, int32_t bytesPerPixel, const float* amounts, int32_t count,
                                   bool (*shouldStop)(), const PlaneRowSink& sink) {
    if (count < 1 || count > 3 || bytesPerPixel < count || !DistortionInputIsUsable(pixels, pixels)) return true;
    const uint8_t* inputs[3] = {pixels, pixels + 1, pixels + 2};
    return DistortRowsFast(inputs, static_cast<size_t>(bytesPerPixel), amounts, count, shouldStop, nullptr, &sink);
}
