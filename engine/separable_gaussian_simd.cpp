// The fast form of the separable Gaussian blur: the plain form's sums term by term in AVX2 and
// AVX-512 lanes.
#include "engine/separable_gaussian.h"

#include "engine/instruction_sets.h"
#include "engine/separable_gaussian_steps.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#ifdef LUMETTO_HAS_AVX2_PATH

using namespace separable_gaussian;

namespace {

// The fast form. Every output is still the plain form's sum, term by term in the plain form's
// order (multiplies and adds kept apart), only many lanes at a time. The bytes become floats
// once: the horizontal pass turns blocks of sixteen rows into mirrored columns of sixteen floats
// (the rows are the lanes, so every load is of whole cache lines) and makes two chunks of columns
// per sweep; the vertical pass keeps a ring of float rows of a column strip and makes two output
// rows per sweep, so that each row loaded feeds both. The horizontal result goes straight into
// dst, and the vertical pass works in place on dst strip by strip, so no plane is allocated.
//
// One set of templates serves AVX2 and AVX-512: they use the compiler's vector types of 8 or 16
// floats and are always inlined into the entry functions below, which carry the target.
#define LUMETTO_ALWAYS_INLINE inline __attribute__((always_inline))

typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

// Bytes to floats, written with the instruction set's own conversions (the compiler's generic
// widening of vectors comes out lane by lane).
__attribute__((target("avx2"))) void BytesToFloats8(const uint8_t* in, float* out, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

__attribute__((target("avx512f"))) void BytesToFloats16(const uint8_t* in, float* out, uint32_t n) {
    uint32_t i = 0;
    // The zero-masked forms, whose plain ones trip a warning inside the compiler's header.
    const __mmask16 all = 0xFFFF;
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm512_storeu_ps(out + i, _mm512_maskz_cvtepi32_ps(all, _mm512_maskz_cvtepu8_epi32(all, bytes)));
    }
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

// Sixteen rows of sixteen bytes become sixteen columns of sixteen bytes, in place.
LUMETTO_ALWAYS_INLINE void Transpose16x16Bytes(__m128i m[16]) {
    __m128i a[16], b[16];
    for (int p = 0; p < 8; ++p) {  // byte pairs: rows 2p, 2p + 1 of columns 0-7 and 8-15
        a[p] = _mm_unpacklo_epi8(m[2 * p], m[2 * p + 1]);
        a[p + 8] = _mm_unpackhi_epi8(m[2 * p], m[2 * p + 1]);
    }
    for (int h = 0; h < 2; ++h)  // four rows of one column: b[4g + q] holds columns 4g .. 4g + 3 of rows 4q ..
        for (int q = 0; q < 4; ++q) {
            b[8 * h + q] = _mm_unpacklo_epi16(a[8 * h + 2 * q], a[8 * h + 2 * q + 1]);
            b[8 * h + 4 + q] = _mm_unpackhi_epi16(a[8 * h + 2 * q], a[8 * h + 2 * q + 1]);
        }
    for (int g = 0; g < 4; ++g) {  // eight rows, then all sixteen
        const __m128i lowRows0 = _mm_unpacklo_epi32(b[4 * g], b[4 * g + 1]);
        const __m128i lowRows2 = _mm_unpackhi_epi32(b[4 * g], b[4 * g + 1]);
        const __m128i highRows0 = _mm_unpacklo_epi32(b[4 * g + 2], b[4 * g + 3]);
        const __m128i highRows2 = _mm_unpackhi_epi32(b[4 * g + 2], b[4 * g + 3]);
        m[4 * g] = _mm_unpacklo_epi64(lowRows0, highRows0);
        m[4 * g + 1] = _mm_unpackhi_epi64(lowRows0, highRows0);
        m[4 * g + 2] = _mm_unpacklo_epi64(lowRows2, highRows2);
        m[4 * g + 3] = _mm_unpackhi_epi64(lowRows2, highRows2);
    }
}

// Sixteen lines of sixteen bytes, line i at p + i * stride, read across: out[b] holds byte b
// of every line, in line order.
LUMETTO_ALWAYS_INLINE void TransposeLines128(const uint8_t* p, size_t stride, __m128i out[16]) {
    for (uint32_t i = 0; i < 16; ++i) out[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * stride));
    Transpose16x16Bytes(out);
}

LUMETTO_AVX512_HEADER_WARNINGS_OFF
// The same with four lines a register: lane l of register r holds line r + 4l, so two rounds of
// unpacking put the four lines of a lane side by side, and one permute gathers a column.
__attribute__((target("avx512f,avx512bw"))) LUMETTO_ALWAYS_INLINE void TransposeLines512(const uint8_t* p,
                                                                                          size_t stride,
                                                                                          __m128i out[16]) {
    auto line = [&](uint32_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * stride)); };
    __m512i z[4];
    for (uint32_t r = 0; r < 4; ++r) {
        z[r] = _mm512_castsi128_si512(line(r));
        z[r] = _mm512_inserti32x4(z[r], line(r + 4), 1);
        z[r] = _mm512_inserti32x4(z[r], line(r + 8), 2);
        z[r] = _mm512_inserti32x4(z[r], line(r + 12), 3);
    }
    const __m512i low01 = _mm512_unpacklo_epi8(z[0], z[1]), high01 = _mm512_unpackhi_epi8(z[0], z[1]);
    const __m512i low23 = _mm512_unpacklo_epi8(z[2], z[3]), high23 = _mm512_unpackhi_epi8(z[2], z[3]);
    // Dword i of lane l of quads[g]: byte 4g + i of lines 4l .. 4l + 3.
    const __m512i quads[4] = {_mm512_unpacklo_epi16(low01, low23), _mm512_unpackhi_epi16(low01, low23),
                              _mm512_unpacklo_epi16(high01, high23), _mm512_unpackhi_epi16(high01, high23)};
    for (uint32_t i = 0; i < 4; ++i) {
        const __m512i gather = _mm512_setr_epi32(int(i), int(i + 4), int(i + 8), int(i + 12), 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0);
        for (uint32_t g = 0; g < 4; ++g)
            out[4 * g + i] = _mm512_castsi512_si128(_mm512_permutexvar_epi32(gather, quads[g]));
    }
}

