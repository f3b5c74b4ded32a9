#include "engine/hex_bokeh.h"

#include "engine/background_kernels.h"
#include "engine/effect_params.h"
#include "engine/instruction_sets.h"
#include "engine/image_memory.h"
#include "engine/render_state.h"
#include "platform/foundation/log.h"

#include <opencv2/core.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <memory>
#include <new>
#include <limits>
#include <vector>

namespace {

// Index of every sample for every pixel position into table, position-major (extent x samples);
// -1 where the sample lies outside the image. The index is trunc(p + offset + 0.5), truncated
// toward zero.
void FillSampleIndexTable(const std::vector<float>& offsets, int32_t extent, int32_t* table) {
    const size_t K = offsets.size();
    for (int32_t p = 0; p < extent; ++p) {
        for (size_t k = 0; k < K; ++k) {
            const double v = p + offsets[k] + 0.5;
            table[static_cast<size_t>(p) * K + k] = (v > -1.0 && v < extent) ? static_cast<int32_t>(v) : -1;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_BOKEH_AVX2 1
#endif

struct LinePass {
    uint8_t* output;
    const uint8_t* input;
    const uint8_t* mask;
    int32_t W, H, bpp;
    int32_t maskStep;  // bytes from one mask pixel to the next
    size_t samples;
    std::vector<float> xOffsets, yOffsets;
    // The tables, in `tables` or in memory the caller gives.
    const int32_t* columns = nullptr;        // W x samples
    const int32_t* rows = nullptr;           // H x samples
    const uint8_t* columnComplete = nullptr;  // every sample of the column lies inside
    // Columns j .. j+7 all read their samples inside the image, each one pixel right of the
    // column before it: eight pixels of one sample row are then eight neighbours.
    const uint8_t* eightNeighbours = nullptr;
    std::vector<uint8_t> tables;
    float inverse;
    float blend;
    float amplification;
    bool eightAtOnce = false;  // the vector form, for 4-byte pixels and masks of 1 or 4 bytes
    bool opaque = false;       // the fourth byte of every output pixel is set to 255

    bool prepare(float n, float xFactor, float yFactor) {
        if (!prepareOffsets(n, xFactor, yFactor)) return false;
        tables.resize(tableBytes(true));
        fillTables(tables.data(), true);
        return true;
    }

    // The sample offsets of both directions; false when the pass has nothing to do.
    bool prepareOffsets(float n, float xFactor, float yFactor) {
        if (!output || !input || !mask || W < 1 || H < 1 || bpp < 3) return false;
        if (!std::isfinite(n) || !(n >= 1.0f)) return false;
        xOffsets.clear();
        yOffsets.clear();
        // n = 1: an infinite step, so one sample per line.
        const float step = n > 1.0f ? 1.0f / (n - 1.0f) : std::numeric_limits<float>::infinity();
        for (float A = -0.5f; A < 0.501f; A += step) {
            xOffsets.push_back(A * W * xFactor);
            yOffsets.push_back(A * W * yFactor);
        }
        samples = xOffsets.size();
        inverse = 1.0f / n;
        return true;
    }

    // Bytes of the tables that fillTables writes, the column tables included or not.
    size_t tableBytes(bool withColumns) const {
        const size_t rowTable = static_cast<size_t>(H) * samples * sizeof(int32_t);
        const size_t columnTables = static_cast<size_t>(W) * samples * sizeof(int32_t) + 2 * static_cast<size_t>(W);
        return rowTable + (withColumns ? columnTables : 0);
    }

    // Writes the tables into memory (4-byte aligned, tableBytes long); without columns, the
    // column tables are to be taken from a pass with the same column offsets (shareColumnsOf).
    void fillTables(uint8_t* memory, bool withColumns) {
        int32_t* rowTable = reinterpret_cast<int32_t*>(memory);
        FillSampleIndexTable(yOffsets, H, rowTable);
        rows = rowTable;
        if (!withColumns) return;
        const size_t K = samples;
        int32_t* columnTable = rowTable + static_cast<size_t>(H) * K;
        FillSampleIndexTable(xOffsets, W, columnTable);
        uint8_t* complete = reinterpret_cast<uint8_t*>(columnTable + static_cast<size_t>(W) * K);
        std::fill(complete, complete + W, uint8_t{1});
        for (int32_t j = 0; j < W; ++j)
            for (size_t k = 0; k < K; ++k)
                if (columnTable[j * K + k] < 0) complete[j] = 0;
        columns = columnTable;
        columnComplete = complete;
        // stepsOn[j]: every sample of column j lies inside and column j + 1 takes the pixel right of it.
        uint8_t* eight = complete + W;
        int32_t run = 0;  // columns from j on whose steps are all on
        for (int32_t j = W - 1; j >= 0; --j) {
            bool on = j + 1 < W;
            const int32_t* x = columnTable + j * K;
            for (size_t k = 0; on && k < K; ++k) on = x[k] >= 0 && x[k + K] == x[k] + 1;
            run = on ? run + 1 : 0;
            eight[j] = run >= 7;
        }
        eightNeighbours = eight;
    }

    void shareColumnsOf(const LinePass& other) {
        columns = other.columns;
        columnComplete = other.columnComplete;
        eightNeighbours = other.eightNeighbours;
    }

    // Chooses the vector form when it can be had; the plain form is the reference.
    void prepareFast() {
        eightAtOnce = false;
#ifdef LUMETTO_BOKEH_AVX2
        if (!CanUseAvx2() || bpp != 4 || (maskStep != 1 && maskStep != 4)) return;
        eightAtOnce = true;
#endif
    }

    // Row i's first pixel of every sample, null where the sample row lies outside; true when none does.
    bool sampleRows(int32_t i, const uint8_t** rowStart) const {
        const size_t stride = static_cast<size_t>(W) * bpp;
        const size_t K = samples;
        bool rowComplete = true;
        for (size_t k = 0; k < K; ++k) {
            const int32_t y = rows[i * K + k];
            rowStart[k] = y < 0 ? nullptr : input + y * stride;
            rowComplete = rowComplete && y >= 0;
        }
        return rowComplete;
    }

    void pixel(int32_t j, const uint8_t* const* rowStart, bool rowComplete, uint8_t* out,
               const uint8_t* maskRow) const {
        const size_t K = samples;
        const int32_t* x = columns + j * K;
        float sum0 = 0.0f, sum1 = 0.0f, sum2 = 0.0f;
        int max0 = 0, max1 = 0, max2 = 0;
        auto take = [&](const uint8_t* p) {
            sum0 += p[0] * inverse;
            sum1 += p[1] * inverse;
            sum2 += p[2] * inverse;
            max0 = std::max<int>(max0, p[0]);
            max1 = std::max<int>(max1, p[1]);
            max2 = std::max<int>(max2, p[2]);
        };
        if (rowComplete && columnComplete[j]) {
            for (size_t k = 0; k < K; ++k) take(rowStart[k] + static_cast<size_t>(x[k]) * bpp);
        } else {
            for (size_t k = 0; k < K; ++k)
                if (x[k] >= 0 && rowStart[k]) take(rowStart[k] + static_cast<size_t>(x[k]) * bpp);
        }
        const float q = maskRow[static_cast<size_t>(j) * maskStep] / 255.0f;
        const float w = q * q * q * q * blend;
        const float keep = 1.0f - w;
        uint8_t* o = out + static_cast<size_t>(j) * bpp;
        o[0] = Clamp(sum0 * keep + w * max0 * amplification);
        o[1] = Clamp(sum1 * keep + w * max1 * amplification);
        o[2] = Clamp(sum2 * keep + w * max2 * amplification);
        if (opaque && bpp >= 4) o[3] = 255;
    }

#ifdef LUMETTO_BOKEH_AVX2
    // The eight output bytes of one channel, as Clamp(sum * keep + w * maximum * amplification).
    __attribute__((target("avx2"))) static __m256i MixEight(__m256 sum, __m256 keep, __m256 w, __m256 amp,
                                                            __m256i maximum) {
        const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(sum, keep),
                                       _mm256_mul_ps(_mm256_mul_ps(w, _mm256_cvtepi32_ps(maximum)), amp));
        // max keeps only v > 0 (NaN too becomes 0), min only v below 255
        return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, zero), top));
    }

