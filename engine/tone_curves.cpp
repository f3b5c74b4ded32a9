/*
 * Builds 256-entry tone-curve lookup tables from a few control points, either by a straight line
 * between the first two points or by an interpolating cubic B-spline through up to twelve points.
 * Each Set function writes the points into a ToneCurve, points _CurveInBuild at it and calls a
 * builder, which reads the curve only through that pointer. The spline builder pads the point x
 * values with three distant knots per side, solves a tridiagonal system for coefficients that make
 * the curve hit every point, then evaluates it level by level. Levels before the first point and
 * after the last take those points' y values.
 */
#include "engine/tone_curves.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

ToneCurve _ToneCurve{};
// Input to both LUT builders; it must point at the target curve before either is called.
ToneCurve* _CurveInBuild = nullptr;
int32_t _LastCurveType = -1;

namespace {

struct CurvePoint {
    float x, y;
};

void SetPoints(ToneCurve* curve, std::initializer_list<CurvePoint> points) {
    curve->count = static_cast<int32_t>(points.size());
    int32_t k = 0;
    for (const CurvePoint& p : points) {
        curve->points[k][0] = p.x;
        curve->points[k][1] = p.y;
        ++k;
    }
}

// Null curves are ignored before _CurveInBuild is touched, so the global keeps its previous
// target.
void SetSplineCurve(ToneCurve* curve, std::initializer_list<CurvePoint> points) {
    if (!curve) return;
    SetPoints(curve, points);
    _CurveInBuild = curve;
    BuildSplineCurveLut();
}

uint8_t ClampToByte(float v) {
    // Written as a negated comparison so a NaN fails the test and maps to 0.
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);  // truncation toward zero
}

// Writes value into lut[from .. to-1], keeping inside the table.
void FillLevels(uint8_t* lut, int32_t from, int32_t to, uint8_t value) {
    if (from < 0) from = 0;
    if (to > 256) to = 256;
    for (int32_t i = from; i < to; ++i) lut[i] = value;
}

// Degree-0 basis on the half-open knot interval [t[i], t[i+1]).
float Basis0(const Spline* s, int32_t i, float x) {
    if (i < 0 || i + 1 >= s->count) return 0.0f;
    return (s->knots[i] <= x && x < s->knots[i + 1]) ? 1.0f : 0.0f;
}

// a * (x - t[lo]) / (t[hi] - t[lo]) with the usual convention that a term over an empty
// knot span is 0.
float Ramp(float a, float numerator, float denominator) {
    if (denominator == 0.0f) return 0.0f;
    return a * numerator / denominator;
}

// True when basis i of the given degree has all of its knots t[i] .. t[i+degree+1].
bool HasSupport(const Spline* s, int32_t i, int32_t degree) { return i >= 0 && i + degree + 1 < s->count; }

}  // namespace

void SetIdentityCurve(ToneCurve* curve) {
    if (!curve) return;
    SetPoints(curve, {{0, 0}, {255, 255}});
    _CurveInBuild = curve;
    BuildLinearCurveLut();
}

// Each preset keeps the end points (0,0) and (255,255), so only the middle of the range is bent.
void SetCurvePreset1(ToneCurve* curve) { SetSplineCurve(curve, {{0, 0}, {36, 57}, {128, 128}, {200, 220}, {255, 255}}); }
void SetCurvePreset2(ToneCurve* curve) { SetSplineCurve(curve, {{0, 0}, {36, 16}, {200, 223}, {255, 255}}); }
void SetCurvePreset3(ToneCurve* curve) { SetSplineCurve(curve, {{0, 0}, {36, 56}, {200, 170}, {255, 255}}); }
void SetCurvePreset4(ToneCurve* curve) { SetSplineCurve(curve, {{0, 0}, {36, 56}, {255, 255}}); }
void SetCurvePreset5(ToneCurve* curve) { SetSplineCurve(curve, {{0, 0}, {200, 223}, {255, 255}}); }

