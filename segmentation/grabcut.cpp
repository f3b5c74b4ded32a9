/*
 * Segments an image with GrabCut: Gaussian mixture colour models for background and foreground
 * alternate with a min-cut on a grid graph that relabels the undecided mask pixels. grabCutLocal
 * checks the image and wraps the caller's model matrices. A second thread indexes the distinct
 * colours and sets the neighbour link weights while PrepareGrabCut initialises the mask and
 * models. Each iteration then relearns both models from per-colour pixel counts, computes terminal
 * weights once per distinct colour, runs max flow and writes GC_PR_FGD or GC_PR_BGD back.
 * kmeansOfColours follows cv::kmeans's k-means++ and Lloyd steps over distinct colours, calling
 * cv::kmeans itself when the input does not fit.
 */
#include "segmentation/grabcut.h"

#include "segmentation/gcgraph.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The model row is not interleaved per component: it holds componentsCount weights, then
// 3*componentsCount means, then 9*componentsCount covariances, as the constructor's pointers lay
// out.
constexpr int kModelSize = 13;  // weight, 3 means, 9 covariances
constexpr double kGamma = 50;
// The weight tying GC_BGD and GC_FGD pixels to their terminal: 450, above the at most 4*50 +
// 4*35.36, about 341, of one pixel's eight neighbour links.
constexpr double kLambda = 9 * kGamma;

// cv::error throws cv::Exception; the unreachable marker lets the function keep its noreturn
// promise.
[[noreturn]] void Raise(int code, const char* text, const char* function, int line) {
    cv::error(code, text, function, __FILE__, line);
    __builtin_unreachable();
}

// Definite and probable background both count as background for learning; only the two probable
// labels are undecided and rewritten by the iterations.
inline bool CountsAsBackground(uint8_t label) { return label == GC_BGD || label == GC_PR_BGD; }
inline bool IsUndecided(uint8_t label) { return label == GC_PR_BGD || label == GC_PR_FGD; }

// Determinant of a row-major 3x3 matrix, expanded along the first row.
inline double Determinant(const double* c) {
    return c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
           c[2] * (c[3] * c[7] - c[4] * c[6]);
}

// 50 divided by the square root of 2 taken in single precision.
const double kGammaDiagonal = kGamma / static_cast<double>(std::sqrt(2.0f));

}  // namespace

// ---------------------------------------------------------------------------------------------
// GMM

GMM::GMM(cv::Mat& _model) {
    // An empty model is allocated and zeroed, so every weight is 0 and no component is evaluated
    // until finishLearning fills them; a non-empty one must match the layout exactly or
    // cv::Exception is thrown.
    if (_model.empty()) {
        _model.create(1, kModelSize * componentsCount, CV_64FC1);
        _model.setTo(cv::Scalar(0));
    } else if (_model.type() != CV_64FC1 || _model.rows != 1 ||
               _model.cols != kModelSize * componentsCount) {
        Raise(cv::Error::StsBadArg,
              "_model must have CV_64FC1 type, rows == 1 and cols == 13*componentsCount", "GMM",
              __LINE__);
    }
    // The cv::Mat header shares the caller's buffer, so the weights, means and covariances written
    // later by finishLearning land in the caller's model matrix.
    model = _model;
    weights = model.ptr<double>(0);
    means = weights + componentsCount;
    covariances = means + 3 * componentsCount;
    // Only components with positive weight get an inverse; a stored covariance with determinant at
    // or below epsilon throws here.
    for (int ci = 0; ci < componentsCount; ++ci)
        if (weights[ci] > 0) calcInverseCovAndDeterm(ci);
    totalSamples = 0;
}

void GMM::calcInverseCovAndDeterm(int ci) {
    if (!(weights[ci] > 0)) return;
    const double* c = covariances + 9 * ci;
    const double dtrm = Determinant(c);
    covDeterms[ci] = dtrm;
    if (!(dtrm > std::numeric_limits<double>::epsilon()))
        Raise(cv::Error::StsAssert, "dtrm > std::numeric_limits<double>::epsilon()",
              "calcInverseCovAndDeterm", __LINE__);
    // Each inv[j][i] is the cofactor of c at (i, j) divided by the determinant: the adjugate
    // formula, so inv is the exact inverse of the covariance.
    double(&inv)[3][3] = inverseCovariances[ci];
    inv[0][0] = (c[4] * c[8] - c[5] * c[7]) / dtrm;
    inv[1][0] = -(c[3] * c[8] - c[5] * c[6]) / dtrm;
    inv[2][0] = (c[3] * c[7] - c[4] * c[6]) / dtrm;
    inv[0][1] = -(c[1] * c[8] - c[2] * c[7]) / dtrm;
    inv[1][1] = (c[0] * c[8] - c[2] * c[6]) / dtrm;
    inv[2][1] = -(c[0] * c[7] - c[1] * c[6]) / dtrm;
    inv[0][2] = (c[1] * c[5] - c[2] * c[4]) / dtrm;
    inv[1][2] = -(c[0] * c[5] - c[2] * c[3]) / dtrm;
    inv[2][2] = (c[0] * c[4] - c[1] * c[3]) / dtrm;
}

