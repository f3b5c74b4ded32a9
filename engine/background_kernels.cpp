#include "engine/background_kernels.h"

#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/image_memory.h"
#include "engine/instruction_sets.h"
#include "engine/noise_distortion.h"
#include "engine/render_state.h"

#include <opencv2/core.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

// A private copy of the plane; std::bad_alloc when it cannot be allocated. The bytes after it let
// the fast paths read whole words and vectors at the last pixels.
constexpr size_t kCopyPadding = kSpinSourcePadding;

std::atomic<bool> g_failAllocationsForTesting{false};
std::atomic<int32_t> g_spinLanesForTesting{16};
// The columns of the noise blur's strips, each with the prefix sums of the columns its lines reach
// (0: as many as fit).
std::atomic<int32_t> g_noiseWindowColumnsForTesting{0};
// The widest run lanes of the noise blur's strips: 16, 8, or 1 for one run at a time.
std::atomic<int32_t> g_noiseBlurLanesForTesting{16};

// The plane and kCopyPadding zero bytes into `to`.
void CopyPlaneInto(const uint8_t* plane, int32_t width, int32_t height, uint8_t* to) {
    // Copied in row bands on several threads, which also share the faulting-in of fresh pages.
    const size_t rowBytes = static_cast<size_t>(width);
    ForRowRanges(height, [&](int first, int end) {
        std::memcpy(to + first * rowBytes, plane + first * rowBytes, (end - first) * rowBytes);
    });
    std::memset(to + rowBytes * static_cast<size_t>(height), 0, kCopyPadding);
}

Bytes CopyPlane(const uint8_t* plane, int32_t width, int32_t height) {
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
    Bytes copy(g_failAllocationsForTesting.load() ? nullptr : new (std::nothrow) uint8_t[size + kCopyPadding]);
    // An unblurred plane must not pass for a finished render: the renderer catches this, logs
    // it and gives no image.
    if (!copy) throw std::bad_alloc();
    CopyPlaneInto(plane, width, height, copy.get());
    return copy;
}

// A private copy of the plane as CopyPlane makes it, held in image memory where it fits one
// matrix row: freed, that block is kept for the next plane of the same size, so the planes of a
// pass fault its pages in once.
class KeptPlaneCopy {
public:
    KeptPlaneCopy() = default;
    KeptPlaneCopy(const uint8_t* plane, int32_t width, int32_t height) {
        const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
        if (g_failAllocationsForTesting.load() || size + kCopyPadding > static_cast<size_t>(INT32_MAX)) {
            bytes_ = CopyPlane(plane, width, height);
            return;
        }
        kept_ = NewImageMat(1, static_cast<int>(size + kCopyPadding), CV_8UC1);
        CopyPlaneInto(plane, width, height, kept_.data);
    }
    KeptPlaneCopy(KeptPlaneCopy&&) = default;
    KeptPlaneCopy& operator=(KeptPlaneCopy&&) = default;
    const uint8_t* get() const { return bytes_ ? bytes_.get() : kept_.data; }

private:
    cv::Mat kept_;
    Bytes bytes_;
};

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_KERNELS_AVX2 1
#endif

// Planes whose byte offsets fit the 32-bit lanes of the vector paths.
bool FitsVectorLanes(int32_t width, int32_t height) {
    return static_cast<int64_t>(width) * height < (int64_t(1) << 31) - 2 * int64_t(width) - 64;
}

bool PlaneIsUsable(const uint8_t* plane, int32_t width, int32_t height) {
    return plane != nullptr && width > 0 && height > 0;
}

// Converts a non-negative or negative float to int without overflow (NaN gives the low bound).
int32_t TruncClamped(float v, float low, float high) {
    // std::fmin(std::fmax(v, low), high) without the library calls.
    return static_cast<int32_t>(!(v >= low) ? low : (v > high ? high : v));
}

constexpr float kMaxSamples = 16777216.0f;

// Cosine and sine of k tenths of a degree, k = 0 .. 3599.
struct SpinTables {
    std::array<float, 3600> cosine;
    std::array<float, 3600> sine;
    SpinTables() {
        for (int k = 0; k < 3600; ++k) {
            const double angle = static_cast<double>(k) * 3.141592 / 1800.0;
            cosine[k] = static_cast<float>(std::cos(angle));
            sine[k] = static_cast<float>(std::sin(angle));
        }
    }
};

const SpinTables& GetSpinTables() {
    static const SpinTables tables;
    return tables;
}

// The Bresenham line from (x0, y0) with direction (dx, dy): calls visit(x, y) for at most `limit`
// positions and ends early at the first position for which inside(x, y) is false. Returns the
// number of positions visited.
template <typename Inside, typename Visit>
inline int32_t WalkLine(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit, const Inside& inside,
                        const Visit& visit) {
    const int32_t sx = (dx > 0) - (dx < 0);
    const int32_t sy = (dy > 0) - (dy < 0);
    const int32_t adx = std::abs(dx);
    const int32_t ady = std::abs(dy);
    const bool majorIsX = adx >= ady;
    const int64_t major = majorIsX ? adx : ady;
    const int64_t minor = majorIsX ? ady : adx;
    int64_t err = 2 * minor - major;
    int32_t x = x0;
    int32_t y = y0;
    int32_t count = 0;
    while (count < limit) {
        if (err >= 0 && major != 0) {
            while (err >= 0) {
                if (majorIsX)
                    y += sy;
                else
                    x += sx;
                err -= 2 * major;
            }
            // The minor step may leave the plane too (at its edge rows or columns).
            if (!inside(x, y)) break;
        }
        visit(x, y);
        ++count;
        if (majorIsX)
            x += sx;
        else
            y += sy;
        if (!inside(x, y)) break;
        err += 2 * minor;
    }
    return count;
}

// Mean of at most `limit` bytes sample(x, y) on the line from (x0, y0); false when no sample was
// taken.
template <typename Sample>
bool WalkMean(int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t limit,
              const Sample& sample, uint8_t& mean) {
    int64_t sum = 0;
    const int32_t count = WalkLine(
        x0, y0, dx, dy, limit, [&](int32_t x, int32_t y) { return x >= 0 && x < width && y >= 0 && y < height; },
        [&](int32_t x, int32_t y) { sum += sample(x, y); });
    if (count < 1) return false;
    mean = static_cast<uint8_t>(sum / count);
    return true;
}

