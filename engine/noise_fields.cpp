// The noise fields and the sine and cosine lanes: the plain forms and their AVX2 and AVX-512
// lanes, operation for operation.
#include "engine/noise_fields.h"

#include "engine/instruction_sets.h"

#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <algorithm>
#include <cstring>
#include <vector>

using noise_fields::Clamp;
using noise_fields::CosSin;

namespace {

// Ken Perlin's reference permutation, twice in a row.
constexpr uint8_t kPermutation256[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180};

// Holds the 256-entry permutation twice in a row, so an index of the form low byte + 1 + table
// entry (at most 255 + 1 + 255 = 511) stays inside without a second mask. Scalar and lane forms
// hash through it alike.
struct Permutation {
    uint8_t p[512];
    // p() initialises every element before the loop runs, as a constexpr constructor needs. Entry
    // i and entry i + 256 are always equal, which the lane paths rely on when a sum runs past 255.
    constexpr Permutation() : p() {
        for (int i = 0; i < 512; ++i) p[i] = kPermutation256[i & 255];
    }
};
// Built at compile time and only read afterwards. Every hash in this file comes from here or from
// kWidePerm, which copies it.
constexpr Permutation kPerm;

// trunc(v) when v > 0, else trunc(v) - 1 (so 0 gives -1); clamped so that it never overflows.
inline int32_t LatticeFloor(float v) {
    // ±1e9 lies well inside int32_t's range, so the conversion below stays defined for large
    // finite inputs.
    const float t = Clamp(v, -1e9f, 1e9f);
    const int32_t i = static_cast<int32_t>(t);
    // This is not floor for whole negative numbers. For example, 2.7 gives 2, -0.3 gives 0 - 1 =
    // -1, 0 gives -1, and -2.0 gives -3. Every lane form reproduces this exact rule, so it must
    // not be swapped for std::floor.
    return t > 0.0f ? i : i - 1;
}

// Picks one of eight gradients from the hash's low three bits. Bit 2 swaps u and v, bit 0 negates
// the first term, and bit 1 negates the second, which is doubled. For hash 6: a = v, b = u, so the
// result is v - 2u.
inline float Gradient(int hash, float u, float v) {
    const bool swap = (hash & 4) != 0;
    const float a = swap ? v : u;
    const float b = swap ? u : v;
    return ((hash & 1) ? -a : a) + ((hash & 2) ? -2.0f * b : 2.0f * b);
}

// The contribution of one simplex corner: zero outside the radius where 0.5 - x² - y² turns
// negative, else t⁴ times the gradient. For x = 0.3, y = 0.4: t = 0.25, t⁴ = 0.00390625.
inline float Corner(int hash, float x, float y) {
    float t = 0.5f - x * x - y * y;
    if (t < 0.0f) return 0.0f;
    t *= t;
    return t * t * Gradient(hash, x, y);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Marks that the lane forms of sincosf are compiled. SinCosAvx2Usable and SinCosLanes fall back to
// the plain path without it.
#define LUMETTO_SINCOS_AVX2 1

// The constants of the library's sincosf polynomials (see SinCosRunAvx2): 2 / pi * 2^24, pi / 2,
// the cosine's c0..c4 and the sine's s1..s3; and the top twelve bits of |angle| above which the
// library takes other branches, and below which the angle is tiny.
struct SinCosConstants {
    // Scaled by 2^24 so that the truncated product holds x·2/π as fixed point with 24 fraction
    // bits. Adding 2^23 and shifting right by 24 then rounds it to the nearest integer n.
    static constexpr double kHalfPiInverse = 10680707.430881744;
    static constexpr double kHalfPi = 1.5707963267948966;
    static constexpr double kC0 = 1.0;
    static constexpr double kC1 = -0.49999999725108224;
    static constexpr double kS1 = -0.16666654943701084;
    static constexpr double kC2 = 0.041666623324344516;
    static constexpr double kS2 = 0.0083321781461388536;
    static constexpr double kC3 = -0.0013886763794376041;
    static constexpr double kS3 = -0.00019517298981385725;
    static constexpr double kC4 = 2.4390450703564542e-05;
    // Compared with (bits >> 20) & 0x7ff, that is eight exponent bits and three mantissa bits. 120
    // has exponent 133 and top mantissa bits 111, giving 133·8 + 7 = 0x42f > 0x42e. The tiny bound
    // 0x398 = 115·8 corresponds to |angle| below 2^-12.
    static constexpr int32_t kLargeTop = 0x42e;
    static constexpr int32_t kTinyTop = 0x398;
};

// The library's sincosf as it runs on processors with AVX2 and FMA, in eight lanes, operation for
// operation: in double precision, the angle less its nearest multiple n of pi/2, then one pair of
// polynomials whose roles swap for odd n and whose cosine changes sign for n & 2. Tiny angles
// give themselves and 1; eight that hold an angle of 120 or more, infinity or NaN, which the
// library's other branches take, are left to it. Returns where it stopped (n - n % 8).
__attribute__((target("avx2,fma"))) int32_t SinCosRunAvx2(const float* v, float* sines, float* cosines, int32_t n) {
    const __m256d hpiInv = _mm256_set1_pd(SinCosConstants::kHalfPiInverse);
    const __m256d hpi = _mm256_set1_pd(SinCosConstants::kHalfPi);
    const __m256d c0 = _mm256_set1_pd(SinCosConstants::kC0);
    const __m256d c1 = _mm256_set1_pd(SinCosConstants::kC1);
    const __m256d s1 = _mm256_set1_pd(SinCosConstants::kS1);
    const __m256d c2 = _mm256_set1_pd(SinCosConstants::kC2);
    const __m256d s2 = _mm256_set1_pd(SinCosConstants::kS2);
    const __m256d c3 = _mm256_set1_pd(SinCosConstants::kC3);
    const __m256d s3 = _mm256_set1_pd(SinCosConstants::kS3);
    const __m256d c4 = _mm256_set1_pd(SinCosConstants::kC4);
    // 0x7ff drops the sign bit of the twelve, so negative and positive angles compare alike.
    const __m256i exponent = _mm256_set1_epi32(0x7ff);
    // 2^23, the half added before the shift by 24 to round the quadrant to nearest.
    const __m128i half = _mm_set1_epi32(0x800000);
    // Picks bit 0 of each 64-bit quadrant when building the sine's sign.
    const __m256i oneBit = _mm256_set1_epi64x(1);
    int32_t k = 0;
    // Only whole groups of eight are done here; the caller handles the last n % 8 from the
    // returned index.
    for (; k + 8 <= n; k += 8) {
        const __m256 y = _mm256_loadu_ps(v + k);
        // The top twelve bits of |y|, as the library tells its branches apart.
        const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(y), 20), exponent);
        // Infinity and NaN have an all-ones exponent, so their top is at least 0x7f8 and always
        // lands here. The whole group then goes through the library so that it takes its own
        // branches.
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(top, _mm256_set1_epi32(SinCosConstants::kLargeTop)), _mm256_set1_epi32(-1))) {
            for (int32_t i = k; i < k + 8; ++i) {
                const float angle = v[i];
                ::sincosf(angle, &sines[i], &cosines[i]);
            }
            // Skips the stores below, which would otherwise overwrite the library's results.
            continue;
        }
        // Lanes with |angle| < 2^-12, which get the angle itself as sine and 1 as cosine at the
        // stores.
        const __m256 tiny = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(SinCosConstants::kTinyTop), top));
        __m128 sine[2], cosine[2];
        // h = 0 handles the low four floats and h = 1 the high four, each widened to four doubles.
        for (int h = 0; h < 2; ++h) {
            const __m256d x = _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(y) : _mm256_extractf128_ps(y, 1));
            // For x = 2.0: 2·2/π·2^24 ≈ 21361414, plus 8388608 is 29750022, and >> 24 gives n = 1.
            // Below 120 the product stays under about 1.29e9, which fits int32.
            const __m128i q = _mm_srai_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(x, hpiInv)), half), 24);
            // r = x - n·π/2 with one fused rounding. For x = 2.0 and n = 1, r ≈ 0.4292.
            const __m256d r = _mm256_fnmadd_pd(_mm256_cvtepi32_pd(q), hpi, x);
            // Widened to 64 bits so that the shifts below can move bits of n into each double's
            // sign bit.
            const __m256i q64 = _mm256_cvtepi32_epi64(q);
            // Sine negative in quadrants 1 and 2; the cosine's coefficients negative from 2 on.
            const __m256d sineSign =
                _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(_mm256_xor_si256(q64, _mm256_srli_epi64(q64, 1)), oneBit), 63));
            // Bit 1 of n moves into the sign bit, so for n & 2 the cosine polynomial's
            // coefficients are negated. For negative n the two's complement bits give the same
            // quadrant: -1 behaves like 3.
            const __m256d cosineSign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_srli_epi64(q64, 1), 63));
            // The sine's sign is folded into r, so the odd polynomial carries it without a later
            // negation.
            const __m256d xs = _mm256_xor_pd(r, sineSign);
            const __m256d x2 = _mm256_mul_pd(r, r);
            // The split into cc1, cc2, ss1 and the power terms fixes the order of roundings. The
            // check in SinCosAvx2Usable compares bits, so reordering these steps can make the
            // lanes unusable.
            const __m256d cc1 = _mm256_fmadd_pd(x2, _mm256_xor_pd(c1, cosineSign), _mm256_xor_pd(c0, cosineSign));
            const __m256d ss1 = _mm256_fmadd_pd(x2, s3, s2);
            const __m256d cc2 = _mm256_fmadd_pd(x2, _mm256_xor_pd(c4, cosineSign), _mm256_xor_pd(c3, cosineSign));
            const __m256d x3 = _mm256_mul_pd(x2, xs);
            const __m256d x4 = _mm256_mul_pd(x2, x2);
            const __m256d x5 = _mm256_mul_pd(x2, x3);
            const __m256d x6 = _mm256_mul_pd(x2, x4);
            const __m256d s = _mm256_fmadd_pd(x3, s1, xs);
            const __m256d c = _mm256_fmadd_pd(x4, _mm256_xor_pd(c2, cosineSign), cc1);
            // Each polynomial is summed in double and rounded to float once, as the library does.
            const __m128 sinePoly = _mm256_cvtpd_ps(_mm256_fmadd_pd(ss1, x5, s));
            const __m128 cosinePoly = _mm256_cvtpd_ps(_mm256_fmadd_pd(cc2, x6, c));
            // For odd n, sin(r + π/2) = cos r, so the two polynomials trade places.
            const __m128 odd = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, _mm_set1_epi32(1)), _mm_set1_epi32(1)));
            sine[h] = _mm_blendv_ps(sinePoly, cosinePoly, odd);
            cosine[h] = _mm_blendv_ps(cosinePoly, sinePoly, odd);
        }
        const __m256 sines8 = _mm256_insertf128_ps(_mm256_castps128_ps256(sine[0]), sine[1], 1);
        const __m256 cosines8 = _mm256_insertf128_ps(_mm256_castps128_ps256(cosine[0]), cosine[1], 1);
        // Tiny lanes take the angle unchanged, keeping -0.0 as -0.0.
        _mm256_storeu_ps(sines + k, _mm256_blendv_ps(sines8, y, tiny));
        // Tiny lanes get a cosine of exactly 1.
        _mm256_storeu_ps(cosines + k, _mm256_blendv_ps(cosines8, _mm256_set1_ps(1.0f), tiny));
    }
    // Equals n - n % 8; the entries from here on are left unwritten.
    return k;
}

