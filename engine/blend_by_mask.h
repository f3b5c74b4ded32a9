#pragma once
// The blend of a source into a destination through a mask.
#include <opencv2/core.hpp>

// D := (1 - m/255) * D + m/255 * S on the first three bytes of every pixel.
void BlendByMask(cv::Mat& destination, const cv::Mat& source, const cv::Mat& mask);
// True when BlendByMask would blend these matrices (rather than print why it cannot).
bool BlendFits(const cv::Mat& destination, const cv::Mat& source, const cv::Mat& mask);
// BlendByMask on rows [first, end) alone, for matrices that BlendFits.
void BlendRowsByMask(cv::Mat& destination, const cv::Mat& source, const cv::Mat& mask, int first, int end);