// Mean of at most `limit` copy bytes on the line from (x0, y0); false when no sample was taken.
bool LineWalkMean(const uint8_t* copy, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t dx,
                  int32_t dy, int32_t limit, uint8_t& mean) {
    return WalkMean(
        width, height, x0, y0, dx, dy, limit,
        [&](int32_t x, int32_t y) { return copy[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; },
        mean);
}

// Sums of each row and of each column of a plane over a window of columns begin .. end - 1,
// modulo 2^16: the sum of up to 257 consecutive bytes of a row or a column is the difference of
// two entries. Row sums are kept column by column (rows[(x - begin) * H + y] is the sum of the
// bytes begin .. x - 1 of row y, span + 1 columns of H), column sums row by row
// (columns[y * span + x - begin] is the sum of the first y bytes of column x, H + 1 rows of span):
// in both, the entries of neighbouring lines at one position are adjacent, so one four-byte read
// gives both. Windows of equal begin and span address their entries alike.
struct PrefixSums {
    const uint16_t* rows;
    const uint16_t* columns;
    int32_t begin;
    int32_t span;
};

constexpr int32_t kLongestPrefixRun = 257;  // 257 * 255 < 2^16

size_t PrefixSumEntries(int32_t span, int32_t height) {
    // One more, which four-byte reads of the last entry touch.
    return static_cast<size_t>(height) * static_cast<size_t>(span + 1) +
           static_cast<size_t>(height + 1) * static_cast<size_t>(span) + 1;
}

#ifdef LUMETTO_KERNELS_AVX2
// The 16 x 16 bytes in[0..15] transposed: out[c] holds byte c of every row.
__attribute__((target("avx2"))) inline void TransposeBytes16(const __m128i* in, __m128i* out) {
    __m128i a[16], b[16];
    for (int k = 0; k < 8; ++k) {
        a[k] = _mm_unpacklo_epi8(in[2 * k], in[2 * k + 1]);
        a[k + 8] = _mm_unpackhi_epi8(in[2 * k], in[2 * k + 1]);
    }
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k) {
            b[8 * h + k] = _mm_unpacklo_epi16(a[8 * h + 2 * k], a[8 * h + 2 * k + 1]);
            b[8 * h + k + 4] = _mm_unpackhi_epi16(a[8 * h + 2 * k], a[8 * h + 2 * k + 1]);
        }
    for (int q = 0; q < 4; ++q)
        for (int k = 0; k < 2; ++k) {
            a[4 * q + k] = _mm_unpacklo_epi32(b[4 * q + 2 * k], b[4 * q + 2 * k + 1]);
            a[4 * q + k + 2] = _mm_unpackhi_epi32(b[4 * q + 2 * k], b[4 * q + 2 * k + 1]);
        }
    for (int e = 0; e < 8; ++e) {
        out[2 * e] = _mm_unpacklo_epi64(a[2 * e], a[2 * e + 1]);
        out[2 * e + 1] = _mm_unpackhi_epi64(a[2 * e], a[2 * e + 1]);
    }
}

// The row sums of 32 rows from `first` (rows W bytes apart) over columns 0 .. count - 1
// (count % 16 == 0), continuing sums[]: out + (x + 1) * H gets the 32 sums after column x.
__attribute__((target("avx2"))) void RowSums32Avx2(const uint8_t* first, size_t W, size_t count, size_t H,
                                                  uint16_t* out, uint16_t* sums) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 16));
    for (size_t x = 0; x < count; x += 16) {
        __m128i rows[16], columns[2][16];
        for (int half = 0; half < 2; ++half) {
            for (size_t r = 0; r < 16; ++r)
                rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + (16 * half + r) * W + x));
            TransposeBytes16(rows, columns[half]);
        }
        for (size_t c = 0; c < 16; ++c) {
            low = _mm256_add_epi16(low, _mm256_cvtepu8_epi16(columns[0][c]));
            high = _mm256_add_epi16(high, _mm256_cvtepu8_epi16(columns[1][c]));
            uint16_t* at = out + (x + c + 1) * H;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16), high);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), high);
}
#endif

// The prefix sums of the columns begin .. end - 1 of a plane, written to `storage`
// (PrefixSumEntries(end - begin, height) entries).
PrefixSums BuildPrefixSums(const uint8_t* plane, int32_t width, int32_t height, int32_t begin, int32_t end,
                           uint16_t* storage) {
    const size_t span = static_cast<size_t>(end - begin);
    uint16_t* rows = storage;
    uint16_t* columns = rows + static_cast<size_t>(height) * (span + 1);
    const size_t W = static_cast<size_t>(width);
    const size_t H = static_cast<size_t>(height);
    const uint8_t* first = plane + begin;
    // Rows in blocks of 32, so that each column of the block is written as one piece.
    constexpr int kRowBlock = 32;
    ForRowRanges((height + kRowBlock - 1) / kRowBlock, [&](int firstBlock, int endBlock) {
        for (int block = firstBlock; block < endBlock; ++block) {
            const size_t y0 = static_cast<size_t>(block) * kRowBlock;
            const size_t n = std::min(H - y0, static_cast<size_t>(kRowBlock));
            uint16_t sums[kRowBlock] = {};
            std::fill_n(rows + y0, n, uint16_t(0));
            size_t x = 0;
#ifdef LUMETTO_KERNELS_AVX2
            // Sixteen columns of 32 rows at a time, transposed in registers.
            if (n == kRowBlock && CanUseAvx2()) {
                x = span - span % 16;
                RowSums32Avx2(first + y0 * W, W, x, H, rows + y0, sums);
            }
#endif
            for (; x < span; ++x) {
                uint16_t* out = rows + (x + 1) * H + y0;
                for (size_t r = 0; r < n; ++r) out[r] = sums[r] = static_cast<uint16_t>(sums[r] + first[(y0 + r) * W + x]);
            }
        }
    });
    // Columns in blocks of 256, each block down the whole plane.
    constexpr int kBlock = 256;
    ForRowRanges(static_cast<int>((span + kBlock - 1) / kBlock), [&](int firstBlock, int endBlock) {
        for (int block = firstBlock; block < endBlock; ++block) {
            const size_t x0 = static_cast<size_t>(block) * kBlock;
            const size_t n = std::min(span - x0, static_cast<size_t>(kBlock));
            std::fill_n(columns + x0, n, uint16_t(0));
            for (size_t y = 0; y < H; ++y) {
                const uint8_t* in = first + y * W + x0;
                const uint16_t* above = columns + y * span + x0;
                uint16_t* out = columns + (y + 1) * span + x0;
                for (size_t x = 0; x < n; ++x) out[x] = static_cast<uint16_t>(above[x] + in[x]);
            }
        }
    });
    return {rows, columns, begin, static_cast<int32_t>(span)};
}

// The prefix sums of a whole plane in the shared scratch block; std::bad_alloc when it cannot be
// had (the renderer logs it and gives no image).
PrefixSums BuildPrefixSums(const uint8_t* plane, int32_t width, int32_t height, SharedScratch& buffer) {
    uint8_t* bytes = nullptr;
    if (!g_failAllocationsForTesting.load()) bytes = buffer.get(PrefixSumEntries(width, height) * sizeof(uint16_t));
    if (!bytes) throw std::bad_alloc();
    return BuildPrefixSums(plane, width, height, 0, width, reinterpret_cast<uint16_t*>(bytes));
}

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

// The quotient sum / divisor for every sum a mean of `divisor` bytes can have; empty when that
// table would be large.
std::vector<uint8_t> QuotientTable(int32_t divisor) {
    std::vector<uint8_t> table;
    if (divisor < 1 || divisor > 4096) return table;
    table.resize(static_cast<size_t>(255 * divisor + 1));
    for (size_t sum = 0; sum < table.size(); ++sum) table[sum] = static_cast<uint8_t>(sum / size_t(divisor));
    return table;
}

#define LUMETTO_ALWAYS_INLINE inline __attribute__((always_inline))

// acc[x] += row[x] for x < n; the loop is built for AVX2 and for the base instruction set.
template <typename Sum>
LUMETTO_ALWAYS_INLINE void AddRowBody(Sum* acc, const uint8_t* row, int32_t n) {
    for (int32_t x = 0; x < n; ++x) acc[x] = static_cast<Sum>(acc[x] + row[x]);
}
template <typename Sum>
void AddRowBase(Sum* acc, const uint8_t* row, int32_t n) {
    AddRowBody(acc, row, n);
}
#ifdef LUMETTO_KERNELS_AVX2
template <typename Sum>
__attribute__((target("avx2"))) void AddRowAvx2(Sum* acc, const uint8_t* row, int32_t n) {
    AddRowBody(acc, row, n);
}
#endif
template <typename Sum>
void AddRow(Sum* acc, const uint8_t* row, int32_t n) {
#ifdef LUMETTO_KERNELS_AVX2
    if (CanUseAvx2()) return AddRowAvx2(acc, row, n);
#endif
    AddRowBase(acc, row, n);
}

}  // namespace