// The columns of sixteen rows of a plane (W bytes apart) as sixteen floats each, one per row,
// and back: the rounded sums of columns (sixteen bytes each) into the rows.
LUMETTO_ALWAYS_INLINE void RowsToColumnsTail(const uint8_t* in, uint32_t W, uint32_t x, float* columns) {
    for (; x < W; ++x)
        for (uint32_t r = 0; r < 16; ++r) columns[x * 16 + r] = static_cast<float>(in[r * W + x]);
}

LUMETTO_ALWAYS_INLINE void ColumnsToRowsTail(const uint8_t* sums, uint32_t W, uint32_t x, uint8_t* out) {
    for (; x < W; ++x)
        for (uint32_t r = 0; r < 16; ++r) out[r * W + x] = sums[x * 16 + r];
}

__attribute__((target("avx2"))) void RowsToColumns8(const uint8_t* in, uint32_t W, float* columns) {
    uint32_t x = 0;
    for (; x + 16 <= W; x += 16) {
        __m128i m[16];
        TransposeLines128(in + x, W, m);
        for (uint32_t c = 0; c < 16; ++c) {
            float* column = columns + (x + c) * 16;
            _mm256_store_ps(column, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(m[c])));
            _mm256_store_ps(column + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(m[c], 8))));
        }
    }
    RowsToColumnsTail(in, W, x, columns);
}

__attribute__((target("avx512f,avx512bw"))) void RowsToColumns16(const uint8_t* in, uint32_t W, float* columns) {
    const __mmask16 all = 0xFFFF;  // the zero-masked forms: see BytesToFloats16
    uint32_t x = 0;
    for (; x + 16 <= W; x += 16) {
        __m128i m[16];
        TransposeLines512(in + x, W, m);
        for (uint32_t c = 0; c < 16; ++c)
            _mm512_store_ps(columns + (x + c) * 16, _mm512_maskz_cvtepi32_ps(all, _mm512_maskz_cvtepu8_epi32(all, m[c])));
    }
    RowsToColumnsTail(in, W, x, columns);
}

