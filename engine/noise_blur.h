#pragma once
// The noise-steered blur: the motion blur with each pixel's direction and length from fractal
// noise.
#include <cstdint>

// As the motion blur, with direction and length varied per pixel by fractal noise; mix in percent.
void NoiseBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float mix, float angle);
// NoiseBlurPlane on `count` planes with a length each, the same bytes as one plane after the
// other; the planes share each pixel's noise, and planes of one length its line. shouldStop (may
// be null) is asked between rows; the result is false when it stopped the blur (the planes are
// then partly blurred).
bool NoiseBlurPlanes(uint8_t* const* planes, const float* lengths, int32_t count, int32_t width, int32_t height,
                     float mix, float angle, bool (*shouldStop)());
// Tests: the columns of the noise blur's strips (0, the default: as many as fit the memory of one
// plane's prefix sums), each of which holds the prefix sums of the columns its lines reach.
void SetNoiseWindowColumnsForTesting(int32_t columns);
// Tests: the widest run lanes the noise blur's strips take (16, the default; 8; 1 for none).
void SetNoiseBlurLanesForTesting(int32_t lanes);
// Tests: out[y * width + x] := the mean of the noise blur's line of `limit` samples from (x, y) in
// the direction (dx, dy), by walking it (lanes 0) or from the plane's prefix sums with at most
// `lanes` runs (16, 8, or 1: one by one) per step; kept where the line takes no sample.
void NoiseLineMeansForTesting(const uint8_t* plane, int32_t width, int32_t height, int32_t dx, int32_t dy,
                              int32_t limit, int32_t lanes, uint8_t* out);
// Tests: as NoiseLineMeansForTesting from the prefix sums, pixel x of each row taking the line of
// direction (dx[x % 8], dy[x % 8]) and limits[x % 8] (>= 1) samples, the lines of eight pixels in
// a row summed together where they can be; returns how many lines were summed so.
int64_t NoiseLinesOfEightForTesting(const uint8_t* plane, int32_t width, int32_t height, const int32_t* dx,
                                    const int32_t* dy, const int32_t* limits, uint8_t* out);
// Tests: as NoiseLinesOfEightForTesting, the lines of the pixels 2n and 2n + 1 of a row summed as a
// pair where they can be.
void NoiseLinePairsForTesting(const uint8_t* plane, int32_t width, int32_t height, const int32_t* dx,
                              const int32_t* dy, const int32_t* limits, uint8_t* out);
