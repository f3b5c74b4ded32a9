#include "engine/background_kernels.h"

#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/noise_distortion.h"
#include "engine/render_state.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

// A private copy of the plane; null when it cannot be allocated.
Bytes CopyPlane(const uint8_t* plane, int32_t width, int32_t height) {
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
    Bytes copy(new (std::nothrow) uint8_t[size]);
    if (copy) std::memcpy(copy.get(), plane, size);
    return copy;
}

bool PlaneIsUsable(const uint8_t* plane, int32_t width, int32_t height) {
    return plane != nullptr && width > 0 && height > 0;
}

// Converts a non-negative or negative float to int without overflow (NaN gives the low bound).
int32_t TruncClamped(float v, float low, float high) {
    return static_cast<int32_t>(std::fmin(std::fmax(v, low), high));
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

// Mean of at most `limit` copy bytes on the Bresenham line from (x0, y0) with direction (dx, dy);
// false when no sample was taken.
bool LineWalkMean(const uint8_t* copy, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t dx,
                  int32_t dy, int32_t limit, uint8_t& mean) {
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
    int64_t sum = 0;
    int32_t count = 0;
    auto inside = [&] { return x >= 0 && x < width && y >= 0 && y < height; };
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
            if (!inside()) break;
        }
        sum += copy[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
        ++count;
        if (majorIsX)
            x += sx;
        else
            y += sy;
        if (!inside()) break;
        err += 2 * minor;
    }
    if (count < 1) return false;
    mean = static_cast<uint8_t>(sum / count);
    return true;
}

}  // namespace

void ParallelRows(int32_t rows, const std::function<void(int32_t)>& body) {
    if (rows <= 0) return;
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) body(y);
    });
}

void GaussBlurPlane(uint8_t* plane, int32_t width, int32_t height, float radius) {
    if (!PlaneIsUsable(plane, width, height)) return;
    if (!(radius >= 0.0f)) return;  // negative (or NaN): invalid kernel size
    const double half = std::trunc(static_cast<double>(radius));
    if (half >= width || half >= height) return;
    const uint32_t size = 2u * static_cast<uint32_t>(half) + 1u;
    SeparableGaussianBlur(plane, nullptr, static_cast<uint32_t>(width), static_cast<uint32_t>(height), size);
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

void SpinBlurPlane(uint8_t* plane, int32_t width, int32_t height, float arc, float centerX, float centerY) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const int32_t n = SpinSampleCount(width, height, arc, centerX, centerY);
    if (n < 1) return;
    const Bytes copy = CopyPlane(plane, width, height);
    if (!copy) return;
    const SpinTables& tables = GetSpinTables();

    // The table entry of every sample angle; a single sample sits at the arc's start.
    const float a = arc * 0.017453289f;
    const float step = n > 1 ? a / static_cast<float>(n - 1) : 0.0f;
    const float start = -a / 2.0f;
    std::vector<float> cosines(static_cast<size_t>(n));
    std::vector<float> sines(static_cast<size_t>(n));
    for (int32_t l = 0; l < n; ++l) {
        const float tenths = (start + step * static_cast<float>(l)) * 1800.0f / 3.141592f;
        int64_t t = std::isfinite(tenths) ? static_cast<int64_t>(std::fmin(std::fmax(tenths, -1e15f), 1e15f)) : 0;
        t %= 3600;
        if (t < 0) t += 3600;
        cosines[static_cast<size_t>(l)] = tables.cosine[static_cast<size_t>(t)];
        sines[static_cast<size_t>(l)] = tables.sine[static_cast<size_t>(t)];
    }

    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t y) {
        uint8_t* out = plane + static_cast<size_t>(y) * static_cast<size_t>(width);
        const float dy = static_cast<float>(y) - centerY;
        for (int32_t x = 0; x < width; ++x) {
            const float dx = static_cast<float>(x) - centerX;
            int64_t sum = 0;
            int32_t count = 0;
            for (int32_t l = 0; l < n; ++l) {
                const float c = cosines[static_cast<size_t>(l)];
                const float s = sines[static_cast<size_t>(l)];
                const float xs = centerX + dx * c - dy * s;
                const float ys = centerY + dx * s + dy * c;
                if (ys >= 0.0f && ys < H && xs >= 0.0f && xs < W) {
                    sum += SampleFourNeighbours(source, height, width, xs, ys);
                    ++count;
                }
            }
            if (count > 0) out[x] = static_cast<uint8_t>(sum / count);
        }
    });
}

void ZoomBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float centerX, float centerY) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const float half = length * 0.5f;
    if (!(half >= 1.0f)) return;
    const int32_t n = TruncClamped(half, 0.0f, kMaxSamples);
    const Bytes copy = CopyPlane(plane, width, height);
    if (!copy) return;

    std::vector<float> factors(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) factors[static_cast<size_t>(k)] = 1.0f - 0.015f * static_cast<float>(k);

    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t y) {
        uint8_t* out = plane + static_cast<size_t>(y) * static_cast<size_t>(width);
        const float dy = static_cast<float>(y) - centerY;
        for (int32_t x = 0; x < width; ++x) {
            const float dx = static_cast<float>(x) - centerX;
            int64_t sum = 0;
            int32_t count = 0;
            for (int32_t k = 0; k < n; ++k) {
                const float e = factors[static_cast<size_t>(k)];
                // trunc toward zero: anything above -1 still lands in row or column 0.
                const float yf = std::trunc(dy * e + centerY);
                if (!(yf >= 0.0f && yf < H)) break;
                const float xf = std::trunc(dx * e + centerX);
                if (!(xf >= 0.0f && xf < W)) break;
                sum += source[static_cast<size_t>(yf) * static_cast<size_t>(width) + static_cast<size_t>(xf)];
                ++count;
            }
            if (count > 0) out[x] = static_cast<uint8_t>(sum / count);
        }
    });
}

void MotionBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float angle) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const double radians = static_cast<double>(angle) / 180.0 * static_cast<double>(3.141592f);
    const float s = static_cast<float>(std::sin(radians));
    const float c = static_cast<float>(std::cos(radians));
    const float steps = length / (2.0f * _PreviewScale.load());
    if (!(steps >= 1.0f)) return;
    const int32_t L = TruncClamped(steps, 0.0f, kMaxSamples);
    const int32_t dx = static_cast<int32_t>(c * static_cast<float>(L));
    const int32_t dy = static_cast<int32_t>(s * static_cast<float>(L));
    const Bytes copy = CopyPlane(plane, width, height);
    if (!copy) return;
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t y) {
        uint8_t* out = plane + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int32_t x = 0; x < width; ++x) LineWalkMean(source, width, height, x, y, dx, dy, L, out[x]);
    });
}

void NoiseBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float mix, float angle) {
    if (!PlaneIsUsable(plane, width, height)) return;
    const Bytes copy = CopyPlane(plane, width, height);
    if (!copy) return;
    const float m = mix / 100.0f;
    const float f = (m * 0.25f + (1.0f - m) * 2.0f) / 50.0f * _PreviewScale.load();
    const float seed = _CurrentParams->randomSeed;
    const float xs = seed * 123.456f;
    const float ys = seed * 112.334f;
    const float k = length / 70.0f;
    const float A = static_cast<float>(static_cast<double>(angle) / 180.0 * static_cast<double>(3.141592f));
    const uint8_t* source = copy.get();
    ParallelRows(height, [&](int32_t i) {
        uint8_t* out = plane + static_cast<size_t>(i) * static_cast<size_t>(width);
        const float v = f * (ys + static_cast<float>(i));
        for (int32_t j = 0; j < width; ++j) {
            const float u = f * (xs + static_cast<float>(j));
            const float n = FractalNoise2D(u, v) / 1.5f;
            const float steps = (n + 1.0f) * 0.5f * length;
            if (!(steps >= 1.0f)) continue;
            const int32_t L = TruncClamped(steps, 0.0f, kMaxSamples);
            const float theta = (n * k + 1.0f) * A;
            const int32_t dx = TruncClamped(std::cos(theta) * static_cast<float>(L), -kMaxSamples, kMaxSamples);
            const int32_t dy = TruncClamped(std::sin(theta) * static_cast<float>(L), -kMaxSamples, kMaxSamples);
            LineWalkMean(source, width, height, j, i, dx, dy, L, out[j]);
        }
    });
}
