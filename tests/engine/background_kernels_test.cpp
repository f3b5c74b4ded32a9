#include "engine/background_kernels.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/instruction_sets.h"
#include "engine/render_state.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <functional>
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

// Keeps the globals a kernel reads at known values and restores them afterwards.
class KernelGlobals : public ::testing::Test {
protected:
    void SetUp() override {
        savedScale_ = _PreviewScale.load();
        savedSeed_ = _CurrentParams->randomSeed;
        _PreviewScale = 1.0f;
        _CurrentParams->randomSeed = 0.0f;
    }
    void TearDown() override {
        _PreviewScale = savedScale_;
        _CurrentParams->randomSeed = savedSeed_;
        cv::setNumThreads(-1);
    }

private:
    float savedScale_ = 1.0f;
    float savedSeed_ = 0.0f;
};

using SampleFourNeighboursTest = KernelGlobals;
using ZoomBlurPlaneTest = KernelGlobals;
using MotionBlurPlaneTest = KernelGlobals;
using SpinBlurPlaneTest = KernelGlobals;
using NoiseBlurPlaneTest = KernelGlobals;
using GaussBlurPlaneTest = KernelGlobals;
using BlurKernelsTest = KernelGlobals;

TEST_F(SampleFourNeighboursTest, ExactPositionWeighsPixelFourSixths) {
    Plane plane(6 * 6, 0);
    plane[3 * 6 + 2] = 255;
    EXPECT_EQ(SampleFourNeighbours(plane.data(), 6, 6, 2.0f, 3.0f), 170);
    // The pixel is the right neighbour of (1, 3) and the lower one of (2, 2): 255/6 rounded.
    EXPECT_EQ(SampleFourNeighbours(plane.data(), 6, 6, 1.0f, 3.0f), 43);
    EXPECT_EQ(SampleFourNeighbours(plane.data(), 6, 6, 2.0f, 2.0f), 43);
}