    // The byte shuffle that moves byte c of each 4-byte pixel to the low byte of its lane.
    __attribute__((target("avx2"))) static __m256i ChannelToLane(char c) {
        const char z = static_cast<char>(0x80);
        return _mm256_setr_epi8(c, z, z, z, c + 4, z, z, z, c + 8, z, z, z, c + 12, z, z, z,  //
                                c, z, z, z, c + 4, z, z, z, c + 8, z, z, z, c + 12, z, z, z);
    }

    // B blocks of eight neighbouring pixels from column j on (each block's columns neighbours,
    // the blocks one after the other), their sums kept apart so that the additions overlap.
    template <int B>
    __attribute__((target("avx2"))) void blocksOfEight(int32_t j, const uint8_t* const* rowStart, uint8_t* out,
                                                       const uint8_t* maskRow) const {
        const size_t K = samples;
        const __m256 inv = _mm256_set1_ps(inverse);
        const __m256i byte0 = ChannelToLane(0), byte1 = ChannelToLane(1), byte2 = ChannelToLane(2);
        const int32_t* x[B];
        __m256 sum0[B], sum1[B], sum2[B];
        __m256i most[B];
        for (int b = 0; b < B; ++b) {
            x[b] = columns + (j + 8 * b) * K;
            sum0[b] = sum1[b] = sum2[b] = _mm256_setzero_ps();
            most[b] = _mm256_setzero_si256();
        }
        for (size_t k = 0; k < K; ++k) {
            if (!rowStart[k]) continue;
            for (int b = 0; b < B; ++b) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowStart[k] + x[b][k] * 4));
                most[b] = _mm256_max_epu8(most[b], v);
                sum0[b] = _mm256_add_ps(sum0[b], _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, byte0)), inv));
                sum1[b] = _mm256_add_ps(sum1[b], _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, byte1)), inv));
                sum2[b] = _mm256_add_ps(sum2[b], _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, byte2)), inv));
            }
        }
        const __m256 blendV = _mm256_set1_ps(blend);
        const __m256 amp = _mm256_set1_ps(amplification);
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 top = _mm256_set1_ps(255.0f);
        const __m256i low = _mm256_set1_epi32(0xFF);
        const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
        for (int b = 0; b < B; ++b) {
            const int32_t at = j + 8 * b;
            const __m256i m =
                maskStep == 1
                    ? _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(maskRow + at)))
                    : _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(maskRow + at * 4)), low);
            const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(m), top);
            const __m256 w = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(q, q), q), q), blendV);
            const __m256 keep = _mm256_sub_ps(one, w);
            const __m256i r = MixEight(sum0[b], keep, w, amp, _mm256_and_si256(most[b], low));
            const __m256i g = MixEight(sum1[b], keep, w, amp, _mm256_and_si256(_mm256_srli_epi32(most[b], 8), low));
            const __m256i bl = MixEight(sum2[b], keep, w, amp, _mm256_and_si256(_mm256_srli_epi32(most[b], 16), low));
            __m256i* o = reinterpret_cast<__m256i*>(out + at * 4);
            const __m256i fourth = opaque ? alpha : _mm256_and_si256(_mm256_loadu_si256(o), alpha);
            const __m256i pixels = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                                   _mm256_or_si256(_mm256_slli_epi32(bl, 16), fourth));
            if (opaque)
                _mm256_stream_si256(o, pixels);
            else
                _mm256_storeu_si256(o, pixels);
        }
    }

    // One row, eight neighbouring pixels at a time where their samples allow, the others one by
    // one. Opaque rows are written past the cache from the first 32-byte boundary on: the bytes
    // there are not read first.
    __attribute__((target("avx2"))) void rowEightAtOnce(const uint8_t* const* rowStart, bool rowComplete,
                                                        uint8_t* out, const uint8_t* maskRow) const {
        for (int32_t j = 0; j < W;) {
            if (!eightNeighbours[j] || (opaque && (reinterpret_cast<uintptr_t>(out + j * 4) & 31) != 0)) {
                pixel(j, rowStart, rowComplete, out, maskRow);
                ++j;
            } else if (j + 16 <= W && eightNeighbours[j + 8]) {
                blocksOfEight<2>(j, rowStart, out, maskRow);
                j += 16;
            } else {
                blocksOfEight<1>(j, rowStart, out, maskRow);
                j += 8;
            }
        }
        if (opaque) _mm_sfence();
    }
