#pragma once
// The means of the noise blur's lines taken from a plane's prefix sums: the runs of one minor
// coordinate one difference each, one by one or telescoped eight or sixteen per step.
#include "engine/instruction_sets.h"
#include "engine/kernel_support.h"
#include "engine/line_walk.h"
#include "engine/prefix_sums.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>

namespace kernels {

// LineWalkMean from the prefix sums: the same samples, so the same mean. Sample k (k < limit)
// of a line whose major axis moves `major` pixels and whose minor axis moves `minor` (both
// absolute, minor <= major) lies k pixels along the major axis from the start and
// floor((2 minor (k + 1) + major) / (2 major)) along the minor axis; the samples with one minor
// coordinate form a run along the major axis, whose sum is the difference of two prefix sums:
// along rows for lines whose major axis is x, along columns otherwise.
class PrefixLines {
    // Run c starts at the first k with 2 minor (k + 1) + major >= 2 major c: at 0 for the first
    // minor coordinate, then at ceil(N / D) - 1 with N = 2 major c - major and D = 2 minor,
    // kept as N = D Q - R, 0 <= R < D, while N grows by 2 major = D q + r per run: the current
    // run ends before sample Q - 1.
    struct Runs {
        int32_t c, end, lastMinor, D;
        int32_t Q = 0, R = 0, q = 0, r = 0;

        // The sum of the samples before `end` in the runs of minor coordinates c .. lastMinor;
        // count is the number of samples.
        template <bool kForward>
        uint32_t Sum(const uint16_t* p, ptrdiff_t majorStep, ptrdiff_t minorStep, int32_t& count) {
            // Forward, samples a .. b - 1 of a run sum to row[b] - row[a]; backward to
            // row[1 - a] - row[1 - b] (in steps along the major axis).
            const uint16_t* row = p + c * minorStep + (kForward ? 0 : majorStep);
            const ptrdiff_t step = kForward ? majorStep : -majorStep;
            uint32_t sum = 0;
            int32_t first = 0;
            while (first < end && c <= lastMinor) {
                const int32_t runEnd = std::min(Q - 1, end);
                for (int32_t a = first; a < runEnd; a += kLongestPrefixRun) {
                    const int32_t b = std::min(runEnd, a + kLongestPrefixRun);
                    const uint16_t atA = row[a * step];
                    const uint16_t atB = row[b * step];
                    sum += static_cast<uint16_t>(kForward ? atB - atA : atA - atB);
                }
                first = runEnd;
                ++c;
                row += minorStep;
                const int32_t carry = r > R;
                Q += q + carry;
                R += (D & -carry) - r;
            }
            count = first;
            return sum;
        }

        // Sum with the runs telescoped: with T(k, m) the prefix sum at sample k in the run m
        // after c and e_m the end of run m, the runs 0 .. n - 1 sum to T(e_{n-1}, n - 1) - T(0, 0)
        // plus T(e_m, m) - T(e_m, m + 1) for m < n - 1 (negated backward), the pair at e_m one
        // four-byte read (the entries of neighbouring minor coordinates are adjacent). The pieces
        // are exact modulo 2^16, so a line of more than 257 samples is summed in chunks of whole
        // runs of at most 257 samples. The vector forms below take a group of runs per step, their
        // ends in the lanes; they need D > 0, D < 2^20 and c <= lastMinor.
        template <bool kForward>
        struct Telescope {
            const uint16_t* base;  // T(0, 0)
            int32_t step;          // along the major axis, toward the line's end
            int32_t minorSign;
            uint32_t opening;  // the current chunk's first entry
            uint32_t sum = 0;

            Telescope() = default;
            Telescope(const uint16_t* p, int32_t majorStep, int32_t sign, int32_t c)
                : base(p + c * sign + (kForward ? 0 : majorStep)),
                  step(kForward ? majorStep : -majorStep),
                  minorSign(sign),
                  opening(base[0]) {}
            // Where the pair of run m at e_m is read: m sign + e_m step from here (the read starts
            // at the lower of the two entries).
            const uint16_t* Pairs() const { return base - (minorSign < 0 ? 1 : 0); }
            uint32_t At(int32_t k, int32_t m) const {
                return base[static_cast<ptrdiff_t>(k) * step + static_cast<ptrdiff_t>(m) * minorSign];
            }
            // The next run's entry in a pair read.
            uint32_t Neighbour(uint32_t pair) const { return minorSign > 0 ? pair >> 16 : pair & 0xFFFF; }
            // Ends the chunk at `closing`; pairSum is the sum of its pairs' lo - hi.
            void Close(uint32_t pairSum, uint32_t closing) {
                const uint32_t value = closing - opening + (minorSign > 0 ? pairSum : 0u - pairSum);
                sum += (kForward ? value : 0u - value) & 0xFFFF;
                opening = closing;
            }
        };