void ColumnsToRows8(const uint8_t* sums, uint32_t W, uint8_t* out) {
    uint32_t x = 0;
    for (; x + 16 <= W; x += 16) {
        __m128i m[16];
        TransposeLines128(sums + x * 16, 16, m);
        for (uint32_t r = 0; r < 16; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * W + x), m[r]);
    }
    ColumnsToRowsTail(sums, W, x, out);
}

__attribute__((target("avx512f,avx512bw"))) void ColumnsToRows16(const uint8_t* sums, uint32_t W, uint8_t* out) {
    uint32_t x = 0;
    for (; x + 16 <= W; x += 16) {
        __m128i m[16];
        TransposeLines512(sums + x * 16, 16, m);
        for (uint32_t r = 0; r < 16; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * W + x), m[r]);
    }
    ColumnsToRowsTail(sums, W, x, out);
}
LUMETTO_AVX512_HEADER_WARNINGS_ON

template <class V>
struct LaneTypes;
template <>
struct LaneTypes<Floats8> {
    typedef int32_t Ints __attribute__((vector_size(32)));
    typedef uint8_t Bytes __attribute__((vector_size(8)));
    static constexpr auto BytesToFloats = &BytesToFloats8;
    static constexpr auto RowsToColumns = &RowsToColumns8;
    static constexpr auto ColumnsToRows = &ColumnsToRows8;
};
template <>
struct LaneTypes<Floats16> {
    typedef int32_t Ints __attribute__((vector_size(64)));
    typedef uint8_t Bytes __attribute__((vector_size(16)));
    static constexpr auto BytesToFloats = &BytesToFloats16;
    static constexpr auto RowsToColumns = &RowsToColumns16;
    static constexpr auto ColumnsToRows = &ColumnsToRows16;
};

inline float* AlignToCacheLine(float* p) {
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
}

template <class V>
constexpr uint32_t kLanesOf = sizeof(V) / sizeof(float);

template <class V>
LUMETTO_ALWAYS_INLINE void LoadLanes(V& v, const float* p) {
    std::memcpy(&v, p, sizeof(V));
}

// The weights each repeated over a vector's lanes (weight j at lanes + j * L), then the rounding
// term likewise: vector loads, where building the vectors in place compiles poorly.
template <class V>
std::vector<float> SpreadOverLanes(const float* weights, uint32_t k, float rounding) {
    constexpr uint32_t L = kLanesOf<V>;
    std::vector<float> lanes(static_cast<size_t>(k + 1) * L);
    for (uint32_t j = 0; j <= k; ++j) std::fill_n(lanes.begin() + j * L, L, j < k ? weights[j] : rounding);
    return lanes;
}

// RoundToByte on every lane, stored as bytes. The clamp is taken after the truncation, on
// integers (one instruction each): the same bytes for any sum below 2^31 in size, and these
// sums lie within 0 .. 256.
template <class V>
LUMETTO_ALWAYS_INLINE void StoreRounded(uint8_t* out, const V& sum, const V& round) {
    using Types = LaneTypes<V>;
    using Ints = typename Types::Ints;
    const Ints zero = {};
    const Ints top = zero + 255;
    Ints i = __builtin_convertvector(sum + round, Ints);
    i = i > zero ? i : zero;
    i = i > top ? top : i;
    typename Types::Bytes bytes;
    if constexpr (kLanesOf<V> == 8) {
        // AVX2 narrows eight ints to bytes only lane by lane; picking each int's low byte
        // is two byte shuffles and a permute.
        typedef uint8_t Bytes32 __attribute__((vector_size(32)));
        const Bytes32 all = reinterpret_cast<Bytes32>(i);
        bytes = __builtin_shufflevector(all, all, 0, 4, 8, 12, 16, 20, 24, 28);
    } else {
        bytes = __builtin_convertvector(i, typename Types::Bytes);
    }
    std::memcpy(out, &bytes, sizeof bytes);
}

