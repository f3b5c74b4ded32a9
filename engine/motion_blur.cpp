// The motion blur: the plain walk of every pixel's line, and the fast form's sums of shifted rows
// for the pixels whose whole line lies inside the plane.
#include "engine/motion_blur.h"

#include "engine/instruction_sets.h"
#include "engine/kernel_support.h"
#include "engine/line_walk.h"
#include "engine/render_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace kernels;

namespace {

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