void SetKernelAllocationFailureForTesting(bool fail) { g_failAllocationsForTesting = fail; }

void SetSpinLanesForTesting(int32_t lanes) { g_spinLanesForTesting = lanes; }

void ParallelRows(int32_t rows, const std::function<void(int32_t)>& body) {
    if (rows <= 0) return;
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) body(y);
    });
}

void GaussBlurPlane(uint8_t* plane, int32_t width, int32_t height, float radius) {
    GaussBlurPlanes(&plane, 1, width, height, radius);
}

void GaussBlurPlanes(uint8_t* const* planes, int32_t count, int32_t width, int32_t height, float radius) {
    if (count < 1) return;
    for (int32_t p = 0; p < count; ++p)
        if (!PlaneIsUsable(planes[p], width, height)) return;
    if (!(radius >= 0.0f)) return;  // negative (or NaN): invalid kernel size
    const double half = std::trunc(static_cast<double>(radius));
    if (half >= width || half >= height) return;
    const uint32_t size = 2u * static_cast<uint32_t>(half) + 1u;
    SeparableGaussianBlurPlanes(planes, static_cast<uint32_t>(count), static_cast<uint32_t>(width),
                                static_cast<uint32_t>(height), size);
}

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

namespace {

#ifdef LUMETTO_KERNELS_AVX2
// Adds the first three bytes of the pixels of four samples, rows[i][4 * columns[i][x]], to
// sums[c][x], eight columns at a time; returns where it stopped.
__attribute__((target("avx2"))) int32_t ZoomPixelSumsOfFourAvx2(const uint8_t* const* rows,
                                                                 const int32_t* const* columns, int32_t width,
                                                                 int32_t* const* sums) {
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums[0] + x));
        __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums[1] + x));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums[2] + x));
        for (int32_t i = 0; i < 4; ++i) {
            const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns[i] + x));
            const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(rows[i]), at, 4);
            r = _mm256_add_epi32(r, _mm256_and_si256(v, lowByte));
            g = _mm256_add_epi32(g, _mm256_and_si256(_mm256_srli_epi32(v, 8), lowByte));
            b = _mm256_add_epi32(b, _mm256_and_si256(_mm256_srli_epi32(v, 16), lowByte));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[0] + x), r);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[1] + x), g);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[2] + x), b);
    }
    return x;
}
#endif