// out[x ..] := the rounded sum over j of weight j * taps[j][x ..], N vectors of lanes at a time
// (spread: SpreadOverLanes); returns the first x it did not do, having gone down to single vectors.
template <class V, uint32_t N>
LUMETTO_ALWAYS_INLINE uint32_t WeightedChunks(const float* const* taps, uint32_t k, const float* spread, uint32_t x,
                                              uint32_t width, uint8_t* out) {
    constexpr uint32_t L = kLanesOf<V>;
    V round;
    LoadLanes(round, spread + k * L);
    for (; x + N * L <= width; x += N * L) {
        V s[N] = {};
        for (uint32_t j = 0; j < k; ++j) {
            V w;
            LoadLanes(w, spread + j * L);
            const float* line = taps[j] + x;
#pragma GCC unroll 16
            for (uint32_t n = 0; n < N; ++n) {
                V v;
                LoadLanes(v, line + n * L);
                s[n] += w * v;
            }
        }
#pragma GCC unroll 16
        for (uint32_t n = 0; n < N; ++n) StoreRounded(out + x + n * L, s[n], round);
    }
    if constexpr (N > 1) return WeightedChunks<V, N / 2>(taps, k, spread, x, width, out);
    return x;
}

// A load kept in a register: the compiler would otherwise fold it into each of the two
// multiplies that use it, loading the same line twice.
template <class V>
LUMETTO_ALWAYS_INLINE void LoadOnce(V& v, const float* p) {
    LoadLanes(v, p);
#if !defined(__clang__)
    // clang checks the register class against the template's own target, which lacks AVX-512.
    asm("" : "+v"(v));
#endif
}

// One chunk of N vectors of two outputs whose taps lie `apart` entries apart: out0 sums taps
// 0 .. k-1, out1 taps apart .. apart + k - 1, each in its own order, and a tap both use is
// loaded once.
template <class V, uint32_t N>
LUMETTO_ALWAYS_INLINE void WeightedChunkPair(const float* const* taps, uint32_t k, uint32_t apart,
                                             const float* spread, const V& round, uint32_t x, uint8_t* out0,
                                             uint8_t* out1) {
    constexpr uint32_t L = kLanesOf<V>;
    V a[N] = {}, b[N] = {};
    for (uint32_t i = 0; i < std::min(apart, k); ++i) {  // out0 alone
        V w;
        LoadLanes(w, spread + i * L);
#pragma GCC unroll 16
        for (uint32_t n = 0; n < N; ++n) {
            V v;
            LoadOnce(v, taps[i] + x + n * L);
            a[n] += w * v;
        }
    }
    for (uint32_t i = apart; i < k; ++i) {  // both
        V wa, wb;
        LoadLanes(wa, spread + i * L);
        LoadLanes(wb, spread + (i - apart) * L);
#pragma GCC unroll 16
        for (uint32_t n = 0; n < N; ++n) {
            V v;
            LoadOnce(v, taps[i] + x + n * L);
            a[n] += wa * v;
            b[n] += wb * v;
        }
    }
    for (uint32_t i = std::max(apart, k); i < k + apart; ++i) {  // out1 alone
        V w;
        LoadLanes(w, spread + (i - apart) * L);
#pragma GCC unroll 16
        for (uint32_t n = 0; n < N; ++n) {
            V v;
            LoadOnce(v, taps[i] + x + n * L);
            b[n] += w * v;
        }
    }
#pragma GCC unroll 16
    for (uint32_t n = 0; n < N; ++n) {
        StoreRounded(out0 + n * L, a[n], round);
        StoreRounded(out1 + n * L, b[n], round);
    }
}

// Two output rows from k + 1 rows of taps: out0 sums rows 0 .. k-1, out1 rows 1 .. k, N vectors
// of lanes at a time; returns the first x it did not do, having gone down to single vectors.
template <class V, uint32_t N>
LUMETTO_ALWAYS_INLINE uint32_t WeightedChunkPairs(const float* const* taps, uint32_t k, const float* spread,
                                                  uint32_t x, uint32_t width, uint8_t* out0, uint8_t* out1) {
    constexpr uint32_t L = kLanesOf<V>;
    V round;
    LoadLanes(round, spread + k * L);
    for (; x + N * L <= width; x += N * L) WeightedChunkPair<V, N>(taps, k, 1, spread, round, x, out0 + x, out1 + x);
    if constexpr (N > 1) return WeightedChunkPairs<V, N / 2>(taps, k, spread, x, width, out0, out1);
    return x;
}

LUMETTO_ALWAYS_INLINE void WeightedTail(const float* const* taps, uint32_t k, const float* weights, float rounding,
                                        uint32_t x, uint32_t width, uint8_t* out) {
    for (; x < width; ++x) {
        float sum = 0.0f;
        for (uint32_t j = 0; j < k; ++j) sum += weights[j] * taps[j][x];
        out[x] = RoundToByte(sum, rounding);
    }
}

