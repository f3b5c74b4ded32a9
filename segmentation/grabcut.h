#pragma once
// GrabCut segmentation (Rother, Kolmogorov and Blake): two Gaussian mixture colour models,
// learned from the current labels, and a minimum cut of the pixel graph per iteration.

#include <opencv2/core.hpp>

#include <cstdint>

// Label values of a GrabCut mask (CV_8UC1).
constexpr uint8_t GC_BGD = 0;     // background for certain
constexpr uint8_t GC_FGD = 1;     // foreground for certain
constexpr uint8_t GC_PR_BGD = 2;  // undecided, background for now
constexpr uint8_t GC_PR_FGD = 3;  // undecided, foreground for now

// Modes of grabCutLocal; any other value runs the iterations on the mask and models as given.
enum GrabCutMode : int {
    GrabCutWithRect = 0,  // labels from the rectangle, models learned from them
    GrabCutWithMask = 1,  // the given mask is checked, models learned from it
    GrabCutEvaluate = 2,  // models and mask as given; the mask is checked
};

// A Gaussian mixture over colours of 5 components, 13 doubles each (weight, mean, covariance),
// kept in the caller's 1 x 65 model matrix.
class GMM {
public:
    static constexpr int componentsCount = 5;

    // An empty matrix becomes 1 x 65 zeros; any other shape or type raises an error.
    explicit GMM(cv::Mat& model);

    // Mixture density: the weighted sum of the component densities.
    double operator()(const cv::Vec3d& color) const;
    // Component density without the 2-pi factor; 0 for a component of weight 0.
    double operator()(int ci, const cv::Vec3d& color) const;
    // The component of highest density (the first one on ties, 0 when all are 0).
    int likeliestComponent(const cv::Vec3d& color) const;
    // The mixture density and the likeliest component in one pass over the components.
    double densityAndLikeliest(const cv::Vec3d& color, int& likeliest) const;

    void beginLearning();
    void accumulateSample(int ci, const cv::Vec3d& color);
    // count calls of accumulateSample at once; exact for colours of whole numbers.
    void accumulateSamples(int ci, const cv::Vec3d& color, int count);
    void finishLearning();

    void calcInverseCovAndDeterm(int ci);

    const cv::Mat& modelMatrix() const { return model; }
    double weight(int ci) const { return weights[ci]; }
    const double* mean(int ci) const { return means + 3 * ci; }
    const double* covariance(int ci) const { return covariances + 9 * ci; }
    double determinant(int ci) const { return covDeterms[ci]; }
    const double (&inverseCovariance(int ci) const)[3][3] { return inverseCovariances[ci]; }

private:
    cv::Mat model;
    double* weights = nullptr;
    double* means = nullptr;
    double* covariances = nullptr;

    double inverseCovariances[componentsCount][3][3] = {};
    double covDeterms[componentsCount] = {};

    double colorSums[componentsCount][3] = {};
    double colorProducts[componentsCount][3][3] = {};
    int32_t componentSampleCounts[componentsCount] = {};
    int32_t totalSamples = 0;
};

// Raises an error unless the mask is a CV_8UC1 matrix of the image's size holding only the
// four label values.
void checkMask(const cv::Mat& image, const cv::Mat& mask);

// cv::kmeans of the GrabCut initialisation (10 iterations of one attempt from k-means++ centres)
// on colours of whole numbers from 0 to 255, an N x 3 CV_32FC1 matrix: the same labels (N x 1
// CV_32SC1) and the same numbers drawn from cv::theRNG(), with each distance computed once per
// distinct colour. Other samples, fewer than `clusters` of them, or a cluster left empty go to
// cv::kmeans itself.
void kmeansOfColours(const cv::Mat& samples, int clusters, cv::Mat& labels);

// Time spent in grabCutLocal, added up over calls.
struct GrabCutProfile {
    double totalSeconds = 0;
    double maxFlowSeconds = 0;
};

// Segments an 8-bit 3-channel image. Updates the mask and the two 1 x 65 model matrices in
// place; iterationCount <= 0 runs only the initialisation of the rectangle and mask modes.
void grabCutLocal(cv::InputArray image, cv::InputOutputArray mask, cv::Rect rect,
                  cv::InputOutputArray bgdModel, cv::InputOutputArray fgdModel,
                  int iterationCount, int mode, GrabCutProfile* profile = nullptr);