// Uses only points 0 and 1; any further points are ignored.
void BuildLinearCurveLut() {
    ToneCurve* curve = _CurveInBuild;
    if (!curve || curve->count < 1) return;
    const int32_t x0 = static_cast<int32_t>(curve->points[0][0]);
    const int32_t y0 = static_cast<int32_t>(curve->points[0][1]);
    const int32_t x1 = static_cast<int32_t>(curve->points[1][0]);
    const int32_t y1 = static_cast<int32_t>(curve->points[1][1]);
    FillLevels(curve->lut, 0, x0, ClampToByte(static_cast<float>(y0)));
    if (x1 > x0) {
        const float slope = static_cast<float>(y1 - y0) / static_cast<float>(x1 - x0);
        for (int32_t k = 0; k < x1 - x0; ++k) {
            const int32_t level = x0 + k;
            if (level < 0 || level > 255) continue;
            // Identity example: x0=0, x1=255, slope 1, so lut[k]=k for k 0..254, and the fill
            // below sets lut[255]=255.
            curve->lut[level] = ClampToByte(std::trunc(static_cast<float>(y0) + static_cast<float>(k) * slope));
        }
    }
    if (x1 <= 255) FillLevels(curve->lut, x1, 256, ClampToByte(static_cast<float>(y1)));
}

void BuildSplineCurveLut() {
    ToneCurve* curve = _CurveInBuild;
    if (!curve || curve->count < 2) return;
    // Only the first 12 points are used; m adds three padding knots on each side.
    const int32_t n = curve->count > 12 ? 12 : curve->count;
    const int32_t m = n + 6;
    const float(*p)[2] = curve->points;
    const float xLast = p[n - 1][0], yLast = p[n - 1][1];

    float* t = static_cast<float*>(std::calloc(m, sizeof(float)));
    float* v = static_cast<float*>(std::calloc(m, sizeof(float)));
    const float x0 = std::trunc(p[0][0]);
    const float y0 = std::trunc(p[0][1]);
    // The far-out knots give the end spans full cubic support, so the basis recursion has all
    // knots it needs at the real points.
    t[0] = x0 - 3000.0f;
    t[1] = x0 - 2000.0f;
    t[2] = x0 - 1000.0f;
    for (int32_t j = 0; j < n; ++j) t[3 + j] = p[j][0];
    t[n + 3] = xLast + 1000.0f;
    t[n + 4] = xLast + 2000.0f;
    t[n + 5] = xLast + 3000.0f;

    // A zero-width end segment would divide by zero, so its run is taken as 1.
    float startRun = p[1][0] - p[0][0];
    if (startRun == 0.0f) startRun = 1.0f;
    float endRun = xLast - p[n - 2][0];
    if (endRun == 0.0f) endRun = 1.0f;
    const float startSlope = (p[1][1] - p[0][1]) / startRun;
    const float endSlope = (yLast - p[n - 2][1]) / endRun;
    // v[2] and v[n+3] extend the end segments' slopes 1000 levels out to the padding knots; v[0],
    // v[1], v[n+4], v[n+5] stay 0 from calloc. Example for Preset4: startSlope 56/36, so v[2] is
    // about -1555.6.
    v[2] = y0 - 1000.0f * startSlope;
    for (int32_t j = 0; j < n; ++j) v[3 + j] = p[j][1];
    v[n + 3] = yLast + 1000.0f * endSlope;

    Spline spline;
    SplineClear(&spline);
    SplineSetPoints(&spline, m, t, v);
    SplineComputeCoefficients(&spline);

    FillLevels(curve->lut, 0, static_cast<int32_t>(x0), ClampToByte(y0));
    int32_t level = static_cast<int32_t>(x0);
    int32_t last = level;
    // Segment k covers levels p[k].x up to p[k+1].x and is the knot span k+3; a segment whose end
    // does not pass the current level (repeated or falling x) is skipped.
    for (int32_t k = 0; k <= n - 2; ++k) {
        last = static_cast<int32_t>(p[k + 1][0]);
        if (level >= last) continue;
        for (; level < last; ++level) {
            // Out-of-range levels still advance the counter but write nothing.
            if (level < 0 || level > 255) continue;
            curve->lut[level] = ClampToByte(std::trunc(SplineEvaluate(&spline, k + 3, static_cast<float>(level))));
        }
    }
    if (last <= 255) FillLevels(curve->lut, last, 256, ClampToByte(std::trunc(yLast)));

    // Only the coefficients belong to the spline; t and v are freed here by their allocator.
    SplineFree(&spline);
    std::free(t);
    std::free(v);
}

void SplineClear(Spline* spline) {
    if (!spline) return;
    spline->count = 0;
    spline->knots = nullptr;
    spline->values = nullptr;
    spline->coefficients = nullptr;
}