// Density of one component, without the constant (2*pi)^-1.5 factor; the factor is the same for
// all components and both models, so comparisons keep their order. A zero-weight component yields
// 0. Example: identity covariance and a colour 2 away in one channel gives exp(-2), about 0.135.
double GMM::operator()(int ci, const cv::Vec3d& color) const {
    if (!(weights[ci] > 0)) return 0;
    if (!(covDeterms[ci] > std::numeric_limits<double>::epsilon()))
        Raise(cv::Error::StsAssert, "covDeterms[ci] > std::numeric_limits<double>::epsilon()",
              "operator()", __LINE__);
    const double* m = means + 3 * ci;
    const double d0 = color[0] - m[0], d1 = color[1] - m[1], d2 = color[2] - m[2];
    const double(&inv)[3][3] = inverseCovariances[ci];
    // mult is d transposed times inv times d, the squared Mahalanobis distance of the colour from
    // the component mean.
    const double mult = d0 * (d0 * inv[0][0] + d1 * inv[1][0] + d2 * inv[2][0]) +
                        d1 * (d0 * inv[0][1] + d1 * inv[1][1] + d2 * inv[2][1]) +
                        d2 * (d0 * inv[0][2] + d1 * inv[1][2] + d2 * inv[2][2]);
    return 1.0 / std::sqrt(covDeterms[ci]) * std::exp(-0.5 * mult);
}

double GMM::operator()(const cv::Vec3d& color) const {
    double density = 0;
    // Mixture density: each component's density scaled by its weight, e.g. weights 0.25 and 0.75
    // with densities 0.4 and 0.2 give 0.25.
    for (int ci = 0; ci < componentsCount; ++ci) density += weights[ci] * (*this)(ci, color);
    return density;
}

int GMM::likeliestComponent(const cv::Vec3d& color) const {
    int best = 0;
    double bestDensity = 0;
    for (int ci = 0; ci < componentsCount; ++ci) {
        const double p = (*this)(ci, color);
        // Strict comparison keeps the lowest index on ties, and 0 when every density is 0.
        if (p > bestDensity) {
            best = ci;
            bestDensity = p;
        }
    }
    return best;
}

// Sum and argmax in one pass, so evaluateOne computes each component's density once instead of
// twice.
double GMM::densityAndLikeliest(const cv::Vec3d& color, int& likeliest) const {
    double density = 0;
    int best = 0;
    double bestDensity = 0;
    for (int ci = 0; ci < componentsCount; ++ci) {
        const double p = (*this)(ci, color);
        density += weights[ci] * p;
        if (p > bestDensity) {
            best = ci;
            bestDensity = p;
        }
    }
    likeliest = best;
    return density;
}

// Learning needs the order beginLearning, then accumulateSample or accumulateSamples, then
// finishLearning, which overwrites the shared model row.
void GMM::beginLearning() {
    for (int ci = 0; ci < componentsCount; ++ci) {
        for (int i = 0; i < 3; ++i) {
            colorSums[ci][i] = 0;
            for (int j = 0; j < 3; ++j) colorProducts[ci][i][j] = 0;
        }
        componentSampleCounts[ci] = 0;
    }
    totalSamples = 0;
}

void GMM::accumulateSample(int ci, const cv::Vec3d& color) {
    for (int i = 0; i < 3; ++i) {
        colorSums[ci][i] += color[i];
        for (int j = 0; j < 3; ++j) colorProducts[ci][i][j] += color[i] * color[j];
    }
    componentSampleCounts[ci]++;
    totalSamples++;
}

// Same sums as count calls of accumulateSample with one colour; it lets the iterations learn from
// per-colour pixel counts.
void GMM::accumulateSamples(int ci, const cv::Vec3d& color, int count) {
    const double n = count;
    for (int i = 0; i < 3; ++i) {
        colorSums[ci][i] += color[i] * n;
        for (int j = 0; j < 3; ++j) colorProducts[ci][i][j] += color[i] * color[j] * n;
    }
    componentSampleCounts[ci] += count;
    totalSamples += count;
}

void GMM::finishLearning() {
    for (int ci = 0; ci < componentsCount; ++ci) {
        // A component with no samples gets weight 0 and keeps its old mean and covariance, which
        // are then never read.
        const int n = componentSampleCounts[ci];
        if (n == 0) {
            weights[ci] = 0;
            continue;
        }
        weights[ci] = static_cast<double>(n) / totalSamples;
        double* m = means + 3 * ci;
        for (int i = 0; i < 3; ++i) m[i] = colorSums[ci][i] / n;
        double* c = covariances + 9 * ci;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) c[3 * i + j] = colorProducts[ci][i][j] / n - m[i] * m[j];
        // A component whose samples share one colour has a zero covariance; adding 0.01 to the
        // diagonal makes its determinant 1e-6, above epsilon, so calcInverseCovAndDeterm does not
        // throw.
        if (Determinant(c) <= std::numeric_limits<double>::epsilon()) {
            c[0] += 0.01;
            c[4] += 0.01;
            c[8] += 0.01;
        }
        calcInverseCovAndDeterm(ci);
    }
}

