#include "engine/noise_distortion.h"

#include "engine/background_kernels.h"
#include "engine/effect_params.h"
#include "engine/render_state.h"

#include <cmath>

float _DistortionAmount = 0.0f;
float _DistortionScale = 0.0f;
float _DistortionProportion = 0.0f;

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

struct Permutation {
    uint8_t p[512];
    constexpr Permutation() : p() {
        for (int i = 0; i < 512; ++i) p[i] = kPermutation256[i & 255];
    }
};
constexpr Permutation kPerm;

// trunc(v) when v > 0, else trunc(v) - 1 (so 0 gives -1); clamped so that it never overflows.
inline int32_t LatticeFloor(float v) {
    const float t = std::fmin(std::fmax(v, -1e9f), 1e9f);
    const int32_t i = static_cast<int32_t>(t);
    return t > 0.0f ? i : i - 1;
}

inline float Gradient(int hash, float u, float v) {
    const bool swap = (hash & 4) != 0;
    const float a = swap ? v : u;
    const float b = swap ? u : v;
    return ((hash & 1) ? -a : a) + ((hash & 2) ? -2.0f * b : 2.0f * b);
}

inline float Corner(int hash, float x, float y) {
    float t = 0.5f - x * x - y * y;
    if (t < 0.0f) return 0.0f;
    t *= t;
    return t * t * Gradient(hash, x, y);
}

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

float SampleBilinear(const uint8_t* plane, int32_t width, int32_t height, float x, float y) {
    const int32_t xi = static_cast<int32_t>(std::fmin(std::fmax(x, 0.0f), static_cast<float>(width - 1)));
    const int32_t yi = static_cast<int32_t>(std::fmin(std::fmax(y, 0.0f), static_cast<float>(height - 1)));
    const size_t stride = static_cast<size_t>(width);
    const uint8_t* p = plane + static_cast<size_t>(yi) * stride + static_cast<size_t>(xi);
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
    return w00 * static_cast<float>(p[0]) + w10 * static_cast<float>(p[1]) + w01 * static_cast<float>(p[stride]) +
           w11 * static_cast<float>(p[stride + 1]);
}