// The zoom blur's walks of up to `most` samples toward the centre, shared by planes blurred with
// any number of samples up to that. In the fast form sample k of column x lies in column
// columnOf[k * W + x] until the walk leaves the plane at columnSteps[x]; every row has the same
// for its rows. The tables hold the plain form's truncations, so the walk reads the same bytes.
class ZoomWalks {
public:
    ZoomWalks(int32_t width, int32_t height, int32_t most, float centerX, float centerY)
        : width_(width), height_(height), centerX_(centerX), centerY_(centerY) {
        for (int32_t k = 0; k < most; ++k) factors_.push_back(1.0f - 0.015f * static_cast<float>(k));
        fast_ = _UseFastKernels.load() && int64_t(most) * width <= (int64_t(1) << 22);
        if (!fast_) return;
        const float W = static_cast<float>(width);
        columnOf_.resize(static_cast<size_t>(most) * static_cast<size_t>(width));
        columnSteps_.assign(static_cast<size_t>(width), most);
        ParallelRows(width, [&](int32_t x) {
            const float dx = static_cast<float>(x) - centerX;
            for (int32_t k = 0; k < most; ++k) {
                const float xf = std::trunc(dx * factors_[static_cast<size_t>(k)] + centerX);
                if (!(xf >= 0.0f && xf < W)) {
                    columnSteps_[static_cast<size_t>(x)] = k;
                    break;
                }
                columnOf_[static_cast<size_t>(k) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                    static_cast<int32_t>(xf);
            }
        });
        fewestColumnSteps_ = width > 0 ? *std::min_element(columnSteps_.begin(), columnSteps_.end()) : 0;
    }

    // Visits the samples k < n of the walk from column x of a row dy below the centre, up to the
    // first outside the image, as visit(row, column); how many it visited.
    template <typename Visit>
    int32_t Walk(int32_t x, float dy, int32_t n, const Visit& visit) const {
        const float W = static_cast<float>(width_);
        const float H = static_cast<float>(height_);
        const float dx = static_cast<float>(x) - centerX_;
        int32_t count = 0;
        for (int32_t k = 0; k < n; ++k) {
            const float e = factors_[static_cast<size_t>(k)];
            // trunc toward zero: anything above -1 still lands in row or column 0.
            const float yf = std::trunc(dy * e + centerY_);
            if (!(yf >= 0.0f && yf < H)) break;
            const float xf = std::trunc(dx * e + centerX_);
            if (!(xf >= 0.0f && xf < W)) break;
            visit(static_cast<size_t>(yf), static_cast<size_t>(xf));
            ++count;
        }
        return count;
    }

    // The rows (from `first`, rowBytes apart) of the samples k < n of the walks of a row dy below
    // the centre, up to the first sample outside the image; how many there are.
    int32_t WalkRows(const uint8_t* first, size_t rowBytes, float dy, int32_t n,
                     std::vector<const uint8_t*>& rowOf) const {
        rowOf.resize(static_cast<size_t>(n));
        const float H = static_cast<float>(height_);
        for (int32_t k = 0; k < n; ++k) {
            const float yf = std::trunc(dy * factors_[static_cast<size_t>(k)] + centerY_);
            if (!(yf >= 0.0f && yf < H)) return k;
            rowOf[static_cast<size_t>(k)] = first + static_cast<size_t>(yf) * rowBytes;
        }
        return n;
    }

    // Row y of the blur of walks of at most n samples (n up to `most`) over source into out;
    // a byte whose walk takes no sample is not written.
    void Row(const uint8_t* source, int32_t y, int32_t n, uint8_t* out) const {
        const int32_t width = width_;
        const float dy = static_cast<float>(y) - centerY_;
        if (fast_) {
            const std::vector<int32_t>& columnOf = columnOf_;
            const std::vector<int32_t>& columnSteps = columnSteps_;
            thread_local std::vector<const uint8_t*> rowOf;
            const int32_t rowSteps = WalkRows(source, static_cast<size_t>(width), dy, n, rowOf);
            // The row's sums taken sample by sample along the row (the integer sums in any order),
            // four samples a sweep where every column still has them.
            thread_local std::vector<int32_t> sumStore;
            sumStore.assign(static_cast<size_t>(width), 0);
            int32_t* sums = sumStore.data();
            int32_t k = 0;
            for (; k + 4 <= std::min(rowSteps, fewestColumnSteps_); k += 4) {
                const uint8_t* rows[4] = {rowOf[size_t(k)], rowOf[size_t(k) + 1], rowOf[size_t(k) + 2], rowOf[size_t(k) + 3]};
                const int32_t* columns[4];
                for (int32_t i = 0; i < 4; ++i) columns[i] = columnOf.data() + static_cast<size_t>(k + i) * static_cast<size_t>(width);
                for (int32_t x = 0; x < width; ++x)
                    sums[x] += rows[0][columns[0][x]] + rows[1][columns[1][x]] + rows[2][columns[2][x]] + rows[3][columns[3][x]];
            }
            for (; k < rowSteps; ++k) {
                const uint8_t* row = rowOf[static_cast<size_t>(k)];
                const int32_t* column = columnOf.data() + static_cast<size_t>(k) * static_cast<size_t>(width);
                for (int32_t x = 0; x < width; ++x)
                    if (k < columnSteps[static_cast<size_t>(x)]) sums[x] += row[column[x]];
            }
            // The quotient in floats is the integer one while sums stay below 2^24 (255 * steps),
            // as a fraction is then at least 1/steps from the next whole number, far more than the
            // division's error; longer walks divide whole numbers.
            constexpr int32_t kStepsOfExactFloatSums = (1 << 24) / 255;
            for (int32_t x = 0; x < width; ++x) {
                const int32_t steps = std::min(rowSteps, columnSteps[static_cast<size_t>(x)]);
                if (steps > kStepsOfExactFloatSums)
                    out[x] = static_cast<uint8_t>(sums[x] / steps);
                else if (steps > 0)
                    out[x] = static_cast<uint8_t>(static_cast<int32_t>(static_cast<float>(sums[x]) / static_cast<float>(steps)));
            }
            return;
        }
        for (int32_t x = 0; x < width; ++x) {
            int64_t sum = 0;
            const int32_t count =
                Walk(x, dy, n, [&](size_t row, size_t column) { sum += source[row * static_cast<size_t>(width) + column]; });
            if (count > 0) out[x] = static_cast<uint8_t>(sum / count);
        }
    }

    // Row y of the blur of the first three bytes of four-byte pixels, as Row of the three planes
    // split from them, into out[0..2], every byte written (a pixel whose walk takes no sample
    // keeps its own).
    void RowOfPixels(const uint8_t* pixels, int32_t y, int32_t n, uint8_t* const* out) const {
        const int32_t width = width_;
        const float dy = static_cast<float>(y) - centerY_;
        const size_t rowBytes = 4 * static_cast<size_t>(width);
        if (!fast_) {
            for (int32_t x = 0; x < width; ++x) {
                int64_t sum[3] = {};
                const int32_t count = Walk(x, dy, n, [&](size_t row, size_t column) {
                    const uint8_t* pixel = pixels + row * rowBytes + 4 * column;
                    for (int32_t c = 0; c < 3; ++c) sum[c] += pixel[c];
                });
                const uint8_t* own = pixels + static_cast<size_t>(y) * rowBytes + 4 * static_cast<size_t>(x);
                for (int32_t c = 0; c < 3; ++c) out[c][x] = count > 0 ? static_cast<uint8_t>(sum[c] / count) : own[c];
            }
            return;
        }
        const std::vector<int32_t>& columnOf = columnOf_;
        const std::vector<int32_t>& columnSteps = columnSteps_;
        thread_local std::vector<const uint8_t*> rowOf;
        const int32_t rowSteps = WalkRows(pixels, rowBytes, dy, n, rowOf);
        thread_local std::vector<int32_t> sumStore;
        sumStore.assign(3 * static_cast<size_t>(width), 0);
        int32_t* sums[3] = {sumStore.data(), sumStore.data() + width, sumStore.data() + 2 * static_cast<size_t>(width)};
        int32_t k = 0;
        for (; k + 4 <= std::min(rowSteps, fewestColumnSteps_); k += 4) {
            const uint8_t* rows[4] = {rowOf[size_t(k)], rowOf[size_t(k) + 1], rowOf[size_t(k) + 2], rowOf[size_t(k) + 3]};
            const int32_t* columns[4];
            for (int32_t i = 0; i < 4; ++i) columns[i] = columnOf.data() + static_cast<size_t>(k + i) * static_cast<size_t>(width);
            int32_t x = 0;
#ifdef LUMETTO_KERNELS_AVX2
            if (CanUseAvx2()) x = ZoomPixelSumsOfFourAvx2(rows, columns, width, sums);
#endif
            for (; x < width; ++x)
                for (int32_t i = 0; i < 4; ++i) {
                    const uint8_t* pixel = rows[i] + 4 * static_cast<size_t>(columns[i][x]);
                    for (int32_t c = 0; c < 3; ++c) sums[c][x] += pixel[c];
                }
        }
        for (; k < rowSteps; ++k) {
            const uint8_t* row = rowOf[static_cast<size_t>(k)];
            const int32_t* column = columnOf.data() + static_cast<size_t>(k) * static_cast<size_t>(width);
            for (int32_t x = 0; x < width; ++x)
                if (k < columnSteps[static_cast<size_t>(x)])
                    for (int32_t c = 0; c < 3; ++c) sums[c][x] += row[4 * static_cast<size_t>(column[x]) + c];
        }
        constexpr int32_t kStepsOfExactFloatSums = (1 << 24) / 255;
        const int32_t* steps = columnSteps.data();
        if (rowSteps <= kStepsOfExactFloatSums && rowSteps > 0 && fewestColumnSteps_ > 0) {
            // Every walk takes from 1 to kStepsOfExactFloatSums samples: quotients in floats.
            for (int32_t c = 0; c < 3; ++c) {
                const int32_t* sum = sums[c];
                uint8_t* to = out[c];
                for (int32_t x = 0; x < width; ++x)
                    to[x] = static_cast<uint8_t>(static_cast<int32_t>(
                        static_cast<float>(sum[x]) / static_cast<float>(std::min(rowSteps, steps[x]))));
            }
            return;
        }
        const uint8_t* own = pixels + static_cast<size_t>(y) * rowBytes;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t taken = std::min(rowSteps, steps[x]);
            for (int32_t c = 0; c < 3; ++c) {
                if (taken > kStepsOfExactFloatSums)
                    out[c][x] = static_cast<uint8_t>(sums[c][x] / taken);
                else if (taken > 0)
                    out[c][x] = static_cast<uint8_t>(
                        static_cast<int32_t>(static_cast<float>(sums[c][x]) / static_cast<float>(taken)));
                else
                    out[c][x] = own[4 * static_cast<size_t>(x) + c];
            }
        }
    }

private:
    int32_t width_;
    int32_t height_;
    float centerX_;
    float centerY_;
    std::vector<float> factors_;
    bool fast_ = false;
    std::vector<int32_t> columnOf_;
    std::vector<int32_t> columnSteps_;
    int32_t fewestColumnSteps_ = 0;
};

// The zoom blur's number of samples for a length; 0 when the plane stays as it is.
int32_t ZoomSamples(float length) {
    const float half = length * 0.5f;
    return half >= 1.0f ? TruncClamped(half, 0.0f, kMaxSamples) : 0;
}

// For every row y (split over threads): rows(y, buffer, made) makes row y of each of `count`
// planes (1 to 3), in a buffer of the calling thread of 3 * `width` bytes, and sets made[p] to
// where plane p's row is; sink takes the rows. shouldStop (may be null) is asked between rows;
// false when it stopped.
template <typename MakeRows>
bool RowsOfPlanesToSink(int32_t width, int32_t height, bool (*shouldStop)(), const PlaneRowSink& sink,
                        const MakeRows& rows) {
    // Its rows' buffers fail with the kernels' copies.
    if (g_failAllocationsForTesting.load()) throw std::bad_alloc();
    std::atomic<bool> stopped{false};
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& range) {
        thread_local std::vector<uint8_t> store;
        store.resize(3 * static_cast<size_t>(width));
        for (int32_t y = range.start; y < range.end; ++y) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (shouldStop && shouldStop()) {
                stopped = true;
                return;
            }
            const uint8_t* made[3] = {};
            rows(y, store.data(), made);
            sink(y, made);
        }
    });
    return !stopped.load();
}