TEST_F(SampleFourNeighboursTest, EdgesAndOutsidePositions) {
    const int32_t W = 5;
    const int32_t H = 4;
    Plane plane(W * H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) plane[y * W + x] = static_cast<uint8_t>(10 * y + x + 1);
    auto at = [&](int x, int y) { return static_cast<int32_t>(plane[y * W + x]); };
    struct Case {
        float x, y;
        int32_t expected;
    };
    const Case cases[] = {
        {-1.5f, 2.0f, at(0, 2)},   // column -1: column 0 of the row
        {-1.5f, -1.5f, at(0, 0)},  // both -1: row 0, column 0
        {3.0f, -1.5f, at(3, 0)},   // row -1: row 0
        {4.0f, 1.5f, at(4, 1)},    // last column: the pixel itself
        {1.5f, 3.0f, at(1, 3)},    // last row
        {1.5f, 1.5f, at(1, 1) + 6},  // equal weights: mean of a, a+1, a+10, a+11 plus 0.5
        {5.0f, 1.0f, 0},
        {1.0f, 4.0f, 0},
        {-2.0f, 1.0f, 0},
        {1.0f, -2.5f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SampleFourNeighbours(plane.data(), H, W, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST_F(ZoomBlurPlaneTest, AveragesTowardTheCentre) {
    // One row, centre at its left end; length 4 takes the pixel and one sample 1.5 % closer.
    Plane plane = {0, 100, 200, 50, 250};
    ZoomBlurPlane(plane.data(), 5, 1, 4.0f, 0.0f, 0.0f);
    EXPECT_EQ(plane, (Plane{0, 50, 150, 125, 150}));
}

TEST_F(ZoomBlurPlaneTest, CentrePixelKeepsItsValueAndShortLengthsChangeNothing) {
    const Plane original = RandomPlane(41, 31, 7);
    Plane plane = original;
    ZoomBlurPlane(plane.data(), 41, 31, 30.0f, 20.0f, 15.0f);
    EXPECT_EQ(plane[15 * 41 + 20], original[15 * 41 + 20]);
    EXPECT_NE(plane, original);
    // Walks so long that the centre's sum of samples passes 2^24: still its own value, exactly.
    for (const auto& [length, value] : {std::pair{131590.0f, uint8_t(255)}, {524286.0f, uint8_t(67)}, {400002.0f, uint8_t(85)}}) {
        Plane flat(9 * 5, value);
        ZoomBlurPlane(flat.data(), 9, 5, length, 4.0f, 2.0f);
        EXPECT_EQ(flat[2 * 9 + 4], value) << length;
    }
    for (float length : {1.0f, 1.99f, 0.0f, -8.0f, std::numeric_limits<float>::quiet_NaN()}) {
        plane = original;
        ZoomBlurPlane(plane.data(), 41, 31, length, 20.0f, 15.0f);
        EXPECT_EQ(plane, original) << length;
    }
}

TEST_F(MotionBlurPlaneTest, LineRunsInTheAngleDirection) {
    // Values grow along x (or along y for the transposed cases); length 10 averages up to 5 pixels.
    const std::vector<uint8_t> ramp = {10, 20, 30, 40, 50, 60, 70};
    struct Case {
        std::string name;
        float angle;
        bool rampAlongY;
        float previewScale;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"right", 0.0f, false, 1.0f, {30, 40, 50, 55, 60, 65, 70}},
        {"left", 180.0f, false, 1.0f, {10, 15, 20, 25, 30, 40, 50}},
        {"down", 90.0f, true, 1.0f, {30, 40, 50, 55, 60, 65, 70}},
        {"across constant columns", 90.0f, false, 1.0f, ramp},
        {"reduced preview", 0.0f, false, 1.5f, {20, 30, 40, 50, 60, 65, 70}},
    };
    const int32_t n = static_cast<int32_t>(ramp.size());
    for (const Case& c : cases) {
        _PreviewScale = c.previewScale;
        Plane plane(n * n);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) plane[y * n + x] = ramp[c.rampAlongY ? y : x];
        MotionBlurPlane(plane.data(), n, n, 10.0f, c.angle);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                ASSERT_EQ(plane[y * n + x], c.expected[c.rampAlongY ? y : x]) << c.name << " at " << x << "," << y;
    }
}

TEST_F(MotionBlurPlaneTest, LengthBelowTwoChangesNothing) {
    const Plane original = RandomPlane(9, 9, 3);
    for (float length : {1.9f, 0.0f, -70.0f}) {
        Plane plane = original;
        MotionBlurPlane(plane.data(), 9, 9, length, 30.0f);
        EXPECT_EQ(plane, original) << length;
    }
}

TEST_F(SpinBlurPlaneTest, SampleCountGrowsWithArcAndRadius) {
    EXPECT_EQ(SpinSampleCount(1000, 1000, 5.0f, 500.0f, 500.0f), 11);
    EXPECT_EQ(SpinSampleCount(1000, 1000, 0.0f, 500.0f, 500.0f), 2);
    EXPECT_GT(SpinSampleCount(4000, 4000, 5.0f, 2000.0f, 2000.0f), 11);
    EXPECT_LT(SpinSampleCount(1000, 1000, -30.0f, 500.0f, 500.0f), 1);
}

TEST_F(SpinBlurPlaneTest, ZeroArcIsTheSamplersSmoothing) {
    Plane plane(6 * 6, 0);
    plane[3 * 6 + 2] = 255;
    SpinBlurPlane(plane.data(), 6, 6, 0.0f, 3.0f, 3.0f);
    Plane expected(6 * 6, 0);
    expected[3 * 6 + 2] = 170;
    expected[3 * 6 + 1] = 43;
    expected[2 * 6 + 2] = 43;
    EXPECT_EQ(plane, expected);
}

TEST_F(SpinBlurPlaneTest, ConstantPlaneStaysConstantAndStructureIsSmeared) {
    Plane constant(64 * 48, 90);
    SpinBlurPlane(constant.data(), 64, 48, 40.0f, 32.0f, 24.0f);
    for (uint8_t v : constant) ASSERT_EQ(v, 90);

    // A bright ray to the right of the centre spreads along the circle, not along the ray.
    Plane ray(64 * 48, 0);
    for (int32_t x = 44; x < 64; ++x) ray[24 * 64 + x] = 255;
    SpinBlurPlane(ray.data(), 64, 48, 40.0f, 32.0f, 24.0f);
    EXPECT_GT(ray[(24 + 6) * 64 + 60], 0);  // below the ray's end, on its circle
    EXPECT_EQ(ray[24 * 64 + 20], 0);        // left of the centre: out of the arc's reach
}

TEST_F(NoiseBlurPlaneTest, AngleZeroKeepsLinesHorizontal) {
    const int32_t W = 80;
    const int32_t H = 40;
    Plane rows(W * H);
    Plane columns(W * H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            rows[y * W + x] = static_cast<uint8_t>(y * 6);
            columns[y * W + x] = static_cast<uint8_t>(x * 3);
        }
    _CurrentParams->randomSeed = 2.0f;
    const Plane rowsBefore = rows;
    NoiseBlurPlane(rows.data(), W, H, 50.0f, 90.0f, 0.0f);
    EXPECT_EQ(rows, rowsBefore);

    // Along the lines the values change, by amounts that vary with the noise-driven length.
    const Plane columnsBefore = columns;
    NoiseBlurPlane(columns.data(), W, H, 50.0f, 90.0f, 0.0f);
    int changed = 0;
    int kept = 0;
    for (int32_t x = 0; x < W - 1; ++x) (columns[20 * W + x] != columnsBefore[20 * W + x] ? changed : kept)++;
    EXPECT_GT(changed, W / 2);
    std::vector<int> shifts;
    for (int32_t x = 0; x < W / 2; ++x) shifts.push_back(columns[5 * W + x] - columnsBefore[5 * W + x]);
    EXPECT_NE(*std::min_element(shifts.begin(), shifts.end()), *std::max_element(shifts.begin(), shifts.end()));
}

TEST_F(GaussBlurPlaneTest, KernelFromTruncatedRadius) {
    const Plane original = RandomPlane(30, 20, 11);
    Plane expected = original;
    ASSERT_TRUE(SeparableGaussianBlur(expected.data(), nullptr, 30, 20, 5));
    for (float radius : {2.0f, 2.9f}) {
        Plane plane = original;
        GaussBlurPlane(plane.data(), 30, 20, radius);
        EXPECT_EQ(plane, expected) << radius;
    }
    // Negative radius and a half kernel not below both sides: no blur.
    for (float radius : {-1.0f, -3.5f, 20.0f, 45.0f, std::numeric_limits<float>::infinity()}) {
        Plane plane = original;
        GaussBlurPlane(plane.data(), 30, 20, radius);
        EXPECT_EQ(plane, original) << radius;
    }
}

// Every kernel with its arguments, for the tests that run all of them.
struct KernelCase {
    std::string name;
    std::function<void(uint8_t*, int32_t, int32_t)> run;
};

std::vector<KernelCase> AllKernels(float cx, float cy) {
    return {
        {"gauss", [](uint8_t* p, int32_t w, int32_t h) { GaussBlurPlane(p, w, h, 6.0f); }},
        {"spin", [=](uint8_t* p, int32_t w, int32_t h) { SpinBlurPlane(p, w, h, 20.0f, cx, cy); }},
        {"zoom", [=](uint8_t* p, int32_t w, int32_t h) { ZoomBlurPlane(p, w, h, 40.0f, cx, cy); }},
        {"motion", [](uint8_t* p, int32_t w, int32_t h) { MotionBlurPlane(p, w, h, 40.0f, 33.0f); }},
        {"motion diagonal", [](uint8_t* p, int32_t w, int32_t h) { MotionBlurPlane(p, w, h, 30.0f, 225.0f); }},
        {"noise", [](uint8_t* p, int32_t w, int32_t h) { NoiseBlurPlane(p, w, h, 50.0f, 90.0f, 45.0f); }},
    };
}

TEST_F(BlurKernelsTest, ThreadsGiveTheSameResultAsOneThread) {
    const int32_t W = 160;
    const int32_t H = 120;
    const Plane original = RandomPlane(W, H, 5);
    _CurrentParams->randomSeed = 1.5f;
    for (const KernelCase& kernel : AllKernels(70.0f, 50.0f)) {
        cv::setNumThreads(1);
        Plane serial = original;
        kernel.run(serial.data(), W, H);
        cv::setNumThreads(4);
        Plane parallel = original;
        kernel.run(parallel.data(), W, H);
        EXPECT_EQ(serial, parallel) << kernel.name;
        EXPECT_NE(serial, original) << kernel.name;
    }
}

TEST_F(BlurKernelsTest, FastPathsGiveThePlainBytes) {
    // Sizes off the vector width, centres inside, at an edge and outside; long lines that leave
    // no pixel inside, steep and flat lines.
    struct Case {
        int32_t w, h;
        float cx, cy;
    };
    const Case cases[] = {{157, 93, 70.0f, 50.0f}, {64, 40, 0.0f, 39.0f}, {37, 71, -20.0f, 90.0f}, {9, 5, 4.0f, 2.0f},
                          {400, 200, 200.0f, 100.0f}};
    const auto isLarge = [](const Case& c) { return c.w > 300; };
    _CurrentParams->randomSeed = 1.5f;
    for (const Case& c : cases) {
        Plane original = RandomPlane(c.w, c.h, static_cast<uint32_t>(c.w));
        // Bright rows, where sums of long runs reach their largest.
        for (int32_t y = 0; y < c.h; y += 3) std::fill_n(original.begin() + y * c.w, c.w, uint8_t(255));
        auto kernels = AllKernels(c.cx, c.cy);
        kernels.push_back({"motion long", [](uint8_t* p, int32_t w, int32_t h) {
                               MotionBlurPlane(p, w, h, 300.0f, 100.0f);
                           }});
        kernels.push_back({"motion steep", [](uint8_t* p, int32_t w, int32_t h) {
                               MotionBlurPlane(p, w, h, 24.0f, -80.0f);
                           }});
        // Samples past the centre (factors below 0), where the walk leaves the plane on the other side.
        kernels.push_back({"zoom long", [=](uint8_t* p, int32_t w, int32_t h) {
                               ZoomBlurPlane(p, w, h, 230.0f, c.cx, c.cy);
                           }});
        kernels.push_back({"spin wide", [=](uint8_t* p, int32_t w, int32_t h) {
                               SpinBlurPlane(p, w, h, 170.0f, c.cx, c.cy);
                           }});
        // Lines longer than the plane, flat (runs along rows of more than 257 bytes), steep
        // (runs down columns) and of every direction.
        for (const float angle : {0.0f, 3.0f, 88.0f, 181.0f, 270.0f, 123.0f})
            kernels.push_back({"noise long " + std::to_string(angle), [=](uint8_t* p, int32_t w, int32_t h) {
                                   NoiseBlurPlane(p, w, h, 600.0f, 40.0f, angle);
                               }});
        for (const KernelCase& kernel : kernels) {
            // The large plane is there for the long noise lines only.
            if (isLarge(c) && kernel.name.rfind("noise long", 0) != 0) continue;
            _UseFastKernels = false;
            Plane plain = original;
            kernel.run(plain.data(), c.w, c.h);
            _UseFastKernels = true;
            Plane fast = original;
            kernel.run(fast.data(), c.w, c.h);
            EXPECT_EQ(fast, plain) << kernel.name << " " << c.w << "x" << c.h;
        }
    }
}

std::atomic<int32_t> g_rowsToBlur{-1};
bool NoRowsLeftToBlur() { return g_rowsToBlur.fetch_sub(1) == 0; }

TEST_F(BlurKernelsTest, BlursOfPlanesToRowsGiveThePlainBytesAndStopBetweenRows) {
    // Lengths (arcs for the spin) of each plane's own, one of which leaves its plane as it is;
    // planes of a few pixels and lines longer than them.
    struct Case {
        int32_t w, h;
        float cx, cy;
        float lengths[3];
    };
    const Case cases[] = {{157, 93, 70.0f, 50.0f, {80.0f, 40.0f, 1.0f}},
                          {64, 40, 0.0f, 39.0f, {230.0f, 230.0f, 230.0f}},
                          {9, 5, 4.0f, 2.0f, {30.0f, 1.5f, 12.0f}},
                          {1, 23, 0.0f, 11.0f, {20.0f, 20.0f, 20.0f}}};
    using ToRows = std::function<bool(const uint8_t* const*, const float*, int32_t, const Case&, const PlaneRowSink&)>;
    const auto ZoomOfPixels = [](bool fast) -> ToRows {
        return [fast](const uint8_t* const* s, const float* l, int32_t, const Case& c, const PlaneRowSink& sink) {
            Plane pixels(4 * static_cast<size_t>(c.w) * c.h, uint8_t(0x5A));
            for (size_t i = 0; i < pixels.size() / 4; ++i)
                for (size_t p = 0; p < 3; ++p) pixels[4 * i + p] = s[p][i];
            _UseFastKernels = fast;
            const bool done = ZoomBlurPixelsToRows(pixels.data(), l[1], c.w, c.h, c.cx, c.cy, NoRowsLeftToBlur, sink);
            _UseFastKernels = true;
            return done;
        };
    };
    using OnePlane = std::function<void(uint8_t*, float, const Case&)>;
    const struct {
        const char* name;
        ToRows toRows;
        OnePlane plane;
    } kernels[] = {
        {"zoom",
         [](const uint8_t* const* s, const float* l, int32_t n, const Case& c, const PlaneRowSink& sink) {
             return ZoomBlurPlanesToRows(s, l, n, c.w, c.h, c.cx, c.cy, NoRowsLeftToBlur, sink);
         },
         [](uint8_t* p, float length, const Case& c) { ZoomBlurPlane(p, c.w, c.h, length, c.cx, c.cy); }},
        {"motion",
         [](const uint8_t* const* s, const float* l, int32_t n, const Case& c, const PlaneRowSink& sink) {
             return MotionBlurPlanesToRows(s, l, n, c.w, c.h, 33.0f, NoRowsLeftToBlur, sink);
         },
         [](uint8_t* p, float length, const Case& c) { MotionBlurPlane(p, c.w, c.h, length, 33.0f); }},
        {"spin",
         [](const uint8_t* const* s, const float* l, int32_t n, const Case& c, const PlaneRowSink& sink) {
             return SpinBlurPlanesToRows(s, l, n, c.w, c.h, c.cx, c.cy, NoRowsLeftToBlur, sink);
         },
         [](uint8_t* p, float arc, const Case& c) { SpinBlurPlane(p, c.w, c.h, arc, c.cx, c.cy); }},
        // The three planes as the first bytes of pixels, all of the second plane's length, with the
        // walks' tables and without.
        {"zoom of pixels", ZoomOfPixels(true), [](uint8_t* p, float, const Case& c) {
             ZoomBlurPlane(p, c.w, c.h, c.lengths[1], c.cx, c.cy);
         }},
        {"zoom of pixels, plain walks", ZoomOfPixels(false), [](uint8_t* p, float, const Case& c) {
             ZoomBlurPlane(p, c.w, c.h, c.lengths[1], c.cx, c.cy);
         }},
    };
    for (const Case& c : cases)
        for (const auto& kernel : kernels) {
            SCOPED_TRACE(testing::Message() << kernel.name << " " << c.w << "x" << c.h);
            const size_t size = static_cast<size_t>(c.w) * static_cast<size_t>(c.h);
            // Sources with bytes after them that a kernel may read but must not take.
            std::vector<Plane> sources, plain;
            for (uint32_t p = 0; p < 3; ++p) sources.push_back(RandomPlane(c.w, c.h, p + 7));
            _UseFastKernels = false;
            cv::setNumThreads(1);
            for (int32_t p = 0; p < 3; ++p) {
                plain.push_back(sources[p]);
                kernel.plane(plain.back().data(), c.lengths[p], c);
                sources[p].resize(size + kSpinSourcePadding, uint8_t(0xA5));
            }
            _UseFastKernels = true;
            cv::setNumThreads(4);
            const std::vector<Plane> untouched = sources;
            const uint8_t* from[3] = {sources[0].data(), sources[1].data(), sources[2].data()};
            std::vector<Plane> rows(3, Plane(size, 0));
            std::vector<std::atomic<int32_t>> taken(static_cast<size_t>(c.h));
            const PlaneRowSink sink = [&](int32_t y, const uint8_t* const* row) {
                ++taken[static_cast<size_t>(y)];
                for (int32_t p = 0; p < 3; ++p) std::copy_n(row[p], c.w, rows[p].begin() + y * c.w);
            };
            g_rowsToBlur = -1;
            EXPECT_TRUE(kernel.toRows(from, c.lengths, 3, c, sink));
            EXPECT_EQ(rows, plain);
            EXPECT_EQ(sources, untouched);
            EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const auto& n) { return n == 1; }));
            // A stop asked for after two rows ends the blur before the other rows.
            g_rowsToBlur = 2;
            int32_t rowsGiven = 0;
            const PlaneRowSink count = [&](int32_t, const uint8_t* const*) { ++rowsGiven; };
            cv::setNumThreads(1);
            EXPECT_FALSE(kernel.toRows(from, c.lengths, 3, c, count));
            EXPECT_EQ(rowsGiven, 2);
        }
    g_rowsToBlur = -1;
}