// Pairs with LUMETTO_AVX512_HEADER_WARNINGS_ON after SinCosRunAvx512.
LUMETTO_AVX512_HEADER_WARNINGS_OFF
// SinCosRunAvx2 in sixteen lanes, operation for operation; sixteen that hold an angle of 120 or
// more, infinity or NaN are left to the library. Returns where it stopped (n - n % 16).
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) int32_t SinCosRunAvx512(const float* v, float* sines,
                                                                                      float* cosines, int32_t n) {
    const __m512d hpiInv = _mm512_set1_pd(SinCosConstants::kHalfPiInverse);
    const __m512d hpi = _mm512_set1_pd(SinCosConstants::kHalfPi);
    const __m512d c0 = _mm512_set1_pd(SinCosConstants::kC0);
    const __m512d c1 = _mm512_set1_pd(SinCosConstants::kC1);
    const __m512d s1 = _mm512_set1_pd(SinCosConstants::kS1);
    const __m512d c2 = _mm512_set1_pd(SinCosConstants::kC2);
    const __m512d s2 = _mm512_set1_pd(SinCosConstants::kS2);
    const __m512d c3 = _mm512_set1_pd(SinCosConstants::kC3);
    const __m512d s3 = _mm512_set1_pd(SinCosConstants::kS3);
    const __m512d c4 = _mm512_set1_pd(SinCosConstants::kC4);
    const __m512i exponent = _mm512_set1_epi32(0x7ff);
    const __m256i half = _mm256_set1_epi32(0x800000);
    const __m512i oneBit = _mm512_set1_epi64(1);
    int32_t k = 0;
    // Whole groups of sixteen only; the caller passes the rest to SinCosRunAvx2 and then to the
    // plain path.
    for (; k + 16 <= n; k += 16) {
        const __m512 y = _mm512_loadu_ps(v + k);
        const __m512i top = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(y), 20), exponent);
        // Any lane of 120 or more, infinity or NaN sends all sixteen to the library, as the
        // eight-lane form does.
        if (_mm512_cmpgt_epi32_mask(top, _mm512_set1_epi32(SinCosConstants::kLargeTop)) != 0) {
            for (int32_t i = k; i < k + 16; ++i) {
                const float angle = v[i];
                ::sincosf(angle, &sines[i], &cosines[i]);
            }
            continue;
        }
        // A mask instead of a vector of all-ones lanes, but the same test: top below kTinyTop.
        const __mmask16 tiny = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(SinCosConstants::kTinyTop), top);
        __m256 sine[2], cosine[2];
        for (int h = 0; h < 2; ++h) {
            const __m512d x = _mm512_cvtps_pd(h == 0 ? _mm512_castps512_ps256(y) : _mm512_extractf32x8_ps(y, 1));
            // The same fixed-point rounding to the nearest quadrant as in SinCosRunAvx2.
            const __m256i q = _mm256_srai_epi32(_mm256_add_epi32(_mm512_cvttpd_epi32(_mm512_mul_pd(x, hpiInv)), half), 24);
            const __m512d r = _mm512_fnmadd_pd(_mm512_cvtepi32_pd(q), hpi, x);
            const __m512i q64 = _mm512_cvtepi32_epi64(q);
            const __m512d sineSign =
                _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_and_si512(_mm512_xor_si512(q64, _mm512_srli_epi64(q64, 1)), oneBit), 63));
            const __m512d cosineSign = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_srli_epi64(q64, 1), 63));
            const __m512d xs = _mm512_xor_pd(r, sineSign);
            const __m512d x2 = _mm512_mul_pd(r, r);
            const __m512d cc1 = _mm512_fmadd_pd(x2, _mm512_xor_pd(c1, cosineSign), _mm512_xor_pd(c0, cosineSign));
            const __m512d ss1 = _mm512_fmadd_pd(x2, s3, s2);
            const __m512d cc2 = _mm512_fmadd_pd(x2, _mm512_xor_pd(c4, cosineSign), _mm512_xor_pd(c3, cosineSign));
            const __m512d x3 = _mm512_mul_pd(x2, xs);
            const __m512d x4 = _mm512_mul_pd(x2, x2);
            const __m512d x5 = _mm512_mul_pd(x2, x3);
            const __m512d x6 = _mm512_mul_pd(x2, x4);
            const __m512d s = _mm512_fmadd_pd(x3, s1, xs);
            const __m512d c = _mm512_fmadd_pd(x4, _mm512_xor_pd(c2, cosineSign), cc1);
            const __m256 sinePoly = _mm512_cvtpd_ps(_mm512_fmadd_pd(ss1, x5, s));
            const __m256 cosinePoly = _mm512_cvtpd_ps(_mm512_fmadd_pd(cc2, x6, c));
            // Set where n & 1 is nonzero, matching the eight-lane form's comparison with 1.
            const __mmask8 odd = _mm256_test_epi32_mask(q, _mm256_set1_epi32(1));
            sine[h] = _mm256_mask_blend_ps(odd, sinePoly, cosinePoly);
            cosine[h] = _mm256_mask_blend_ps(odd, cosinePoly, sinePoly);
        }
        const __m512 sines16 = _mm512_insertf32x8(_mm512_castps256_ps512(sine[0]), sine[1], 1);
        const __m512 cosines16 = _mm512_insertf32x8(_mm512_castps256_ps512(cosine[0]), cosine[1], 1);
        // The masked blend takes y in tiny lanes, as blendv does there.
        _mm512_storeu_ps(sines + k, _mm512_mask_blend_ps(tiny, sines16, y));
        _mm512_storeu_ps(cosines + k, _mm512_mask_blend_ps(tiny, cosines16, _mm512_set1_ps(1.0f)));
    }
    return k;
}
LUMETTO_AVX512_HEADER_WARNINGS_ON
#endif