// RowsOfPlanesToSink with each plane's row made on its own: row(p, y, buffer) makes row y of
// plane p in `width` bytes of buffer and returns where that row's bytes are.
template <typename MakeRow>
bool RowsToSink(int32_t count, int32_t width, int32_t height, bool (*shouldStop)(), const PlaneRowSink& sink,
                const MakeRow& row) {
    return RowsOfPlanesToSink(width, height, shouldStop, sink, [&](int32_t y, uint8_t* buffer, const uint8_t** made) {
        for (int32_t p = 0; p < count; ++p) made[p] = row(p, y, buffer + static_cast<size_t>(p) * width);
    });
}

// Where `count` planes can be blurred into rows: 1 to 3 of them, each with a source.
bool PlanesAreUsable(const uint8_t* const* planes, int32_t count, int32_t width, int32_t height) {
    if (count < 1 || count > 3) return false;
    for (int32_t p = 0; p < count; ++p)
        if (!PlaneIsUsable(planes[p], width, height)) return false;
    return true;
}

}  // namespace

void ZoomBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float centerX, float centerY) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const int32_t n = ZoomSamples(length);
    if (n < 1) return;
    const KeptPlaneCopy copy(plane, width, height);
    const ZoomWalks walks(width, height, n, centerX, centerY);
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t y) {
        walks.Row(source, y, n, plane + static_cast<size_t>(y) * static_cast<size_t>(width));
    });
}

bool ZoomBlurPlanesToRows(const uint8_t* const* sources, const float* lengths, int32_t count, int32_t width,
                          int32_t height, float centerX, float centerY, bool (*shouldStop)(),
                          const PlaneRowSink& sink) {
    if (!PlanesAreUsable(sources, count, width, height)) return true;
    int32_t samples[3];
    int32_t most = 0;
    for (int32_t p = 0; p < count; ++p) most = std::max(most, samples[p] = ZoomSamples(lengths[p]));
    const ZoomWalks walks(width, height, most, centerX, centerY);
    return RowsToSink(count, width, height, shouldStop, sink, [&](int32_t p, int32_t y, uint8_t* buffer) {
        const uint8_t* own = sources[p] + static_cast<size_t>(y) * static_cast<size_t>(width);
        if (samples[p] < 1) return own;
        std::memcpy(buffer, own, static_cast<size_t>(width));
        walks.Row(sources[p], y, samples[p], buffer);
        return static_cast<const uint8_t*>(buffer);
    });
}

bool ZoomBlurPixelsToRows(const uint8_t* pixels, float length, int32_t width, int32_t height, float centerX,
                          float centerY, bool (*shouldStop)(), const PlaneRowSink& sink) {
    if (pixels == nullptr || width <= 0 || height <= 0) return true;
    const int32_t n = ZoomSamples(length);
    const ZoomWalks walks(width, height, std::max(n, 1), centerX, centerY);
    const size_t rowBytes = 4 * static_cast<size_t>(width);
    return RowsOfPlanesToSink(width, height, shouldStop, sink, [&](int32_t y, uint8_t* buffer, const uint8_t** made) {
        uint8_t* outs[3];
        const uint8_t* row = pixels + static_cast<size_t>(y) * rowBytes;
        for (int32_t c = 0; c < 3; ++c) {
            made[c] = outs[c] = buffer + static_cast<size_t>(c) * static_cast<size_t>(width);
            if (n < 1)
                for (int32_t x = 0; x < width; ++x) outs[c][x] = row[4 * static_cast<size_t>(x) + c];
        }
        if (n >= 1) walks.RowOfPixels(pixels, y, n, outs);
    });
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

namespace {

// The motion blur's lines of L samples in the direction (dx, dy), from every pixel. In the fast
// form the pixels whose whole line lies inside the plane share its offsets, so their part of a
// row is the sum of L shifted source rows, divided by L; the others, and every pixel in the plain
// form, walk their line.
class MotionLines {
public:
    MotionLines(int32_t width, int32_t height, float length, float angle) : width_(width), height_(height) {
        const double radians = static_cast<double>(angle) / 180.0 * static_cast<double>(3.141592f);
        const float s = static_cast<float>(std::sin(radians));
        const float c = static_cast<float>(std::cos(radians));
        const float steps = length / (2.0f * _PreviewScale.load());
        if (!(steps >= 1.0f)) return;
        L_ = TruncClamped(steps, 0.0f, kMaxSamples);
        dx_ = static_cast<int32_t>(c * static_cast<float>(L_));
        dy_ = static_cast<int32_t>(s * static_cast<float>(L_));
        fast_ = _UseFastKernels.load() && L_ <= (1 << 16);
        if (fast_) FindInsidePixels();
    }

    // The samples of a line; 0 when the plane stays as it is.
    int32_t Samples() const { return L_; }

    // Row y of the blur of source into out; a byte whose line takes no sample is not written.
    void Row(const uint8_t* source, int32_t y, uint8_t* out) const {
        if (!fast_ || y < y0_ || y >= y1_ || x1_ <= x0_) return Walk(source, y, 0, width_, out);
        Walk(source, y, 0, x0_, out);
        if (L_ <= 257)
            InsideRow<uint16_t>(source, y, out);
        else
            InsideRow<uint32_t>(source, y, out);
        Walk(source, y, x1_, width_, out);
    }

private:
    // The pixels x0 .. x1 - 1 of row y, the plain walk for each.
    void Walk(const uint8_t* source, int32_t y, int32_t x0, int32_t x1, uint8_t* out) const {
        for (int32_t x = x0; x < x1; ++x) LineWalkMean(source, width_, height_, x, y, dx_, dy_, L_, out[x]);
    }

    template <typename Sum>
    void InsideRow(const uint8_t* source, int32_t y, uint8_t* out) const {
        const int32_t width = width_;
        std::vector<Sum> sums(static_cast<size_t>(x1_ - x0_), 0);
        for (size_t i = 0; i < offsetX_.size(); ++i)
            AddRow(sums.data(), source + static_cast<ptrdiff_t>(y + offsetY_[i]) * width + x0_ + offsetX_[i], x1_ - x0_);
        out += x0_;
        for (int32_t x = 0; x < x1_ - x0_; ++x)
            out[x] = quotient_.empty() ? static_cast<uint8_t>(sums[static_cast<size_t>(x)] / static_cast<Sum>(L_))
                                       : quotient_[sums[static_cast<size_t>(x)]];
    }

    void FindInsidePixels() {
        WalkLine(
            0, 0, dx_, dy_, L_, [](int32_t, int32_t) { return true; },
            [&](int32_t x, int32_t y) {
                offsetX_.push_back(x);
                offsetY_.push_back(y);
            });
        const auto [minX, maxX] = std::minmax_element(offsetX_.begin(), offsetX_.end());
        const auto [minY, maxY] = std::minmax_element(offsetY_.begin(), offsetY_.end());
        // Pixel x of a row is inside when x + minX >= 0 and x + maxX < W (and the same for rows); the
        // walk's bounds test after its last sample looks one major step further.
        const int32_t stepX = (dx_ > 0) - (dx_ < 0);
        const int32_t stepY = (dy_ > 0) - (dy_ < 0);
        const bool majorIsX = std::abs(dx_) >= std::abs(dy_);
        const int32_t endX = offsetX_.back() + (majorIsX ? stepX : 0);
        const int32_t endY = offsetY_.back() + (majorIsX ? 0 : stepY);
        x0_ = std::max({0, -*minX, -endX});
        x1_ = std::min({width_, width_ - *maxX, width_ - endX});
        y0_ = std::max({0, -*minY, -endY});
        y1_ = std::min({height_, height_ - *maxY, height_ - endY});
        quotient_ = QuotientTable(L_);
    }

    int32_t width_;
    int32_t height_;
    int32_t L_ = 0;
    int32_t dx_ = 0;
    int32_t dy_ = 0;
    bool fast_ = false;
    std::vector<int32_t> offsetX_;
    std::vector<int32_t> offsetY_;
    int32_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
    std::vector<uint8_t> quotient_;
};

}  // namespace

void MotionBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float angle) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const MotionLines lines(width, height, length, angle);
    if (lines.Samples() < 1) return;
    const KeptPlaneCopy copy(plane, width, height);
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t y) {
        lines.Row(source, y, plane + static_cast<size_t>(y) * static_cast<size_t>(width));
    });
}