// ---------------------------------------------------------------------------------------------
// Checks, initialisation and neighbour weights

namespace {

// Empty, type and size checks of a mask.
void CheckMaskShape(const cv::Mat& image, const cv::Mat& mask) {
    // Checks only the shape, not the values; the iterations call this when the mask is expected to
    // already hold labels.
    if (mask.empty()) Raise(cv::Error::StsBadArg, "mask is empty", "checkMask", __LINE__);
    if (mask.type() != CV_8UC1)
        Raise(cv::Error::StsBadArg, "mask must have CV_8UC1 type", "checkMask", __LINE__);
    if (mask.cols != image.cols || mask.rows != image.rows)
        Raise(cv::Error::StsBadArg, "mask must have as many rows and cols as img", "checkMask",
              __LINE__);
}

}  // namespace

void checkMask(const cv::Mat& image, const cv::Mat& mask) {
    CheckMaskShape(image, mask);
    for (int y = 0; y < mask.rows; ++y) {
        const uint8_t* row = mask.ptr<uint8_t>(y);
        // Values are checked one by one; anything above GC_PR_FGD, the largest of the four labels,
        // throws.
        for (int x = 0; x < mask.cols; ++x)
            if (row[x] > GC_PR_FGD)
                Raise(cv::Error::StsBadArg,
                      "mask element value must be equal GC_BGD or GC_FGD or GC_PR_BGD or GC_PR_FGD",
                      "checkMask", __LINE__);
    }
}

namespace {

// Squared distance of two colours in single precision, as cv::kmeans measures it (the
// difference, its square and the sum, each rounded to float, in channel order).
inline float SquaredDistance(const float* a, const float* b) {
    float d = 0.f;
    for (int j = 0; j < 3; ++j) {
        const float t = a[j] - b[j];
        d += t * t;
    }
    return d;
}

}  // namespace