// The library's sincosf in lanes where the processor has AVX2 and FMA and the library gives what
// the lanes mirror (checked once on angles of every quadrant and size); else one by one.
bool SinCosAvx2Usable() {
#ifdef LUMETTO_SINCOS_AVX2
    // Initialised once, on the first call, and held for the whole process. A single mismatch turns
    // the lanes off for good.
    static const bool usable = [] {
        // Without AVX2 and FMA the lanes cannot run at all.
        if (!CanUseAvx2Fma()) return false;
        std::vector<float> angles;
        // 8192 angles from -4096·0.0291 ≈ -119.19 to 4095·0.0291 ≈ 119.16, crossing every quadrant
        // below the 120 bound.
        for (int32_t k = -4096; k < 4096; ++k) angles.push_back(static_cast<float>(k) * 0.0291f);
        // Both zeros, a tiny value, one just below the 2^-12 bound, one near π/4 and ones just
        // below ±120.
        for (float v : {0.0f, -0.0f, 1e-30f, 2.4e-4f, 0.7853f, 119.9f, -119.9f, 1e-3f, 3.1415927f})
            angles.push_back(v);
        // Keeps a whole number of groups of eight, since SinCosRunAvx2 writes only full groups and
        // the loop below reads every entry.
        angles.resize(angles.size() - angles.size() % 8, 0.5f);
        const int32_t n = static_cast<int32_t>(angles.size());
        std::vector<float> sines(angles.size()), cosines(angles.size());
        SinCosRunAvx2(angles.data(), sines.data(), cosines.data(), n);
        for (int32_t k = 0; k < n; ++k) {
            float s, c;
            ::sincosf(angles[k], &s, &c);
            // memcmp compares bit patterns, so a +0 against -0 or a one-ulp difference counts as a
            // mismatch.
            if (std::memcmp(&s, &sines[k], sizeof s) != 0 || std::memcmp(&c, &cosines[k], sizeof c) != 0) return false;
        }
        return true;
    }();
    return usable;
#else
    return false;
#endif
}

}  // namespace

// Two-dimensional simplex noise over kPerm, scaled by 40. SimplexLanes and Simplex16 reproduce
// each float and double step of it, so any change here must be made there too.
float SimplexNoise2D(float x, float y) {
    // Skew into the simplex lattice.
    const float s = static_cast<float>(static_cast<double>(x + y) * 0.366025403);
    // LatticeFloor, not floor, picks the cell; the lanes use the same rule.
    const int32_t i = LatticeFloor(x + s);
    const int32_t j = LatticeFloor(y + s);
    // The sum is taken in 64 bits before it becomes a float; the lane forms rely on the clamp to
    // keep it within 32 bits.
    const int64_t ij = static_cast<int64_t>(i) + j;
    // The unskew amount, computed in double and rounded to float, as TimesInDouble does in the
    // lanes.
    const float t = static_cast<float>(static_cast<double>(static_cast<float>(ij)) * 0.211324865);
    const float x0 = x - (static_cast<float>(i) - t);
    const float y0 = y - (static_cast<float>(j) - t);

    // When x0 > y0 the middle corner is (1, 0), else (0, 1). A NaN offset falls to (0, 1), as the
    // ordered comparison in the lanes does.
    const int i1 = x0 > y0 ? 1 : 0;
    const int j1 = x0 > y0 ? 0 : 1;
    const float x1 = x0 - static_cast<float>(i1) + 0.211324865f;
    const float y1 = y0 - static_cast<float>(j1) + 0.211324865f;
    // 0.42264973 is twice 0.211324865: the far corner sits two unskew steps away.
    const float x2 = x0 - 1.0f + 0.42264973f;
    const float y2 = y0 - 1.0f + 0.42264973f;

    // For negative indices & 255 keeps the two's complement low byte; for example, -1 gives 255.
    const int ii = i & 255;
    const int jj = j & 255;
    const uint8_t* P = kPerm.p;
    // The largest index here is 255 + 1 + 255 = 511, inside the doubled table.
    const float n0 = Corner(P[ii + P[jj]], x0, y0);
    const float n1 = Corner(P[ii + i1 + P[jj + j1]], x1, y1);
    const float n2 = Corner(P[ii + 1 + P[jj + 1]], x2, y2);
    return 40.0f * (n0 + n1 + n2);
}

