#include "engine/effect_params.h"
#include "engine/noise_distortion.h"
#include "engine/render_state.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<uint8_t>;

Plane RandomPlane(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Plane plane(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (auto& v : plane) v = static_cast<uint8_t>(rng() & 255);
    return plane;
}

TEST(SimplexNoise2D, ZeroAtTheOriginForEveryOctave) {
    EXPECT_EQ(SimplexNoise2D(0.0f, 0.0f), 0.0f);
    EXPECT_EQ(FractalNoise2D(0.0f, 0.0f), 0.0f);
}

TEST(SimplexNoise2D, LanesGiveTheSameValuesAsOneAtATime) {
    // Coordinates of every magnitude and sign, lattice points and huge values that clamp; a
    // count off the lane width.
    std::mt19937 rng(3);
    std::vector<float> x, y;
    // Lanes in one row of cells and in cells side by side from i = base on: sixteen from the
    // start (sixteen lanes from a low byte of 240 on reach past the table's first half), then
    // eight.
    const auto cellsInRows = [&](float base, int cells, float row, int nextRowEvery) {
        for (int k = 0; k < cells; ++k) {
            const float skewedX = base + 0.5f + static_cast<float>(k);
            const float skewedY = row + 0.5f + ((k + 1) % nextRowEvery == 0 ? 1.0f : 0.0f);
            const float sum = (skewedX + skewedY) / 1.7320508f;  // x + y, as x + y + 2s = the skewed sum
            x.push_back((sum + skewedX - skewedY) / 2.0f);
            y.push_back((sum - skewedX + skewedY) / 2.0f);
        }
    };
    const auto cellsInARow = [&](float base, int cells) { cellsInRows(base, cells, 10.0f, 1 << 30); };
    for (const float base : {232.0f, 240.0f, 241.0f, 250.0f}) cellsInARow(base, 16);
    // Eight lanes in one row of cells and in eight cells side by side from i = base on, their low
    // bytes wrapping past 255 for the higher bases.
    for (const float base : {244.0f, 248.0f, 249.0f, 250.0f, 252.0f}) cellsInARow(base, 8);
    // The same with some lanes in the next row of cells, also where the rows' low bytes wrap.
    for (const float row : {10.0f, 254.0f, 255.0f, -1.0f})
        for (const int every : {2, 3, 8})
            for (const float base : {3.0f, 244.0f, 248.0f, 249.0f}) cellsInRows(base, 8, row, every);
    for (float magnitude : {0.01f, 1.0f, 37.0f, 1e4f, 3e9f}) {
        for (int k = 0; k < 60; ++k) {
            x.push_back((static_cast<float>(rng() % 20001) / 10000.0f - 1.0f) * magnitude);
            y.push_back((static_cast<float>(rng() % 20001) / 10000.0f - 1.0f) * magnitude);
        }
    }
    for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 255.0f, 256.0f, -256.0f}) {
        x.push_back(v);
        y.push_back(-v);
    }
    // Rows of a slowly varying field, as the distortion and the noise blur read it: runs of lanes
    // in one lattice cell, on either side of its diagonal, runs that cross into the next cells,
    // and runs whose cells wrap past 255.
    for (float y0 : {0.0f, 0.37f, -543.234f, 1e9f, -3e9f}) {
        for (float x0 : {0.0f, -0.6f, 12.3f, -255.9f, 2e9f, 180.1f, 181.7f, 183.2f, 184.9f}) {
            for (float step : {0.0f, 0.0028f, 0.044f, 0.3f}) {
                for (int k = 0; k < 24; ++k) {
                    x.push_back(x0 + step * static_cast<float>(k));
                    y.push_back(y0);
                }
            }
        }
    }
    x.push_back(0.25f);
    y.push_back(0.0f);
    // A count that leaves eight lanes and then single ones after the sixteens.
    x.resize(x.size() - x.size() % 16 + 11, 0.7f);
    y.resize(x.size(), -0.3f);
    const int32_t n = static_cast<int32_t>(x.size());
    for (const int32_t lanes : {16, 8}) {
        SetNoiseLanesForTesting(lanes);
        std::vector<float> simplex(x.size()), fractal(x.size());
        SimplexNoise2DLanes(x.data(), y.data(), simplex.data(), n);
        FractalNoise2DLanes(x.data(), y.data(), fractal.data(), n);
        for (int32_t k = 0; k < n; ++k) {
            EXPECT_EQ(simplex[k], SimplexNoise2D(x[k], y[k])) << lanes << " lanes: " << x[k] << "," << y[k];
            EXPECT_EQ(fractal[k], FractalNoise2D(x[k], y[k])) << lanes << " lanes: " << x[k] << "," << y[k];
        }
    }
    SetNoiseLanesForTesting(16);
}