#endif

    void runRows(int32_t rowBegin, int32_t rowEnd) const {
        const size_t stride = static_cast<size_t>(W) * bpp;
        std::vector<const uint8_t*> rowStart(samples);
        for (int32_t i = rowBegin; i < rowEnd; ++i) {
            const bool rowComplete = sampleRows(i, rowStart.data());
            uint8_t* out = output + i * stride;
            const uint8_t* maskRow = mask + static_cast<size_t>(i) * W * maskStep;
#ifdef LUMETTO_BOKEH_AVX2
            if (eightAtOnce) {
                rowEightAtOnce(rowStart.data(), rowComplete, out, maskRow);
                continue;
            }
#endif
            for (int32_t j = 0; j < W; ++j) pixel(j, rowStart.data(), rowComplete, out, maskRow);
        }
    }

    static uint8_t Clamp(float v) {
        if (!(v > 0.0f)) return 0;
        if (v >= 255.0f) return 255;
        return static_cast<uint8_t>(v);
    }
};

// The pass over the working image with its offsets; its tables are made by the caller.
bool SetUpLinePass(LinePass& pass, uint8_t* output, const uint8_t* input, const uint8_t* mask, int32_t maskStep,
                   float n, float blend, float amplification, float xFactor, float yFactor) {
    pass.output = output;
    pass.input = input;
    pass.mask = mask;
    pass.W = _ImageWidth;
    pass.H = _ImageHeight;
    pass.bpp = _BytesPerPixel;
    pass.maskStep = maskStep;
    pass.blend = blend;
    pass.amplification = amplification;
    return pass.prepareOffsets(n, xFactor, yFactor);
}