TEST_F(SpinBlurPlaneTest, AllPlanesAtOnceGiveThePlainBytesPlaneByPlane) {
    // Thin planes, widths off 8 and 16, centres outside and at the corners; arcs of one sample
    // (n = 1), of many and per-plane arcs that differ. Small arcs on larger planes, whose samples
    // of eight neighbouring pixels lie in a few rows, up to the last row and column; arcs whose
    // lines of eight samples span two rows for some angles and more for others.
    struct Case {
        int32_t w, h;
        float cx, cy;
        float arcs[3];
    };
    const Case cases[] = {
        {1, 37, 0.0f, 18.0f, {30.0f, 30.0f, 30.0f}},     {41, 1, 20.0f, 0.0f, {30.0f, 30.0f, 30.0f}},
        {53, 29, 0.0f, 0.0f, {25.0f, 25.0f, 25.0f}},     {35, 22, 35.0f, 22.0f, {40.0f, 40.0f, 40.0f}},
        {47, 19, -60.0f, 80.0f, {12.0f, 12.0f, 12.0f}},  {33, 40, 16.0f, 20.0f, {-2.5f, -2.5f, -2.5f}},
        {70, 45, 30.0f, 21.0f, {320.0f, 320.0f, 320.0f}}, {29, 31, 10.0f, 12.0f, {24.0f, 20.0f, 16.0f}},
        {203, 151, 101.0f, 75.0f, {15.0f, 15.0f, 15.0f}}, {160, 97, 159.0f, 96.0f, {9.0f, 9.0f, 9.0f}},
        {96, 64, 48.0f, 200.0f, {6.0f, 6.0f, 6.0f}},      {131, 88, 65.5f, 43.5f, {30.0f, 30.0f, 30.0f}},
        {120, 90, 60.0f, 45.0f, {15.0f, 9.0f, 3.0f}},
    };
    for (const Case& c : cases) {
        std::vector<Plane> plain;
        for (uint32_t p = 0; p < 3; ++p) {
            plain.push_back(RandomPlane(c.w, c.h, 40 + p));
            // Bright rows and columns at the edges, where the last row and column take the pixel.
            for (int32_t y = 0; y < c.h; y += 4) std::fill_n(plain[p].begin() + y * c.w, c.w, uint8_t(255));
        }
        const std::vector<Plane> original = plain;
        _UseFastKernels = false;
        for (size_t p = 0; p < 3; ++p) SpinBlurPlane(plain[p].data(), c.w, c.h, c.arcs[p], c.cx, c.cy);
        // Plain, eight lanes, sixteen lanes.
        for (const int32_t lanes : {0, 8, 16}) {
            _UseFastKernels = lanes > 0;
            SetSpinLanesForTesting(lanes);
            std::vector<Plane> together = original;
            uint8_t* planes[3] = {together[0].data(), together[1].data(), together[2].data()};
            ASSERT_TRUE(SpinBlurPlanes(planes, c.arcs, 3, c.w, c.h, c.cx, c.cy, nullptr));
            EXPECT_EQ(together, plain) << c.w << "x" << c.h << " arc " << c.arcs[0] << " lanes " << lanes;
            std::vector<Plane> two = {original[0], original[1]};
            uint8_t* twoPlanes[2] = {two[0].data(), two[1].data()};
            ASSERT_TRUE(SpinBlurPlanes(twoPlanes, c.arcs, 2, c.w, c.h, c.cx, c.cy, nullptr));
            EXPECT_TRUE(two[0] == plain[0] && two[1] == plain[1]) << c.w << "x" << c.h << " two planes, lanes " << lanes;
            std::vector<Plane> single = original;
            for (size_t p = 0; p < 3; ++p) SpinBlurPlane(single[p].data(), c.w, c.h, c.arcs[p], c.cx, c.cy);
            EXPECT_EQ(single, plain) << c.w << "x" << c.h << " arc " << c.arcs[0] << " lanes " << lanes;
        }
        SetSpinLanesForTesting(16);
        EXPECT_EQ(SpinSampleCount(c.w, c.h, c.arcs[0], c.cx, c.cy) == 1, c.arcs[0] < 0.0f) << c.w << "x" << c.h;
    }
    _UseFastKernels = true;
    std::vector<Plane> planes3 = {RandomPlane(20, 20, 1), RandomPlane(20, 20, 2), RandomPlane(20, 20, 3)};
    uint8_t* planes[3] = {planes3[0].data(), planes3[1].data(), planes3[2].data()};
    const float arcs[3] = {30.0f, 30.0f, 30.0f};
    EXPECT_FALSE(SpinBlurPlanes(planes, arcs, 3, 20, 20, 10.0f, 10.0f, [] { return true; }));
}