TEST(SinCosLanes, GiveTheLibrarysBitsForEveryAngle) {
    // Sweeps over every quadrant up to the library's large-angle branch and past it, tiny and
    // subnormal angles, both zeros, infinities and NaN among ordinary lanes; a count off the
    // lane width.
    std::vector<float> angles;
    for (int32_t k = -20000; k <= 20000; ++k) angles.push_back(static_cast<float>(k) * 0.00613f);
    for (float step : {1e-7f, 3e-5f, 0.7853982f, 1.5707964f}) {
        for (int32_t k = -64; k <= 64; ++k) angles.push_back(static_cast<float>(k) * step);
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {0.0f, -0.0f, 1e-40f, -1e-40f, 2.44e-4f, 2.45e-4f, 0.74f, 0.76f, 119.99f, 120.0f, -120.0f,
                    1e6f, -3e9f, 1e38f, inf, -inf, std::nanf(""), 0.5f, -2.0f})
        angles.push_back(v);
    // A count that leaves eight lanes and then single ones after the sixteens.
    angles.resize(angles.size() - angles.size() % 16 + 13, 0.3f);
    const int32_t n = static_cast<int32_t>(angles.size());
    const auto bits = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    for (const int32_t lanes : {16, 8}) {
        SetNoiseLanesForTesting(lanes);
        std::vector<float> sines(angles.size()), cosines(angles.size());
        SinCosLanes(angles.data(), sines.data(), cosines.data(), n);
        for (int32_t k = 0; k < n; ++k) {
            float s, c;
            ::sincosf(angles[k], &s, &c);
            EXPECT_EQ(bits(sines[k]), bits(s)) << lanes << " lanes: " << angles[k];
            EXPECT_EQ(bits(cosines[k]), bits(c)) << lanes << " lanes: " << angles[k];
        }
        // In place over the angles.
        std::vector<float> inPlace = angles;
        SinCosLanes(inPlace.data(), inPlace.data(), cosines.data(), n);
        for (int32_t k = 0; k < n; ++k) EXPECT_EQ(bits(inPlace[k]), bits(sines[k])) << lanes << " lanes: " << angles[k];
    }
    SetNoiseLanesForTesting(16);
}

