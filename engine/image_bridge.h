#pragma once
// The bridge between platform images and OpenCV matrices, and the small plane and image
// functions shared by the engine and segmentation.
#include "engine/instruction_sets.h"
#include "platform/image/platform_image.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using platform::PlatformImage;

// Mean brightness 0..255 of the current source photo; read by the star pass.
extern std::atomic<float> _MeanBrightness;

struct GaussianKernel {
    std::vector<float> weights;
    uint32_t count = 0;
    float rounding = 0.5f;
};

// A new CV_8UC4 matrix (red, green, blue, 255) of the image's size in points; empty for nil.
// An image of its own pixel size in one of the usual formats is copied instead of drawn.
cv::Mat MatFromUIImage(const PlatformImage& image);
// The same by drawing the image over opaque black, always: the plain form the copy must match.
cv::Mat MatFromUIImageDrawn(const PlatformImage& image);
// Takes up row `row` of a copy as soon as it holds its pixels.
using CopyRowDone = std::function<void(cv::Mat& copy, int row)>;
// MatFromUIImage and a second matrix of the same pixels (copy), both made in one pass. When
// shareable is set and the image's bitmap holds those very bytes, copy is a matrix over the
// bitmap's own pixels instead (no copy is made): such a copy must never be written. Otherwise
// copyRowDone (when given) is called once for every row of the copy, while it is in the cache.
cv::Mat MatAndCopyFromUIImage(const PlatformImage& image, cv::Mat& copy, bool shareable = false,
                              const CopyRowDone& copyRowDone = nullptr);
// Fills mat and copy (CV_8UC4 matrices of the image's size) as MatAndCopyFromUIImage makes its
// two matrices, and then BlendByMask(mat, copy, mask): each row is blended as soon as it is made,
// while it is still in the cache. With shareable set, copy may be replaced as MatAndCopyFromUIImage
// shares it (or by a new matrix when it does not fit).
void FillAndCopyFromUIImageBlended(const PlatformImage& image, const cv::Mat& mask, cv::Mat& mat, cv::Mat& copy,
                                   bool shareable = false);
// The first (red) channel of MatFromUIImage alone, as a CV_8UC1 plane.
cv::Mat FirstPlaneFromUIImage(const PlatformImage& image);
// The same plane, and a copy of it in copy, both written in one pass.
cv::Mat FirstPlaneAndCopyFromUIImage(const PlatformImage& image, cv::Mat& copy);
// A new image (scale 1) owning a copy of a 3- or 4-channel 8-bit matrix; nil otherwise.
PlatformImage UIImageFromMat(const cv::Mat& mat);
// The same without the copy: the image takes the matrix's pixels (4 channels; others are
// copied). The matrix must not be written afterwards through another header.
PlatformImage UIImageAdoptingMat(cv::Mat mat);
// The bundle path of name.type; nil (with a message on standard error) when missing.
std::optional<std::string> BundleResourcePath(const std::string& name, const std::string& type);

// The widest vectors, in floats, the blur's fast form may take (16 or 8, where the processor has
// them): the tests set 8 to run the narrower form as well.
extern std::atomic<uint32_t> _FastBlurMaxLanes;

bool MakeGaussianKernel(GaussianKernel& kernel, uint32_t size);
// Blurs one 8-bit plane of width * height bytes; in place when dst is null.
bool SeparableGaussianBlur(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t kernelSize);
// SeparableGaussianBlur of `count` planes of one size, each in place; the same bytes as one plane
// after the other.
bool SeparableGaussianBlurPlanes(uint8_t* const* planes, uint32_t count, uint32_t width, uint32_t height,
                                 uint32_t kernelSize);

// D := (1 - m/255) * D + m/255 * S on the first three bytes of every pixel.
void BlendByMask(cv::Mat& destination, const cv::Mat& source, const cv::Mat& mask);
// True when BlendByMask would blend these matrices (rather than print why it cannot).
bool BlendFits(const cv::Mat& destination, const cv::Mat& source, const cv::Mat& mask);
// BlendByMask on rows [first, end) alone, for matrices that BlendFits.
void BlendRowsByMask(cv::Mat& destination, const cv::Mat& source, const cv::Mat& mask, int first, int end);
// Sets _MeanBrightness from every 11th pixel.
void CalcMeanBrightness(const cv::Mat& image);
