#pragma once
// The bridge between platform images and OpenCV matrices, the bundle lookup and the photo's mean
// brightness. It gathers the separable blur's and the blend's headers for the files that include
// it for them.
#include "engine/blend_by_mask.h"
#include "engine/instruction_sets.h"
#include "engine/separable_gaussian.h"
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

// Sets _MeanBrightness from every 11th pixel.
void CalcMeanBrightness(const cv::Mat& image);
