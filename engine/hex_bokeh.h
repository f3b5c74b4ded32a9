#pragma once
// Hexagonal bokeh: three line passes 60 degrees apart, each mixing the line's average with its
// maximum by the blurred subject mask, so bright background points spread into hexagons.
#include "engine/image_bridge.h"

#include <cstdint>

// Samples per line and line half length for one bokeh mode at a radius scale.
struct BokehSampling {
    float samples = 0.0f;     // n
    float radius = 0.0f;      // a; the line runs 2a + 2 pixels
    float amplification = 1.0f;
    float lineLength() const { return 2.0f * radius + 2.0f; }
};

// The mode factors of bokehType (1 "Bokeh GPU", 2 "Bokeh SOFT", 3 "Bokeh AMP") at radius scale r.
BokehSampling BokehModeSampling(uint8_t bokehType, float r, float effectSize);

// The source with the hexagonal bokeh of _CurrentParams->bokehType; the source is not changed.
// Nil when the source has no positive size, when the mask is missing or of another size, or when
// memory for the passes cannot be had.
// Sets _ImageWidth, _ImageHeight and _BytesPerPixel to the source matrix it works on.
PlatformImage ProcessBokeh(const PlatformImage& source, const PlatformImage& mask, float r, float blend);

// The bokeh of the source matrix S (made from the image source) into target, which is reused
// when it has S's size and type and is not S itself; the mask is the subject mask image. False,
// with target untouched, where ProcessBokeh gives nil; std::bad_alloc when memory for the passes
// cannot be had (target then holds no bokeh).
bool BokehOfSource(const PlatformImage& source, const cv::Mat& S, const PlatformImage& mask, float r, float blend,
                   cv::Mat& target);
// The same with the mask given as its first plane (FirstPlaneFromUIImage), which is blurred in
// place: a caller that holds the plane already need not have the mask read again.
bool BokehOfSource(const PlatformImage& source, const cv::Mat& S, cv::Mat maskPlane, float r, float blend,
                   cv::Mat& target);

// Three line passes in place on the working image (_ImageWidth x _ImageHeight, _BytesPerPixel),
// reporting progress and moving _ProgressBase; mask has the same layout. std::bad_alloc, with the
// pixels untouched, when the pass buffer cannot be had.
void HexBokehBlur(uint8_t* pixels, const uint8_t* mask, float n, float blend, float amplification, float divisor,
                  float aspect);

// One line pass over the whole working image: output := mix of the line average and maximum.
// Only the first three bytes of each output pixel are written.
void BokehLinePass(uint8_t* output, const uint8_t* input, const uint8_t* mask, float n, float blend,
                   float amplification, float xFactor, float yFactor);
// The same pass with its rows split over threads, eight pixels at a time in vector lanes when fast
// kernels are on and the processor has them; the result is bit-identical.
void BokehLinePassParallel(uint8_t* output, const uint8_t* input, const uint8_t* mask, float n, float blend,
                           float amplification, float xFactor, float yFactor);