// Labels N three-channel float samples into clusters. It seeds with k-means++ (3 trials per
// centre) and then runs Lloyd iterations. The work is done per distinct colour, with sample counts
// as weights.
void kmeansOfColours(const cv::Mat& samples, int clusters, cv::Mat& labelsOut) {
    constexpr int kIterations = 10;
    constexpr int kTrials = 3;  // k-means++ candidates per centre
    cv::RNG& rng = cv::theRNG();
    // The random state is saved so that plain() restarts cv::kmeans from the same state even after
    // the fast path has drawn numbers.
    const uint64_t start = rng.state;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT, kIterations, 0.0);
    auto plain = [&] {
        rng.state = start;
        cv::kmeans(samples, clusters, labelsOut, criteria, 0, cv::KMEANS_PP_CENTERS);
    };
    const int N = samples.rows, K = clusters;
    // The fast path needs continuous float rows of three channels and 1 <= K <= 16 for its fixed
    // arrays of 16; anything else goes to cv::kmeans.
    if (samples.type() != CV_32FC1 || samples.cols != 3 || !samples.isContinuous() || N < K || K < 1 ||
        K > 16)
        return plain();

    // Distinct colours and, per sample, its colour's index.
    const float* data = samples.ptr<float>(0);
    // The table is the smallest power of two at least 2N, from 2^10 up to 2^25; N = 3000 gives
    // 2^13 = 8192. At most 2^24 distinct keys exist, so even the capped table stays at most half
    // full and probing always finds a slot.
    int bits = 10;
    while (bits < 25 && (size_t(1) << bits) < 2 * size_t(N)) ++bits;
    const uint32_t tableMask = (1u << bits) - 1;
    std::vector<uint32_t> keys(size_t(1) << bits, 0);  // colour + 1; 0 marks a free slot
    std::vector<int32_t> slotIds(size_t(1) << bits);
    std::vector<int32_t> id(N);
    std::vector<cv::Vec3f> colours;
    std::vector<int32_t> count;
    for (int i = 0; i < N; ++i) {
        const float* v = data + 3 * i;
        uint32_t key = 0;
        for (int j = 0; j < 3; ++j) {
            // Only whole numbers from 0 to 255 pack into the 24-bit key; any other value sends the
            // whole call to cv::kmeans.
            if (!(v[j] >= 0 && v[j] <= 255 && v[j] == float(int(v[j])))) return plain();
            key |= uint32_t(v[j]) << (8 * j);
        }
        // Adding 1 keeps black's key from matching the 0 that marks a free slot.
        ++key;
        // Multiplicative hash taking the top bits bits of the product; collisions probe forward
        // linearly, wrapping with tableMask.
        uint32_t slot = (key * 2654435761u) >> (32 - bits);
        while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & tableMask;
        if (keys[slot] == 0) {
            keys[slot] = key;
            slotIds[slot] = static_cast<int32_t>(colours.size());
            colours.emplace_back(v[0], v[1], v[2]);
            count.push_back(0);
        }
        id[i] = slotIds[slot];
        ++count[id[i]];
    }
    const int D = static_cast<int>(colours.size());

    // The colours in blocks, on all threads; every colour's result is its own.
    constexpr int kBlock = 8192;
    const int blocks = (D + kBlock - 1) / kBlock;
    // Each block writes only its own colours and its own blockSums entry, and the sums are added
    // serially in block order, so results do not depend on thread scheduling.
    auto ForColourBlocks = [&](int count, const auto& body) {
        cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b)
                body(b * kBlock, std::min(count, (b + 1) * kBlock), b);
        });
    };
    std::vector<double> blockSums(blocks);

    // k-means++ centres. Distances of whole numbers are exact, and so are their sums in double
    // in any order, so a sum over the samples is the sum over the colours weighted by their
    // counts.
    std::vector<float> buffer(3 * size_t(D));
    // dist holds each colour's distance to the nearest chosen centre, tdist the best trial's
    // distances, tdist2 scratch; the three are swapped rather than copied.
    float *dist = buffer.data(), *tdist = dist + D, *tdist2 = tdist + D;
    int centreSample[16];
    // The first centre is a sample index drawn uniformly from the generator.
    centreSample[0] = static_cast<int>(static_cast<unsigned>(rng) % static_cast<unsigned>(N));
    double sum0 = 0;
    {
        const float* centre = data + 3 * centreSample[0];
        for (int c = 0; c < D; ++c) {
            dist[c] = SquaredDistance(&colours[c][0], centre);
            sum0 += double(count[c]) * dist[c];
        }
    }
    for (int k = 1; k < K; ++k) {
        double bestSum = DBL_MAX;
        int bestCentre = -1;
        for (int trial = 0; trial < kTrials; ++trial) {
            // k-means++ draw: p is uniform in [0, sum0) and is reduced by each sample's distance
            // in sample order until it reaches 0. The walk goes over samples, not colours, and
            // stops at N - 1 at the latest.
            double p = double(rng) * sum0;
            int ci = 0;
            for (; ci < N - 1; ++ci) {
                p -= dist[id[ci]];
                if (p <= 0) break;
            }
            const float* centre = data + 3 * ci;
            ForColourBlocks(D, [&](int begin, int end, int block) {
                double part = 0;
                for (int c = begin; c < end; ++c) {
                    tdist2[c] = std::min(SquaredDistance(&colours[c][0], centre), dist[c]);
                    part += double(count[c]) * tdist2[c];
                }
                blockSums[block] = part;
            });
            double s = 0;
            for (double part : blockSums) s += part;
            // Among the trials, the candidate with the smallest total distance wins; its distances
            // move into tdist by the swap, and the other buffer becomes scratch.
            if (s < bestSum) {
                bestSum = s;
                bestCentre = ci;
                std::swap(tdist, tdist2);
            }
        }
        // bestCentre stays -1 only when no trial's sum compared below DBL_MAX.
        if (bestCentre < 0) return plain();
        centreSample[k] = bestCentre;
        sum0 = bestSum;
        // dist now holds the distances that include the new centre, and sum0 their weighted total
        // for the next draw.
        std::swap(dist, tdist);
    }

    // Lloyd iterations; a colour's label is the same for all its samples, the centre sums go in
    // sample order in float as cv::kmeans adds them.
    float centresA[16][3], centresB[16][3];
    float(*centres)[3] = centresA;
    float(*old)[3] = centresB;
    int counters[16];
    std::vector<int32_t> label(D, 0);
    // The shift is a squared distance, so the loop stops once no centre moves more than
    // FLT_EPSILON.
    const double epsilon = double(FLT_EPSILON) * double(FLT_EPSILON);
    for (int iter = 0;;) {
        // The first pass only places the seed centres, and DBL_MAX keeps it from ending the loop.
        double maxShift = iter == 0 ? DBL_MAX : 0.0;
        std::swap(centres, old);
        if (iter == 0) {
            for (int k = 0; k < K; ++k)
                for (int j = 0; j < 3; ++j) centres[k][j] = data[3 * centreSample[k] + j];
        } else {
            for (int k = 0; k < K; ++k) {
                centres[k][0] = centres[k][1] = centres[k][2] = 0.f;
                counters[k] = 0;
            }
            for (int i = 0; i < N; ++i) {
                const float* v = data + 3 * i;
                const int k = label[id[i]];
                centres[k][0] += v[0];
                centres[k][1] += v[1];
                centres[k][2] += v[2];
                ++counters[k];
            }
            // An empty cluster would divide by zero below.
            for (int k = 0; k < K; ++k)
                if (counters[k] == 0) return plain();  // cv::kmeans moves a single sample
            for (int k = 0; k < K; ++k) {
                const float scale = 1.f / counters[k];
                for (int j = 0; j < 3; ++j) centres[k][j] *= scale;
                double shift = 0;
                for (int j = 0; j < 3; ++j) {
                    const double t = centres[k][j] - old[k][j];
                    shift += t * t;
                }
                maxShift = std::max(maxShift, shift);
            }
        }
        // Labels are assigned after each centre update except the last; with 10 iterations that
        // makes 9 assignments, and the output uses the labels of the last one.
        if (++iter == std::max(kIterations, 2) || maxShift <= epsilon) break;
        ForColourBlocks(D, [&](int begin, int end, int) {
            for (int c = begin; c < end; ++c) {
                int best = 0;
                double minDist = DBL_MAX;
                for (int k = 0; k < K; ++k) {
                    const double d = SquaredDistance(&colours[c][0], centres[k]);
                    // Strict comparison keeps the lowest centre on ties.
                    if (minDist > d) {
                        minDist = d;
                        best = k;
                    }
                }
                label[c] = best;
            }
        });
    }

    labelsOut.create(N, 1, CV_32SC1);
    int32_t* out = labelsOut.ptr<int32_t>(0);
    // Each sample takes its colour's label, so N labels come out in sample order.
    for (int i = 0; i < N; ++i) out[i] = label[id[i]];
}

