#pragma once
// The foreground detail pass: a multi-level detail filter (a simplified local Laplacian filter)
// on the luminance of the source photo, an optional tone curve, and the foreground saturation
// and brightness.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>

// powf(i/1000, e) for i = 0 .. 1000, for the exponent e of the last build.
extern float _PowTable[1001];
// Exponent the power table was built for; -1 means not built. The screens reset it on the
// main thread (a new screen's full parameter reset) while a render may use the table.
extern std::atomic<float> _PowTableExponent;

// Fills _PowTable for the exponent and stores it in _PowTableExponent.
void BuildPowTable(float exponent);
// _PowTable[trunc(x * 1000)] for x in 0..1 (held inside the table).
float PowLookup(float x);

// A Gaussian pyramid of CV_32FC1 levels; level k+1 has ((cols_k+1)/2, (rows_k+1)/2).
class ImagePyramid {
public:
    // Level 0 a deep copy of image, every further level cv::pyrDown of the one before.
    ImagePyramid(const cv::Mat& image, int32_t requestedCount);
    // The same count and sizes, levels allocated and not filled.
    ImagePyramid(int32_t cols, int32_t rows, int32_t requestedCount);
    ~ImagePyramid();
    ImagePyramid(const ImagePyramid&) = delete;
    ImagePyramid& operator=(const ImagePyramid&) = delete;

    // Sum of the levels from the coarsest up (each added to the upsampled sum); the levels
    // below the top are overwritten.
    cv::Mat Collapse();
    // The same, upsampling into scratch when it holds a continuous float buffer of the finest
    // level's size (else into a buffer of its own).
    cv::Mat Collapse(cv::Mat& scratch);

    // Lmax = ceil(log2(min(rows, cols))) + 1; the count is Lmax for a request of -1 or above
    // Lmax, else the request; a request of 0 or below -1 gives 1 level.
    static int32_t LevelCount(int32_t rows, int32_t cols, int32_t requestedCount);

    int32_t count = 0;
    cv::Mat* levels = nullptr;
};

// The whole foreground pass on _ForeImageData, in place, from _CurrentParams.
void ProcessForeground();
// ProcessForeground and then BlendByMask(image, background, mask), image being the matrix at
// _ForeImageData: in the fast form each band of rows is blended as soon as the pass has written
// it, while it is still in the cache. True when the blend was made; false when it is still to be
// made (the pass did not write the pixels, or ran in the plain form).
bool ProcessForegroundThenBlend(cv::Mat& image, const cv::Mat& background, const cv::Mat& mask);
// Frees the band buffers the pass keeps from one render to the next.
void ReleaseBandBuffers();

// planar[c*W*H + i*W + j] := packed[i*stride + j*bpp + c] over the working image; returns planar.
uint8_t* SplitToPlanesStrided(uint8_t* planar, const uint8_t* packed, int32_t stride);
// The reverse for planes 0 .. bpp-skip-1; when skip is not 0, byte bpp-skip of every pixel
// becomes 255.
void MergeFromPlanesStrided(const uint8_t* planar, uint8_t* packed, int32_t stride, int32_t skip);

// Filters the planes (plane c at c*W*H) in place. sigma in luminance units, saturation in
// percent, brightness as a luminance offset.
void MultiLayerDetailFilter(uint8_t* planes, int32_t width, int32_t height, int32_t channels, int32_t levelCount,
                            uint8_t sigmaGrowth, int32_t curveType, float sigma, float saturationPercent,
                            float brightness);

// Luminance 0..1 (BT.601 weights on planes 0, 1, 2, or plane 0 alone) into an H x W CV_32FC1.
void PlanarToLuminance(const uint8_t* planes, cv::Mat& luminance, int32_t width, int32_t height, int32_t channels,
                       int32_t planeStride);
// Writes the luminance back, scaling the chroma by saturation and offsetting by brightness.
void LuminanceToPlanar(uint8_t* planes, const cv::Mat& luminance, int32_t width, int32_t height, int32_t channels,
                       int32_t planeStride, float saturation, float brightness);

// Bends every difference within sigma between the fine pixel and its nearest coarse sample
// through the power table; differences beyond sigma stay.
void RemapDetails(cv::Mat& fine, const cv::Mat& coarse, float sigma, float xRatio, float yRatio);

// The luminance 0..1 of n packed four-byte pixels (red, green, blue first) and its write-back as
// the banded pass makes them: in the fast form when fast is set (and the machine has it), else in
// the plain one, whose values PlanarToLuminance and LuminanceToPlanar give.
void LuminanceOfPackedPixels(const uint8_t* pixels, int n, float* out, bool fast);
void WriteLuminanceOfPackedPixels(uint8_t* pixels, const float* l, int n, float saturation, float brightness,
                                  bool fast);

// Maps every element through _ToneCurve's table.
void ApplyCurveLut(cv::Mat& values);