bool MotionBlurPlanesToRows(const uint8_t* const* sources, const float* lengths, int32_t count, int32_t width,
                            int32_t height, float angle, bool (*shouldStop)(), const PlaneRowSink& sink) {
    if (!PlanesAreUsable(sources, count, width, height)) return true;
    std::vector<MotionLines> lines;
    for (int32_t p = 0; p < count; ++p) lines.emplace_back(width, height, lengths[p], angle);
    return RowsToSink(count, width, height, shouldStop, sink, [&](int32_t p, int32_t y, uint8_t* buffer) {
        const uint8_t* own = sources[p] + static_cast<size_t>(y) * static_cast<size_t>(width);
        if (lines[static_cast<size_t>(p)].Samples() < 1) return own;
        std::memcpy(buffer, own, static_cast<size_t>(width));
        lines[static_cast<size_t>(p)].Row(sources[p], y, buffer);
        return static_cast<const uint8_t*>(buffer);
    });
}

namespace {

// The noise blur's per-pixel line, from the pixel's noise value n, for one plane.
struct NoiseLine {
    float length;
    float k;  // length / 70
};

// The line of `L` samples in the direction (dx, dy) that a pixel with noise value n averages;
// false when it is too short to blur.
inline bool NoiseLineOf(float n, const NoiseLine& line, float A, int32_t& L, int32_t& dx, int32_t& dy) {
    const float steps = (n + 1.0f) * 0.5f * line.length;
    if (!(steps >= 1.0f)) return false;
    L = TruncClamped(steps, 0.0f, kMaxSamples);
    const float theta = (n * line.k + 1.0f) * A;
    dx = TruncClamped(std::cos(theta) * static_cast<float>(L), -kMaxSamples, kMaxSamples);
    dy = TruncClamped(std::sin(theta) * static_cast<float>(L), -kMaxSamples, kMaxSamples);
    return true;
}

// NoiseLineOf of n pixels of fractal noise noise[l] (before the division by 1.5): L[l], dx[l],
// dy[l], with L[l] 0 where it gives no line; the cosines and sines in lanes (the library's values).
struct NoiseLines {
    std::vector<int32_t> L, dx, dy;
    std::vector<float> theta, cosine, sine;

    void Of(const float* noise, int32_t n, const NoiseLine& line, float A) {
        const size_t size = static_cast<size_t>(n);
        if (L.size() < size) {
            for (std::vector<int32_t>* v : {&L, &dx, &dy}) v->resize(size);
            for (std::vector<float>* v : {&theta, &cosine, &sine}) v->resize(size);
        }
#ifdef LUMETTO_KERNELS_AVX2
        if (CanUseAvx2()) {
            StepsAndAnglesAvx2(noise, size, line, A);
            SinCosLanes(theta.data(), sine.data(), cosine.data(), n);
            OffsetsAvx2(size);
            return;
        }
#endif
        StepsAndAngles(noise, size, line, A);
        SinCosLanes(theta.data(), sine.data(), cosine.data(), n);
        Offsets(size);
    }

    __attribute__((always_inline)) void StepsAndAngles(const float* noise, size_t size, const NoiseLine& line, float A) {
        int32_t* const steps = L.data();
        float* const angles = theta.data();
        for (size_t l = 0; l < size; ++l) {
            const float v = noise[l] / 1.5f;
            const float samples = (v + 1.0f) * 0.5f * line.length;
            steps[l] = samples >= 1.0f ? TruncClamped(samples, 0.0f, kMaxSamples) : 0;
            angles[l] = (v * line.k + 1.0f) * A;
        }
    }

    __attribute__((always_inline)) void Offsets(size_t size) {
        const int32_t* const steps = L.data();
        for (size_t l = 0; l < size; ++l) {
            const float samples = static_cast<float>(steps[l]);
            dx[l] = TruncClamped(cosine[l] * samples, -kMaxSamples, kMaxSamples);
            dy[l] = TruncClamped(sine[l] * samples, -kMaxSamples, kMaxSamples);
        }
    }

#ifdef LUMETTO_KERNELS_AVX2
    // The same loops, eight lanes wide.
    __attribute__((target("avx2"))) void StepsAndAnglesAvx2(const float* noise, size_t size, const NoiseLine& line,
                                                          float A) {
        StepsAndAngles(noise, size, line, A);
    }
    __attribute__((target("avx2"))) void OffsetsAvx2(size_t size) { Offsets(size); }
#endif
};

// The fractal noise at u = f * (xs + j), v = f * (ys + i) for the n pixels of row i from column
// x0, in buffers of the calling thread kept from call to call.
const float* LineNoise(int32_t n, int32_t x0, int32_t i, float f, float xs, float ys) {
    thread_local std::vector<float> u, v, noise;
    const size_t size = static_cast<size_t>(n);
    if (u.size() < size) u.resize(size), v.resize(size), noise.resize(size);
    for (int32_t k = 0; k < n; ++k) u[static_cast<size_t>(k)] = f * (xs + static_cast<float>(x0 + k));
    std::fill_n(v.begin(), size, f * (ys + static_cast<float>(i)));
    FractalNoise2DLanes(u.data(), v.data(), noise.data(), n);
    return noise.data();
}

// The width of the strips the fast noise blur walks row by row (the fastest of 128, 256, 512 and
// the whole width at 3584 x 2688).
constexpr int32_t kNoiseStripWidth = 256;

// The noise field of a blur: the frequency f and the offsets of the seed.
struct NoiseField {
    float f;
    float xs;
    float ys;
    float A;  // the angle in radians