TEST_F(BlurKernelsTest, NoiseBlurOfAllPlanesGivesThePlainBytesPlaneByPlane) {
    const int32_t W = 97;
    const int32_t H = 66;
    _CurrentParams->randomSeed = 0.5f;
    const float lengths[3] = {55.0f, 50.0f, 45.0f};
    std::vector<Plane> plain;
    for (uint32_t p = 0; p < 3; ++p) plain.push_back(RandomPlane(W, H, 20 + p));
    std::vector<Plane> together = plain;
    _UseFastKernels = false;
    for (size_t p = 0; p < 3; ++p) NoiseBlurPlane(plain[p].data(), W, H, lengths[p], 90.0f, 30.0f);
    _UseFastKernels = true;
    uint8_t* planes[3] = {together[0].data(), together[1].data(), together[2].data()};
    ASSERT_TRUE(NoiseBlurPlanes(planes, lengths, 3, W, H, 90.0f, 30.0f, nullptr));
    EXPECT_EQ(together, plain);
    EXPECT_FALSE(NoiseBlurPlanes(planes, lengths, 3, W, H, 90.0f, 30.0f, [] { return true; }));
}

TEST_F(BlurKernelsTest, NoiseBlurOfPlanesInStripWindowsGivesThePlainBytes) {
    // Strips narrower than the plane (their windows' edges inside it, the last strip cut short) and
    // wider (one window for the whole plane); one to three planes of one length, of different
    // lengths and of length 0; lines longer than a strip, so they reach across its window's edges,
    // and flat ones longer than 257 bytes; strips as wide as the memory allows (0).
    struct Case {
        int32_t w, h;
        int32_t count;
        float lengths[3];
        int32_t stripColumns;
        float mix, angle;
    };
    const Case cases[] = {
        {200, 30, 3, {10.0f, 10.0f, 10.0f}, 24, 0.0f, 135.0f}, {97, 66, 3, {40.0f, 40.0f, 40.0f}, 16, 40.0f, 225.0f},
        {150, 40, 3, {30.0f, 12.0f, 0.0f}, 20, 0.0f, 150.0f},  {301, 25, 3, {7.0f, 7.0f, 20.0f}, 32, 0.0f, 200.0f},
        {60, 90, 2, {25.0f, 25.0f, 0.0f}, 1000, 0.0f, 100.0f}, {130, 20, 1, {18.0f, 0.0f, 0.0f}, 16, 0.0f, 240.0f},
        {400, 20, 3, {90.0f, 90.0f, 45.0f}, 16, 40.0f, 170.0f}, {33, 50, 3, {0.0f, 0.0f, 0.0f}, 8, 0.0f, 45.0f},
        {9, 120, 3, {60.0f, 60.0f, 60.0f}, 4, 0.0f, 100.0f},   {250, 16, 2, {12.0f, 12.0f, 0.0f}, 40, 0.0f, 45.0f},
        {600, 12, 3, {10.0f, 10.0f, 10.0f}, 0, 0.0f, 135.0f},  {700, 12, 3, {300.0f, 300.0f, 280.0f}, 16, 40.0f, 175.0f},
    };
    _CurrentParams->randomSeed = 0.5f;
    for (const Case& c : cases) {
        std::vector<Plane> original;
        for (uint32_t p = 0; p < 3; ++p) {
            original.push_back(RandomPlane(c.w, c.h, 60 + p));
            for (int32_t y = 0; y < c.h; y += 3) std::fill_n(original[p].begin() + y * c.w, c.w, uint8_t(255));
        }
        _UseFastKernels = false;
        std::vector<Plane> plain = original;
        for (int32_t p = 0; p < c.count; ++p) NoiseBlurPlane(plain[p].data(), c.w, c.h, c.lengths[p], c.mix, c.angle);
        _UseFastKernels = true;
        SetNoiseWindowColumnsForTesting(c.stripColumns);
        for (const int32_t lanes : {16, 8, 1})
            for (const int threads : {1, -1}) {
                SetNoiseBlurLanesForTesting(lanes);
                cv::setNumThreads(threads);
                std::vector<Plane> fast = original;
                uint8_t* planes[3] = {fast[0].data(), fast[1].data(), fast[2].data()};
                ASSERT_TRUE(NoiseBlurPlanes(planes, c.lengths, c.count, c.w, c.h, c.mix, c.angle, nullptr));
                EXPECT_EQ(fast, plain) << c.w << "x" << c.h << " planes " << c.count << " strip " << c.stripColumns
                                       << " lanes " << lanes << " threads " << threads;
            }
        SetNoiseBlurLanesForTesting(16);
        SetNoiseWindowColumnsForTesting(0);
    }
}

