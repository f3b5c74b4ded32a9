/*
 * Checks the code that turns a tone curve's control points into its 256-entry lookup table, and
 * the spline helpers beneath it. SetIdentityCurve is checked to leave _CurveInBuild pointing at
 * the curve it filled. BuildLinearCurveLut and BuildSplineCurveLut take no argument, so their
 * tests set that global by hand before each call. The Spline tests call SplineClear,
 * SplineSetPoints and SplineComputeCoefficients in that order before evaluating, and call
 * SplineFree at the end.
 */
#include "engine/tone_curves.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using CurveSetter = void (*)(ToneCurve*);

// Pairs a label with a preset setter, so SCOPED_TRACE can name the preset that failed.
struct NamedCurve {
    const char* name;
    CurveSetter set;
};

const NamedCurve kSplineCurves[] = {
    {"curve 1", SetCurvePreset1}, {"curve 2", SetCurvePreset2}, {"curve 3", SetCurvePreset3},
    {"curve 4", SetCurvePreset4}, {"curve 5", SetCurvePreset5},
};

// Runs one preset on a zero-initialised curve and returns the curve by value, so every case starts
// from a fresh table.
ToneCurve Built(CurveSetter set) {
    ToneCurve curve{};
    set(&curve);
    return curve;
}

}  // namespace

TEST(ToneCurve, IdentityTableAndBuildTarget) {
    ToneCurve curve{};
    // Prefilled with 7 so that the check sees what SetIdentityCurve wrote rather than the zeroed
    // table.
    std::memset(curve.lut, 7, sizeof curve.lut);
    SetIdentityCurve(&curve);
    EXPECT_EQ(_CurveInBuild, &curve);
    EXPECT_EQ(curve.count, 2);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(curve.lut[i], i) << "level " << i;
}

TEST(ToneCurve, LinearTableHoldsEndsAndTruncatesTheRamp) {
    // The ramp runs from x 10 (10.7 truncated) to x 100, with slope (65 - 20) / (100 - 10) = 0.5.
    // Entries before the first x hold its y, and entries from the last x on hold the last y. Ramp
    // values are truncated, so 20.5 becomes 20.
    ToneCurve curve{};
    curve.count = 2;
    curve.points[0][0] = 10.7f;  // truncated to 10
    curve.points[0][1] = 20.0f;
    curve.points[1][0] = 100.0f;
    curve.points[1][1] = 65.0f;
    _CurveInBuild = &curve;
    BuildLinearCurveLut();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(curve.lut[i], 20);
    EXPECT_EQ(curve.lut[10], 20);
    EXPECT_EQ(curve.lut[11], 20);  // 20 + 0.5
    EXPECT_EQ(curve.lut[12], 21);
    EXPECT_EQ(curve.lut[99], 64);  // 20 + 89 * 0.5 = 64.5
    for (int i = 100; i < 256; ++i) ASSERT_EQ(curve.lut[i], 65);
}

// Each preset must start at 0, end at 255 and never drop from one level to the next.
TEST(ToneCurve, EverySplineTableRunsFromBlackToWhiteWithoutFalling) {
    for (const NamedCurve& c : kSplineCurves) {
        SCOPED_TRACE(c.name);
        const ToneCurve curve = Built(c.set);
        EXPECT_EQ(curve.lut[0], 0);
        EXPECT_EQ(curve.lut[255], 255);
        for (int i = 1; i < 256; ++i) ASSERT_GE(curve.lut[i], curve.lut[i - 1]) << "level " << i;
    }
}

// low and high bound the entry inclusively; for preset 5 they are equal, so level 36 must be
// exactly 48.
TEST(ToneCurve, SplineTablesAtChosenLevels) {
    struct Case {
        CurveSetter set;
        int level;
        int low, high;  // accepted range of the table entry
    } cases[] = {
        // At an inner control point: that point's y or one level less.
        {SetCurvePreset1, 128, 127, 128},
        {SetCurvePreset1, 36, 56, 57},
        {SetCurvePreset1, 200, 219, 220},
        {SetCurvePreset2, 36, 15, 16},
        {SetCurvePreset2, 200, 222, 223},
        {SetCurvePreset3, 200, 169, 170},
        {SetCurvePreset4, 36, 55, 56},
        // Between points.
        {SetCurvePreset5, 36, 48, 48},
    };
    for (const Case& c : cases) {
        const ToneCurve curve = Built(c.set);
        EXPECT_GE(curve.lut[c.level], c.low) << "level " << c.level;
        EXPECT_LE(curve.lut[c.level], c.high) << "level " << c.level;
    }
}

TEST(ToneCurve, BuildersLeaveTheTableAloneWithoutARecordOrPoints) {
    ToneCurve curve{};
    // Prefilled with 9 so that any write would show: a spline count of 1 and a linear count of 0
    // are both too few points, and the builders must return without touching the table.
    std::memset(curve.lut, 9, sizeof curve.lut);
    curve.count = 1;
    _CurveInBuild = &curve;
    BuildSplineCurveLut();
    curve.count = 0;
    BuildLinearCurveLut();
    for (uint8_t v : curve.lut) ASSERT_EQ(v, 9);
    // With no curve in build, both builders must return without using it; this part passes just by
    // not crashing.
    _CurveInBuild = nullptr;
    BuildSplineCurveLut();
    BuildLinearCurveLut();
}

TEST(Spline, PassesThroughItsTargetsAtTheInnerKnots) {
    std::vector<float> t = {-30, -20, -10, 0, 5, 12, 20, 30, 40, 50};
    std::vector<float> v = {0, 0, -7, 3, 11, -2, 40, 9, 0, 0};
    Spline spline;
    SplineClear(&spline);
    SplineSetPoints(&spline, static_cast<int32_t>(t.size()), t.data(), v.data());
    SplineComputeCoefficients(&spline);
    ASSERT_NE(spline.coefficients, nullptr);
    // m comes from spline.count, not from the vector size, and spans 3 to m - 5 are checked; if
    // count is 10, those are the knots at t = 0, 5 and 12.
    const int m = spline.count;
    for (int span = 3; span <= m - 5; ++span)
        EXPECT_NEAR(SplineEvaluate(&spline, span, t[span]), v[span], 1e-4) << "knot " << span;
    // Continuous across a knot: the end of one span meets the start of the next.
    EXPECT_NEAR(SplineEvaluate(&spline, 4, 11.999f), SplineEvaluate(&spline, 5, 12.0f), 1e-2);
    // Freeing must reset coefficients to null.
    SplineFree(&spline);
    EXPECT_EQ(spline.coefficients, nullptr);
}

// The cubic basis functions for indices -1 to 8 must add up to 1 for every x in [t[3], t[4]),
// which runs 4, 4.25, and so on up to 6.75.
TEST(Spline, CubicBasisSumsToOneInsideTheKnots) {
    std::vector<float> t = {0, 1, 2, 4, 7, 8, 10, 13};
    Spline spline;
    SplineClear(&spline);
    SplineSetPoints(&spline, static_cast<int32_t>(t.size()), t.data(), t.data());
    for (float x = t[3]; x < t[4]; x += 0.25f) {
        float sum = 0;
        for (int i = -1; i <= 8; ++i) sum += SplineBasis3(&spline, i, x);
        EXPECT_NEAR(sum, 1.0f, 1e-5) << "x " << x;
    }
    // Outside its support a basis is exactly zero: index -1 at x = 3, and first-order index 7 at x
    // = 12.
    EXPECT_EQ(SplineBasis3(&spline, -1, 3.0f), 0.0f);
    EXPECT_EQ(SplineBasis1(&spline, 7, 12.0f), 0.0f);
}