// Rows [y0, y1) of the horizontal pass, src to dst.
template <class V, uint32_t N>
LUMETTO_ALWAYS_INLINE void HorizontalRowsWith(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k,
                                              const float* weights, float rounding, uint32_t y0, uint32_t y1) {
    const uint32_t half = k / 2;
    std::vector<float> line(W + 2 * half);
    std::vector<const float*> taps(k);
    for (uint32_t j = 0; j < k; ++j) taps[j] = line.data() + j;
    const std::vector<float> spread = SpreadOverLanes<V>(weights, k, rounding);
    float* centre = line.data() + half;
    for (uint32_t y = y0; y < y1; ++y) {
        LaneTypes<V>::BytesToFloats(src + static_cast<size_t>(y) * W, centre, W);
        for (uint32_t i = 1; i <= half; ++i) {
            centre[-static_cast<int64_t>(i)] = centre[i];
            centre[W - 1 + i] = centre[W - 1 - i];
        }
        uint8_t* out = dst + static_cast<size_t>(y) * W;
        const uint32_t x = WeightedChunks<V, N>(taps.data(), k, spread.data(), 0, W, out);
        WeightedTail(taps.data(), k, weights, rounding, x, W, out);
    }
}

// The byte every output of a window of k equal bytes v takes, for each v: the plain form's sum,
// in its order. A mask plane is mostly such windows (0 on the subject, 255 around it), so the
// fast form writes these bytes there instead of summing.
std::array<uint8_t, 256> FlatWindowBytes(const float* weights, uint32_t k, float rounding) {
    std::array<uint8_t, 256> bytes{};
    for (uint32_t v = 0; v < 256; ++v) {
        float sum = 0.0f;
        for (uint32_t j = 0; j < k; ++j) sum += weights[j] * static_cast<float>(v);
        bytes[v] = RoundToByte(sum, rounding);
    }
    return bytes;
}

// For each of n columns of sixteen floats: value[i], the value of the column's floats when all
// are equal, else -1, and run[i], how many columns from i on have that value (0 for -1).
__attribute__((target("avx2"))) void FlatColumnRuns(const float* columns, uint32_t n, int32_t* value, int32_t* run) {
    int32_t nextValue = -1, nextRun = 0;
    for (uint32_t i = n; i-- > 0;) {
        const float* column = columns + size_t(i) * 16;
        const __m256 first = _mm256_broadcast_ss(column);
        const __m256 low = _mm256_cmp_ps(_mm256_load_ps(column), first, _CMP_EQ_OQ);
        const __m256 high = _mm256_cmp_ps(_mm256_load_ps(column + 8), first, _CMP_EQ_OQ);
        const int32_t v = _mm256_movemask_ps(_mm256_and_ps(low, high)) == 0xFF ? static_cast<int32_t>(column[0]) : -1;
        nextRun = v < 0 ? 0 : v == nextValue ? nextRun + 1 : 1;
        nextValue = v;
        value[i] = v;
        run[i] = nextRun;
    }
}

// The value of n equal bytes, or -1.
__attribute__((target("avx2"))) int32_t FlatBytes(const uint8_t* p, uint32_t n) {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(p[0]));
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, first)) != -1) return -1;
    }
    for (; i < n; ++i)
        if (p[i] != p[0]) return -1;
    return p[0];
}