bool PrepareLinePass(LinePass& pass, uint8_t* output, const uint8_t* input, const uint8_t* mask, int32_t maskStep,
                     float n, float blend, float amplification, float xFactor, float yFactor) {
    return SetUpLinePass(pass, output, input, mask, maskStep, n, blend, amplification, xFactor, yFactor) &&
           pass.prepare(n, xFactor, yFactor);
}

}  // namespace

BokehSampling BokehModeSampling(uint8_t bokehType, float r, float effectSize) {
    BokehSampling s;
    float a = r;
    float h = 1.0f;
    if (bokehType == BOKEH_AMP) {
        h = 1.5f;
        if (a >= 4.0f) a *= 1.5f;
        s.amplification = 1.1f;
    } else if (bokehType == BOKEH_SOFT) {
        a *= 2.0f;
        h = a >= 6.0f ? 2.0f : 1.0f;
    } else {
        if (a >= 4.0f) a *= 1.5f;
        h = effectSize > 15.0f ? 1.5f : 1.0f;
    }
    s.radius = a;
    s.samples = std::max(10.0f * h, h * a);
    return s;
}

void BokehLinePass(uint8_t* output, const uint8_t* input, const uint8_t* mask, float n, float blend,
                   float amplification, float xFactor, float yFactor) {
    LinePass pass;
    if (!PrepareLinePass(pass, output, input, mask, _BytesPerPixel, n, blend, amplification, xFactor, yFactor)) return;
    pass.runRows(0, pass.H);
}