// Five octaves, each with double the frequency and half the weight, summed in double and rounded
// to float once. The weights add up to 1.9375.
float FractalNoise2D(float x, float y) {
    double sum = SimplexNoise2D(x, y);
    sum += 0.5 * SimplexNoise2D(2.0f * x, 2.0f * y);
    sum += 0.25 * SimplexNoise2D(4.0f * x, 4.0f * y);
    sum += 0.125 * SimplexNoise2D(8.0f * x, 8.0f * y);
    sum += 0.0625 * SimplexNoise2D(16.0f * x, 16.0f * y);
    return static_cast<float>(sum);
}

namespace {

// The noise lanes in use: 16 where the processor has AVX-512, else 8; tests lower the cap to
// check every width against the plain form.
std::atomic<int32_t> g_noiseLanesCap{16};

}  // namespace

// Sixteen lanes need the processor features and a cap of at least 16; SetNoiseLanesForTesting(8)
// forces the eight-lane runs. The relaxed load is enough for a plain setting that no other data
// depends on.
bool NoiseAvx512Available() {
    return CanUseAvx512DqVlVbmi() && g_noiseLanesCap.load(std::memory_order_relaxed) >= 16;
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Guards every noise lane run below and the lane choice in the public functions.
#define LUMETTO_NOISE_AVX2 1

// The permutation as 32-bit entries, for gathers.
struct WidePermutation {
    // 32-bit entries, so that gathers and 32-bit permutes can index them directly.
    int32_t p[512];
    constexpr WidePermutation() : p() {
        for (int i = 0; i < 512; ++i) p[i] = kPerm.p[i];
    }
};
// A second compile-time copy of kPerm, read through int pointers by the noise lanes.
constexpr WidePermutation kWidePerm;

// float(double(v) * c) in every lane.
__attribute__((target("avx2"))) inline __m256 TimesInDouble(__m256 v, double c) {
    // Each half of four floats is widened, multiplied and rounded back, giving the scalar path's
    // float(double(v)·c).
    const __m256d k = _mm256_set1_pd(c);
    const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), k));
    const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), k));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// LatticeFloor in eight lanes: truncation, minus one where t ≤ 0. For example, -2.0 gives -2 +
// (-1) = -3.
__attribute__((target("avx2"))) inline __m256i LatticeFloorLanes(__m256 v) {
    // maxps gives its second operand when the first is NaN: NaN gives low.
    const __m256 t = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-1e9f)), _mm256_set1_ps(1e9f));
    const __m256i i = _mm256_cvttps_epi32(t);
    // Minus one where t <= 0 (the comparison's mask is -1).
    return _mm256_add_epi32(i, _mm256_castps_si256(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LE_OQ)));
}

__attribute__((target("avx2"))) inline __m256 CornerLanes(__m256i hash, __m256 x, __m256 y) {
    const __m256 t0 = _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(0.5f), _mm256_mul_ps(x, x)), _mm256_mul_ps(y, y));
    // The hash's bits 2, 0 and 1 shifted into the sign bit: blendv reads only that bit.
    const __m256 swap = _mm256_castsi256_ps(_mm256_slli_epi32(hash, 29));
    // Bit 2 of the hash, now in the sign bit, swaps x and y as Gradient does.
    const __m256 a = _mm256_blendv_ps(x, y, swap);
    const __m256 b = _mm256_blendv_ps(y, x, swap);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    // Only bit 0 reaches the sign bit after a shift of 31, so the xor flips just the sign.
    const __m256 sa = _mm256_xor_ps(a, _mm256_castsi256_ps(_mm256_slli_epi32(hash, 31)));
    // A shift of 30 puts bit 1 in the sign but bit 0 at bit 30, so the and with -0.0 keeps only
    // the sign before the xor.
    const __m256 sb = _mm256_xor_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), b),
                                    _mm256_and_ps(_mm256_castsi256_ps(_mm256_slli_epi32(hash, 30)), sign));
    const __m256 g = _mm256_add_ps(sa, sb);
    const __m256 tt = _mm256_mul_ps(t0, t0);
    // t0⁴·g, multiplied in the same order as Corner.
    const __m256 value = _mm256_mul_ps(_mm256_mul_ps(tt, tt), g);
    // The plain form gives 0 when t < 0.
    return _mm256_and_ps(value, _mm256_cmp_ps(t0, _mm256_setzero_ps(), _CMP_NLT_UQ));
}

// All lanes in one row of lattice cells (one j) and in the eight cells from lane 0's on: their
// hashes lie in eight entries in a row of the table (the permutation twice over, so a low byte
// wrapping past 255 reads the same entries), which stay inside it when lane 0's low byte is at
// most 248.
__attribute__((target("avx2"))) inline bool OneRowOfCells(__m256i i, __m256i j, int32_t i0, int32_t j0) {
    // With a ≤ 248 the farthest read is 248 + 1 + 255 + 7 = 511, the last entry of the table.
    if ((i0 & 255) > 248) return false;
    // Lane k's cell offset from lane 0's; only 0 to 7 fit the eight entries that are read.
    const __m256i k = _mm256_sub_epi32(i, _mm256_set1_epi32(i0));
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), k),
                                            _mm256_cmpgt_epi32(k, _mm256_set1_epi32(7)));
    // Every bit is set in lanes whose j differs from lane 0's.
    const __m256i otherRow = _mm256_xor_si256(_mm256_cmpeq_epi32(j, _mm256_set1_epi32(j0)), _mm256_set1_epi32(-1));
    const __m256i any = _mm256_or_si256(outside, otherRow);
    // True only when no lane is outside and none is in another row.
    return _mm256_testz_si256(any, any);
}

// As OneRowOfCells, but the lanes in the row of cells j0 and in the next one (j0 + 1), as a field
// rising slowly along a row puts them.
__attribute__((target("avx2"))) inline bool TwoRowsOfCells(__m256i i, __m256i j, int32_t i0, int32_t j0) {
    // The same 248 bound: the next row's reads start from P[b + 2] and still end at most at entry
    // 511.
    if ((i0 & 255) > 248) return false;
    const __m256i k = _mm256_sub_epi32(i, _mm256_set1_epi32(i0));
    const __m256i up = _mm256_sub_epi32(j, _mm256_set1_epi32(j0));
    // Lanes must have i offsets of 0 to 7 and j offsets of 0 or 1.
    const __m256i outside = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), k), _mm256_cmpgt_epi32(k, _mm256_set1_epi32(7))),
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), up), _mm256_cmpgt_epi32(up, _mm256_set1_epi32(1))));
    return _mm256_testz_si256(outside, outside);
}

// first[k] in every lane, for k of 0 .. 7.
__attribute__((target("avx2"))) inline __m256i EntriesFrom(const int* first, __m256i k) {
    // Loads eight consecutive entries from first and picks entry k for each lane. k must lie in 0
    // to 7, which the callers check first.
    return _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first)), k);
}