TEST(Atan2Lanes, GiveTheLibrarysBitsInEveryQuadrantAndSpecialCase) {
    // Offsets of pixels from whole and fractional centres in all four quadrants and every range
    // of the quotient; among them zeros of both signs, x exactly 1, infinities, NaN and quotients
    // beyond the library's limits, which the lanes leave to it.
    std::vector<float> y, x;
    for (const float centre : {0.0f, 0.5f, 0.3f}) {
        for (int32_t b = -70; b <= 70; b += 3) {
            for (int32_t a = -700; a <= 700; ++a) {
                y.push_back(static_cast<float>(a) * 0.37f + centre);
                x.push_back(static_cast<float>(b) - centre);
            }
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, 3e-9f, 1e30f, 5e7f, inf, -inf, std::nanf(""), 2.0f};
    for (const float a : specials) {
        for (const float b : specials) {
            y.push_back(a);
            x.push_back(b);
        }
    }
    y.resize(y.size() - y.size() % 8 + 3, 0.7f);
    x.resize(y.size(), -0.2f);
    std::vector<float> angles(y.size());
    Atan2Lanes(y.data(), x.data(), angles.data(), static_cast<int32_t>(y.size()));
    for (size_t k = 0; k < y.size(); ++k) {
        const float expected = std::atan2(y[k], x[k]);
        uint32_t got, want;
        std::memcpy(&got, &angles[k], sizeof got);
        std::memcpy(&want, &expected, sizeof want);
        EXPECT_EQ(got, want) << y[k] << "," << x[k];
    }
}

TEST(SimplexNoise2D, BoundedSmoothAndVaried) {
    float low = 1.0f;
    float high = -1.0f;
    for (float y = -600.0f; y < 600.0f; y += 37.3f) {
        for (float x = -600.0f; x < 600.0f; x += 0.731f) {
            const float n = SimplexNoise2D(x, y);
            ASSERT_TRUE(std::isfinite(n));
            ASSERT_LE(std::fabs(n), 1.0f) << x << "," << y;
            // The noise blur's strip windows hold the lines this bound allows.
            ASSERT_LT(std::fabs(FractalNoise2D(x, y)), 1.8f) << x << "," << y;
            // Continuous: a tiny step changes the value only a little.
            ASSERT_NEAR(SimplexNoise2D(x + 0.001f, y), n, 0.02f) << x << "," << y;
            low = std::min(low, n);
            high = std::max(high, n);
        }
    }
    EXPECT_LT(low, -0.6f);
    EXPECT_GT(high, 0.6f);
}

TEST(SimplexNoise2D, LatticeRepeatsEvery256CellsAlsoForNegativeCoordinates) {
    // One lattice period along each skewed axis, back in image coordinates.
    const float G2 = 0.211324865f;
    struct Shift {
        float dx, dy;
    };
    const Shift periods[] = {{256.0f * (1.0f - G2), -256.0f * G2}, {-256.0f * G2, 256.0f * (1.0f - G2)}};
    const float points[][2] = {{0.3f, 0.7f}, {-10.25f, 3.5f}, {-300.7f, -543.234f}, {17.1f, -80.9f}};
    for (const Shift& period : periods) {
        for (const auto& p : points) {
            const float n = SimplexNoise2D(p[0], p[1]);
            EXPECT_NEAR(SimplexNoise2D(p[0] + period.dx, p[1] + period.dy), n, 2e-3f) << p[0] << "," << p[1];
            EXPECT_NEAR(SimplexNoise2D(p[0] - period.dx, p[1] - period.dy), n, 2e-3f) << p[0] << "," << p[1];
        }
    }
}

// Sets the working size, distortion globals and parameters the distortion reads, restoring them.
class DistortionTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = *_CurrentParams;
        width_ = _ImageWidth;
        height_ = _ImageHeight;
        cx_ = _EffectCenterX.load();
        cy_ = _EffectCenterY.load();
        scale_ = _PreviewScale.load();
        amount_ = _DistortionAmount;
        frequency_ = _DistortionScale;
        proportion_ = _DistortionProportion;
        _PreviewScale = 1.0f;
    }
    void TearDown() override {
        *_CurrentParams = saved_;
        _ImageWidth = width_;
        _ImageHeight = height_;
        _EffectCenterX = cx_;
        _EffectCenterY = cy_;
        _PreviewScale = scale_;
        _DistortionAmount = amount_;
        _DistortionScale = frequency_;
        _DistortionProportion = proportion_;
        cv::setNumThreads(-1);
    }
    void Configure(int32_t width, int32_t height, float type, float amount, float frequency, float proportion) {
        _ImageWidth = width;
        _ImageHeight = height;
        _EffectCenterX = static_cast<float>(width / 2);
        _EffectCenterY = static_cast<float>(height / 2);
        _CurrentParams->turbulenceType = type;
        _DistortionAmount = amount;
        _DistortionScale = frequency;
        _DistortionProportion = proportion;
    }
    static Plane Distort(const Plane& input) {
        Plane output(input.size(), 0);
        ApplyDistortion(output.data(), input.data());
        return output;
    }
    // Three planes by the one-plane call, each with its amount.
    static std::vector<Plane> PlaneByPlane(const std::vector<Plane>& inputs, const float* amounts) {
        std::vector<Plane> outputs;
        for (size_t p = 0; p < 3; ++p) {
            _DistortionAmount = amounts[p];
            outputs.push_back(Distort(inputs[p]));
        }
        return outputs;
    }
    // Three planes in one call; none when it reports a stop. The calls that give finished rows
    // instead of writing planes, from the planes and from pixels of four bytes whose first three
    // are the planes', must give the same rows, each once, and the same stop.
    static std::vector<Plane> AllPlanesAtOnce(const std::vector<Plane>& inputs, const float* amounts,
                                              bool (*shouldStop)() = nullptr) {
        std::vector<Plane> outputs(3, Plane(inputs[0].size(), 0));
        uint8_t* out[3] = {outputs[0].data(), outputs[1].data(), outputs[2].data()};
        const uint8_t* in[3] = {inputs[0].data(), inputs[1].data(), inputs[2].data()};
        const bool done = ApplyDistortionPlanes(out, in, amounts, 3, shouldStop);
        Plane pixels(4 * inputs[0].size(), 77);
        for (size_t k = 0; k < inputs[0].size(); ++k)
            for (size_t p = 0; p < 3; ++p) pixels[4 * k + p] = inputs[p][k];
        const size_t W = static_cast<size_t>(_ImageWidth);
        for (const bool fromPixels : {false, true}) {
            std::vector<Plane> rows(3, Plane(inputs[0].size(), 0));
            std::vector<std::atomic<int32_t>> taken(static_cast<size_t>(_ImageHeight));
            const PlaneRowSink sink = [&](int32_t y, const uint8_t* const* row) {
                ++taken[static_cast<size_t>(y)];
                for (size_t p = 0; p < 3; ++p) std::copy_n(row[p], W, rows[p].begin() + y * W);
            };
            EXPECT_EQ(fromPixels ? ApplyDistortionOfPixelsToRows(pixels.data(), 4, amounts, 3, shouldStop, sink)
                                 : ApplyDistortionPlanesToRows(in, amounts, 3, shouldStop, sink),
                      done);
            if (!done) continue;
            EXPECT_EQ(rows, outputs) << (fromPixels ? "from pixels" : "from planes");
            EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const auto& n) { return n == 1; }));
        }
        if (!done) return {};
        return outputs;
    }