namespace {

// A pass of LinePassParallel made ready: the vector form when fast kernels are on; opaque sets
// the fourth byte of every output pixel to 255. False when the pass has nothing to do.
bool PrepareParallelPass(LinePass& pass, uint8_t* output, const uint8_t* input, const uint8_t* mask, int32_t maskStep,
                         float n, float blend, float amplification, float xFactor, float yFactor, bool opaque) {
    if (!PrepareLinePass(pass, output, input, mask, maskStep, n, blend, amplification, xFactor, yFactor)) return false;
    if (_UseFastKernels.load()) pass.prepareFast();
    pass.opaque = opaque;
    return true;
}

void RunParallel(const LinePass& pass) {
    cv::parallel_for_(cv::Range(0, pass.H), [&pass](const cv::Range& range) { pass.runRows(range.start, range.end); });
}

void LinePassParallel(uint8_t* output, const uint8_t* input, const uint8_t* mask, int32_t maskStep, float n,
                      float blend, float amplification, float xFactor, float yFactor, bool opaque = false) {
    LinePass pass;
    if (PrepareParallelPass(pass, output, input, mask, maskStep, n, blend, amplification, xFactor, yFactor, opaque))
        RunParallel(pass);
}

// The three passes, the mask's value of a pixel being its first byte, maskStep bytes per pixel.
void HexBokehPasses(uint8_t* P, const uint8_t* M, int32_t maskStep, float n, float blend, float amp, float d,
                    float e) {
    const int32_t W = _ImageWidth, H = _ImageHeight, bpp = _BytesPerPixel;
    // The passes write three colour bytes per pixel; fewer would leave the buffer unwritten.
    if (!P || !M || W < 1 || H < 1 || bpp < 3) return;
    const size_t rowBytes = static_cast<size_t>(W) * bpp;
    SharedScratch buffer;
    uint8_t* T = buffer.get(rowBytes * H);
    // Without its pass buffer the bokeh cannot be made; the caller must not take the image as blurred.
    if (!T) throw std::bad_alloc();
    if (bpp >= 4) {
        ForRowRanges(H, [&](int first, int end) {
            std::memset(T + first * rowBytes, 255, (end - first) * rowBytes);
        });
    }

    const float base = _ProgressBase.load();
    const float t = ((base * 0.5f + 50.0f) - base) / 100.0f;
    const float slant = 0.866f / (d * e);

    LinePassParallel(T, P, M, maskStep, n, blend, amp, 0.0f, 1.0f / d);
    if (RenderShouldStop()) return;
    ReportProgress(base + 30.0f * t, 100.0f);

    LinePassParallel(P, T, M, maskStep, n, blend, amp, slant, -0.5f / d);
    if (RenderShouldStop()) return;
    ReportProgress(base + 60.0f * t, 100.0f);

    LinePassParallel(T, P, M, maskStep, n, blend, amp, slant, 0.5f / d);
    if (RenderShouldStop()) return;
    ReportProgress(base + 90.0f * t, 100.0f);
    _ProgressBase = base * 0.5f + 50.0f;
    ForRowRanges(H, [&](int first, int end) {
        std::memcpy(P + first * rowBytes, T + first * rowBytes, (end - first) * rowBytes);
    });
}

// The three passes of HexBokehPasses read from the source S and written to P, which need not hold
// a copy of S, with 4-byte pixels: P and the pass buffer take turns, so neither the copy of S,
// nor the opaque fill of the buffer, nor the final copy of the buffer into P is made. P ends as
// HexBokehPasses on a copy of S leaves it, stopped or not.
void HexBokehPassesFromSource(const uint8_t* S, uint8_t* P, const uint8_t* M, int32_t maskStep, float n, float blend,
                              float amp, float d, float e) {
    const int32_t W = _ImageWidth, H = _ImageHeight;
    if (!S || !P || !M || W < 1 || H < 1 || _BytesPerPixel != 4) return;
    const size_t rowBytes = static_cast<size_t>(W) * 4;
    const float base = _ProgressBase.load();
    const float t = ((base * 0.5f + 50.0f) - base) / 100.0f;
    const float slant = 0.866f / (d * e);

    // The fourth bytes of the first two passes are never read; every pass writes them opaque.
    LinePass passes[3];
    bool ready[3] = {};
    const float xFactors[3] = {0.0f, slant, slant}, yFactors[3] = {1.0f / d, -0.5f / d, 0.5f / d};
    for (int p = 0; p < 3; ++p)  // the buffers are set once the pass buffer is had
        ready[p] = SetUpLinePass(passes[p], P, S, M, maskStep, n, blend, amp, xFactors[p], yFactors[p]);
    // The slanted passes share their columns; the tables of all three follow the image in the
    // pass buffer, whose memory comes in huge pages, and are made together, one pass a thread.
    const bool shareColumns = ready[1] && ready[2] && passes[1].xOffsets == passes[2].xOffsets;
    size_t tableStart[4] = {rowBytes * H};
    for (int p = 0; p < 3; ++p) {
        const size_t bytes = ready[p] ? passes[p].tableBytes(!(p == 2 && shareColumns)) : 0;
        tableStart[p + 1] = tableStart[p] + (bytes + 63) / 64 * 64;
    }
    SharedScratch buffer;
    uint8_t* T = buffer.get(tableStart[3]);
    if (!T) throw std::bad_alloc();
    uint8_t* const outputs[3] = {P, T, P};
    const uint8_t* const inputs[3] = {S, P, T};
    for (int p = 0; p < 3; ++p) {
        passes[p].output = outputs[p];
        passes[p].input = inputs[p];
    }
    cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p)
            if (ready[p]) passes[p].fillTables(T + tableStart[p], !(p == 2 && shareColumns));
    });
    if (shareColumns) passes[2].shareColumnsOf(passes[1]);
    for (int p = 0; p < 3; ++p) {
        if (_UseFastKernels.load()) passes[p].prepareFast();
        passes[p].opaque = true;
    }

    // A stop leaves P with the colours of `colours` and the fourth bytes of S, as the passes in place would.
    auto keep = [&](const uint8_t* colours) {
        ForRowRanges(H, [&](int first, int end) {
            for (size_t i = first * rowBytes; i < end * rowBytes; i += 4) {
                std::memcpy(P + i, colours + i, 3);
                P[i + 3] = S[i + 3];
            }
        });
    };


    // Without samples no pass runs and the image is the source's (P need not hold it yet).
    if (!ready[0]) {
        keep(S);
        _ProgressBase = base * 0.5f + 50.0f;
        return;
    }
    RunParallel(passes[0]);
    if (RenderShouldStop()) return keep(S);
    ReportProgress(base + 30.0f * t, 100.0f);

    if (ready[1]) RunParallel(passes[1]);
    if (RenderShouldStop()) return keep(T);
    ReportProgress(base + 60.0f * t, 100.0f);

    if (ready[2]) RunParallel(passes[2]);
    if (RenderShouldStop()) return keep(T);
    ReportProgress(base + 90.0f * t, 100.0f);
    _ProgressBase = base * 0.5f + 50.0f;
}

}  // namespace