        // Groups of `lanes` runs per chunk (runs have at most q + 1 samples, the first one
        // included); 0 when one group may not fit a chunk.
        int32_t GroupsPerChunk(int32_t lanes) const {
            return end <= kLongestPrefixRun ? 1 << 30 : kLongestPrefixRun / (lanes * (q + 1));
        }

#ifdef LUMETTO_KERNELS_AVX2
        __attribute__((target("avx2"))) static uint32_t LaneSum(__m256i v) {
            const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
            return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xB1))));
        }

        // A line's runs summed eight per step, in kPlanes planes whose prefix sums are addressed
        // alike (p[k] the line's start in plane k): Gather sums a group, Advance moves to the next
        // one, Finish closes the line after its last group. Needs GroupsPerChunk(8) > 0.
        template <bool kForward, int kPlanes>
        struct Eights {
            Telescope<kForward> lines[kPlanes];
            const int* pairs[kPlanes];
            __m256i d, q8v, r8v, stepV, offsetStep, endPlusOne, lastRun;
            __m256i Qv, Rv, offsets, run, acc[kPlanes], both[kPlanes];
            int32_t end, groupsPerChunk, groupsLeft;

            __attribute__((target("avx2"))) Eights(const Runs& runs, const uint16_t* const* p, int32_t majorStep,
                                                   int32_t minorSign)
                : end(runs.end), groupsPerChunk(runs.GroupsPerChunk(8)), groupsLeft(groupsPerChunk) {
                const int32_t D = runs.D, Q = runs.Q, R = runs.R, q = runs.q, r = runs.r;
                for (int k = 0; k < kPlanes; ++k) {
                    lines[k] = Telescope<kForward>(p[k], majorStep, minorSign, runs.c);
                    pairs[k] = reinterpret_cast<const int*>(lines[k].Pairs());
                }
                // Runs j after this one: N_j = N + j (D q + r), so Q_j = Q + j q + k and R_j = D k - t
                // with t = j r - R and k = ceil(t / D), in floats: exact for D < 2^20, where |t| < 16 D
                // and the quotient lies within 2^-21 of t / D, nearer than 1 / D to any other integer.
                const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
                d = _mm256_set1_epi32(D);
                const __m256i t = _mm256_sub_epi32(_mm256_mullo_epi32(lanes, _mm256_set1_epi32(r)), _mm256_set1_epi32(R));
                const __m256i k = _mm256_cvtps_epi32(
                    _mm256_ceil_ps(_mm256_div_ps(_mm256_cvtepi32_ps(t), _mm256_set1_ps(static_cast<float>(D)))));
                Qv = _mm256_add_epi32(_mm256_add_epi32(_mm256_set1_epi32(Q), _mm256_mullo_epi32(lanes, _mm256_set1_epi32(q))), k);
                Rv = _mm256_sub_epi32(_mm256_mullo_epi32(d, k), t);
                // Eight runs ahead: N grows by 16 major = D q8 + r8. The pairs' offsets e_m step +
                // m sign move by (q8 + carry) step + 8 sign.
                const int32_t q8 = 8 * q + 8 * r / D;
                q8v = _mm256_set1_epi32(q8);
                r8v = _mm256_set1_epi32(8 * r % D);
                stepV = _mm256_set1_epi32(lines[0].step);
                offsetStep = _mm256_set1_epi32(q8 * lines[0].step + 8 * minorSign);
                offsets = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(Qv, _mm256_set1_epi32(1)), stepV),
                                           _mm256_mullo_epi32(lanes, _mm256_set1_epi32(minorSign)));
                // Run m has a next one when it ends before `end` and m < lastMinor - c.
                endPlusOne = _mm256_set1_epi32(runs.end + 1);
                lastRun = _mm256_set1_epi32(runs.lastMinor - runs.c);
                run = lanes;
                for (int k = 0; k < kPlanes; ++k) acc[k] = _mm256_setzero_si256();
            }

            // Sums the group's runs that have a next one; their lane mask (0xFF: the line goes on).
            __attribute__((target("avx2"), always_inline)) int Gather() {
                const __m256i low16 = _mm256_set1_epi32(0xFFFF);
                const __m256i inner = _mm256_and_si256(_mm256_cmpgt_epi32(endPlusOne, Qv), _mm256_cmpgt_epi32(lastRun, run));
                for (int k = 0; k < kPlanes; ++k) {
                    both[k] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), pairs[k], offsets, inner, 2);
                    acc[k] = _mm256_add_epi32(
                        acc[k], _mm256_sub_epi32(_mm256_and_si256(both[k], low16), _mm256_srli_epi32(both[k], 16)));
                }
                return _mm256_movemask_ps(_mm256_castsi256_ps(inner));
            }

            // The next group, after a Gather that gave 0xFF.
            __attribute__((target("avx2"), always_inline)) void Advance() {
                if (--groupsLeft == 0) {
                    for (int k = 0; k < kPlanes; ++k) {
                        lines[k].Close(LaneSum(acc[k]),
                                       lines[k].Neighbour(static_cast<uint32_t>(_mm256_extract_epi32(both[k], 7))));
                        acc[k] = _mm256_setzero_si256();
                    }
                    groupsLeft = groupsPerChunk;
                }
                const __m256i carry = _mm256_cmpgt_epi32(r8v, Rv);  // -1 where r8 > R
                Qv = _mm256_sub_epi32(_mm256_add_epi32(Qv, q8v), carry);
                Rv = _mm256_add_epi32(Rv, _mm256_sub_epi32(_mm256_and_si256(d, carry), r8v));
                offsets = _mm256_add_epi32(_mm256_add_epi32(offsets, offsetStep), _mm256_and_si256(carry, stepV));
                run = _mm256_add_epi32(run, _mm256_set1_epi32(8));
            }

            // The sums and the count, after a Gather that gave innerMask != 0xFF: the first lane
            // without a next run holds the last run.
            __attribute__((target("avx2"), always_inline)) void Finish(int innerMask, uint32_t* totals, int32_t& count) {
                const int j = __builtin_ctz(~innerMask);
                alignas(32) int32_t lastQs[8], lastRuns[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(lastQs), Qv);
                _mm256_store_si256(reinterpret_cast<__m256i*>(lastRuns), run);
                count = std::min(lastQs[j] - 1, end);
                for (int k = 0; k < kPlanes; ++k) {
                    lines[k].Close(LaneSum(acc[k]), lines[k].At(count, lastRuns[j]));
                    totals[k] = lines[k].sum;
                }
            }

            // The groups from here to the line's end.
            __attribute__((target("avx2"), always_inline)) void Sum(uint32_t* totals, int32_t& count) {
                for (;;) {
                    const int innerMask = Gather();
                    if (innerMask != 0xFF) return Finish(innerMask, totals, count);
                    Advance();
                }
            }
        };

        // The telescoped sums of the line, eight runs per step; false (nothing summed) when eight
        // runs may not fit a chunk.
        template <bool kForward, int kPlanes>
        __attribute__((target("avx2"))) bool Telescoped8(const uint16_t* const* p, int32_t majorStep,
                                                         int32_t minorSign, uint32_t* totals, int32_t& count) const {
            if (GroupsPerChunk(8) == 0) return false;
            Eights<kForward, kPlanes> line(*this, p, majorStep, minorSign);
            line.Sum(totals, count);
            return true;
        }

        // Two lines summed as Telescoped8 sums each, a group of each per step: their reads
        // overlap, and the loop's exit is paid once until one line ends.
        template <bool kForwardA, bool kForwardB, int kPlanes>
        __attribute__((target("avx2"))) static void Telescoped8Pair(Eights<kForwardA, kPlanes>& a, uint32_t* totalsA,
                                                                    int32_t& countA, Eights<kForwardB, kPlanes>& b,
                                                                    uint32_t* totalsB, int32_t& countB) {
            for (;;) {
                const int innerA = a.Gather();
                const int innerB = b.Gather();
                if ((innerA & innerB) != 0xFF) {
                    if (innerA != 0xFF) a.Finish(innerA, totalsA, countA);
                    else a.Advance(), a.Sum(totalsA, countA);
                    if (innerB != 0xFF) b.Finish(innerB, totalsB, countB);
                    else b.Advance(), b.Sum(totalsB, countB);
                    return;
                }
                a.Advance();
                b.Advance();
            }
        }