private:
    EffectParams saved_{};
    int32_t width_ = 0, height_ = 0;
    float cx_ = 0, cy_ = 0, scale_ = 1, amount_ = 0, frequency_ = 0, proportion_ = 0;
};

const struct {
    const char* name;
    float type;
} kTypes[] = {{"turbulence", 1}, {"smooth", 2}, {"turbulence 2", 3}, {"radial", 4},
              {"radial smooth", 5}, {"swirl", 6}, {"negative goes polar", -1}};

TEST_F(DistortionTest, ZeroFrequencyGivesTheInputBack) {
    const Plane input = RandomPlane(37, 29, 1);
    for (const auto& type : kTypes) {
        if (type.type == 2) continue;  // "Smooth" reads the field at fixed offsets from 0
        Configure(37, 29, type.type, 40.0f, 0.0f, 0.3f);
        _CurrentParams->randomSeed = 3.0f;
        EXPECT_EQ(Distort(input), input) << type.name;
    }
}

TEST_F(DistortionTest, EveryTypeMovesPixelsAndIsRepeatable) {
    const Plane input = RandomPlane(64, 48, 2);
    for (const auto& type : kTypes) {
        for (float proportion : {-0.4f, 0.0f, 0.6f}) {
            Configure(64, 48, type.type, 40.0f, 0.5f / 6.0f, proportion);
            _CurrentParams->randomSeed = 1.0f;
            const Plane once = Distort(input);
            EXPECT_NE(once, input) << type.name;
            EXPECT_EQ(Distort(input), once) << type.name;
        }
    }
}

TEST_F(DistortionTest, DisplacementsOutsideThePlaneKeepThePixelsOwnPosition) {
    // "Smooth" at zero frequency moves every pixel alike; with a huge strength every displaced
    // position leaves the plane on both axes, so every pixel samples itself.
    const Plane input = RandomPlane(31, 23, 3);
    Configure(31, 23, 2, 1e6f, 0.0f, 0.0f);
    EXPECT_EQ(Distort(input), input);
    Configure(31, 23, 2, 40.0f, 0.0f, 0.0f);
    EXPECT_NE(Distort(input), input);
}

TEST_F(DistortionTest, ThreadsGiveTheSameResultAsOneThread) {
    const Plane input = RandomPlane(150, 110, 4);
    for (const auto& type : kTypes) {
        Configure(150, 110, type.type, 40.0f, 0.5f / 8.0f, 0.2f);
        _CurrentParams->randomSeed = 2.0f;
        cv::setNumThreads(1);
        const Plane serial = Distort(input);
        cv::setNumThreads(4);
        EXPECT_EQ(Distort(input), serial) << type.name;
    }
}