// SimplexNoise2D in eight lanes, operation for operation.
__attribute__((target("avx2"), always_inline)) inline __m256 SimplexLanes(__m256 x, __m256 y) {
    // The same float skew as SimplexNoise2D, including its rounding through double.
    const __m256 s = TimesInDouble(_mm256_add_ps(x, y), 0.366025403);
    const __m256i i = LatticeFloorLanes(_mm256_add_ps(x, s));
    const __m256i j = LatticeFloorLanes(_mm256_add_ps(y, s));
    const int* P = kWidePerm.p;
    // A slowly varying field puts all lanes in one lattice cell: then the unskewed corner and
    // the hashes are made once (the second corner's hash for both of its choices).
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(i, _mm256_broadcastd_epi32(_mm256_castsi256_si128(i))),
                                          _mm256_cmpeq_epi32(j, _mm256_broadcastd_epi32(_mm256_castsi256_si128(j))));
    // All 32 bytes set means each lane's i and j match lane 0's.
    const bool oneCell = _mm256_movemask_epi8(same) == -1;
    // Lane 0's cell serves as the base for all three shortcut paths.
    const int32_t i0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(i));
    const int32_t j0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(j));
    const int a = i0 & 255;
    const int b = j0 & 255;
    __m256 x0, y0;
    if (oneCell) {
        // |i|, |j| <= 1e9 + 1, so their sum fits 32 bits.
        const float t = static_cast<float>(static_cast<double>(static_cast<float>(i0 + j0)) * 0.211324865);
        // The corner offset is computed once in scalar code and broadcast, as SimplexNoise2D would
        // compute it for each lane.
        x0 = _mm256_sub_ps(x, _mm256_set1_ps(static_cast<float>(i0) - t));
        y0 = _mm256_sub_ps(y, _mm256_set1_ps(static_cast<float>(j0) - t));
    } else {
        // Lanes in different cells need their own unskew, made as in the scalar form.
        const __m256 t = TimesInDouble(_mm256_cvtepi32_ps(_mm256_add_epi32(i, j)), 0.211324865);
        x0 = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_cvtepi32_ps(i), t));
        y0 = _mm256_sub_ps(y, _mm256_sub_ps(_mm256_cvtepi32_ps(j), t));
    }
    // The ordered comparison is false for NaN, matching x0 > y0 in SimplexNoise2D.
    const __m256 firstX = _mm256_cmp_ps(x0, y0, _CMP_GT_OQ);
    const __m256 one = _mm256_set1_ps(1.0f);
    // 1.0 where x0 > y0, else 0.0, from the comparison's all-ones or zero mask.
    const __m256 i1 = _mm256_and_ps(firstX, one);
    const __m256 j1 = _mm256_andnot_ps(firstX, one);
    const __m256 g1 = _mm256_set1_ps(0.211324865f);
    const __m256 g2 = _mm256_set1_ps(0.42264973f);
    const __m256 x1 = _mm256_add_ps(_mm256_sub_ps(x0, i1), g1);
    const __m256 y1 = _mm256_add_ps(_mm256_sub_ps(y0, j1), g1);
    const __m256 x2 = _mm256_add_ps(_mm256_sub_ps(x0, one), g2);
    const __m256 y2 = _mm256_add_ps(_mm256_sub_ps(y0, one), g2);
    __m256i h0, h1, h2;
    if (oneCell) {
        const int pb = P[b];
        const int pb1 = P[b + 1];
        h0 = _mm256_set1_epi32(P[a + pb]);
        // With x0 > y0 the middle corner is (a + 1, b), hashed P[a + 1 + P[b]]; otherwise it is
        // (a, b + 1), hashed P[a + P[b + 1]].
        h1 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(P[a + pb1])),
                                                  _mm256_castsi256_ps(_mm256_set1_epi32(P[a + 1 + pb])), firstX));
        h2 = _mm256_set1_epi32(P[a + 1 + pb1]);
    } else if (OneRowOfCells(i, j, i0, j0)) {
        // Lane k's hashes are entry i - i0 of eight entries in a row of the table.
        const __m256i k = _mm256_sub_epi32(i, _mm256_set1_epi32(i0));
        const int pb = P[b];
        const int pb1 = P[b + 1];
        // P[((i0 + k) & 255) + P[b]] equals P[a + k + P[b]], because the table repeats after 256
        // entries.
        h0 = EntriesFrom(P + a + pb, k);
        h1 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(EntriesFrom(P + a + pb1, k)),
                                                  _mm256_castsi256_ps(EntriesFrom(P + a + 1 + pb, k)), firstX));
        h2 = EntriesFrom(P + a + 1 + pb1, k);
    } else if (TwoRowsOfCells(i, j, i0, j0)) {
        // The same for each row, the next row's lanes reading from P[b + 1] and P[b + 2] on (the
        // doubled table gives the wrapped row's entries for b = 255).
        const __m256i k = _mm256_sub_epi32(i, _mm256_set1_epi32(i0));
        const __m256 next = _mm256_castsi256_ps(_mm256_cmpeq_epi32(j, _mm256_set1_epi32(j0 + 1)));
        const int pb = P[b];
        const int pb1 = P[b + 1];
        // b ≤ 255, so b + 2 ≤ 257 stays inside the doubled table.
        const int pb2 = P[b + 2];
        const __m256 e0 = _mm256_castsi256_ps(EntriesFrom(P + a + pb, k));
        const __m256 e0x = _mm256_castsi256_ps(EntriesFrom(P + a + 1 + pb, k));
        const __m256 e1 = _mm256_castsi256_ps(EntriesFrom(P + a + pb1, k));
        const __m256 e1x = _mm256_castsi256_ps(EntriesFrom(P + a + 1 + pb1, k));
        const __m256 e2 = _mm256_castsi256_ps(EntriesFrom(P + a + pb2, k));
        const __m256 e2x = _mm256_castsi256_ps(EntriesFrom(P + a + 1 + pb2, k));
        // In the next row the base corner's hash uses P[b + 1]; the lane takes e1 instead of e0.
        h0 = _mm256_castps_si256(_mm256_blendv_ps(e0, e1, next));
        h1 = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_blendv_ps(e1, e0x, firstX), _mm256_blendv_ps(e2, e1x, firstX), next));
        // The far corner (i + 1, j + 1) of each row.
        h2 = _mm256_castps_si256(_mm256_blendv_ps(e1x, e2x, next));
    } else {
        const __m256i low = _mm256_set1_epi32(255);
        const __m256i ii = _mm256_and_si256(i, low);
        const __m256i jj = _mm256_and_si256(j, low);
        // 1.0 and 0.0 convert to 1 and 0 for the index sums.
        const __m256i i1i = _mm256_cvttps_epi32(i1);
        const __m256i j1i = _mm256_cvttps_epi32(j1);
        const __m256i oneI = _mm256_set1_epi32(1);
        // Two dependent gathers with a scale of 4 bytes, as SimplexNoise2D's nested lookups do,
        // for lanes scattered over many cells.
        h0 = _mm256_i32gather_epi32(P, _mm256_add_epi32(ii, _mm256_i32gather_epi32(P, jj, 4)), 4);
        h1 = _mm256_i32gather_epi32(
            P, _mm256_add_epi32(_mm256_add_epi32(ii, i1i), _mm256_i32gather_epi32(P, _mm256_add_epi32(jj, j1i), 4)),
            4);
        h2 = _mm256_i32gather_epi32(
            P, _mm256_add_epi32(_mm256_add_epi32(ii, oneI), _mm256_i32gather_epi32(P, _mm256_add_epi32(jj, oneI), 4)),
            4);
    }
    const __m256 n0 = CornerLanes(h0, x0, y0);
    const __m256 n1 = CornerLanes(h1, x1, y1);
    const __m256 n2 = CornerLanes(h2, x2, y2);
    // The three corners are added left to right and then scaled, as in SimplexNoise2D.
    return _mm256_mul_ps(_mm256_set1_ps(40.0f), _mm256_add_ps(_mm256_add_ps(n0, n1), n2));
}