TEST_F(BlurKernelsTest, NoiseBlurOfTinyAndOddPlanesGivesThePlainBytes) {
    // Planes of one pixel, one row or one column, and widths off the strip and vector widths; lengths
    // a preset can give: below one sample, negative, far longer than the plane, infinite and NaN;
    // four planes (three, then one); strips as narrow as the lines allow, and of a few columns.
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {1, 37}, {37, 1}, {2, 2}, {3, 70}, {70, 3}, {17, 9}, {257, 5}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float lengthSets[][4] = {
        {0.5f, 1.0f, 2.0f, 3.0f},  {-30.0f, -30.0f, 12.0f, 0.0f}, {1e4f, 1e4f, 9999.0f, 1e4f},
        {inf, -inf, nan, 5.0f},    {40.0f, 40.0f, 40.0f, 40.0f},  {-1e4f, 7.0f, 0.0f, -7.0f},
    };
    _CurrentParams->randomSeed = 3.5f;
    for (const Size& size : sizes)
        for (const auto& lengths : lengthSets) {
            const int32_t n = size.w * size.h;
            std::vector<Plane> original;
            for (uint32_t p = 0; p < 4; ++p) original.push_back(RandomPlane(size.w, size.h, 90 + p));
            for (int32_t x = 0; x < n; x += 2) original[0][static_cast<size_t>(x)] = 255;
            _UseFastKernels = false;
            cv::setNumThreads(1);
            std::vector<Plane> plain = original;
            for (int32_t p = 0; p < 4; ++p) NoiseBlurPlane(plain[p].data(), size.w, size.h, lengths[p], 0.0f, 123.0f);
            _UseFastKernels = true;
            for (const int32_t stripColumns : {0, 1, 4}) {
                SetNoiseWindowColumnsForTesting(stripColumns);
                for (const int threads : {1, -1}) {
                    cv::setNumThreads(threads);
                    std::vector<Plane> fast = original;
                    uint8_t* planes[4] = {fast[0].data(), fast[1].data(), fast[2].data(), fast[3].data()};
                    ASSERT_TRUE(NoiseBlurPlanes(planes, lengths, 4, size.w, size.h, 0.0f, 123.0f, nullptr));
                    EXPECT_EQ(fast, plain) << size.w << "x" << size.h << " lengths " << lengths[0] << " "
                                           << lengths[1] << " " << lengths[2] << " " << lengths[3] << " strip "
                                           << stripColumns << " threads " << threads;
                }
            }
            SetNoiseWindowColumnsForTesting(0);
        }
}

