// The noise-steered blur: the plain walk of every pixel's line, and the fast form's strips whose
// lines are summed from prefix sums, the noise of each pixel shared by the planes.
#include "engine/noise_blur.h"

#include "engine/effect_params.h"
#include "engine/instruction_sets.h"
#include "engine/kernel_support.h"
#include "engine/line_walk.h"
#include "engine/noise_fields.h"
#include "engine/prefix_lines.h"
#include "engine/prefix_sums.h"
#include "engine/render_state.h"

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

// The columns of the noise blur's strips, each with the prefix sums of the columns its lines reach
// (0: as many as fit).
std::atomic<int32_t> g_noiseWindowColumnsForTesting{0};
// The widest run lanes of the noise blur's strips: 16, 8, or 1 for one run at a time.
std::atomic<int32_t> g_noiseBlurLanesForTesting{16};

}  // namespace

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