LUMETTO_AVX512_HEADER_WARNINGS_OFF
        // Telescoped8 with sixteen runs per step.
        template <bool kForward, int kPlanes>
        __attribute__((target("avx512f"))) bool Telescoped16(const uint16_t* const* p, int32_t majorStep,
                                                             int32_t minorSign, uint32_t* totals, int32_t& count) const {
            const int32_t groupsPerChunk = GroupsPerChunk(16);
            if (groupsPerChunk == 0) return false;
            Telescope<kForward> lines[kPlanes];
            const uint16_t* pairs[kPlanes];
            for (int k = 0; k < kPlanes; ++k) {
                lines[k] = Telescope<kForward>(p[k], majorStep, minorSign, c);
                pairs[k] = lines[k].Pairs();
            }
            const Telescope<kForward>& line = lines[0];
            const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m512i d = _mm512_set1_epi32(D);
            const __m512i t = _mm512_sub_epi32(_mm512_mullo_epi32(lanes, _mm512_set1_epi32(r)), _mm512_set1_epi32(R));
            const __m512i k = _mm512_cvtps_epi32(_mm512_roundscale_ps(
                _mm512_div_ps(_mm512_cvtepi32_ps(t), _mm512_set1_ps(static_cast<float>(D))), _MM_FROUND_TO_POS_INF));
            __m512i Qv = _mm512_add_epi32(_mm512_add_epi32(_mm512_set1_epi32(Q), _mm512_mullo_epi32(lanes, _mm512_set1_epi32(q))), k);
            __m512i Rv = _mm512_sub_epi32(_mm512_mullo_epi32(d, k), t);
            const int32_t q16 = 16 * q + 16 * r / D;
            const __m512i q16v = _mm512_set1_epi32(q16);
            const __m512i r16v = _mm512_set1_epi32(16 * r % D);
            const __m512i stepV = _mm512_set1_epi32(line.step);
            const __m512i offsetStep = _mm512_set1_epi32(q16 * line.step + 16 * minorSign);
            __m512i offsets = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(Qv, _mm512_set1_epi32(1)), stepV),
                                               _mm512_mullo_epi32(lanes, _mm512_set1_epi32(minorSign)));
            const __m512i endPlusOne = _mm512_set1_epi32(end + 1);
            const __m512i lastRun = _mm512_set1_epi32(lastMinor - c);
            const __m512i low16 = _mm512_set1_epi32(0xFFFF);
            __m512i run = lanes;
            __m512i acc[kPlanes], both[kPlanes];
            for (int k = 0; k < kPlanes; ++k) acc[k] = _mm512_setzero_si512();
            for (int32_t groupsLeft = groupsPerChunk;;) {
                const __mmask16 inner = _mm512_cmpgt_epi32_mask(endPlusOne, Qv) & _mm512_cmpgt_epi32_mask(lastRun, run);
                for (int k = 0; k < kPlanes; ++k) {
                    both[k] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), inner, offsets, pairs[k], 2);
                    acc[k] = _mm512_add_epi32(
                        acc[k], _mm512_sub_epi32(_mm512_and_si512(both[k], low16), _mm512_srli_epi32(both[k], 16)));
                }
                if (inner != 0xFFFF) {
                    const int j = __builtin_ctz(~static_cast<uint32_t>(inner));
                    alignas(64) int32_t lastQs[16], lastRuns[16];
                    _mm512_store_si512(lastQs, Qv);
                    _mm512_store_si512(lastRuns, run);
                    count = std::min(lastQs[j] - 1, end);
                    for (int k = 0; k < kPlanes; ++k) {
                        lines[k].Close(static_cast<uint32_t>(_mm512_reduce_add_epi32(acc[k])),
                                       lines[k].At(count, lastRuns[j]));
                        totals[k] = lines[k].sum;
                    }
                    return true;
                }
                if (--groupsLeft == 0) {
                    for (int k = 0; k < kPlanes; ++k) {
                        const __m128i top = _mm512_extracti32x4_epi32(both[k], 3);
                        lines[k].Close(static_cast<uint32_t>(_mm512_reduce_add_epi32(acc[k])),
                                       lines[k].Neighbour(static_cast<uint32_t>(_mm_extract_epi32(top, 3))));
                        acc[k] = _mm512_setzero_si512();
                    }
                    groupsLeft = groupsPerChunk;
                }
                const __mmask16 carry = _mm512_cmpgt_epi32_mask(r16v, Rv);
                const __m512i Qnext = _mm512_add_epi32(Qv, q16v);
                Qv = _mm512_mask_add_epi32(Qnext, carry, Qnext, _mm512_set1_epi32(1));
                const __m512i Rnext = _mm512_sub_epi32(Rv, r16v);
                Rv = _mm512_mask_add_epi32(Rnext, carry, Rnext, d);
                const __m512i offsetsNext = _mm512_add_epi32(offsets, offsetStep);
                offsets = _mm512_mask_add_epi32(offsetsNext, carry, offsetsNext, stepV);
                run = _mm512_add_epi32(run, _mm512_set1_epi32(16));
            }
        }