namespace {

// Inset of the seed colours of an empty background set along a side of the given length.
int SeedInset(int length) { return length < 1150 ? 2 : (length - 1000) / 50; }

cv::Vec3f SeedColor(const cv::Mat& image, int row, int col) {
    // Clamped, so that images of a few pixels give seeds inside them.
    row = std::clamp(row, 0, image.rows - 1);
    // For a 2x2 image, a seed at row 2 or column 2 is clamped to 1.
    col = std::clamp(col, 0, image.cols - 1);
    const uint8_t* p = image.ptr<uint8_t>(row) + 3 * col;
    return cv::Vec3f(p[0], p[1], p[2]);
}

// Component indices come straight from the k-means labels, so labels must have one row per sample.
void LearnFromSamples(GMM& gmm, const std::vector<cv::Vec3f>& samples, const cv::Mat& labels) {
    gmm.beginLearning();
    for (size_t i = 0; i < samples.size(); ++i)
        gmm.accumulateSample(labels.at<int>(static_cast<int>(i), 0), cv::Vec3d(samples[i]));
    gmm.finishLearning();
}

void InitGMMs(const cv::Mat& image, const cv::Mat& mask, GMM& bgdGMM, GMM& fgdGMM) {
    std::vector<cv::Vec3f> bgdSamples, fgdSamples;
    const size_t total = image.total();
    // Both vectors reserve the full pixel count, since either may receive every pixel.
    bgdSamples.reserve(total);
    fgdSamples.reserve(total);
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* pixel = image.ptr<uint8_t>(y);
        const uint8_t* label = mask.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, pixel += 3) {
            const cv::Vec3f color(pixel[0], pixel[1], pixel[2]);
            (CountsAsBackground(label[x]) ? bgdSamples : fgdSamples).push_back(color);
        }
    }
    const int rows = image.rows, cols = image.cols;
    if (bgdSamples.empty()) {
        // The inset is 2 for sides below 1150 pixels, otherwise (length - 1000) / 50; a 2000-pixel
        // side gives 20. The four seeds then sit near the corners.
        const int f = SeedInset(rows), e = SeedInset(cols);
        bgdSamples.push_back(SeedColor(image, f, e));
        bgdSamples.push_back(SeedColor(image, f, cols - e));
        bgdSamples.push_back(SeedColor(image, rows - f, cols - e));
        bgdSamples.push_back(SeedColor(image, rows - f, e));
    }
    if (fgdSamples.empty()) {
        // Without foreground pixels, three seeds at and beside the centre stand in for them.
        fgdSamples.push_back(SeedColor(image, rows / 2, cols / 2));
        fgdSamples.push_back(SeedColor(image, rows / 2, cols / 2 + 1));
        fgdSamples.push_back(SeedColor(image, rows / 2 + 1, cols / 2));
    }
    if (!(!bgdSamples.empty() && !fgdSamples.empty()))
        Raise(cv::Error::StsAssert, "!bgdSamples.empty() && !fgdSamples.empty()", "initGMMs",
              __LINE__);

    cv::Mat bgdLabels, fgdLabels;
    // The Mat wraps the vector of Vec3f in place as N rows of three floats.
    kmeansOfColours(cv::Mat(static_cast<int>(bgdSamples.size()), 3, CV_32FC1, &bgdSamples[0][0]),
                    GMM::componentsCount, bgdLabels);
    kmeansOfColours(cv::Mat(static_cast<int>(fgdSamples.size()), 3, CV_32FC1, &fgdSamples[0][0]),
                    GMM::componentsCount, fgdLabels);
    LearnFromSamples(bgdGMM, bgdSamples, bgdLabels);
    LearnFromSamples(fgdGMM, fgdSamples, fgdLabels);
}

// Mode 0: GC_BGD everywhere, GC_PR_FGD inside the rectangle clipped to the image.
void InitMaskWithRect(cv::Mat& mask, cv::Size size, cv::Rect rect) {
    mask.create(size, CV_8UC1);
    mask.setTo(cv::Scalar(GC_BGD));
    rect.x = std::max(0, rect.x);
    rect.y = std::max(0, rect.y);
    // The width is capped by the room right of the clipped x; x = 20, width 50 in a 40-wide image
    // gives width 20 and columns 20 to 39.
    rect.width = std::min(rect.width, size.width - rect.x);
    rect.height = std::min(rect.height, size.height - rect.y);
    // A rectangle wholly outside the image marks nothing.
    if (rect.width > 0 && rect.height > 0) mask(rect).setTo(cv::Scalar(GC_PR_FGD));
}