// Stores the caller's pointers without copying, so the arrays must outlive every later use of the
// spline.
void SplineSetPoints(Spline* spline, int32_t count, float* knots, float* values) {
    if (!spline) return;
    spline->count = count;
    spline->knots = knots;
    spline->values = values;
}

// Linear B-spline from the degree-0 pieces by the Cox–de Boor recursion; Ramp drops terms over
// empty knot spans.
float SplineBasis1(const Spline* s, int32_t i, float x) {
    if (!HasSupport(s, i, 1)) return 0.0f;
    const float* t = s->knots;
    return Ramp(Basis0(s, i, x), x - t[i], t[i + 1] - t[i]) + Ramp(Basis0(s, i + 1, x), t[i + 2] - x, t[i + 2] - t[i + 1]);
}

float SplineBasis2(const Spline* s, int32_t i, float x) {
    if (!HasSupport(s, i, 2)) return 0.0f;
    const float* t = s->knots;
    return Ramp(SplineBasis1(s, i, x), x - t[i], t[i + 2] - t[i]) +
           Ramp(SplineBasis1(s, i + 1, x), t[i + 3] - x, t[i + 3] - t[i + 1]);
}

float SplineBasis3(const Spline* s, int32_t i, float x) {
    if (!HasSupport(s, i, 3)) return 0.0f;
    const float* t = s->knots;
    return Ramp(SplineBasis2(s, i, x), x - t[i], t[i + 3] - t[i]) +
           Ramp(SplineBasis2(s, i + 1, x), t[i + 4] - x, t[i + 4] - t[i + 1]);
}

// Requires SplineClear first, since any old coefficients pointer is freed. Solves for c[2]..c[m-3]
// so that the spline equals v[r+2] at each knot t[r+2]; c[0], c[1], c[m-2], c[m-1] stay 0.
void SplineComputeCoefficients(Spline* spline) {
    if (!spline || spline->count <= 4 || !spline->knots || !spline->values) return;
    const int32_t m = spline->count;
    const float* t = spline->knots;
    const float* v = spline->values;
    std::free(spline->coefficients);
    float* c = static_cast<float*>(std::calloc(m, sizeof(float)));
    spline->coefficients = c;

    // One row per r = 0 .. m-5 at x = t[r+2]: e c[r+1] + f c[r+2] + g c[r+3] = v[r+2].
    const int32_t rows = m - 4;
    float* p = static_cast<float*>(std::calloc(rows, sizeof(float)));
    float* q = static_cast<float*>(std::calloc(rows, sizeof(float)));
    float pPrev = 0.0f, qPrev = 0.0f;
    // Forward sweep of the tridiagonal (Thomas) solve; only cubic bases r-1, r and r+1 are nonzero
    // at t[r+2], because the basis spans are half-open.
    for (int32_t r = 0; r < rows; ++r) {
        const float x = t[r + 2];
        const float e = r == 0 ? 0.0f : SplineBasis3(spline, r - 1, x);
        const float f = SplineBasis3(spline, r, x);
        const float g = r == rows - 1 ? 0.0f : SplineBasis3(spline, r + 1, x);
        float d = f + e * pPrev;
        // A zero pivot is replaced by 1 so the sweep never divides by zero.
        if (d == 0.0f) d = 1.0f;
        pPrev = -g / d;
        qPrev = (v[r + 2] - e * qPrev) / d;
        p[r] = pPrev;
        q[r] = qPrev;
    }
    c[m - 3] = q[rows - 1];
    // Back substitution: c[j] takes row j-2's p and q, because c[j] goes with basis j-2.
    for (int32_t j = m - 4; j >= 2; --j) c[j] = p[j - 2] * c[j + 1] + q[j - 2];
    std::free(p);
    std::free(q);
}

// For x in [t[span], t[span+1]) only bases span-3..span are nonzero; each basis i takes
// coefficient c[i+2], matching the solve above.
float SplineEvaluate(const Spline* spline, int32_t span, float x) {
    if (!spline || !spline->coefficients) return 0.0f;
    float sum = 0.0f;
    for (int32_t k = 0; k <= 3; ++k) {
        const int32_t c = span + 2 - k;
        if (c < 0 || c >= spline->count) continue;
        sum += spline->coefficients[c] * SplineBasis3(spline, span - k, x);
    }
    return sum;
}

// Knots and values are left untouched; the caller owns them.
void SplineFree(Spline* spline) {
    if (!spline) return;
    std::free(spline->coefficients);
    spline->coefficients = nullptr;
}