LUMETTO_AVX512_HEADER_WARNINGS_ON
#endif
    };

public:
    // The lines of `count` planes (1 to 3) of width x height bytes whose prefix sums cover the same
    // columns: each line's runs are found once and summed in every plane.
    PrefixLines(const PrefixSums* sums, int32_t count, int32_t width, int32_t height)
        : count_(count),
          width_(width),
          height_(height),
          // The prefix sums' offsets of lines up to this long fit 32 bits.
          longestLine_(static_cast<int32_t>(
              std::min<int64_t>(1 << 16, (int64_t(1) << 31) / (int64_t(std::max(width, height)) + 2) - 2))) {
        std::copy_n(sums, count, sums_.begin());
    }
    PrefixLines(const PrefixSums& sums, int32_t width, int32_t height) : PrefixLines(&sums, 1, width, height) {}

    // The byte at (x, y) of plane k.
    uint8_t Pixel(int32_t k, int32_t x, int32_t y) const {
        const PrefixSums& sums = sums_[static_cast<size_t>(k)];
        const uint16_t* at = sums.rows + static_cast<size_t>(x - sums.begin) * static_cast<size_t>(height_) +
                             static_cast<size_t>(y);
        return static_cast<uint8_t>(at[height_] - at[0]);
    }

    // The mean of the line in every plane, means[k] for plane k; false when no sample was taken
    // (the start pixel's minor step left the plane). widestLanes (16, 8, or 1 for none) caps the
    // runs taken per vector step (tests).
    bool Mean(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit, uint8_t* const* means,
              int32_t widestLanes = 16) const {
        switch (count_) {
        case 1: return Means<1>(x0, y0, dx, dy, limit, means, widestLanes);
        case 2: return Means<2>(x0, y0, dx, dy, limit, means, widestLanes);
        default: return Means<3>(x0, y0, dx, dy, limit, means, widestLanes);
        }
    }
    bool Mean(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit, uint8_t& mean,
              int32_t widestLanes = 16) const {
        uint8_t* const means[1] = {&mean};
        return Means<1>(x0, y0, dx, dy, limit, means, widestLanes);
    }

    // Mean for the lines of the pixels (x0, y0) and (x0 + 1, y0), of directions (dx[l], dy[l]) and
    // limits[l] samples, means written to meansA and meansB. Lines of one plane are summed as a
    // pair; with more planes, one line's reads already fill a step.
    void PairMean(int32_t x0, int32_t y0, const int32_t* dx, const int32_t* dy, const int32_t* limits,
                  uint8_t* const* meansA, uint8_t* const* meansB, int32_t widestLanes = 16) const {
        if (count_ == 1) return PairMeans<1>(x0, y0, dx, dy, limits, meansA, meansB, widestLanes);
        Mean(x0, y0, dx[0], dy[0], limits[0], meansA, widestLanes);
        Mean(x0 + 1, y0, dx[1], dy[1], limits[1], meansB, widestLanes);
    }