// The opening of a run: checks, models, the mask of the mode and the
// initialisation. Returns false when no iteration is to run.
bool PrepareGrabCut(cv::InputOutputArray _mask, cv::Rect rect,
                    GMM& bgdGMM, GMM& fgdGMM, int iterationCount, int mode, cv::Mat& image) {
    cv::Mat& mask = _mask.getMatRef();
    if (mode == GrabCutWithRect) {
        InitMaskWithRect(mask, image.size(), rect);
    } else if (mode == GrabCutWithMask) {
        checkMask(image, mask);
    }
    // Both initialising modes learn the models even when iterationCount is 0, so the caller's
    // model matrices are filled without any cut.
    if (mode == GrabCutWithRect || mode == GrabCutWithMask) InitGMMs(image, mask, bgdGMM, fgdGMM);
    if (iterationCount <= 0) return false;
    // Evaluate mode checks every mask value; other non-initialising modes check only the shape.
    if (mode == GrabCutEvaluate)
        checkMask(image, mask);
    else if (mode != GrabCutWithRect && mode != GrabCutWithMask)
        CheckMaskShape(image, mask);  // the iterations read the mask pixel by pixel
    return true;
}

cv::Mat ImageOf(cv::InputArray _image) {
    cv::Mat image = _image.getMat();
    if (image.empty()) Raise(cv::Error::StsBadArg, "image is empty", "grabCutLocal", __LINE__);
    if (image.type() != CV_8UC3)
        Raise(cv::Error::StsBadArg, "image must have CV_8UC3 type", "grabCutLocal", __LINE__);
    // Edge indices of the graph are 32-bit: 8 per pixel must stay below 2^31.
    if (double(image.rows) * image.cols * 8 + 2 > double(INT_MAX))
        Raise(cv::Error::StsBadArg, "image is too large", "grabCutLocal", __LINE__);
    return image;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The fast form: the same arithmetic, done once per distinct colour instead of once per pixel.

namespace {

using Clock = std::chrono::steady_clock;

// The distinct colours of an image and, per pixel in row-major order, the index of its colour.
struct ColourIndex {
    std::vector<int32_t> idOfPixel;
    std::vector<cv::Vec3d> colours;
};

// Same open-addressing hash as kmeansOfColours, sized from the pixel count; ids are handed out in
// first-seen order, row by row.
ColourIndex IndexColours(const cv::Mat& image) {
    ColourIndex index;
    const size_t total = image.total();
    int bits = 10;
    while (bits < 25 && (size_t(1) << bits) < 2 * total) ++bits;
    const uint32_t tableMask = (1u << bits) - 1;
    std::vector<uint32_t> keys(size_t(1) << bits, 0);  // colour + 1; 0 marks a free slot
    std::vector<int32_t> ids(size_t(1) << bits);
    index.idOfPixel.resize(total);
    int32_t* out = index.idOfPixel.data();
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, p += 3) {
            const uint32_t key = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) + 1;
            uint32_t slot = (key * 2654435761u) >> (32 - bits);
            while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & tableMask;
            if (keys[slot] == 0) {
                keys[slot] = key;
                ids[slot] = static_cast<int32_t>(index.colours.size());
                index.colours.emplace_back(p[0], p[1], p[2]);
            }
            *out++ = ids[slot];
        }
    }
    return index;
}

// Beta from whole-number sums: exact, so the same value as the sum in doubles.
double FastBeta(const cv::Mat& image) {
    // Sums squared colour differences to the left, upper-left, upper and upper-right neighbours in
    // 64-bit integers. Each pair is at most 3*255^2 = 195075.
    int64_t sum = 0;
    auto d2 = [](const uint8_t* a, const uint8_t* b) {
        const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
        return int64_t(d0 * d0 + d1 * d1 + d2 * d2);
    };
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* row = image.ptr<uint8_t>(y);
        const uint8_t* above = y > 0 ? image.ptr<uint8_t>(y - 1) : nullptr;
        for (int x = 0; x < image.cols; ++x) {
            const uint8_t* c = row + 3 * x;
            if (x > 0) sum += d2(c, c - 3);
            if (y > 0) {
                if (x > 0) sum += d2(c, above + 3 * (x - 1));
                sum += d2(c, above + 3 * x);
                if (x < image.cols - 1) sum += d2(c, above + 3 * (x + 1));
            }
        }
    }
    const double beta = static_cast<double>(sum);
    // A uniform image sums to 0, so beta is 0 and every link weight becomes the full gamma factor.
    if (beta <= std::numeric_limits<double>::epsilon()) return 0;
    // Pair count is r(c-1) + c(r-1) + 2(r-1)(c-1) = 4rc - 3r - 3c + 2; a 2x2 image has 6. Beta is
    // 1 over twice the mean, so a mean of 100 gives 0.005.
    const double pairs = 4.0 * image.cols * image.rows - 3.0 * image.cols - 3.0 * image.rows + 2.0;
    return 1.0 / (2 * beta / pairs);
}

