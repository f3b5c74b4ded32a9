#include "engine/image_bridge.h"

#include "platform/foundation/bundle.h"

#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <opencv2/core/utility.hpp>

std::atomic<float> _MeanBrightness{0.0f};

cv::Mat MatFromUIImage(const PlatformImage& image) {
    if (image.isNull()) return cv::Mat();
    const double w = image.width();
    const double h = image.height();
    const int cols = static_cast<int>(w);
    const int rows = static_cast<int>(h);
    if (cols <= 0 || rows <= 0) return cv::Mat();
    cv::Mat mat(rows, cols, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    {
        QImage context(mat.data, cols, rows, static_cast<qsizetype>(mat.step[0]), QImage::Format_RGBX8888);
        QPainter painter(&context);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(0, 0, w, h), image.uprightBitmap());
    }
    // The fourth byte carries no colour; results come out opaque.
    for (int y = 0; y < rows; ++y) {
        uint8_t* p = mat.ptr<uint8_t>(y);
        for (int x = 0; x < cols; ++x) p[4 * x + 3] = 255;
    }
    return mat;
}

PlatformImage UIImageFromMat(const cv::Mat& mat) {
    if (mat.empty() || !mat.data || mat.depth() != CV_8U) return PlatformImage();
    QImage::Format format;
    if (mat.channels() == 4)
        format = QImage::Format_RGBA8888;
    else if (mat.channels() == 3)
        format = QImage::Format_RGB888;
    else
        return PlatformImage();
    const size_t step = mat.step[0] ? mat.step[0] : mat.elemSize() * static_cast<size_t>(mat.cols);
    QImage view(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(step), format);
    QImage copy = view.copy();
    if (copy.isNull()) return PlatformImage();
    return PlatformImage(std::move(copy), 1.0);
}

std::optional<std::string> BundleResourcePath(const std::string& name, const std::string& type) {
    auto path = platform::Bundle::PathForResource(name, type);
    if (!path) {
        std::fprintf(stderr, "Couldn't find '%s.%s' in bundle.", name.c_str(), type.c_str());
        std::fflush(stderr);
    }
    return path;
}

bool MakeGaussianKernel(GaussianKernel& kernel, uint32_t n) {
    const uint32_t half = n / 2;
    // Room for the full odd kernel even if an even size is asked for.
    kernel.weights.assign(std::max<uint32_t>(n, 2 * half + 1), 0.0f);
    kernel.count = n;
    kernel.weights[half] = 1.0f;
    if (n >= 2) {
        const float step = 3.0f / static_cast<float>(half);
        for (uint32_t i = 0; i < std::max<uint32_t>(half, 1); ++i) {
            const float t = step * static_cast<float>(i + 1);
            const float tt = t * t;
            const float w = static_cast<float>(std::exp(-0.5 * static_cast<double>(tt)));
            kernel.weights[half + 1 + i] = w;
            kernel.weights[half - 1 - i] = w;
        }
    }
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += kernel.weights[i];
    for (uint32_t i = 0; i < n; ++i) kernel.weights[i] /= sum;
    return true;
}

namespace {

inline uint8_t RoundToByte(float sum, float rounding) {
    const float v = sum + rounding;
    if (v >= 255.0f) return 255;
    if (v <= 0.0f) return 0;
    return static_cast<uint8_t>(v);
}

// Mirrors half bytes on each side of buffer[half .. half + n) without repeating the edge.
inline void MirrorEdges(uint8_t* buffer, uint32_t n, uint32_t half) {
    uint8_t* line = buffer + half;
    for (uint32_t i = 1; i <= half; ++i) {
        line[-static_cast<int64_t>(i)] = line[i];
        line[n - 1 + i] = line[n - 1 - i];
    }
}

inline uint32_t Reflect101(int64_t i, uint32_t n) {
    if (i < 0) return static_cast<uint32_t>(-i);
    if (i >= n) return static_cast<uint32_t>(2 * (int64_t(n) - 1) - i);
    return static_cast<uint32_t>(i);
}

// Every output is the float sum of weight[j] * input[j] for j = 0 .. k-1, taken in that order,
// plus the rounding term, truncated. The loops below keep that order per output while running
// over whole rows, so the result does not depend on how the rows are split between threads.
void HorizontalPass(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t k, const float* weights,
                    float rounding, uint32_t y0, uint32_t y1) {
    const uint32_t half = k / 2;
    std::vector<uint8_t> buffer(W + 2 * half);
    std::vector<float> sums(W);
    for (uint32_t y = y0; y < y1; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * W;
        std::copy(row, row + W, buffer.begin() + half);
        MirrorEdges(buffer.data(), W, half);
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (uint32_t j = 0; j < k; ++j) {
            const float w = weights[j];
            const uint8_t* window = buffer.data() + j;
            float* out = sums.data();
            for (uint32_t x = 0; x < W; ++x) out[x] += w * static_cast<float>(window[x]);
        }
        uint8_t* out = dst + static_cast<size_t>(y) * W;
        for (uint32_t x = 0; x < W; ++x) out[x] = RoundToByte(sums[x], rounding);
    }
}

void VerticalPass(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t H, uint32_t k, const float* weights,
                  float rounding, uint32_t y0, uint32_t y1) {
    const uint32_t half = k / 2;
    std::vector<float> sums(W);
    for (uint32_t y = y0; y < y1; ++y) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (uint32_t j = 0; j < k; ++j) {
            const float w = weights[j];
            const uint8_t* row = src + static_cast<size_t>(Reflect101(int64_t(y) + j - half, H)) * W;
            float* out = sums.data();
            for (uint32_t x = 0; x < W; ++x) out[x] += w * static_cast<float>(row[x]);
        }
        uint8_t* out = dst + static_cast<size_t>(y) * W;
        for (uint32_t x = 0; x < W; ++x) out[x] = RoundToByte(sums[x], rounding);
    }
}

