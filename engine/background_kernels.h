#pragma once
// Single-plane blur kernels of the background pass. A plane is width * height bytes, row after
// row without gaps. Every kernel but the Gaussian reads from a private copy of the plane and
// writes the plane, so each output pixel comes from the unblurred plane.
#include <cstddef>
#include <cstdint>
#include <functional>

// Gaussian of kernel size 2 * trunc(radius) + 1 in place; no blur for a negative radius or a half
// kernel that is not below both sides.
void GaussBlurPlane(uint8_t* plane, int32_t width, int32_t height, float radius);
// GaussBlurPlane on `count` planes of one size; the same bytes as one plane after the other (none
// is blurred when any plane is missing).
void GaussBlurPlanes(uint8_t* const* planes, int32_t count, int32_t width, int32_t height, float radius);
// Tests: while set, the kernels' private copies (and the row buffers of the forms that read the
// planes in place) fail as when memory runs out (std::bad_alloc).
void SetKernelAllocationFailureForTesting(bool fail);
// Each pixel := the mean of samples on an arc of `arc` degrees about the centre.
void SpinBlurPlane(uint8_t* plane, int32_t width, int32_t height, float arc, float centerX, float centerY);
// SpinBlurPlane on `count` planes (1 to 3) with an arc each, the same bytes as one plane after the
// other; planes of one arc share the samples' positions and weights. shouldStop (may be null) is
// asked between rows; the result is false when it stopped the blur (the planes are then partly
// blurred).
bool SpinBlurPlanes(uint8_t* const* planes, const float* arcs, int32_t count, int32_t width, int32_t height,
                    float centerX, float centerY, bool (*shouldStop)());
// Tests: the widest vector path the spin blur may take, 16 (where the processor has it) or 8 lanes.
void SetSpinLanesForTesting(int32_t lanes);
// The number of samples the spin blur takes per pixel (below 1: the plane stays).
int32_t SpinSampleCount(int32_t width, int32_t height, float arc, float centerX, float centerY);
// Each pixel := the mean of up to trunc(length / 2) samples on the line toward the centre.
void ZoomBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float centerX, float centerY);
// Each pixel := the mean of the pixels on a digital line from it in the angle's direction (degrees,
// from +x toward +y, rows growing downward).
void MotionBlurPlane(uint8_t* plane, int32_t width, int32_t height, float length, float angle);

// Takes row y of each plane a kernel has finished (rows[p], width bytes, valid during the call);
// called once for every row, on any thread.
using PlaneRowSink = std::function<void(int32_t y, const uint8_t* const* rows)>;
// ZoomBlurPlane (MotionBlurPlane) of `count` planes (1 to 3) with a length each, read from
// `sources`, which stay as they are, and given to sink row by row: the same bytes as the kernel
// on a copy of each plane. shouldStop (may be null) is asked between rows; false when it stopped
// the blur.
bool ZoomBlurPlanesToRows(const uint8_t* const* sources, const float* lengths, int32_t count, int32_t width,
                          int32_t height, float centerX, float centerY, bool (*shouldStop)(),
                          const PlaneRowSink& sink);
// ZoomBlurPlanesToRows of the three planes of the first three bytes of four-byte pixels (rows of
// `width` pixels without gaps), all of one length, read from the pixels themselves.
bool ZoomBlurPixelsToRows(const uint8_t* pixels, float length, int32_t width, int32_t height, float centerX,
                          float centerY, bool (*shouldStop)(), const PlaneRowSink& sink);
// SpinBlurPlanes of planes read from `sources`, which stay as they are, given to sink row by row;
// every source must have kSpinSourcePadding readable bytes after its last pixel.
bool SpinBlurPlanesToRows(const uint8_t* const* sources, const float* arcs, int32_t count, int32_t width,
                          int32_t height, float centerX, float centerY, bool (*shouldStop)(),
                          const PlaneRowSink& sink);
constexpr size_t kSpinSourcePadding = 64;
bool MotionBlurPlanesToRows(const uint8_t* const* sources, const float* lengths, int32_t count, int32_t width,
                            int32_t height, float angle, bool (*shouldStop)(), const PlaneRowSink& sink);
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
// The spin blur's sampler: a smoothing weighted mean of the four neighbours at (x, y).
int32_t SampleFourNeighbours(const uint8_t* plane, int32_t height, int32_t width, float x, float y);

// Runs body(y) for every row y in [0, rows), the rows split over OpenCV's worker threads.
void ParallelRows(int32_t rows, const std::function<void(int32_t)>& body);