// exp(-beta * d) for the whole-number squared distances d, each computed once.
class NeighbourExp {
public:
    explicit NeighbourExp(double beta)
        : beta_(beta), table_(3 * 255 * 255 + 1, std::numeric_limits<double>::quiet_NaN()) {}
    double operator()(const uint8_t* a, const uint8_t* b) {
        const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
        const int d = d0 * d0 + d1 * d1 + d2 * d2;
        double& e = table_[d];
        if (std::isnan(e)) e = std::exp(-beta_ * static_cast<double>(d));
        return e;
    }

private:
    double beta_;
    std::vector<double> table_;
};

// Per distinct colour: which models it needs, its likeliest components and terminal weights.
struct ColourModels {
    // sides is a bit set per colour: background bit, foreground bit, or both for colours with an
    // undecided pixel.
    enum : uint8_t { kBackground = 1, kForeground = 2 };
    std::vector<uint8_t> sides;  // the models whose components or densities the colour needs
    std::vector<uint8_t> bgdComponent, fgdComponent;
    std::vector<double> fromSource, toSink;  // for colours of undecided pixels
    std::vector<int32_t> bgdCount, fgdCount;

    explicit ColourModels(size_t count)
        : sides(count, 0), bgdComponent(count, 0), fgdComponent(count, 0), fromSource(count, 0),
          toSink(count, 0), bgdCount(count, 0), fgdCount(count, 0) {}

    // Colours are independent, so blocks of them run in parallel with the same results.
    void evaluate(const std::vector<cv::Vec3d>& colours, const GMM& bgd, const GMM& fgd) {
        constexpr int kBlock = 4096;
        const int count = static_cast<int>(colours.size());
        const int blocks = (count + kBlock - 1) / kBlock;
        cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
            // Each range covers whole blocks of kBlock colours, with the last block cut at count.
            const int end = std::min(count, range.end * kBlock);
            for (int id = range.start * kBlock; id < end; ++id) evaluateOne(colours, bgd, fgd, id);
        });
    }

    void evaluateOne(const std::vector<cv::Vec3d>& colours, const GMM& bgd, const GMM& fgd,
                     int id) {
        const uint8_t side = sides[id];
        double bgdDensity = 0, fgdDensity = 0;
        int component = 0;
        // Only the models a colour needs are evaluated; a colour used solely by fixed background
        // pixels never touches the foreground model.
        if (side & kBackground) {
            bgdDensity = bgd.densityAndLikeliest(colours[id], component);
            bgdComponent[id] = static_cast<uint8_t>(component);
        }
        if (side & kForeground) {
            fgdDensity = fgd.densityAndLikeliest(colours[id], component);
            fgdComponent[id] = static_cast<uint8_t>(component);
        }
        // Only colours with both bits get terminal weights. The source weight is -log of the
        // background density, so a colour unlikely as background is pulled to the source, which
        // becomes foreground.
        if (side == (kBackground | kForeground)) {
            fromSource[id] = -std::log(bgdDensity);
            toSink[id] = -std::log(fgdDensity);
        }
    }
};

// The neighbour links of the image's graph: 50 exp(-beta |c - n|^2) to the left and upper
// neighbours, 50 / sqrt(2) times that to the upper-left and upper-right ones.
void SetLinkWeights(GCGridGraph& graph, const cv::Mat& image) {
    const int rows = image.rows, cols = image.cols;
    NeighbourExp neighbourExp(FastBeta(image));
    graph.reset(rows, cols);
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = image.ptr<uint8_t>(y);
        const uint8_t* above = y > 0 ? image.ptr<uint8_t>(y - 1) : nullptr;
        for (int x = 0; x < cols; ++x) {
            const uint8_t* c = row + 3 * x;
            // Link slots: 0 left, 1 upper-left, 2 up, 3 upper-right; each pixel stores links to
            // earlier neighbours only, so each pair is set once.
            if (x > 0) graph.setLinkWeight(x, y, 0, kGamma * neighbourExp(c, c - 3));
            if (y > 0) {
                if (x > 0)
                    graph.setLinkWeight(x, y, 1, kGammaDiagonal * neighbourExp(c, above + 3 * (x - 1)));
                graph.setLinkWeight(x, y, 2, kGamma * neighbourExp(c, above + 3 * x));
                if (x < cols - 1)
                    graph.setLinkWeight(x, y, 3, kGammaDiagonal * neighbourExp(c, above + 3 * (x + 1)));
            }
        }
    }
}

}  // namespace