void BokehLinePassParallel(uint8_t* output, const uint8_t* input, const uint8_t* mask, float n, float blend,
                           float amplification, float xFactor, float yFactor) {
    LinePassParallel(output, input, mask, _BytesPerPixel, n, blend, amplification, xFactor, yFactor);
}

void HexBokehBlur(uint8_t* P, const uint8_t* M, float n, float blend, float amp, float d, float e) {
    HexBokehPasses(P, M, _BytesPerPixel, n, blend, amp, d, e);
}

bool BokehOfSource(const PlatformImage& source, const cv::Mat& S, const PlatformImage& mask, float r, float blend,
                   cv::Mat& target) {
    if (source.isNull() || !(source.width() >= 1.0) || !(source.height() >= 1.0)) return false;
    if (S.empty() || S.dims != 2 || S.depth() != CV_8U || S.channels() < 3) return false;
    return BokehOfSource(source, S, FirstPlaneFromUIImage(mask), r, blend, target);
}

bool BokehOfSource(const PlatformImage& source, const cv::Mat& S, cv::Mat M, float r, float blend,
                   cv::Mat& target) {
    if (source.isNull() || !(source.width() >= 1.0) || !(source.height() >= 1.0)) return false;
    if (S.empty() || S.dims != 2 || S.depth() != CV_8U || S.channels() < 3) return false;
    // The passes address the mask with the image's layout; another size would be read out of bounds.
    if (M.size() != S.size() || M.type() != CV_8UC1 || !M.isContinuous()) {
        platform::LogF("ProcessBokeh: the mask (%dx%d) does not match the image (%dx%d), no bokeh", M.cols, M.rows,
                       S.cols, S.rows);
        return false;
    }
    GaussBlurPlane(M.data, M.cols, M.rows, r * 5.0f * 3.0f);

    const BokehSampling sampling = BokehModeSampling(_CurrentParams->bokehType, r, _CurrentParams->effectSize);
    const float length = sampling.lineLength();
    const float divisor = length > 0.0f ? static_cast<float>(source.width()) / length : 1.0f;

    if (target.size() != S.size() || target.type() != S.type() || target.data == S.data || !target.isContinuous())
        target = NewImageMat(S.rows, S.cols, S.type());
    _ImageWidth = target.cols;
    _ImageHeight = target.rows;
    _BytesPerPixel = static_cast<int32_t>(target.elemSize());
    if (_UseFastKernels.load() && _BytesPerPixel == 4 && S.isContinuous()) {
        HexBokehPassesFromSource(S.data, target.data, M.data, 1, sampling.samples, blend, sampling.amplification,
                                 divisor, 1.0f);
        return true;
    }
    CopyImageRows(S, target);
    HexBokehPasses(target.data, M.data, 1, sampling.samples, blend, sampling.amplification, divisor, 1.0f);
    return true;
}

PlatformImage ProcessBokeh(const PlatformImage& source, const PlatformImage& mask, float r, float blend) {
    if (source.isNull() || !(source.width() >= 1.0) || !(source.height() >= 1.0)) return PlatformImage();
    const cv::Mat S = MatFromUIImage(source);
    if (S.empty()) return PlatformImage();
    cv::Mat result;
    try {
        if (!BokehOfSource(source, S, mask, r, blend, result)) return PlatformImage();
    } catch (const std::bad_alloc&) {
        platform::Log("ProcessBokeh: out of memory");
        return PlatformImage();
    }
    return UIImageAdoptingMat(std::move(result));
}
