/*
 * Computes GrabCut one pixel at a time as a reference. Set-up is delegated to grabCutLocal with
 * zero iterations. Beta and the four neighbour-weight planes are then computed once, because they
 * depend only on the image. Each iteration assigns every pixel to the likeliest component of its
 * class's GMM and relearns both GMMs. It then builds a graph with terminal weights and 8-neighbour
 * edges, runs max flow, and relabels only the undecided pixels.
 */
#include "tests/segmentation/grabcut_plain.h"

#include "segmentation/gcgraph.h"
#include "segmentation/grabcut.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kGamma = 50;
// kLambda = 450 is the terminal weight that ties a certain pixel to its side.
constexpr double kLambda = 9 * kGamma;
// 50 divided by the square root of 2 taken in single precision.
const double kGammaDiagonal = kGamma / static_cast<double>(std::sqrt(2.0f));

// GC_PR_BGD counts as background when choosing a GMM.
inline bool CountsAsBackground(uint8_t label) { return label == GC_BGD || label == GC_PR_BGD; }
inline bool IsUndecided(uint8_t label) { return label == GC_PR_BGD || label == GC_PR_FGD; }
inline cv::Vec3d ColorOf(const uint8_t* pixel) { return cv::Vec3d(pixel[0], pixel[1], pixel[2]); }

inline double SquaredDistance(const uint8_t* a, const uint8_t* b) {
    const double d0 = double(a[0]) - double(b[0]);
    const double d1 = double(a[1]) - double(b[1]);
    const double d2 = double(a[2]) - double(b[2]);
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// Counts neighbour pairs (4*c*r - 3*(c+r) + 2) and doubles them, since each pair is added as a
// two-way edge. For 2 rows and 3 columns there are 4 horizontal, 3 vertical and 4 diagonal pairs:
// 24 - 15 + 2 = 11, so 22.
int EdgeCount(int rows, int cols) { return 2 * (4 * cols * rows - 3 * (cols + rows) + 2); }

}  // namespace

// Sums the squared colour distance to the left, upper-left, upper and upper-right neighbours, so
// each pair is counted once. It reads 3 bytes per pixel. For a flat image it returns 0. Otherwise
// it returns 1/(2*mean). Example: a 2x1 image whose pixels differ by 10 in one channel has sum 100
// over 1 pair, so beta is 1/200.
double grabCutBeta(const cv::Mat& image) {
    double beta = 0;
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* row = image.ptr<uint8_t>(y);
        const uint8_t* above = y > 0 ? image.ptr<uint8_t>(y - 1) : nullptr;
        for (int x = 0; x < image.cols; ++x) {
            const uint8_t* c = row + 3 * x;
            if (x > 0) beta += SquaredDistance(c, c - 3);
            if (y > 0 && x > 0) beta += SquaredDistance(c, above + 3 * (x - 1));
            if (y > 0) beta += SquaredDistance(c, above + 3 * x);
            if (y > 0 && x < image.cols - 1) beta += SquaredDistance(c, above + 3 * (x + 1));
        }
    }
    if (beta <= std::numeric_limits<double>::epsilon()) return 0;
    const double pairs = 4.0 * image.cols * image.rows - 3.0 * image.cols - 3.0 * image.rows + 2.0;
    return 1.0 / (2 * beta / pairs);
}

// Each plane holds, at a pixel, the weight of its edge to that neighbour: gamma*exp(-beta*d²),
// with kGammaDiagonal for diagonals. It is 0 where the neighbour is outside the image. Equal
// colours give 50 straight and about 35.36 diagonal.
void grabCutNeighbourWeights(const cv::Mat& image, double beta, cv::Mat& left, cv::Mat& upLeft,
                             cv::Mat& up, cv::Mat& upRight) {
    left.create(image.size(), CV_64FC1);
    upLeft.create(image.size(), CV_64FC1);
    up.create(image.size(), CV_64FC1);
    upRight.create(image.size(), CV_64FC1);
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* row = image.ptr<uint8_t>(y);
        const uint8_t* above = y > 0 ? image.ptr<uint8_t>(y - 1) : nullptr;
        double* l = left.ptr<double>(y);
        double* ul = upLeft.ptr<double>(y);
        double* u = up.ptr<double>(y);
        double* ur = upRight.ptr<double>(y);
        for (int x = 0; x < image.cols; ++x) {
            const uint8_t* c = row + 3 * x;
            l[x] = x > 0 ? kGamma * std::exp(-beta * SquaredDistance(c, c - 3)) : 0;
            ul[x] = x > 0 && y > 0
                        ? kGammaDiagonal * std::exp(-beta * SquaredDistance(c, above + 3 * (x - 1)))
                        : 0;
            u[x] = y > 0 ? kGamma * std::exp(-beta * SquaredDistance(c, above + 3 * x)) : 0;
            ur[x] = y > 0 && x < image.cols - 1
                        ? kGammaDiagonal * std::exp(-beta * SquaredDistance(c, above + 3 * (x + 1)))
                        : 0;
        }
    }
}

