#pragma once
// The noise fields of the background: 2D simplex noise, its fractal sum and "Smooth"'s noises,
// and the sine and cosine lanes, each in eight or sixteen lanes where the processor has them.
#include <cmath>
#include <cstdint>

// 2D simplex noise, roughly within -1..1.
float SimplexNoise2D(float x, float y);
// Five octaves of SimplexNoise2D, each at twice the frequency and half the weight; not normalised.
float FractalNoise2D(float x, float y);
// out[k] := SimplexNoise2D(x[k], y[k]) (FractalNoise2D(x[k], y[k])) for k < n, several lanes at a
// time where the processor has them; the same values.
void SimplexNoise2DLanes(const float* x, const float* y, float* out, int32_t n);
void FractalNoise2DLanes(const float* x, const float* y, float* out, int32_t n);
// sincosf of each angle into sines[k] and cosines[k], k < n (sines may be angles), several lanes at
// a time where the processor has them; the same values.
void SinCosLanes(const float* angles, float* sines, float* cosines, int32_t n);
// The most lanes the noise may use (16 or 8; 16 where the processor has AVX-512), so that tests
// can check each width against the plain form.
void SetNoiseLanesForTesting(int32_t lanes);
// "Smooth"'s two noises of a row at v: q[k] := N(u[k] + 125.1235, v - 543.234) and
// sum[k] := |N(u[k] + 23.1235, v + 43.234) + 0.5 N(2u[k], 2v) + ... + 0.0625 N(16u[k], 16v)|.
void SmoothNoiseLanes(const float* u, float v, float* q, float* sum, int32_t n);
// Whether the noise takes sixteen lanes: the processor has AVX-512 and the tests' cap allows it.
bool NoiseAvx512Available();

namespace noise_fields {

// std::fmin(std::fmax(v, low), high) without the library calls: NaN gives low.
inline float Clamp(float v, float low, float high) { return !(v >= low) ? low : (v > high ? high : v); }

// The cosine and sine of v. Every form takes them from this one library call, so that they all
// get the same values.
inline void CosSin(float v, float& c, float& s) { ::sincosf(v, &s, &c); }

}  // namespace noise_fields