// Rows [y0, y1) (a multiple of sixteen) of the horizontal pass with the rows as the lanes: a
// block's columns become sixteen floats each, one per row, so every tap of every output is a
// load of whole cache lines (taken along a row, most loads would straddle two). The sums,
// rounded to bytes, go back into the rows through the same transpose.
// With skipFlat, a chunk whose taps are all columns of one value v takes flat[v].
template <class V, uint32_t N, bool skipFlat = false>
LUMETTO_ALWAYS_INLINE void HorizontalBlocksWith(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k,
                                                const float* weights, float rounding, uint32_t y0, uint32_t y1,
                                                const uint8_t* flat = nullptr) {
    constexpr uint32_t R = 16;                   // rows of a block, floats of a column
    constexpr uint32_t L = kLanesOf<V>;
    constexpr uint32_t apart = N * L / R;        // columns of a chunk; the next chunk shares its taps
    const uint32_t half = k / 2;
    thread_local std::vector<float> columnStore;
    thread_local std::vector<uint8_t> sumStore;
    const size_t columnFloats = size_t(W + 2 * half) * R;
    if (columnStore.size() < columnFloats + 16) columnStore.resize(columnFloats + 16);
    if (sumStore.size() < size_t(W) * R) sumStore.resize(size_t(W) * R);
    float* columns = AlignToCacheLine(columnStore.data());
    float* centre = columns + half * R;
    uint8_t* sums = sumStore.data();
    std::vector<const float*> taps(k + apart);
    for (uint32_t j = 0; j < k + apart; ++j) taps[j] = columns + j * R;
    const std::vector<float> spread = SpreadOverLanes<V>(weights, k, rounding);
    V round;
    LoadLanes(round, spread.data() + k * L);
    for (uint32_t y = y0; y < y1; y += R) {
        LaneTypes<V>::RowsToColumns(src + size_t(y) * W, W, centre);
        for (uint32_t i = 1; i <= half; ++i) {
            std::memcpy(centre - i * R, centre + i * R, R * sizeof(float));
            std::memcpy(centre + (W - 1 + i) * R, centre + (W - 1 - i) * R, R * sizeof(float));
        }
        // flatRun[i]: how many columns from column i of the mirrored line on share one value.
        thread_local std::vector<int32_t> flatValue, flatRun;
        const uint32_t lineColumns = W + 2 * half;
        if constexpr (skipFlat) {
            static_assert(R == 16);
            flatValue.resize(lineColumns);
            flatRun.resize(lineColumns);
            FlatColumnRuns(columns, lineColumns, flatValue.data(), flatRun.data());
        }
        uint32_t x = 0;
        for (; x + 2 * apart <= W; x += 2 * apart) {
            if constexpr (skipFlat) {
                if (flatRun[x] >= static_cast<int32_t>(2 * apart + k - 1)) {
                    std::memset(sums + x * R, flat[flatValue[x]], 2 * apart * R);
                    continue;
                }
            }
            WeightedChunkPair<V, N>(taps.data(), k, apart, spread.data(), round, x * R, sums + x * R,
                                    sums + (x + apart) * R);
        }
        WeightedChunks<V, N>(taps.data(), k, spread.data(), x * R, W * R, sums);
        LaneTypes<V>::ColumnsToRows(sums, W, dst + size_t(y) * W);
    }
}