    NoiseField(float mix, float angle) {
        const float m = mix / 100.0f;
        f = (m * 0.25f + (1.0f - m) * 2.0f) / 50.0f * _PreviewScale.load();
        const float seed = _CurrentParams->randomSeed;
        xs = seed * 123.456f;
        ys = seed * 112.334f;
        A = static_cast<float>(static_cast<double>(angle) / 180.0 * static_cast<double>(3.141592f));
    }
};

// The farthest a noise blur line of a plane of length `length` reaches from its pixel along either
// axis: the fractal noise over 1.5 stays below 1.2 (each octave of the simplex noise is below 0.885
// whatever its corners' gradients), so L < 1.1 * length, and a line of L samples moves at most L
// pixels along either axis.
int32_t NoiseLineReach(float length, int32_t width) {
    return std::min(width, TruncClamped(1.1f * std::fabs(length), 0.0f, kMaxSamples) + 2);
}

// Planes of one line length: each pixel's line and its runs serve all of them.
struct NoisePlaneGroup {
    NoiseLine line;
    int32_t reach;
    int32_t count = 0;
    uint8_t* planes[3];
    uint16_t* storage[3];  // the prefix sums of each plane's window
    uint8_t* staged[3];    // each plane's last `reach` columns of the strip until the next window is built
    PrefixSums sums[3] = {};
    int32_t split = 0;  // the strip's columns from here on are staged
};

// The fast form: strips of columns, each with the prefix sums of the unblurred planes over the
// columns its lines reach; every pixel's noise serves all planes. A strip's last columns, which
// the next window reads, are staged until that window is built. false when shouldStop (asked
// between rows) stopped it.
bool NoiseBlurWindows(uint8_t* const* planes, const float* lengths, int32_t count, int32_t width, int32_t height,
                      const NoiseField& field, bool (*shouldStop)()) {
    NoisePlaneGroup groups[3];
    int32_t groupCount = 0;
    for (int32_t p = 0; p < count; ++p) {
        if (lengths[p] == 0.0f) continue;  // no line reaches one sample: the plane stays
        NoisePlaneGroup* group = std::find_if(groups, groups + groupCount,
                                              [&](const NoisePlaneGroup& g) { return g.line.length == lengths[p]; });
        if (group == groups + groupCount) {
            ++groupCount;
            group->line = {lengths[p], lengths[p] / 70.0f};
            group->reach = NoiseLineReach(lengths[p], width);
        }
        group->planes[group->count++] = planes[p];
    }
    if (groupCount == 0) return true;
    const size_t H = static_cast<size_t>(height);
    const size_t W = static_cast<size_t>(width);
    const auto windowBytes = [&](int32_t span) { return (PrefixSumEntries(span, height) * sizeof(uint16_t) + 63) / 64 * 64; };
    const auto stagedBytes = [&](int32_t reach) { return (static_cast<size_t>(reach) * H + 63) / 64 * 64; };
    // The bytes that strips of `stripWidth` columns take for all planes.
    const auto bytesFor = [&](int32_t stripWidth) {
        size_t bytes = 0;
        for (int32_t g = 0; g < groupCount; ++g) {
            const size_t staged = stripWidth >= width ? 0 : stagedBytes(groups[g].reach);
            bytes += static_cast<size_t>(groups[g].count) *
                     (windowBytes(std::min(width, stripWidth + 2 * groups[g].reach)) + staged);
        }
        return bytes;
    };
    // The widest strips whose windows fit the prefix sums of one whole plane (fewer windows, less
    // of their margins built twice), at least as wide as any line reaches.
    const size_t budget = windowBytes(width);
    int32_t stripWidth = g_noiseWindowColumnsForTesting.load();
    if (stripWidth <= 0)
        for (stripWidth = width; stripWidth > kNoiseStripWidth && bytesFor(stripWidth) > budget;)
            stripWidth -= kNoiseStripWidth / 4;
    for (int32_t g = 0; g < groupCount; ++g) stripWidth = std::max(stripWidth, groups[g].reach);
    const bool oneStrip = stripWidth >= width;
    // Never less than the whole plane's prefix sums, which the scratch block has held so far: the
    // passes that lease it in turn keep finding it large enough.
    SharedScratch buffer;
    uint8_t* block = g_failAllocationsForTesting.load() ? nullptr : buffer.get(std::max(budget, bytesFor(stripWidth)));
    if (!block) throw std::bad_alloc();  // the renderer logs it and gives no image
    for (int32_t g = 0; g < groupCount; ++g) {
        NoisePlaneGroup& group = groups[g];
        const int32_t span = std::min(width, stripWidth + 2 * group.reach);
        for (int32_t k = 0; k < group.count; ++k) {
            group.storage[k] = reinterpret_cast<uint16_t*>(block);
            block += windowBytes(span);
            group.staged[k] = block;
            if (!oneStrip) block += stagedBytes(group.reach);
        }
    }
    // Copies the staged columns of every plane to (toPlane) or from the planes.
    const auto moveStaged = [&](int32_t x1, bool toPlane) {
        ForRowRanges(height, [&](int first, int end) {
            for (int32_t g = 0; g < groupCount; ++g) {
                const NoisePlaneGroup& group = groups[g];
                const size_t n = static_cast<size_t>(x1 - group.split);
                for (int32_t k = 0; k < group.count; ++k)
                    for (size_t y = static_cast<size_t>(first); y < static_cast<size_t>(end); ++y) {
                        uint8_t* inPlane = group.planes[k] + y * W + static_cast<size_t>(group.split);
                        uint8_t* staged = group.staged[k] + y * static_cast<size_t>(group.reach);
                        std::memcpy(toPlane ? inPlane : staged, toPlane ? staged : inPlane, n);
                    }
            }
        });
    };
    const int32_t lanes = g_noiseBlurLanesForTesting.load();
    std::atomic<bool> stopped{false};
    for (int32_t x0 = 0, x1 = 0; x0 < width && !stopped.load(); x0 = x1) {
        const int32_t lastEnd = x1;
        x1 = std::min(width, x0 + stripWidth);
        for (int32_t g = 0; g < groupCount; ++g) {
            NoisePlaneGroup& group = groups[g];
            const int32_t begin = std::max(0, x0 - group.reach);
            const int32_t end = std::min(width, x1 + group.reach);
            for (int32_t k = 0; k < group.count; ++k)
                group.sums[k] = BuildPrefixSums(group.planes[k], width, height, begin, end, group.storage[k]);
        }
        // The previous strip's staged columns, read by this window, go to the planes now.
        if (x0 > 0) moveStaged(lastEnd, true);
        for (int32_t g = 0; g < groupCount; ++g) groups[g].split = x1 < width ? x1 - groups[g].reach : x1;
        if (x1 < width) moveStaged(x1, false);
        PrefixLines lines[3] = {
            PrefixLines(groups[0].sums, groups[0].count, width, height),
            PrefixLines(groups[1].sums, std::max(groups[1].count, 1), width, height),
            PrefixLines(groups[2].sums, std::max(groups[2].count, 1), width, height),
        };
        // Narrower strips row after row: the prefix sums that the lines of neighbouring pixels
        // read lie close together and stay in the cache from one row to the next.
        for (int32_t j0 = x0; j0 < x1 && !stopped.load(); j0 += kNoiseStripWidth) {
            const int32_t j1 = std::min(x1, j0 + kNoiseStripWidth);
            // Where the mean of plane k of group g at (j, i) goes.
            const auto meanAt = [&](int32_t g, int32_t k, int32_t j, int32_t i) {
                const NoisePlaneGroup& group = groups[g];
                const size_t y = static_cast<size_t>(i);
                return j < group.split ? group.planes[k] + y * W + j
                                       : group.staged[k] + y * static_cast<size_t>(group.reach) + (j - group.split);
            };
            // The line of group g from pixel (j, i), of the row's lines `row`.
            const auto walk = [&](int32_t g, int32_t i, int32_t j, const NoiseLines& row) {
                const size_t l = static_cast<size_t>(j - j0);
                if (row.L[l] == 0) return;
                uint8_t* means[3];
                for (int32_t k = 0; k < groups[g].count; ++k) means[k] = meanAt(g, k, j, i);
                lines[g].Mean(j, i, row.dx[l], row.dy[l], row.L[l], means, lanes);
            };
            // The pixels j .. end - 1 of row i of group g, the lines of two neighbours at a time.
            const auto walkGroup = [&](int32_t g, int32_t i, int32_t j, int32_t end, const NoiseLines& row) {
                for (; j + 2 <= end; j += 2) {
                    const size_t l = static_cast<size_t>(j - j0);
                    if (row.L[l] == 0 || row.L[l + 1] == 0) {
                        walk(g, i, j, row);
                        walk(g, i, j + 1, row);
                        continue;
                    }
                    uint8_t* meansA[3];
                    uint8_t* meansB[3];
                    for (int32_t k = 0; k < groups[g].count; ++k) meansA[k] = meanAt(g, k, j, i), meansB[k] = meanAt(g, k, j + 1, i);
                    lines[g].PairMean(j, i, &row.dx[l], &row.dy[l], &row.L[l], meansA, meansB, lanes);
                }
                if (j < end) walk(g, i, j, row);
            };
#ifdef LUMETTO_KERNELS_AVX2
            // Where no wider vectors sum each line's runs, the short lines of eight pixels at a
            // time: neighbours take about as many runs. Long lines keep all lanes on one line,
            // which is faster when neighbouring lines differ more.
            constexpr int32_t kShortLineReach = 200;
            const bool eightLines = lanes >= 16 && CanUseAvx2() && !CanUseAvx512F() &&
                                    std::any_of(groups, groups + groupCount,
                                                [](const NoisePlaneGroup& g) { return g.reach <= kShortLineReach; });
#endif
            ParallelRows(height, [&](int32_t i) {
                if (stopped.load(std::memory_order_relaxed)) return;
                if (shouldStop && shouldStop()) {
                    stopped = true;
                    return;
                }
                const float* noise = LineNoise(j1 - j0, j0, i, field.f, field.xs, field.ys);
                thread_local NoiseLines row[3];
                for (int32_t g = 0; g < groupCount; ++g) row[g].Of(noise, j1 - j0, groups[g].line, field.A);
                // Group after group: the lines of neighbouring pixels of one group are alike.
                for (int32_t g = 0; g < groupCount; ++g) {
                    int32_t j = j0;
#ifdef LUMETTO_KERNELS_AVX2
                    for (; eightLines && groups[g].reach <= kShortLineReach && j + 8 <= j1; j += 8) {
                        const int32_t* L = row[g].L.data() + (j - j0);
                        const int32_t* dx = row[g].dx.data() + (j - j0);
                        const int32_t* dy = row[g].dy.data() + (j - j0);
                        uint8_t eight[3][8];
                        const int32_t joined = lines[g].MeansOfEight(j, i, dx, dy, L, eight);
                        for (int32_t l = 0; l < 8; ++l) {
                            if (L[l] == 0) continue;
                            uint8_t* means[3];
                            for (int32_t k = 0; k < groups[g].count; ++k) means[k] = meanAt(g, k, j + l, i);
                            if (joined >> l & 1)
                                for (int32_t k = 0; k < groups[g].count; ++k) *means[k] = eight[k][l];
                            else
                                lines[g].Mean(j + l, i, dx[l], dy[l], L[l], means, lanes);
                        }
                    }
#endif
                    walkGroup(g, i, j, j1, row[g]);
                }
            });
        }
    }
    return !stopped.load();
}

}  // namespace