#ifdef LUMETTO_KERNELS_AVX2
    // The lines of the eight pixels (x0 + l, y0), l < 8, lane l's of direction (dx[l], dy[l]) and
    // at most limits[l] samples (0: none), summed together, one run of every line per step: the
    // setup and the last reads are paid once for eight lines. Lanes whose lines move along the
    // first such lane's major axis in its directions, fit one chunk and take the vector run sums
    // join; returns their mask, with means[k][l] written for plane k. The other lanes are left to
    // Mean.
    int32_t MeansOfEight(int32_t x0, int32_t y0, const int32_t* dx, const int32_t* dy, const int32_t* limits,
                         uint8_t (*means)[8]) const {
        switch (count_) {
        case 1: return EightMeans<1>(x0, y0, dx, dy, limits, means);
        case 2: return EightMeans<2>(x0, y0, dx, dy, limits, means);
        default: return EightMeans<3>(x0, y0, dx, dy, limits, means);
        }
    }
#endif

private:
#ifdef LUMETTO_KERNELS_AVX2
    // floor(a / b) in every lane, for 0 <= a < 2^31 and 0 < b: exact in double precision.
    __attribute__((target("avx2"))) static __m128i HalfQuotients(__m128i a, __m128i b) {
        return _mm256_cvttpd_epi32(_mm256_floor_pd(_mm256_div_pd(_mm256_cvtepi32_pd(a), _mm256_cvtepi32_pd(b))));
    }
    __attribute__((target("avx2"))) static __m256i Lanes(const int32_t* v) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
    }
    __attribute__((target("avx2"))) static __m256i Quotients(__m256i a, __m256i b) {
        const __m128i low = HalfQuotients(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b));
        const __m128i high = HalfQuotients(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }

    template <int kPlanes>
    __attribute__((target("avx2"))) int32_t EightMeans(int32_t x0, int32_t y0, const int32_t* dx, const int32_t* dy,
                                                       const int32_t* limits, uint8_t (*means)[8]) const {
        // Each lane's line as Means sets it up; lanes that do not join end before their first run.
        alignas(32) int32_t major[8], D[8], c[8], end[8], lastRun[8], start[8];
        int32_t joined = 0;
        bool majorIsX = false, majorForward = false;
        int32_t minorSign = 0;
        for (int l = 0; l < 8; ++l) {
            major[l] = 1, D[l] = 1, c[l] = 0, end[l] = 0, lastRun[l] = 0, start[l] = 0;
            const int32_t ax = std::abs(dx[l]), ay = std::abs(dy[l]);
            if (limits[l] < 1 || limits[l] > longestLine_) continue;
            const bool alongX = ax >= ay;
            const int32_t mj = alongX ? ax : ay;
            const int32_t mn = alongX ? ay : ax;
            if (mn == 0 || mj >= (1 << 19)) continue;  // 0 < D < 2^20
            const bool forward = (alongX ? dx[l] : dy[l]) > 0;
            const int32_t sign = (alongX ? dy[l] : dx[l]) > 0 ? 1 : -1;
            if (joined == 0)
                majorIsX = alongX, majorForward = forward, minorSign = sign;
            else if (alongX != majorIsX || forward != majorForward || sign != minorSign)
                continue;
            const int32_t majorStart = alongX ? x0 + l : y0;
            const int32_t minorStart = alongX ? y0 : x0 + l;
            const int32_t majorSize = alongX ? width_ : height_;
            const int32_t minorSize = alongX ? height_ : width_;
            const int32_t laneEnd = std::min(limits[l], forward ? majorSize - majorStart : majorStart + 1);
            const int32_t lastMinor = sign > 0 ? minorSize - 1 - minorStart : minorStart;
            const int32_t laneC = 2 * mn >= mj ? 1 : 0;
            if (laneEnd > kLongestPrefixRun || laneC > lastMinor) continue;
            major[l] = mj, D[l] = 2 * mn, c[l] = laneC, end[l] = laneEnd, lastRun[l] = lastMinor - laneC;
            joined |= 1 << l;
        }
        if (joined == 0) return 0;
        const PrefixSums& window = sums_[0];
        const int32_t majorStep = majorIsX ? height_ : window.span;
        // Each lane's start pixel from lane 0's, in entries.
        for (int l = 0; l < 8; ++l) start[l] = majorIsX ? l * height_ : l;
        const uint16_t* at[kPlanes];
        for (int k = 0; k < kPlanes; ++k)
            at[k] = majorIsX ? sums_[static_cast<size_t>(k)].rows +
                                   static_cast<size_t>(x0 - window.begin) * static_cast<size_t>(height_) + static_cast<size_t>(y0)
                             : sums_[static_cast<size_t>(k)].columns +
                                   static_cast<size_t>(y0) * static_cast<size_t>(window.span) + static_cast<size_t>(x0 - window.begin);
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i majorV = Lanes(major), d = Lanes(D), cV = Lanes(c);
        const __m256i joinedV = _mm256_cmpgt_epi32(_mm256_and_si256(_mm256_set1_epi32(joined), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
                                                   _mm256_setzero_si256());
        // Runs as in Means: N = 2 major (c + 1) - major = D Q - R, 2 major = D q + r.
        const __m256i twoMajor = _mm256_add_epi32(majorV, majorV);
        const __m256i N = _mm256_sub_epi32(_mm256_mullo_epi32(twoMajor, _mm256_add_epi32(cV, one)), majorV);
        __m256i Qv = Quotients(_mm256_sub_epi32(_mm256_add_epi32(N, d), one), d);
        __m256i Rv = _mm256_sub_epi32(_mm256_mullo_epi32(d, Qv), N);
        const __m256i qv = Quotients(twoMajor, d);
        const __m256i rv = _mm256_sub_epi32(twoMajor, _mm256_mullo_epi32(d, qv));
        // The Telescope of each lane: T(0, 0) at base = start + c sign (+ majorStep backward),
        // the pair of run m at e_m = Q_m - 1 read m sign + e_m step from base (from its lower entry).
        const int32_t step = majorForward ? majorStep : -majorStep;
        const __m256i stepV = _mm256_set1_epi32(step);
        const __m256i signV = _mm256_set1_epi32(minorSign);
        const __m256i base = _mm256_add_epi32(_mm256_add_epi32(Lanes(start), _mm256_mullo_epi32(cV, signV)),
                                              _mm256_set1_epi32(majorForward ? 0 : majorStep));
        const __m256i pairBase = _mm256_sub_epi32(base, _mm256_set1_epi32(minorSign < 0 ? 1 : 0));
        const __m256i low16 = _mm256_set1_epi32(0xFFFF);
        __m256i opening[kPlanes], acc[kPlanes];
        for (int k = 0; k < kPlanes; ++k) {
            opening[k] = _mm256_and_si256(
                _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(at[k]), base, joinedV, 2), low16);
            acc[k] = _mm256_setzero_si256();
        }
        const __m256i endV = Lanes(end);
        const __m256i endPlusOne = _mm256_add_epi32(endV, one);
        const __m256i lastRunV = Lanes(lastRun);
        const __m256i runStep = _mm256_add_epi32(_mm256_mullo_epi32(qv, stepV), signV);
        __m256i offsets = _mm256_add_epi32(pairBase, _mm256_mullo_epi32(_mm256_sub_epi32(Qv, one), stepV));
        __m256i counts = _mm256_setzero_si256(), closings = _mm256_setzero_si256();
        __m256i open = joinedV;  // lanes whose last run is still ahead
        for (int32_t m = 0;; ++m) {
            const __m256i run = _mm256_set1_epi32(m);
            // Run m has a next one when it ends before `end` and m < lastMinor - c.
            const __m256i inner = _mm256_and_si256(_mm256_cmpgt_epi32(endPlusOne, Qv), _mm256_cmpgt_epi32(lastRunV, run));
            const __m256i last = _mm256_andnot_si256(inner, open);
            if (!_mm256_testz_si256(last, last)) {
                const __m256i count = _mm256_min_epi32(_mm256_sub_epi32(Qv, one), endV);
                counts = _mm256_blendv_epi8(counts, count, last);
                const __m256i closing = _mm256_add_epi32(_mm256_add_epi32(base, _mm256_mullo_epi32(count, stepV)),
                                                         _mm256_set1_epi32(m * minorSign));
                closings = _mm256_blendv_epi8(closings, closing, last);
                open = _mm256_andnot_si256(last, open);
                if (_mm256_testz_si256(open, open)) break;
            }
            const __m256i take = _mm256_and_si256(inner, open);
            for (int k = 0; k < kPlanes; ++k) {
                const __m256i both = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(at[k]),
                                                                 offsets, take, 2);
                acc[k] = _mm256_add_epi32(acc[k], _mm256_sub_epi32(_mm256_and_si256(both, low16), _mm256_srli_epi32(both, 16)));
            }
            const __m256i carry = _mm256_cmpgt_epi32(rv, Rv);  // -1 where r > R
            Qv = _mm256_sub_epi32(_mm256_add_epi32(Qv, qv), carry);
            Rv = _mm256_add_epi32(_mm256_sub_epi32(Rv, rv), _mm256_and_si256(d, carry));
            offsets = _mm256_add_epi32(_mm256_add_epi32(offsets, runStep), _mm256_and_si256(carry, stepV));
        }
        // Every joined line takes at least its start pixel (c <= lastMinor), so its count is positive.
        const __m256 countF = _mm256_cvtepi32_ps(counts);
        for (int k = 0; k < kPlanes; ++k) {
            const __m256i closing = _mm256_and_si256(
                _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(at[k]), closings, joinedV, 2), low16);
            const __m256i pairs = minorSign > 0 ? acc[k] : _mm256_sub_epi32(_mm256_setzero_si256(), acc[k]);
            const __m256i value = _mm256_add_epi32(_mm256_sub_epi32(closing, opening[k]), pairs);
            const __m256i sum = _mm256_and_si256(majorForward ? value : _mm256_sub_epi32(_mm256_setzero_si256(), value), low16);
            // sum / count in floats: exact for sums below 2^16 and counts up to 257.
            const __m256i mean = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), countF));
            alignas(32) int32_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), mean);
            for (int l = 0; l < 8; ++l) means[k][l] = static_cast<uint8_t>(lanes[l]);
        }
        return joined;
    }