std::atomic<int32_t> g_rowsBeforeStop{0};
bool StopAfterSomeRows() { return g_rowsBeforeStop.fetch_sub(1) <= 0; }

TEST_F(BlurKernelsTest, NoiseBlurStoppedInsideALaterStripEndsAndLeavesNothingBehind) {
    // Stops asked for in the first row, inside the first strip, and in strips after the first,
    // whose windows read the staged columns of the strip before; the next blur gives the plain bytes.
    const int32_t W = 300, H = 40;
    const float lengths[3] = {20.0f, 20.0f, 9.0f};
    _CurrentParams->randomSeed = 1.5f;
    std::vector<Plane> original;
    for (uint32_t p = 0; p < 3; ++p) original.push_back(RandomPlane(W, H, 30 + p));
    _UseFastKernels = false;
    std::vector<Plane> plain = original;
    for (int32_t p = 0; p < 3; ++p) NoiseBlurPlane(plain[p].data(), W, H, lengths[p], 0.0f, 80.0f);
    _UseFastKernels = true;
    SetNoiseWindowColumnsForTesting(48);
    for (const int threads : {1, -1}) {
        cv::setNumThreads(threads);
        // Seven strips of 48 columns (the last cut short), each asking for a stop in each of its rows.
        for (const int32_t rows : {0, 20, 45, 130, 270}) {
            std::vector<Plane> stopped = original;
            uint8_t* stoppedPlanes[3] = {stopped[0].data(), stopped[1].data(), stopped[2].data()};
            g_rowsBeforeStop = rows;
            EXPECT_FALSE(NoiseBlurPlanes(stoppedPlanes, lengths, 3, W, H, 0.0f, 80.0f, StopAfterSomeRows)) << rows;
            std::vector<Plane> fast = original;
            uint8_t* planes[3] = {fast[0].data(), fast[1].data(), fast[2].data()};
            EXPECT_TRUE(NoiseBlurPlanes(planes, lengths, 3, W, H, 0.0f, 80.0f, nullptr));
            EXPECT_EQ(fast, plain) << "after a stop at row " << rows << ", threads " << threads;
        }
    }
    SetNoiseWindowColumnsForTesting(0);
}

