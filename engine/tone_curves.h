#pragma once
// Built-in tone curves and the cubic B-spline that turns their control points into a table.
#include <cstdint>

struct ToneCurve {
    int32_t count;         // control points in use, 2 to 12
    float points[12][2];   // (x, y), x strictly increasing, both in 0..255
    uint8_t lut[256];      // output level for every input level
};
static_assert(sizeof(ToneCurve) == 356, "ToneCurve layout");

// The curve the foreground detail filter applies (zero at load).
extern ToneCurve _ToneCurve;
// The record the table builders work on; every setter stores its record here first.
extern ToneCurve* _CurveInBuild;
// The curve type _ToneCurve was last built for; -1 at load.
extern int32_t _LastCurveType;

// (0,0)-(255,255), straight: lut[i] = i.
void SetIdentityCurve(ToneCurve* curve);
void SetCurvePreset1(ToneCurve* curve);
void SetCurvePreset2(ToneCurve* curve);
void SetCurvePreset3(ToneCurve* curve);
void SetCurvePreset4(ToneCurve* curve);
void SetCurvePreset5(ToneCurve* curve);

// Fill the table of *_CurveInBuild: straight from its first two points, or by the spline.
void BuildLinearCurveLut();
void BuildSplineCurveLut();

// Cubic B-spline interpolation over borrowed knots and values.
struct Spline {
    int32_t count;          // knots m
    float* knots;           // t[0..m-1], non-decreasing (borrowed)
    float* values;          // v[0..m-1] (borrowed)
    float* coefficients;    // c[0..m-1] (owned, from SplineComputeCoefficients)
};

void SplineClear(Spline* spline);
void SplineSetPoints(Spline* spline, int32_t count, float* knots, float* values);
// Solves for c[2..m-3] so that the spline takes v[r+2] at t[r+2]; needs m > 4.
void SplineComputeCoefficients(Spline* spline);
// The spline's value at x, for t[span] <= x < t[span+1].
float SplineEvaluate(const Spline* spline, int32_t span, float x);
// B-spline basis functions of degree 1, 2 and 3 (Cox-de Boor).
float SplineBasis1(const Spline* spline, int32_t i, float x);
float SplineBasis2(const Spline* spline, int32_t i, float x);
float SplineBasis3(const Spline* spline, int32_t i, float x);
void SplineFree(Spline* spline);