#endif

    // A line's runs and where its prefix sums start in each plane.
    template <int kPlanes>
    struct LineRuns {
        Runs runs;
        const uint16_t* p[kPlanes];
        int32_t majorStep, minorSign;
        bool majorForward;
        bool VectorRuns() const { return runs.D > 0 && runs.D < (1 << 20) && runs.c <= runs.lastMinor; }
    };

    // Whether Means finds the line's runs (it has a direction and its offsets fit).
    bool HasRuns(int32_t dx, int32_t dy, int32_t limit) const { return (dx != 0 || dy != 0) && limit <= longestLine_; }

    template <int kPlanes>
    bool Means(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit, uint8_t* const* means,
               int32_t widestLanes) const {
        if (dx == 0 && dy == 0) {
            // Every sample is the start pixel.
            for (int k = 0; k < kPlanes; ++k) *means[k] = Pixel(k, x0, y0);
            return true;
        }
        if (limit > longestLine_) {
            bool taken = false;
            for (int k = 0; k < kPlanes; ++k)
                taken = WalkMean(
                    width_, height_, x0, y0, dx, dy, limit, [&](int32_t x, int32_t y) { return Pixel(k, x, y); },
                    *means[k]);
            return taken;
        }
        LineRuns<kPlanes> line;
        SetUp(x0, y0, dx, dy, limit, line);
        return MeansOf(line, means, widestLanes);
    }

    // The runs of a line that HasRuns.
    template <int kPlanes>
    void SetUp(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit, LineRuns<kPlanes>& line) const {
        const bool majorIsX = std::abs(dx) >= std::abs(dy);
        const int32_t major = majorIsX ? std::abs(dx) : std::abs(dy);
        const int32_t minor = majorIsX ? std::abs(dy) : std::abs(dx);
        line.majorForward = (majorIsX ? dx : dy) > 0;
        const int32_t minorSign = majorIsX ? (dy > 0) - (dy < 0) : (dx > 0) - (dx < 0);
        line.minorSign = minorSign;
        // The prefix sums along the major axis; the step between them along it (along the minor
        // axis they are adjacent).
        const PrefixSums& window = sums_[0];
        int32_t majorStart, minorStart, majorSize, minorSize;
        if (majorIsX) {
            const size_t at = static_cast<size_t>(x0 - window.begin) * static_cast<size_t>(height_) + static_cast<size_t>(y0);
            for (int k = 0; k < kPlanes; ++k) line.p[k] = sums_[static_cast<size_t>(k)].rows + at;
            line.majorStep = height_;
            majorStart = x0, minorStart = y0, majorSize = width_, minorSize = height_;
        } else {
            const size_t at = static_cast<size_t>(y0) * static_cast<size_t>(window.span) + static_cast<size_t>(x0 - window.begin);
            for (int k = 0; k < kPlanes; ++k) line.p[k] = sums_[static_cast<size_t>(k)].columns + at;
            line.majorStep = window.span;
            majorStart = y0, minorStart = x0, majorSize = height_, minorSize = width_;
        }
        // The samples before the first one outside the plane: along each axis they move one way.
        const int32_t majorInside = line.majorForward ? majorSize - majorStart : majorStart + 1;
        const int32_t end = std::min(limit, majorInside);
        const int32_t lastMinor = minorSign > 0 ? minorSize - 1 - minorStart : minorSign < 0 ? minorStart : 1 << 30;
        Runs& runs = line.runs;
        runs.D = 2 * minor;
        runs.c = runs.D >= major ? 1 : 0;  // floor((D + major) / (2 major)), D <= 2 major
        runs.end = end;
        runs.lastMinor = lastMinor;
        if (runs.D > 0) {
            const int32_t N = 2 * major * (runs.c + 1) - major;
            runs.Q = (N + runs.D - 1) / runs.D;
            runs.R = runs.D * runs.Q - N;
            runs.q = 2 * major / runs.D;
            runs.r = 2 * major % runs.D;
        } else {
            runs.Q = end + 1;  // one run to the end
        }
    }

    template <int kPlanes>
    static bool Divide(const uint32_t* sums, int32_t count, uint8_t* const* means) {
        if (count < 1) return false;
        for (int k = 0; k < kPlanes; ++k) *means[k] = static_cast<uint8_t>(sums[k] / static_cast<uint32_t>(count));
        return true;
    }

    template <int kPlanes>
    bool MeansOf(const LineRuns<kPlanes>& line, uint8_t* const* means, int32_t widestLanes) const {
        const Runs& runs = line.runs;
        const uint16_t* const* p = line.p;
        const int32_t majorStep = line.majorStep, minorSign = line.minorSign;
        const bool majorForward = line.majorForward;
        int32_t count = 0;
        uint32_t sums[kPlanes];
        bool summed = false;
#ifdef LUMETTO_KERNELS_AVX2
        const bool vectorRuns = line.VectorRuns();
        if (widestLanes >= 16 && CanUseAvx512F() && vectorRuns)
            summed = majorForward ? runs.Telescoped16<true, kPlanes>(p, majorStep, minorSign, sums, count)
                                  : runs.Telescoped16<false, kPlanes>(p, majorStep, minorSign, sums, count);
        if (!summed && widestLanes >= 8 && CanUseAvx2() && vectorRuns)
            summed = majorForward ? runs.Telescoped8<true, kPlanes>(p, majorStep, minorSign, sums, count)
                                  : runs.Telescoped8<false, kPlanes>(p, majorStep, minorSign, sums, count);
#endif
        if (!summed)
            for (int k = 0; k < kPlanes; ++k) {
                Runs plane = runs;
                sums[k] = majorForward ? plane.Sum<true>(p[k], majorStep, minorSign, count)
                                       : plane.Sum<false>(p[k], majorStep, minorSign, count);
            }
        return Divide<kPlanes>(sums, count, means);
    }

    template <int kPlanes>
    void PairMeans(int32_t x0, int32_t y0, const int32_t* dx, const int32_t* dy, const int32_t* limits,
                   uint8_t* const* meansA, uint8_t* const* meansB, int32_t widestLanes) const {
#ifdef LUMETTO_KERNELS_AVX2
        // Where sixteen lanes would take each line, Means does.
        const bool pairs = widestLanes >= 8 && !(widestLanes >= 16 && CanUseAvx512F()) && CanUseAvx2();
        if (pairs && HasRuns(dx[0], dy[0], limits[0]) && HasRuns(dx[1], dy[1], limits[1])) {
            LineRuns<kPlanes> a, b;
            SetUp(x0, y0, dx[0], dy[0], limits[0], a);
            SetUp(x0 + 1, y0, dx[1], dy[1], limits[1], b);
            if (a.VectorRuns() && b.VectorRuns() && a.runs.GroupsPerChunk(8) > 0 && b.runs.GroupsPerChunk(8) > 0) {
                uint32_t sumsA[kPlanes], sumsB[kPlanes];
                int32_t countA = 0, countB = 0;
                if (a.majorForward)
                    PairSums<true, kPlanes>(a, sumsA, countA, b, sumsB, countB);
                else
                    PairSums<false, kPlanes>(a, sumsA, countA, b, sumsB, countB);
                Divide<kPlanes>(sumsA, countA, meansA);
                Divide<kPlanes>(sumsB, countB, meansB);
            } else {
                MeansOf(a, meansA, widestLanes);
                MeansOf(b, meansB, widestLanes);
            }
            return;
        }
#endif
        Means<kPlanes>(x0, y0, dx[0], dy[0], limits[0], meansA, widestLanes);
        Means<kPlanes>(x0 + 1, y0, dx[1], dy[1], limits[1], meansB, widestLanes);
    }

#ifdef LUMETTO_KERNELS_AVX2
    template <bool kForwardA, int kPlanes>
    __attribute__((target("avx2"))) static void PairSums(const LineRuns<kPlanes>& a, uint32_t* sumsA, int32_t& countA,
                                                         const LineRuns<kPlanes>& b, uint32_t* sumsB, int32_t& countB) {
        Runs::Eights<kForwardA, kPlanes> first(a.runs, a.p, a.majorStep, a.minorSign);
        if (b.majorForward) {
            Runs::Eights<true, kPlanes> second(b.runs, b.p, b.majorStep, b.minorSign);
            Runs::Telescoped8Pair(first, sumsA, countA, second, sumsB, countB);
        } else {
            Runs::Eights<false, kPlanes> second(b.runs, b.p, b.majorStep, b.minorSign);
            Runs::Telescoped8Pair(first, sumsA, countA, second, sumsB, countB);
        }
    }
#endif

    std::array<PrefixSums, 3> sums_{};
    int32_t count_;
    int32_t width_;
    int32_t height_;
    int32_t longestLine_;
};

}  // namespace kernels