// The vertical pass over columns [x0, x1) of the plane (at least two rows), in place. Rows go
// into ring slot row % (k + 1) before any output overwrites them; a pair of outputs reads rows
// y - half .. y + 1 + half, and the slot a new row takes held one no later pair reads.
// With skipFlat, a pair whose rows of taps are all of one value v takes flat[v].
template <class V, uint32_t N, bool skipFlat = false>
LUMETTO_ALWAYS_INLINE void VerticalStripWith(uint8_t* plane, uint32_t W, uint32_t H, uint32_t k,
                                             const float* weights, float rounding, uint32_t x0, uint32_t x1,
                                             const uint8_t* flat = nullptr) {
    const uint32_t half = k / 2;
    const uint32_t ringRows = k + 1;
    const uint32_t width = x1 - x0;
    // Rows start on cache lines (a whole number of lines apart), so no load straddles two.
    const size_t rowFloats = (width + 15) / 16 * 16;
    thread_local std::vector<float> ringStore;  // kept for the next strip: no fresh pages to clear
    if (ringStore.size() < ringRows * rowFloats + 16) ringStore.resize(ringRows * rowFloats + 16);
    float* ring = AlignToCacheLine(ringStore.data());
    // Each ring row twice over: the k + 1 taps of an inner pair are consecutive entries.
    std::vector<const float*> slotLines(2 * ringRows);
    for (uint32_t i = 0; i < 2 * ringRows; ++i) slotLines[i] = ring + (i % ringRows) * rowFloats;
    std::vector<const float*> edgeTaps(ringRows);
    const std::vector<float> spread = SpreadOverLanes<V>(weights, k, rounding);
    auto rowAt = [&](uint32_t row) { return plane + static_cast<size_t>(row) * W + x0; };
    std::vector<int32_t> slotValue(skipFlat ? ringRows : 0);
    std::vector<uint32_t> slotRunStart(skipFlat ? ringRows : 0);
    uint32_t loaded = 0;  // rows [0, loaded) have been in the ring
    for (uint32_t y = 0; y < H; y += 2) {
        // An odd height ends with the pair (H - 2, H - 1): row H - 2 is written again, same bytes.
        if (y + 1 == H) y = H - 2;
        const uint32_t needed = std::min(H, y + 2 + half);
        for (; loaded < needed; ++loaded) {
            if constexpr (skipFlat) {
                // The value of the row in the strip, and the first row of the run of rows of it.
                const uint32_t slot = loaded % ringRows;
                slotValue[slot] = FlatBytes(rowAt(loaded), width);
                const uint32_t previous = (loaded + ringRows - 1) % ringRows;
                slotRunStart[slot] = loaded > 0 && slotValue[slot] >= 0 && slotValue[slot] == slotValue[previous]
                                         ? slotRunStart[previous]
                                         : loaded;
            }
            LaneTypes<V>::BytesToFloats(rowAt(loaded), const_cast<float*>(slotLines[loaded % ringRows]), width);
        }
        // The strip's rows lie a plane row apart: fetch the next pair's ahead.
        for (uint32_t ahead = needed + 2; ahead < std::min(H, needed + 4); ++ahead)
            for (uint32_t x = 0; x < width; x += 64) __builtin_prefetch(rowAt(ahead) + x);
        const bool inner = y >= half && y + 1 + half < H;
        uint8_t* out0 = rowAt(y);
        uint8_t* out1 = rowAt(y + 1);
        if constexpr (skipFlat) {
            int32_t value = -1;
            if (inner) {
                const uint32_t last = (y + 1 + half) % ringRows;
                if (slotRunStart[last] + half <= y) value = slotValue[last];
            } else {
                value = slotValue[Reflect101(int64_t(y) - half, H) % ringRows];
                for (uint32_t i = 1; i < ringRows && value >= 0; ++i)
                    if (slotValue[Reflect101(int64_t(y) + i - half, H) % ringRows] != value) value = -1;
            }
            if (value >= 0) {
                std::memset(out0, flat[value], width);
                std::memset(out1, flat[value], width);
                continue;
            }
        }
        const float* const* taps;
        if (inner) {
            taps = slotLines.data() + (y - half) % ringRows;
        } else {
            for (uint32_t i = 0; i < ringRows; ++i)
                edgeTaps[i] = slotLines[Reflect101(int64_t(y) + i - half, H) % ringRows];
            taps = edgeTaps.data();
        }
        const uint32_t x = WeightedChunkPairs<V, N>(taps, k, spread.data(), 0, width, out0, out1);
        WeightedTail(taps, k, weights, rounding, x, width, out0);
        WeightedTail(taps + 1, k, weights, rounding, x, width, out1);
    }
}

// The entry functions, one per instruction set. Eight sums in flight hide the adds' latency;
// with AVX2's sixteen registers the pairs take four vectors per row.
__attribute__((target("avx512f"))) void HorizontalRows512(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k,
                                                          const float* weights, float rounding, uint32_t y0,
                                                          uint32_t y1) {
    HorizontalRowsWith<Floats16, 8>(src, dst, W, k, weights, rounding, y0, y1);
}

__attribute__((target("avx2"))) void HorizontalRows256(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k,
                                                       const float* weights, float rounding, uint32_t y0,
                                                       uint32_t y1) {
    HorizontalRowsWith<Floats8, 8>(src, dst, W, k, weights, rounding, y0, y1);
}

__attribute__((target("avx512f"))) void HorizontalBlocks512(const uint8_t* src, uint8_t* dst, uint32_t W,
                                                            uint32_t k, const float* weights, float rounding,
                                                            uint32_t y0, uint32_t y1, const uint8_t* flat) {
    HorizontalBlocksWith<Floats16, 8, true>(src, dst, W, k, weights, rounding, y0, y1, flat);
}