// Fills only out[0 .. n - n % 8); the caller writes the rest.
__attribute__((target("avx2"))) void SimplexRunAvx2(const float* x, const float* y, float* out, int32_t n) {
    for (int32_t k = 0; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, SimplexLanes(_mm256_loadu_ps(x + k), _mm256_loadu_ps(y + k)));
}

// FractalNoise2D in eight lanes. Each octave value is widened to double and weighed in double,
// then the sum is rounded to float once.
__attribute__((target("avx2"))) void FractalRunAvx2(const float* x, const float* y, float* out, int32_t n) {
    for (int32_t k = 0; k + 8 <= n; k += 8) {
        __m256 u = _mm256_loadu_ps(x + k);
        __m256 v = _mm256_loadu_ps(y + k);
        const __m256 first = SimplexLanes(u, v);
        __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(first));
        __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(first, 1));
        double weight = 1.0;
        for (int octave = 1; octave < 5; ++octave) {
            weight *= 0.5;
            // Powers of two, so the float products match 2.0f·x through 16.0f·x in FractalNoise2D.
            const float scale = static_cast<float>(1 << octave);
            const __m256 value = SimplexLanes(_mm256_mul_ps(_mm256_set1_ps(scale), u), _mm256_mul_ps(_mm256_set1_ps(scale), v));
            const __m256d w = _mm256_set1_pd(weight);
            low = _mm256_add_pd(low, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm256_castps256_ps128(value))));
            high = _mm256_add_pd(high, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1))));
        }
        const __m256 sum = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
        _mm256_storeu_ps(out + k, sum);
    }
}

// SmoothNoiseLanes for k < n - n % 8.
__attribute__((target("avx2"))) void SmoothRunAvx2(const float* u, float v, float* q, float* sum, int32_t n) {
    // The rows of SmoothNoiseLanes' plain loop, added in float once for all lanes.
    const __m256 qRow = _mm256_set1_ps(v - 543.234f);
    const __m256 firstRow = _mm256_set1_ps(v + 43.234f);
    // Clearing the sign bit gives the fabs of the plain loop.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int32_t k = 0; k + 8 <= n; k += 8) {
        const __m256 x = _mm256_loadu_ps(u + k);
        _mm256_storeu_ps(q + k, SimplexLanes(_mm256_add_ps(x, _mm256_set1_ps(125.1235f)), qRow));
        const __m256 first = SimplexLanes(_mm256_add_ps(x, _mm256_set1_ps(23.1235f)), firstRow);
        __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(first));
        __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(first, 1));
        double weight = 1.0;
        for (float scale : {2.0f, 4.0f, 8.0f, 16.0f}) {
            weight *= 0.5;
            // scale·v in float, as the plain loop computes it.
            const __m256 value = SimplexLanes(_mm256_mul_ps(_mm256_set1_ps(scale), x), _mm256_set1_ps(scale * v));
            const __m256d w = _mm256_set1_pd(weight);
            low = _mm256_add_pd(low, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm256_castps256_ps128(value))));
            high = _mm256_add_pd(high, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1))));
        }
        const __m256 total =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
        _mm256_storeu_ps(sum + k, _mm256_and_ps(total, magnitude));
    }
}

// One target list for all sixteen-lane noise code; AVX512-VBMI adds the byte permutes that
// PermutedBytes needs.
#define LUMETTO_NOISE_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi")))
LUMETTO_AVX512_HEADER_WARNINGS_OFF

// P[v & 255] for each of the sixteen bytes of v, from the table's first half in four registers.
LUMETTO_NOISE_AVX512 inline __m128i PermutedBytes(__m128i v) {
    // Looks up each of the sixteen bytes of v in the 256-entry table, held in four 64-byte
    // registers.
    const uint8_t* P = kPerm.p;
    const __m512i index = _mm512_castsi128_si512(v);
    // Each two-register permute uses an index byte's low seven bits to pick from 128 bytes: low
    // covers entries 0..127 and high covers 128..255.
    const __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(P), index, _mm512_loadu_si512(P + 64));
    const __m512i high = _mm512_permutex2var_epi8(_mm512_loadu_si512(P + 128), index, _mm512_loadu_si512(P + 192));
    // Each index byte's top bit selects the second half. Only the low sixteen bytes are kept, so
    // the upper index bytes do not matter.
    return _mm512_castsi512_si128(_mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high));
}

// float(double(v) * c) in every lane.
LUMETTO_NOISE_AVX512 inline __m512 TimesInDouble16(__m512 v, double c) {
    // Widened per half and rounded back, as TimesInDouble does with eight lanes.
    const __m512d k = _mm512_set1_pd(c);
    const __m256 low = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), k));
    const __m256 high = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)), k));
    return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}

// LatticeFloorLanes in sixteen lanes, built from masks and blends.
LUMETTO_NOISE_AVX512 inline __m512i LatticeFloor16(__m512 v) {
    const __m512 low = _mm512_set1_ps(-1e9f);
    const __m512 high = _mm512_set1_ps(1e9f);
    // A NaN fails the ordered comparison and so takes the low bound.
    __m512 t = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, low, _CMP_GE_OQ), low, v);  // NaN gives low
    t = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t, high, _CMP_GT_OQ), t, high);
    const __m512i i = _mm512_cvttps_epi32(t);
    const __mmask16 positive = _mm512_cmp_ps_mask(t, _mm512_setzero_ps(), _CMP_GT_OQ);
    // Subtracts one where t is not positive, as LatticeFloor's t > 0 ? i : i - 1 does.
    return _mm512_mask_sub_epi32(i, static_cast<__mmask16>(~positive), i, _mm512_set1_epi32(1));
}

// CornerLanes in sixteen lanes, with bit tests in place of shifts into the sign bit.
LUMETTO_NOISE_AVX512 inline __m512 Corner16(__m512i hash, __m512 x, __m512 y) {
    const __m512 t0 = _mm512_sub_ps(_mm512_sub_ps(_mm512_set1_ps(0.5f), _mm512_mul_ps(x, x)), _mm512_mul_ps(y, y));
    const __mmask16 swap = _mm512_test_epi32_mask(hash, _mm512_set1_epi32(4));
    const __m512 a = _mm512_mask_blend_ps(swap, x, y);
    const __m512 b = _mm512_mask_blend_ps(swap, y, x);
    const __m512 sign = _mm512_set1_ps(-0.0f);
    // The mask flips only the sign where bit 0 is set.
    const __m512 sa = _mm512_mask_xor_ps(a, _mm512_test_epi32_mask(hash, _mm512_set1_epi32(1)), a, sign);
    const __m512 twoB = _mm512_mul_ps(_mm512_set1_ps(2.0f), b);
    const __m512 sb = _mm512_mask_xor_ps(twoB, _mm512_test_epi32_mask(hash, _mm512_set1_epi32(2)), twoB, sign);
    const __m512 g = _mm512_add_ps(sa, sb);
    const __m512 tt = _mm512_mul_ps(t0, t0);
    const __m512 value = _mm512_mul_ps(_mm512_mul_ps(tt, tt), g);
    // The plain form gives 0 when t < 0.
    return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t0, _mm512_setzero_ps(), _CMP_NLT_UQ), value);
}