TEST_F(BlurKernelsTest, NoiseLineMeansFromPrefixSumsGiveTheWalkedBytes) {
    // Every start pixel of planes flat, steep and one pixel thin, so lines leave each edge; bright
    // bytes, where the sums of long lines reach their largest. Directions in every octant, along
    // the axes and diagonals; slopes whose runs just fit a 257-sample chunk in groups of 16 (15) or
    // 8 (31) or do not (16, 32, 300); slopes just above and below 1/2 and 1; lengths about one and
    // two chunks. The large plane lets lines near the diagonal, of one-sample runs, pass two chunks.
    // The runs summed in 16 and 8 lanes and one by one.
    struct Size {
        int32_t w, h;
    };
    struct Group {
        std::vector<Size> sizes;
        std::vector<std::array<int32_t, 2>> directions;
        std::vector<int32_t> lengths;
    };
    const Group groups[] = {
        {{{530, 9}, {9, 530}, {1, 300}, {300, 1}, {1, 1}, {3, 2}},
         {{1, 0},   {0, 1},     {-1, 0},  {0, -1},   {7, 3},      {-7, 3},     {7, -3},  {-7, -3}, {3, 7},
          {-3, 7},  {3, -7},    {-3, -7}, {5, 5},    {-5, -5},    {4, -2},     {-1, 2},  {31, 1},  {-1, 31},
          {32, -1}, {1, -32},   {15, 1},  {-1, 16},  {300, 1},    {-1, -300},  {0, 0},   {9, 5},   {-9, 5},
          {9, -5},  {-9, -5},   {5, 9},   {-5, -9},  {9, 4},      {-4, 9},     {10, -5}, {5, -4},  {-4, -5},
          {16, -15}, {-15, -16}, {-31, 30}, {300, -299}, {-299, 300}},
         {1, 2, 40, 256, 257, 258, 514, 515, 600}},
        {{{530, 530}},
         {{300, 299}, {-300, 299}, {300, -299}, {-300, -299}, {299, 300}, {-299, -300}, {100, 51}, {-51, -100},
          {100, -51}, {-51, 100}},
         {600}},
    };
    for (const Group& group : groups)
        for (const Size& size : group.sizes) {
            Plane plane = RandomPlane(size.w, size.h, static_cast<uint32_t>(size.w * 7 + size.h));
            for (size_t i = 0; i < plane.size(); ++i)
                if (i % 5 != 0) plane[i] = 255;
            for (const auto& d : group.directions)
                for (const int32_t limit : group.lengths) {
                    Plane plain(plane.size(), 0);
                    NoiseLineMeansForTesting(plane.data(), size.w, size.h, d[0], d[1], limit, 0, plain.data());
                    for (const int32_t lanes : {1, 8, 16}) {
                        Plane fast(plane.size(), 0);
                        NoiseLineMeansForTesting(plane.data(), size.w, size.h, d[0], d[1], limit, lanes, fast.data());
                        ASSERT_EQ(fast, plain) << size.w << "x" << size.h << " (" << d[0] << ", " << d[1] << ") "
                                               << limit << " in " << lanes << " lanes";
                    }
                }
        }
}