void SetNoiseWindowColumnsForTesting(int32_t columns) { g_noiseWindowColumnsForTesting = columns; }
void SetNoiseBlurLanesForTesting(int32_t lanes) { g_noiseBlurLanesForTesting = lanes; }

bool NoiseBlurPlanes(uint8_t* const* planes, const float* lengths, int32_t count, int32_t width, int32_t height,
                     float mix, float angle, bool (*shouldStop)()) {
    if (count < 1 || width <= 0 || height <= 0) return true;
    for (int32_t p = 0; p < count; ++p)
        if (planes[p] == nullptr) return true;
    // The plain form: one plane after the other.
    if (!_UseFastKernels.load()) {
        for (int32_t p = 0; p < count; ++p) {
            NoiseBlurPlane(planes[p], width, height, lengths[p], mix, angle);
            if (shouldStop && shouldStop()) return false;
        }
        return true;
    }
    // Up to three planes at a time share the noise.
    for (int32_t first = 0; first < count; first += 3)
        if (!NoiseBlurWindows(planes + first, lengths + first, std::min(3, count - first), width, height,
                              NoiseField(mix, angle), shouldStop))
            return false;
    return true;
}

void NoiseLineMeansForTesting(const uint8_t* plane, int32_t width, int32_t height, int32_t dx, int32_t dy,
                              int32_t limit, int32_t lanes, uint8_t* out) {
    SharedScratch sums;
    const PrefixLines lines(BuildPrefixSums(plane, width, height, sums), width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t& mean = out[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
            if (lanes > 0)
                lines.Mean(x, y, dx, dy, limit, mean, lanes);
            else
                LineWalkMean(plane, width, height, x, y, dx, dy, limit, mean);
        }
}

int64_t NoiseLinesOfEightForTesting(const uint8_t* plane, int32_t width, int32_t height, const int32_t* dx,
                                    const int32_t* dy, const int32_t* limits, uint8_t* out) {
    SharedScratch sums;
    const PrefixLines lines(BuildPrefixSums(plane, width, height, sums), width, height);
    int64_t summed = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * static_cast<size_t>(width);
        int32_t x = 0;
#ifdef LUMETTO_KERNELS_AVX2
        for (; CanUseAvx2() && x + 8 <= width; x += 8) {
            uint8_t eight[3][8];
            const int32_t joined = lines.MeansOfEight(x, y, dx, dy, limits, eight);
            for (int32_t l = 0; l < 8; ++l) {
                if (joined >> l & 1)
                    row[x + l] = eight[0][l], ++summed;
                else
                    lines.Mean(x + l, y, dx[l], dy[l], limits[l], row[x + l]);
            }
        }
#endif
        for (; x < width; ++x) lines.Mean(x, y, dx[x % 8], dy[x % 8], limits[x % 8], row[x]);
    }
    return summed;
}

void NoiseLinePairsForTesting(const uint8_t* plane, int32_t width, int32_t height, const int32_t* dx,
                              const int32_t* dy, const int32_t* limits, uint8_t* out) {
    SharedScratch sums;
    const PrefixLines lines(BuildPrefixSums(plane, width, height, sums), width, height);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * static_cast<size_t>(width);
        int32_t x = 0;
        for (; x + 2 <= width; x += 2) {
            const int32_t l = x % 8;
            uint8_t* meansA[1] = {&row[x]};
            uint8_t* meansB[1] = {&row[x + 1]};
            lines.PairMean(x, y, dx + l, dy + l, limits + l, meansA, meansB, 8);
        }
        if (x < width) lines.Mean(x, y, dx[x % 8], dy[x % 8], limits[x % 8], row[x]);
    }
}

void NoiseBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float mix, float angle) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const NoiseField field(mix, angle);
    const NoiseLine line{length, length / 70.0f};
    if (_UseFastKernels.load()) {
        NoiseBlurWindows(&plane, &length, 1, width, height, field, nullptr);
        return;
    }
    const Bytes copy = CopyPlane(plane, width, height);
    if (!copy) return;
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t i) {
        uint8_t* out = plane + static_cast<size_t>(i) * static_cast<size_t>(width);
        const float v = field.f * (field.ys + static_cast<float>(i));
        for (int32_t j = 0; j < width; ++j) {
            const float u = field.f * (field.xs + static_cast<float>(j));
            int32_t L, dx, dy;
            if (NoiseLineOf(FractalNoise2D(u, v) / 1.5f, line, field.A, L, dx, dy))
                LineWalkMean(source, width, height, j, i, dx, dy, L, out[j]);
        }
    });
}