// first[k] in every lane, for k of 0 .. 15.
LUMETTO_NOISE_AVX512 inline __m512i EntriesFrom16(const int* first, __m512i k) {
    // k must lie in 0 to 15; oneRow checks this before any call.
    return _mm512_permutexvar_epi32(k, _mm512_loadu_si512(first));
}

// SimplexLanes in sixteen lanes, operation for operation.
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi"), always_inline)) inline __m512 Simplex16(__m512 x,
                                                                                                            __m512 y) {
    const __m512 s = TimesInDouble16(_mm512_add_ps(x, y), 0.366025403);
    const __m512i i = LatticeFloor16(_mm512_add_ps(x, s));
    const __m512i j = LatticeFloor16(_mm512_add_ps(y, s));
    const int* P = kWidePerm.p;
    const int32_t i0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(i));
    const int32_t j0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(j));
    const __m512i firstI = _mm512_set1_epi32(i0);
    const __m512i firstJ = _mm512_set1_epi32(j0);
    // Also reused by oneRow below.
    const __mmask16 sameRow = _mm512_cmpeq_epi32_mask(j, firstJ);
    // All sixteen lanes share lane 0's i and j.
    const bool oneCell = (_mm512_cmpeq_epi32_mask(i, firstI) & sameRow) == 0xFFFF;
    const int a = i0 & 255;
    const int b = j0 & 255;
    __m512 x0, y0;
    if (oneCell) {
        // |i|, |j| <= 1e9 + 1, so their sum fits 32 bits.
        const float t = static_cast<float>(static_cast<double>(static_cast<float>(i0 + j0)) * 0.211324865);
        x0 = _mm512_sub_ps(x, _mm512_set1_ps(static_cast<float>(i0) - t));
        y0 = _mm512_sub_ps(y, _mm512_set1_ps(static_cast<float>(j0) - t));
    } else {
        const __m512 t = TimesInDouble16(_mm512_cvtepi32_ps(_mm512_add_epi32(i, j)), 0.211324865);
        x0 = _mm512_sub_ps(x, _mm512_sub_ps(_mm512_cvtepi32_ps(i), t));
        y0 = _mm512_sub_ps(y, _mm512_sub_ps(_mm512_cvtepi32_ps(j), t));
    }
    const __mmask16 firstX = _mm512_cmp_ps_mask(x0, y0, _CMP_GT_OQ);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 i1 = _mm512_maskz_mov_ps(firstX, one);
    const __m512 j1 = _mm512_maskz_mov_ps(static_cast<__mmask16>(~firstX), one);
    const __m512 g1 = _mm512_set1_ps(0.211324865f);
    const __m512 g2 = _mm512_set1_ps(0.42264973f);
    const __m512 x1 = _mm512_add_ps(_mm512_sub_ps(x0, i1), g1);
    const __m512 y1 = _mm512_add_ps(_mm512_sub_ps(y0, j1), g1);
    const __m512 x2 = _mm512_add_ps(_mm512_sub_ps(x0, one), g2);
    const __m512 y2 = _mm512_add_ps(_mm512_sub_ps(y0, one), g2);
    __m512i h0, h1, h2;
    // Lanes in one row of cells, in the sixteen cells from lane 0's on, read their hashes from
    // sixteen entries in a row of the table, which stay inside it when lane 0's low byte is at
    // most 240.
    const __m512i k = _mm512_sub_epi32(i, firstI);
    // The unsigned comparison treats a negative k as huge, so one test covers 0 ≤ k ≤ 15. With a ≤
    // 240 the farthest read is 240 + 1 + 255 + 15 = 511.
    const bool oneRow = !oneCell && a <= 240 && sameRow == 0xFFFF &&
                        _mm512_cmp_epu32_mask(k, _mm512_set1_epi32(15), _MM_CMPINT_LE) == 0xFFFF;
    if (oneCell) {
        const int pb = P[b];
        const int pb1 = P[b + 1];
        h0 = _mm512_set1_epi32(P[a + pb]);
        h1 = _mm512_mask_blend_epi32(firstX, _mm512_set1_epi32(P[a + pb1]), _mm512_set1_epi32(P[a + 1 + pb]));
        h2 = _mm512_set1_epi32(P[a + 1 + pb1]);
    } else if (oneRow) {
        const int pb = P[b];
        const int pb1 = P[b + 1];
        h0 = EntriesFrom16(P + a + pb, k);
        h1 = _mm512_mask_blend_epi32(firstX, EntriesFrom16(P + a + pb1, k), EntriesFrom16(P + a + 1 + pb, k));
        h2 = EntriesFrom16(P + a + 1 + pb1, k);
    } else {
        // The lattice indices as bytes, whose sums wrap past 255 as the doubled table does.
        const __m128i ii = _mm512_cvtepi32_epi8(i);
        // The conversion keeps each lane's low byte, the same as & 255.
        const __m128i jj = _mm512_cvtepi32_epi8(j);
        const __m128i one8 = _mm_set1_epi8(1);
        // Byte 1 where x0 > y0, else 0, for the middle corner's i.
        const __m128i i1b = _mm_maskz_mov_epi8(firstX, one8);
        const __m128i j1b = _mm_maskz_mov_epi8(static_cast<__mmask16>(~firstX), one8);
        // Byte sums wrap modulo 256, which gives what the doubled table gives for the scalar sum,
        // since P[s] = P[s & 255].
        h0 = _mm512_cvtepu8_epi32(PermutedBytes(_mm_add_epi8(ii, PermutedBytes(jj))));
        h1 = _mm512_cvtepu8_epi32(
            PermutedBytes(_mm_add_epi8(_mm_add_epi8(ii, i1b), PermutedBytes(_mm_add_epi8(jj, j1b)))));
        h2 = _mm512_cvtepu8_epi32(
            PermutedBytes(_mm_add_epi8(_mm_add_epi8(ii, one8), PermutedBytes(_mm_add_epi8(jj, one8)))));
    }
    const __m512 n0 = Corner16(h0, x0, y0);
    const __m512 n1 = Corner16(h1, x1, y1);
    const __m512 n2 = Corner16(h2, x2, y2);
    // The three corners are summed in the scalar order and then scaled by 40.
    return _mm512_mul_ps(_mm512_set1_ps(40.0f), _mm512_add_ps(_mm512_add_ps(n0, n1), n2));
}