TEST_F(BlurKernelsTest, NoiseLinesOfNeighbouringPixelsSummedTogetherGiveTheWalkedBytes) {
    // Eight pixels of a row with eight different lines, summed eight and two at a time (pairs of
    // other directions, lengths and chunk counts): slopes of one octant, lines of every octant
    // (only those of the first joining lane's are summed together), along the axes and of no
    // direction, slopes about 1/2 and 1, lengths about one chunk (257 samples), y-major lines running
    // backward, and a first lane that cannot join; lines of several chunks. Lines leave every edge
    // of the planes.
    struct Lanes {
        std::array<int32_t, 8> dx, dy, limits;
    };
    const Lanes cases[] = {
        {{7, 9, 5, 12, 3, 8, 6, 10}, {3, 4, 2, 5, 1, 7, 5, 9}, {40, 200, 257, 100, 30, 256, 64, 7}},
        {{7, -7, 7, -7, 3, -3, 3, -3}, {3, 3, -3, -3, 7, 7, -7, -7}, {40, 40, 40, 40, 40, 40, 40, 40}},
        {{1, 0, 0, 5, -5, 300, 1, 16}, {0, 1, 0, 5, -5, 1, -32, -15}, {2, 40, 3, 257, 258, 300, 257, 600}},
        {{9, 9, 10, 100, 100, 16, 15, 31}, {5, 4, 5, 51, 49, 15, 15, 30}, {257, 258, 257, 600, 257, 100, 257, 257}},
        {{-3, -4, -5, -1, -2, -9, -6, -1}, {-7, -9, -11, -2, -9, -10, -13, -7}, {100, 257, 50, 20, 250, 200, 257, 8}},
        {{1, -7, -7, 7, -9, -7, 0, -20}, {0, 3, 4, 3, 5, 3, 0, 11}, {10, 40, 257, 40, 100, 60, 1, 200}},
    };
    const std::array<int32_t, 2> sizes[] = {{530, 9}, {9, 530}, {1, 300}, {300, 1}, {17, 3}, {64, 64}, {300, 300}};
    int64_t summed = 0;
    for (const auto& size : sizes) {
        const int32_t w = size[0], h = size[1];
        Plane plane = RandomPlane(w, h, static_cast<uint32_t>(w * 3 + h));
        // Planes 300 wide all bright, where sums of more than 257 samples overflow 16 bits.
        for (size_t i = 0; i < plane.size(); ++i)
            if (i % 7 != 0 || w == 300) plane[i] = 255;
        for (const Lanes& lanes : cases) {
            Plane plain(plane.size(), 0);
            for (int32_t l = 0; l < 8; ++l) {
                Plane walked(plane.size(), 0);
                NoiseLineMeansForTesting(plane.data(), w, h, lanes.dx[l], lanes.dy[l], lanes.limits[l], 0, walked.data());
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = l; x < w; x += 8) plain[y * w + x] = walked[y * w + x];
            }
            Plane fast(plane.size(), 0);
            summed += NoiseLinesOfEightForTesting(plane.data(), w, h, lanes.dx.data(), lanes.dy.data(),
                                                  lanes.limits.data(), fast.data());
            ASSERT_EQ(fast, plain) << w << "x" << h << " lines from (" << lanes.dx[0] << ", " << lanes.dy[0] << ")";
            Plane paired(plane.size(), 0);
            NoiseLinePairsForTesting(plane.data(), w, h, lanes.dx.data(), lanes.dy.data(), lanes.limits.data(),
                                     paired.data());
            ASSERT_EQ(paired, plain) << w << "x" << h << " pairs from (" << lanes.dx[0] << ", " << lanes.dy[0] << ")";
        }
    }
    if (CanUseAvx2()) {
        EXPECT_GT(summed, 0);  // the lines were summed together
    }
}

TEST_F(BlurKernelsTest, DegenerateSizesAndFarCentresStayInBounds) {
    // Empty planes: nothing is read or written.
    for (const KernelCase& kernel : AllKernels(3.0f, 3.0f)) {
        kernel.run(nullptr, 0, 0);
        Plane one(1, 42);
        kernel.run(one.data(), 0, 1);
        kernel.run(one.data(), 1, 0);
        kernel.run(one.data(), -4, 1);
        EXPECT_EQ(one[0], 42) << kernel.name;
    }
    // A centre far outside the image and planes of one row or column; every pixel of a
    // constant plane averages only in-plane bytes.
    struct Size {
        int32_t w, h;
    };
    for (Size size : {Size{1, 1}, Size{1, 17}, Size{17, 1}, Size{23, 19}}) {
        for (const KernelCase& kernel : AllKernels(-500.0f, 4000.0f)) {
            Plane plane(static_cast<size_t>(size.w * size.h), 77);
            kernel.run(plane.data(), size.w, size.h);
            for (uint8_t v : plane) ASSERT_EQ(v, 77) << kernel.name << " " << size.w << "x" << size.h;
        }
    }
}

}  // namespace
