#pragma once
// GrabCut computed pixel by pixel without any cache: the reference that the fast form of the
// program must match bit for bit. Only the tests use it.
#include <opencv2/core.hpp>

// Same arguments and results as grabCutLocal.
void grabCutLocalPlain(cv::InputArray image, cv::InputOutputArray mask, cv::Rect rect,
                       cv::InputOutputArray bgdModel, cv::InputOutputArray fgdModel,
                       int iterationCount, int mode);

// Beta of the neighbour weights: 1 / (2 * mean squared colour distance of neighbours), or 0.
double grabCutBeta(const cv::Mat& image);
// The four neighbour-weight planes (left, upper-left, upper, upper-right; CV_64FC1).
void grabCutNeighbourWeights(const cv::Mat& image, double beta, cv::Mat& left, cv::Mat& upLeft,
                             cv::Mat& up, cv::Mat& upRight);