// The octaves after the first, weighed in double precision onto the first's value, as
// FractalNoise2D does; `x` and `y` are the first octave's coordinates.
LUMETTO_NOISE_AVX512 inline __m512 AddOctaves16(__m512 first, __m512 x, __m512 y) {
    // The first octave is widened before the weighed octaves are added, all in double, as
    // FractalNoise2D does.
    __m512d low = _mm512_cvtps_pd(_mm512_castps512_ps256(first));
    __m512d high = _mm512_cvtps_pd(_mm512_extractf32x8_ps(first, 1));
    double weight = 1.0;
    for (float scale : {2.0f, 4.0f, 8.0f, 16.0f}) {
        weight *= 0.5;
        // Power-of-two scales keep the float products equal to the scalar ones.
        const __m512 value = Simplex16(_mm512_mul_ps(_mm512_set1_ps(scale), x), _mm512_mul_ps(_mm512_set1_ps(scale), y));
        const __m512d w = _mm512_set1_pd(weight);
        low = _mm512_add_pd(low, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm512_castps512_ps256(value))));
        high = _mm512_add_pd(high, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm512_extractf32x8_ps(value, 1))));
    }
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(low)), _mm512_cvtpd_ps(high), 1);
}

// The runs of sixteen lanes for k < n, n a multiple of 16.
LUMETTO_NOISE_AVX512 void SimplexRunAvx512(const float* x, const float* y, float* out, int32_t n) {
    // n must be a multiple of 16; every caller passes n - n % 16.
    for (int32_t k = 0; k < n; k += 16) _mm512_storeu_ps(out + k, Simplex16(_mm512_loadu_ps(x + k), _mm512_loadu_ps(y + k)));
}

// FractalNoise2D for sixteen lanes at a time: the first octave from Simplex16, the rest from
// AddOctaves16.
LUMETTO_NOISE_AVX512 void FractalRunAvx512(const float* x, const float* y, float* out, int32_t n) {
    for (int32_t k = 0; k < n; k += 16) {
        const __m512 u = _mm512_loadu_ps(x + k);
        const __m512 v = _mm512_loadu_ps(y + k);
        _mm512_storeu_ps(out + k, AddOctaves16(Simplex16(u, v), u, v));
    }
}

// SmoothRunAvx2 for sixteen lanes, with n a multiple of 16.
LUMETTO_NOISE_AVX512 void SmoothRunAvx512(const float* u, float v, float* q, float* sum, int32_t n) {
    const __m512 qRow = _mm512_set1_ps(v - 543.234f);
    const __m512 firstRow = _mm512_set1_ps(v + 43.234f);
    // The octave coordinates come from scale·v in AddOctaves16, matching the plain loop's scale·v.
    const __m512 row = _mm512_set1_ps(v);
    for (int32_t k = 0; k < n; k += 16) {
        const __m512 x = _mm512_loadu_ps(u + k);
        _mm512_storeu_ps(q + k, Simplex16(_mm512_add_ps(x, _mm512_set1_ps(125.1235f)), qRow));
        const __m512 first = Simplex16(_mm512_add_ps(x, _mm512_set1_ps(23.1235f)), firstRow);
        // The absolute value of the float sum, as std::fabs in the plain loop.
        _mm512_storeu_ps(sum + k, _mm512_abs_ps(AddOctaves16(first, x, row)));
    }
}
LUMETTO_AVX512_HEADER_WARNINGS_ON
#endif

}  // namespace

// For each k, q[k] is one noise sample and sum[k] is the absolute five-octave sum, with fixed
// offsets on u[k] and on the shared row v. AVX-512 does whole groups of sixteen, AVX2 the groups
// of eight after them, and the plain loop the rest.
void SmoothNoiseLanes(const float* u, float v, float* q, float* sum, int32_t n) {
    int32_t k = 0;
#ifdef LUMETTO_NOISE_AVX2
    if (NoiseAvx512Available()) {
        // With n = 30 the sixteen-lane run does 16. AVX2 then gets the 14 after those, does 8 of
        // them, and k becomes 30 - 6 = 24.
        k = n - n % 16;
        SmoothRunAvx512(u, v, q, sum, k);
    }
    if (CanUseAvx2()) {
        SmoothRunAvx2(u + k, v, q + k, sum + k, n - k);
        // n - n % 8 is where the AVX2 run stopped, whether or not the sixteen-lane run went first.
        k = n - n % 8;
    }
#endif
    for (; k < n; ++k) {
        q[k] = SimplexNoise2D(u[k] + 125.1235f, v - 543.234f);
        // The first octave sits at offset coordinates, while the later ones sample the unshifted u
        // and v.
        double total = SimplexNoise2D(u[k] + 23.1235f, v + 43.234f);
        double weight = 1.0;
        for (float scale : {2.0f, 4.0f, 8.0f, 16.0f}) {
            weight *= 0.5;
            total += weight * SimplexNoise2D(scale * u[k], scale * v);
        }
        // Rounded to float before fabs, the order the lanes use.
        sum[k] = std::fabs(static_cast<float>(total));
    }
}


// SimplexNoise2D for each k < n, split among the sixteen-lane, eight-lane and plain forms as in
// SmoothNoiseLanes.
void SimplexNoise2DLanes(const float* x, const float* y, float* out, int32_t n) {
    int32_t k = 0;
#ifdef LUMETTO_NOISE_AVX2
    if (NoiseAvx512Available()) {
        k = n - n % 16;
        SimplexRunAvx512(x, y, out, k);
    }
    if (CanUseAvx2()) {
        SimplexRunAvx2(x + k, y + k, out + k, n - k);
        k = n - n % 8;
    }
#endif
    for (; k < n; ++k) out[k] = SimplexNoise2D(x[k], y[k]);
}

// Both lane widths need the bit-for-bit check on the AVX2 form. The sixteen-lane run also follows
// the noise lane cap, and the returned indices chain: with n = 37 it returns 32, AVX2 returns 0
// for the last 5, and the plain loop finishes them.
void SinCosLanes(const float* angles, float* sines, float* cosines, int32_t n) {
    int32_t k = 0;
#ifdef LUMETTO_SINCOS_AVX2
    if (SinCosAvx2Usable()) {
        if (NoiseAvx512Available()) k = SinCosRunAvx512(angles, sines, cosines, n);
        k += SinCosRunAvx2(angles + k, sines + k, cosines + k, n - k);
    }
#endif
    // CosSin takes the cosine's output before the sine's.
    for (; k < n; ++k) CosSin(angles[k], cosines[k], sines[k]);
}

// Any value below 16 turns off the sixteen-lane runs in every lane function here. Without the lane
// code compiled, the value is ignored.
void SetNoiseLanesForTesting(int32_t lanes) {
#ifdef LUMETTO_NOISE_AVX2
    g_noiseLanesCap = lanes;
#else
    (void)lanes;
#endif
}

// FractalNoise2D for each k < n, split among the three forms as in SmoothNoiseLanes.
void FractalNoise2DLanes(const float* x, const float* y, float* out, int32_t n) {
    int32_t k = 0;
#ifdef LUMETTO_NOISE_AVX2
    if (NoiseAvx512Available()) {
        k = n - n % 16;
        FractalRunAvx512(x, y, out, k);
    }
    if (CanUseAvx2()) {
        FractalRunAvx2(x + k, y + k, out + k, n - k);
        k = n - n % 8;
    }
#endif
    for (; k < n; ++k) out[k] = FractalNoise2D(x[k], y[k]);
}