void grabCutLocal(cv::InputArray _image, cv::InputOutputArray _mask, cv::Rect rect,
                  cv::InputOutputArray _bgdModel, cv::InputOutputArray _fgdModel,
                  int iterationCount, int mode, GrabCutProfile* profile) {
    // The start time is taken before any checks, so totalSeconds includes validation and the side
    // thread's work.
    const Clock::time_point start = Clock::now();
    cv::Mat image = ImageOf(_image);
    GMM bgdGMM(_bgdModel.getMatRef()), fgdGMM(_fgdModel.getMatRef());
    // The graph's storage stays with the thread: the boxes of a photo, and the photos after it,
    // refill it without the page faults of fresh memory.
    static thread_local GCGridGraph threadGraph;
    GCGridGraph& graph = threadGraph;
    // What follows from the image alone is made on a second thread while the models learn.
    ColourIndex index;
    std::exception_ptr sideError;
    std::thread side;
    auto sideWork = [&] {
        try {
            index = IndexColours(image);
            SetLinkWeights(graph, image);
        } catch (...) {
            sideError = std::current_exception();
        }
    };
    // With no iterations the side work is skipped, since only the cut uses the index and links.
    if (iterationCount > 0) {
        try {
            side = std::thread(sideWork);
        } catch (const std::system_error&) {
            sideWork();  // no thread to be had (a process or memory limit): this one does it
        }
    }
    // The guard joins the side thread on every exit, including exceptions from PrepareGrabCut;
    // destroying a joinable std::thread would call std::terminate.
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{side};
    if (PrepareGrabCut(_mask, rect, bgdGMM, fgdGMM, iterationCount, mode, image)) {
        cv::Mat& mask = _mask.getMatRef();
        const int rows = image.rows, cols = image.cols;

        // index and graph are written by the side thread, so it must be joined, and its exception
        // rethrown, before either is read.
        if (side.joinable()) side.join();
        if (sideError) std::rethrow_exception(sideError);
        ColourModels models(index.colours.size());
        // Undecided pixels need both models; fixed ones keep their side through the run.
        for (int y = 0; y < rows; ++y) {
            const uint8_t* label = mask.ptr<uint8_t>(y);
            const int32_t* id = index.idOfPixel.data() + size_t(y) * cols;
            for (int x = 0; x < cols; ++x)
                models.sides[id[x]] |= IsUndecided(label[x])       ? ColourModels::kBackground |
                                                                         ColourModels::kForeground
                                       : label[x] == GC_BGD        ? ColourModels::kBackground
                                                                   : ColourModels::kForeground;
        }
        // The first evaluation uses the initial models, giving the components that the first
        // iteration's learning assigns.
        models.evaluate(index.colours, bgdGMM, fgdGMM);

        for (int iteration = 0; iteration < iterationCount; ++iteration) {
            // Each pixel's component is its colour's likeliest one in its side's model, so the
            // learning sums go per colour and side.
            std::fill(models.bgdCount.begin(), models.bgdCount.end(), 0);
            std::fill(models.fgdCount.begin(), models.fgdCount.end(), 0);
            // Pixels are counted per colour and side, so learning costs one accumulateSamples per
            // distinct colour rather than per pixel.
            for (int y = 0; y < rows; ++y) {
                const uint8_t* label = mask.ptr<uint8_t>(y);
                const int32_t* id = index.idOfPixel.data() + size_t(y) * cols;
                for (int x = 0; x < cols; ++x)
                    ++(CountsAsBackground(label[x]) ? models.bgdCount : models.fgdCount)[id[x]];
            }
            bgdGMM.beginLearning();
            fgdGMM.beginLearning();
            // Components come from the previous evaluation, made with the models before this
            // relearning.
            for (size_t id = 0; id < index.colours.size(); ++id) {
                if (models.bgdCount[id])
                    bgdGMM.accumulateSamples(models.bgdComponent[id], index.colours[id],
                                             models.bgdCount[id]);
                if (models.fgdCount[id])
                    fgdGMM.accumulateSamples(models.fgdComponent[id], index.colours[id],
                                             models.fgdCount[id]);
            }
            bgdGMM.finishLearning();
            fgdGMM.finishLearning();
            // Terminal weights of this iteration and the components of the next one.
            models.evaluate(index.colours, bgdGMM, fgdGMM);

            // The link weights were set once by SetLinkWeights; each iteration calls restart
            // before adding the terminal weights.
            graph.restart();
            for (int y = 0; y < rows; ++y) {
                const uint8_t* label = mask.ptr<uint8_t>(y);
                const int32_t* id = index.idOfPixel.data() + size_t(y) * cols;
                for (int x = 0; x < cols; ++x) {
                    if (IsUndecided(label[x]))
                        graph.addTermWeights(x, y, models.fromSource[id[x]], models.toSink[id[x]]);
                    else if (label[x] == GC_BGD)
                        graph.addTermWeights(x, y, 0, kLambda);
                    else
                        graph.addTermWeights(x, y, kLambda, 0);
                }
            }

            const Clock::time_point flowStart = Clock::now();
            graph.maxFlow();
            // Only the max-flow time is added here; profile values accumulate, so the caller
            // zeroes them.
            if (profile) profile->maxFlowSeconds += std::chrono::duration<double>(Clock::now() - flowStart).count();

            // Fixed labels are never rewritten; undecided pixels on the source side become
            // GC_PR_FGD, the others GC_PR_BGD.
            for (int y = 0; y < rows; ++y) {
                uint8_t* label = mask.ptr<uint8_t>(y);
                for (int x = 0; x < cols; ++x)
                    if (IsUndecided(label[x]))
                        label[x] = graph.inSourceSegment(x, y) ? GC_PR_FGD : GC_PR_BGD;
            }
        }
    }
    // Added on every exit that returns normally, including when PrepareGrabCut ran no iteration.
    if (profile) profile->totalSeconds += std::chrono::duration<double>(Clock::now() - start).count();
}
