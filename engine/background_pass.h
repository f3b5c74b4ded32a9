#pragma once
// The background pass: radial desaturation, the blur of each colour plane and the noise
// distortion, in place on the background working image; and the operations the renderer runs on
// the background after the bokeh.
#include <cstdint>
#include <memory>

struct EffectParams;

// min(bpp, 3) planes of _ImageWidth * _ImageHeight bytes one after another (red, green, blue).
using PlaneBuffer = std::unique_ptr<uint8_t[]>;

// Frees the plane buffers that the pass keeps from one render to the next while
// the image size stays the same, the shared scratch block and the detail filter's band buffers.
void ReleasePlaneBuffers();

// The whole pass at _BackImageData, using the working-image globals and the current parameters.
void ProcessBackground(uint8_t noProgress);
// True when the pass changes the pixels for these parameters (it blurs or distorts them).
bool BackgroundPassChangesPixels(const EffectParams& params);
// The pass at _BackImageData while that image is still to be made a copy of source (an image of
// the same layout): the pass reads source in its place and writes every byte of it, so the copy
// is never made. True when it did; false when it stopped before, or changes nothing for these
// parameters, and the working image is still to be filled.
bool ProcessBackgroundFromCopySource(const uint8_t* source, uint8_t noProgress);

// Allocates the buffer and copies the first min(bpp, 3) channels into it; nothing (buffer empty)
// when bpp is not 1..4, the image has no pixels or the buffer cannot be allocated.
void SplitToPlanes(const uint8_t* pixels, PlaneBuffer& planes);
// Copies the planes back into those channels (the other bytes stay) and frees the buffer.
void MergeFromPlanes(uint8_t* pixels, PlaneBuffer& planes);

// Changes luma (b, added in full-scale units) and chroma (s, a factor) of every pixel at
// _BackImageData in place, row by row; stops between rows when termination is asked for.
void AdjustBrightnessSaturation(float brightness, float saturation);
// The same change on one row of width pixels of bytesPerPixel (3 or more) bytes.
void AdjustBrightnessSaturationOfRow(uint8_t* row, int32_t width, int32_t bytesPerPixel, float brightness,
                                     float saturation);
// Mixes each pixel toward its grey by its distance from the effect centre (fully grey from half
// the diagonal away).
void RadialDesaturate(uint8_t* pixels, int32_t width, int32_t height, int32_t bytesPerPixel);
// GaussBlurPlane with that radius on every colour plane of the image at _BackImageData.
void BlurAllPlanes(int32_t radius);