// Turns the pixel (x, y) by phi about the displaced centre (xd, yd) and writes the sample there;
// an axis that leaves the plane keeps the pixel's own coordinate.
inline void WriteTurnedSample(uint8_t* out, const uint8_t* input, int32_t width, int32_t height, float x, float y,
                              float xd, float yd, float phi) {
    const float c = std::cos(phi);
    const float s = std::sin(phi);
    float xt = xd + (x - xd) * c - (y - yd) * s;
    float yt = yd + (x - xd) * s + (y - yd) * c;
    if (!(xt >= 0.0f && xt < static_cast<float>(width))) xt = x;
    if (!(yt >= 0.0f && yt < static_cast<float>(height))) yt = y;
    const float v = SampleBilinear(input, width, height, xt, yt);
    *out = static_cast<uint8_t>(std::fmin(std::fmax(v, 0.0f), 255.0f));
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

float SimplexNoise2D(float x, float y) {
    // Skew into the simplex lattice.
    const float s = static_cast<float>(static_cast<double>(x + y) * 0.366025403);
    const int32_t i = LatticeFloor(x + s);
    const int32_t j = LatticeFloor(y + s);
    const int64_t ij = static_cast<int64_t>(i) + j;
    const float t = static_cast<float>(static_cast<double>(static_cast<float>(ij)) * 0.211324865);
    const float x0 = x - (static_cast<float>(i) - t);
    const float y0 = y - (static_cast<float>(j) - t);

    const int i1 = x0 > y0 ? 1 : 0;
    const int j1 = x0 > y0 ? 0 : 1;
    const float x1 = x0 - static_cast<float>(i1) + 0.211324865f;
    const float y1 = y0 - static_cast<float>(j1) + 0.211324865f;
    const float x2 = x0 - 1.0f + 0.42264973f;
    const float y2 = y0 - 1.0f + 0.42264973f;

    const int ii = i & 255;
    const int jj = j & 255;
    const uint8_t* P = kPerm.p;
    const float n0 = Corner(P[ii + P[jj]], x0, y0);
    const float n1 = Corner(P[ii + i1 + P[jj + j1]], x1, y1);
    const float n2 = Corner(P[ii + 1 + P[jj + 1]], x2, y2);
    return 40.0f * (n0 + n1 + n2);
}

float FractalNoise2D(float x, float y) {
    double sum = SimplexNoise2D(x, y);
    sum += 0.5 * SimplexNoise2D(2.0f * x, 2.0f * y);
    sum += 0.25 * SimplexNoise2D(4.0f * x, 4.0f * y);
    sum += 0.125 * SimplexNoise2D(8.0f * x, 8.0f * y);
    sum += 0.0625 * SimplexNoise2D(16.0f * x, 16.0f * y);
    return static_cast<float>(sum);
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

void DistortPolar(uint8_t* output, const uint8_t* input) {
    if (!DistortionInputIsUsable(output, input)) return;
    const int32_t width = _ImageWidth;
    const int32_t height = _ImageHeight;
    const int32_t T = static_cast<int32_t>(std::fmin(std::fmax(_CurrentParams->turbulenceType, -1e9f), 1e9f));
    const float seed = _CurrentParams->randomSeed;
    const FieldScales scales = ScalesFromProportion(_DistortionScale, _DistortionProportion);
    const float sr = scales.row;
    const float sa = scales.column * 100.0f;
    const float a = _DistortionAmount * 1.5f / 100.0f;
    const float D = 150.0f * a;
    const float cx = _EffectCenterX.load();
    const float cy = _EffectCenterY.load();
    const float angleOffset = seed * 113.23f;
    const float radiusOffset = seed * 31.35f;
    auto field = [&](float theta, float r) {
        const float u = sa * (angleOffset + theta);
        const float v = sr * (radiusOffset + r);
        return T == 5 ? SimplexNoise2D(u, v) : FractalNoise2D(u, v);
    };

    ForEachOutputRow(output, input, height, [&](int32_t yi) {
        uint8_t* out = output + static_cast<size_t>(yi) * static_cast<size_t>(width);
        const float y = static_cast<float>(yi);
        for (int32_t xi = 0; xi < width; ++xi) {
            const float x = static_cast<float>(xi);
            float theta = std::atan2(cx - x, cy - y);
            const float r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
            if (T == 6) theta = theta + a * r / 40.0f;
            if (theta < 0.0f) theta += (2.0f * std::trunc(std::fabs(theta / kTwoPi)) + 2.0f) * kPi;
            if (theta > kTwoPi) theta -= 2.0f * std::trunc(std::fabs(theta / kTwoPi)) * kPi;
            float n = field(theta, r);
            if (theta > kSeamStart) {
                // Blend toward the field a full turn back, so it joins up where the angle wraps.
                const float w = (theta - kSeamStart) / kSeamWidth;
                const float wrapped = field(theta - kSeamStart - kSeamWidth, r);
                n = w * wrapped + (1.0f - w) * n;
            }
            const float xd = x + std::cos(n) * D;
            const float yd = y + std::fabs(std::sin(n)) * D;
            WriteTurnedSample(out + xi, input, width, height, x, y, xd, yd, a * n);
        }
    });
}

void DistortCartesian(uint8_t* output, const uint8_t* input) {
    if (!DistortionInputIsUsable(output, input)) return;
    const int32_t width = _ImageWidth;
    const int32_t height = _ImageHeight;
    const int32_t T = static_cast<int32_t>(std::fmin(std::fmax(_CurrentParams->turbulenceType, -1e9f), 1e9f));
    const float seed = _CurrentParams->randomSeed;
    const FieldScales scales = ScalesFromProportion(_DistortionScale, _DistortionProportion);
    const float sy = scales.row;
    const float sx = scales.column;
    const float a = _DistortionAmount / _PreviewScale.load() / 100.0f;
    const float D = 150.0f * a;
    const float columnOffset = seed * 1.345f;
    const float rowOffset = seed * 12.345f;

    ForEachOutputRow(output, input, height, [&](int32_t yi) {
        uint8_t* out = output + static_cast<size_t>(yi) * static_cast<size_t>(width);
        const float y = static_cast<float>(yi);
        const float v = sy * (rowOffset + y);
        for (int32_t xi = 0; xi < width; ++xi) {
            const float x = static_cast<float>(xi);
            const float u = sx * (columnOffset + x);
            float n;
            float xd;
            float yd;
            if (T == 3) {
                n = SimplexNoise2D(u, v);
                xd = x + std::cos(n) * D;
                yd = y + std::fabs(std::sin(n)) * D;
            } else if (T == 2) {
                const float q = std::fabs(2.5f * D * SimplexNoise2D(u + 125.1235f, v - 543.234f));
                xd = x + 0.75f * q;
                yd = y + 0.5f * q;
                double sum = SimplexNoise2D(u + 23.1235f, v + 43.234f);
                sum += 0.5 * SimplexNoise2D(2.0f * u, 2.0f * v);
                sum += 0.25 * SimplexNoise2D(4.0f * u, 4.0f * v);
                sum += 0.125 * SimplexNoise2D(8.0f * u, 8.0f * v);
                sum += 0.0625 * SimplexNoise2D(16.0f * u, 16.0f * v);
                n = std::fabs(static_cast<float>(sum));
            } else {
                n = FractalNoise2D(u, v);
                xd = x + std::cos(n) * D;
                yd = y + std::fabs(std::sin(n)) * D;
            }
            WriteTurnedSample(out + xi, input, width, height, x, y, xd, yd, a * n);
        }
    });
}