void grabCutLocalPlain(cv::InputArray _image, cv::InputOutputArray _mask, cv::Rect rect,
                       cv::InputOutputArray _bgdModel, cv::InputOutputArray _fgdModel,
                       int iterationCount, int mode) {
    // The opening (checks, the mask of the mode, the first models) is the program's own: a run
    // of no iterations does only that.
    grabCutLocal(_image, _mask, rect, _bgdModel, _fgdModel, 0, mode);
    // Zero or negative iterations end after the set-up.
    if (iterationCount <= 0) return;
    const cv::Mat image = _image.getMat();
    cv::Mat& mask = _mask.getMatRef();
    if (mode == GrabCutEvaluate) {
        checkMask(image, mask);
    } else if (mode != GrabCutWithRect && mode != GrabCutWithMask &&
               (mask.type() != CV_8UC1 || mask.size() != image.size())) {
        CV_Error(cv::Error::StsBadArg, "mask must have CV_8UC1 type and the size of the image");
    }
    // The GMMs wrap the caller's model matrices, so learning writes back into them.
    GMM bgdGMM(_bgdModel.getMatRef()), fgdGMM(_fgdModel.getMatRef());
    cv::Mat componentMap(image.size(), CV_32SC1);

    const double beta = grabCutBeta(image);
    cv::Mat leftW, upLeftW, upW, upRightW;
    grabCutNeighbourWeights(image, beta, leftW, upLeftW, upW, upRightW);
    const int rows = image.rows, cols = image.cols;

    for (int iteration = 0; iteration < iterationCount; ++iteration) {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const cv::Vec3d color = ColorOf(image.ptr<uint8_t>(y) + 3 * x);
                componentMap.at<int>(y, x) = CountsAsBackground(mask.at<uint8_t>(y, x))
                                                 ? bgdGMM.likeliestComponent(color)
                                                 : fgdGMM.likeliestComponent(color);
            }

        bgdGMM.beginLearning();
        fgdGMM.beginLearning();
        // With components as the outer loop, samples are added in a fixed order. Sums of doubles
        // depend on that order, and the header asks for a bit-for-bit match with the fast form.
        for (int ci = 0; ci < GMM::componentsCount; ++ci)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    if (componentMap.at<int>(y, x) != ci) continue;
                    const cv::Vec3d color = ColorOf(image.ptr<uint8_t>(y) + 3 * x);
                    (CountsAsBackground(mask.at<uint8_t>(y, x)) ? bgdGMM : fgdGMM)
                        .accumulateSample(ci, color);
                }
        bgdGMM.finishLearning();
        fgdGMM.finishLearning();

        GCGraph graph;
        // The graph is rebuilt each iteration from the current labels. Vertices are added row by
        // row, so pixel (y,x) is vertex y*cols+x.
        graph.reserve(rows * cols, EdgeCount(rows, cols));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const int v = graph.addVertex();
                const cv::Vec3d color = ColorOf(image.ptr<uint8_t>(y) + 3 * x);
                const uint8_t label = mask.at<uint8_t>(y, x);
                double fromSource, toSink;
                // An undecided pixel's source weight is the negative log of its background
                // likelihood, and its sink weight uses the foreground likelihood. A certain pixel
                // gets lambda on its own side and 0 on the other.
                if (IsUndecided(label)) {
                    fromSource = -std::log(bgdGMM(color));
                    toSink = -std::log(fgdGMM(color));
                } else if (label == GC_BGD) {
                    fromSource = 0;
                    toSink = kLambda;
                } else {
                    fromSource = kLambda;
                    toSink = 0;
                }
                graph.addTermWeights(v, fromSource, toSink);
                // Edges go only to neighbours already added, so each pair is added once, with the
                // same weight in both directions.
                if (x > 0) {
                    const double w = leftW.at<double>(y, x);
                    graph.addEdges(v, v - 1, w, w);
                }
                if (x > 0 && y > 0) {
                    const double w = upLeftW.at<double>(y, x);
                    graph.addEdges(v, v - cols - 1, w, w);
                }
                if (y > 0) {
                    const double w = upW.at<double>(y, x);
                    graph.addEdges(v, v - cols, w, w);
                }
                if (y > 0 && x < cols - 1) {
                    const double w = upRightW.at<double>(y, x);
                    graph.addEdges(v, v - cols + 1, w, w);
                }
            }

        graph.maxFlow();
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                uint8_t& label = mask.at<uint8_t>(y, x);
                // Only undecided labels change: source side gives GC_PR_FGD and sink side gives
                // GC_PR_BGD. GC_BGD and GC_FGD stay as they were.
                if (IsUndecided(label))
                    label = graph.inSourceSegment(y * cols + x) ? GC_PR_FGD : GC_PR_BGD;
            }
    }
}