__attribute__((target("avx2"))) void HorizontalBlocks256(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k,
                                                         const float* weights, float rounding, uint32_t y0,
                                                         uint32_t y1, const uint8_t* flat) {
    HorizontalBlocksWith<Floats8, 4, true>(src, dst, W, k, weights, rounding, y0, y1, flat);
}

__attribute__((target("avx512f"))) void VerticalStrip512(uint8_t* plane, uint32_t W, uint32_t H, uint32_t k,
                                                         const float* weights, float rounding, uint32_t x0,
                                                         uint32_t x1, const uint8_t* flat) {
    VerticalStripWith<Floats16, 8, true>(plane, W, H, k, weights, rounding, x0, x1, flat);
}

__attribute__((target("avx2"))) void VerticalStrip256(uint8_t* plane, uint32_t W, uint32_t H, uint32_t k,
                                                      const float* weights, float rounding, uint32_t x0,
                                                      uint32_t x1, const uint8_t* flat) {
    VerticalStripWith<Floats8, 4, true>(plane, W, H, k, weights, rounding, x0, x1, flat);
}

// Calls body(plane, first, end) for the parts of the range [r.start, r.end) of indices
// plane * perPlane + i that fall in each plane.
template <typename Body>
void ForPlaneParts(const cv::Range& r, uint32_t perPlane, const Body& body) {
    for (uint32_t i = uint32_t(r.start); i < uint32_t(r.end);) {
        const uint32_t plane = i / perPlane;
        const uint32_t end = std::min(uint32_t(r.end), (plane + 1) * perPlane);
        body(plane, i - plane * perPlane, end - plane * perPlane);
        i = end;
    }
}

}  // namespace

namespace separable_gaussian {

void FastSeparableBlurPlanes(const uint8_t* const* srcs, uint8_t* const* dsts, uint32_t count, uint32_t W,
                             uint32_t H, uint32_t k, const float* weights, float rounding) {
    const bool wide = CanUseAvx512Bw() && _FastBlurMaxLanes.load() >= 16;
    const std::array<uint8_t, 256> flat = FlatWindowBytes(weights, k, rounding);
    // Blocks of sixteen rows, then the rows left over one by one.
    const uint32_t blocks = H / 16;
    cv::parallel_for_(cv::Range(0, static_cast<int>(count * (blocks + 1))), [&](const cv::Range& r) {
        ForPlaneParts(r, blocks + 1, [&](uint32_t p, uint32_t first, uint32_t end) {
            const uint32_t b0 = first, b1 = std::min(end, blocks);
            if (b0 < b1) {
                if (wide)
                    HorizontalBlocks512(srcs[p], dsts[p], W, k, weights, rounding, b0 * 16, b1 * 16, flat.data());
                else
                    HorizontalBlocks256(srcs[p], dsts[p], W, k, weights, rounding, b0 * 16, b1 * 16, flat.data());
            }
            if (end == blocks + 1)
                (wide ? HorizontalRows512 : HorizontalRows256)(srcs[p], dsts[p], W, k, weights, rounding, blocks * 16, H);
        });
    });
    // Column strips one chunk of sums wide (the last one what is left), half a chunk where the
    // kernel is long: the ring of a strip stays in half the first-level cache, and the many strips
    // balance the threads. AVX2's strips are two of its chunks wide, so that each row's fixed
    // costs (its conversion to floats, the sweep's set-up) are spread over more sums; a ring of 92
    // rows of 64 floats still fits the first-level cache.
    const uint32_t strip = !wide ? 64 : (k + 1) * 128 * sizeof(float) <= 24 * 1024 ? 128 : 64;
    const uint32_t strips = (W + strip - 1) / strip;
    cv::parallel_for_(cv::Range(0, static_cast<int>(count * strips)), [&](const cv::Range& r) {
        ForPlaneParts(r, strips, [&](uint32_t p, uint32_t first, uint32_t end) {
            for (uint32_t s = first; s < end; ++s) {
                const uint32_t x0 = s * strip;
                const uint32_t x1 = std::min(W, x0 + strip);
                if (wide)
                    VerticalStrip512(dsts[p], W, H, k, weights, rounding, x0, x1, flat.data());
                else
                    VerticalStrip256(dsts[p], W, H, k, weights, rounding, x0, x1, flat.data());
            }
        });
    });
}

}  // namespace separable_gaussian

#endif
