// The zoom blur: walks toward the centre, their columns found once for every row in the fast form.
#include "engine/zoom_blur.h"

#include "engine/instruction_sets.h"
#include "engine/kernel_support.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace kernels;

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