TEST_F(DistortionTest, AllPlanesAtOnceGiveThePlainBytesPlaneByPlane) {
    const int32_t W = 83;
    const int32_t H = 61;
    std::vector<Plane> inputs;
    for (uint32_t p = 0; p < 3; ++p) inputs.push_back(RandomPlane(W, H, 10 + p));
    // Planes of their own strengths, and of one strength, which share each pixel's sampling; the
    // noise of sixteen and of eight lanes.
    const float spreads[][3] = {{36.0f, 40.0f, 44.0f}, {40.0f, 40.0f, 40.0f}};
    for (const int32_t lanes : {16, 8}) {
        SetNoiseLanesForTesting(lanes);
        for (const auto& amounts : spreads) {
            for (const auto& type : kTypes) {
                Configure(W, H, type.type, 0.0f, 0.5f / 6.0f, 0.2f);
                _EffectCenterX = 30.0f;
                _CurrentParams->randomSeed = 1.5f;
                const std::vector<Plane> plain = PlaneByPlane(inputs, amounts);
                _DistortionAmount = 0.0f;
                EXPECT_EQ(AllPlanesAtOnce(inputs, amounts), plain) << type.name << " " << amounts[0] << " " << lanes;
                EXPECT_EQ(_DistortionAmount, amounts[2]) << type.name;
            }
            // A stop asked for between rows ends the call with false.
            EXPECT_TRUE(AllPlanesAtOnce(inputs, amounts, [] { return true; }).empty());
        }
    }
    SetNoiseLanesForTesting(16);
}

TEST_F(DistortionTest, AllPlanesAtOnceGiveThePlainBytesAtEveryEdgeAndStrength) {
    // Planes of one row or column, widths off the lane count, strengths that keep the samples
    // inside, push them onto and past every edge, and make the positions infinite or NaN.
    struct Size {
        int32_t width, height;
    };
    const Size sizes[] = {{1, 1}, {1, 19}, {19, 1}, {2, 2}, {2, 11}, {11, 2}, {8, 3}, {13, 7}, {37, 23}};
    const float inf = std::numeric_limits<float>::infinity();
    const float strengths[] = {0.5f, 7.0f, 40.0f, -40.0f, 400.0f, 1e6f, 1e38f, inf, -inf, std::nanf("")};
    for (const Size& size : sizes) {
        std::vector<Plane> inputs;
        for (uint32_t p = 0; p < 3; ++p) inputs.push_back(RandomPlane(size.width, size.height, 20 + p));
        for (const auto& type : kTypes) {
            for (const float strength : strengths) {
                Configure(size.width, size.height, type.type, 0.0f, 0.5f / 3.0f, 0.2f);
                _CurrentParams->randomSeed = 2.5f;
                // Planes of their own strengths, and of one strength.
                for (const float spread : {0.5f, 0.0f}) {
                    const float amounts[3] = {strength * (1.0f - spread), strength, strength * (1.0f + spread)};
                    EXPECT_EQ(AllPlanesAtOnce(inputs, amounts), PlaneByPlane(inputs, amounts))
                        << type.name << " " << size.width << "x" << size.height << " " << strength << " " << spread;
                }
            }
        }
    }
}

TEST_F(DistortionTest, SamplerClampsAndEmptyPlanesAreLeftAlone) {
    Configure(3, 2, 1, 40.0f, 0.1f, 0.0f);
    const Plane plane = {0, 100, 200, 50, 150, 250};
    struct Case {
        float x, y, expected;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 75.0f},   // mean of 0, 100, 50, 150
        {1.25f, 0.0f, 125.0f},
        {-3.0f, 1.0f, 50.0f},  // clamped into the last row
        {2.7f, 0.2f, 200.0f},   // last column: the byte itself
        {9.0f, 9.0f, 250.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(SampleBilinearClamped(plane.data(), c.x, c.y), c.expected) << c.x << "," << c.y;

    Plane out(1, 9);
    for (const auto& type : kTypes) {
        Configure(0, 5, type.type, 40.0f, 0.1f, 0.0f);
        ApplyDistortion(out.data(), plane.data());
        Configure(5, 0, type.type, 40.0f, 0.1f, 0.0f);
        ApplyDistortion(out.data(), plane.data());
        Configure(3, 2, type.type, 40.0f, 0.1f, 0.0f);
        ApplyDistortion(nullptr, plane.data());
        ApplyDistortion(out.data(), nullptr);
        EXPECT_EQ(out[0], 9) << type.name;
    }
}

}  // namespace