template <typename Body>
void ForRowBlocks(uint32_t rows, const Body& body) {
    const int blocks = static_cast<int>(std::min<uint32_t>(rows, 64));
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
        for (int b = r.start; b < r.end; ++b) {
            const uint32_t y0 = static_cast<uint32_t>(uint64_t(rows) * uint32_t(b) / uint32_t(blocks));
            const uint32_t y1 = static_cast<uint32_t>(uint64_t(rows) * uint32_t(b + 1) / uint32_t(blocks));
            body(y0, y1);
        }
    });
}

}  // namespace

bool SeparableGaussianBlur(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t H, uint32_t k) {
    if (!src || W == 0 || H == 0 || k == 0 || k % 2 == 0) return false;
    const uint32_t half = k / 2;
    if (!(half < W && half < H)) return false;
    if (!dst) dst = const_cast<uint8_t*>(src);

    GaussianKernel kernel;
    MakeGaussianKernel(kernel, k);
    kernel.rounding = 0.5f;
    const float* weights = kernel.weights.data();

    // The vertical pass reads rows around the one it writes, so the horizontal result goes
    // into its own plane.
    std::vector<uint8_t> horizontal(static_cast<size_t>(W) * H);
    ForRowBlocks(H, [&](uint32_t y0, uint32_t y1) {
        HorizontalPass(src, horizontal.data(), W, k, weights, kernel.rounding, y0, y1);
    });
    ForRowBlocks(H, [&](uint32_t y0, uint32_t y1) {
        VerticalPass(horizontal.data(), dst, W, H, k, weights, kernel.rounding, y0, y1);
    });
    return true;
}

void BlendByMask(cv::Mat& D, const cv::Mat& S, const cv::Mat& M) {
    // A mask of another size, or images of different pixel sizes, would be read out of bounds.
    if (D.cols != S.cols || D.rows != S.rows || M.cols != D.cols || M.rows != D.rows ||
        D.elemSize() != S.elemSize()) {
        std::printf("sizes missmatch!!!!\n");
        std::fflush(stdout);
        return;
    }
    if (!D.data || !S.data || !M.data) {
        std::printf("some byte = NULL !!!!\n");
        std::fflush(stdout);
        return;
    }
    const size_t e = S.elemSize();
    const size_t f = M.elemSize();
    if (e < 3 || D.depth() != CV_8U || S.depth() != CV_8U || M.depth() != CV_8U) {
        std::printf("sizes missmatch!!!!\n");
        std::fflush(stdout);
        return;
    }
    for (int y = 0; y < D.rows; ++y) {
        uint8_t* d = D.ptr<uint8_t>(y);
        const uint8_t* s = S.ptr<uint8_t>(y);
        const uint8_t* m = M.ptr<uint8_t>(y);
        for (int x = 0; x < D.cols; ++x, d += e, s += e, m += f) {
            const float a = static_cast<float>(m[0]) / 255.0f;
            const float keep = 1.0f - a;
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<uint8_t>(keep * static_cast<float>(d[c]) + a * static_cast<float>(s[c]));
        }
    }
}

void CalcMeanBrightness(const cv::Mat& P) {
    auto fail = [](const char* text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    };
    if (P.empty()) return fail("CalcStar err. img is empty!");
    if (!P.data) return fail("Calc Stat Err, !img.data");
    if (P.rows <= 0 || P.cols <= 0) return fail("CalcStar err! h or h = 0!");
    if (P.elemSize() <= 2) return fail("CalcStar err! colors <3!");
    const size_t e = P.elemSize();
    const size_t total = static_cast<size_t>(P.rows) * static_cast<size_t>(P.cols) * e;
    const size_t stride = 11 * e;
    const cv::Mat continuous = P.isContinuous() ? P : P.clone();
    const uint8_t* data = continuous.data;
    double mean = 0.0;
    size_t k = 0;
    for (size_t offset = 0; offset < total; offset += stride) {
        const uint8_t* p = data + offset;
        const float v = static_cast<float>(p[0] + p[1] + p[2]) / 3.0f;
        ++k;
        mean = (mean * static_cast<double>(k - 1) + static_cast<double>(v)) / static_cast<double>(k);
    }
    _MeanBrightness = static_cast<float>(mean);
}
