#include "engine/foreground_filter.h"

#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "engine/tone_curves.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

float _PowTable[1001] = {};
std::atomic<float> _PowTableExponent{-1.0f};

namespace {

// foreAlpha at which the exponent (200 - foreAlpha)/100 would reach 0; kept below it.
constexpr float kAlphaLimit = 200.0f;
constexpr float kHighestAlpha = 199.0f;

inline float LookupPow(float x) {
    const float scaled = x * 1000.0f;
    if (!(scaled > 0.0f)) return _PowTable[0];  // also NaN
    if (scaled >= 1000.0f) return _PowTable[1000];
    return _PowTable[static_cast<int>(scaled)];
}

inline uint8_t TruncateToByte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

inline int TruncateToIndex(float v, int last) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(last)) return last;
    return static_cast<int>(v);
}

// Element-wise work on float matrices of one size, rows split over the threads (OpenCV's own
// add, subtract and copy run on one thread); the same values as OpenCV's.
template <typename Body>
void ForFloatRows(const cv::Mat& shape, const Body& body) {
    cv::parallel_for_(cv::Range(0, shape.rows), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) body(i);
    });
}

void CopyFloats(const cv::Mat& src, cv::Mat& dst) {
    CV_Assert(src.type() == CV_32FC1);
    if (dst.data == src.data) return;
    dst.create(src.size(), CV_32FC1);
    ForFloatRows(src, [&](int i) {
        std::memcpy(dst.ptr<float>(i), src.ptr<float>(i), static_cast<size_t>(src.cols) * sizeof(float));
    });
}

// dst := a + b (sign 1) or a - b (sign -1); dst may be a or b.
void AddFloats(const cv::Mat& a, const cv::Mat& b, cv::Mat& dst, int sign) {
    CV_Assert(a.type() == CV_32FC1 && b.type() == CV_32FC1 && a.size() == b.size());
    if (dst.data != a.data && dst.data != b.data) dst.create(a.size(), CV_32FC1);
    ForFloatRows(a, [&](int i) {
        const float* x = a.ptr<float>(i);
        const float* y = b.ptr<float>(i);
        float* out = dst.ptr<float>(i);
        if (sign > 0)
            for (int j = 0; j < a.cols; ++j) out[j] = x[j] + y[j];
        else
            for (int j = 0; j < a.cols; ++j) out[j] = x[j] - y[j];
    });
}

// OpenCV's pyramid steps run on one thread. These split the output rows into bands, each made by
// OpenCV from the source rows it reads plus a margin; only rows whose reads lie inside their band
// are kept, and a band that reaches an edge of the image has that edge's own border, so every row
// is the one a single call gives.
int PyramidBands(int rows) {
    if (!_UseFastKernels.load()) return 1;
    return std::max(1, std::min(cv::getNumThreads() * 2, rows / 16));
}

void PyrDownFloats(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
    const int bands = PyramidBands(size.height);
    if (bands <= 1) return cv::pyrDown(src, dst, size);
    dst.create(size, CV_32FC1);
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            // Output row y reads source rows 2y - 2 .. 2y + 2; the band starts on an even row.
            const int y0 = size.height * b / bands, y1 = size.height * (b + 1) / bands;
            const int s0 = std::max(0, 2 * y0 - 4), s1 = std::min(src.rows, 2 * y1 + 4);
            const cv::Mat band = src.rowRange(s0, s1);
            cv::Mat out;
            cv::pyrDown(band, out, cv::Size(size.width, (band.rows + 1) / 2));
            out.rowRange(y0 - s0 / 2, y1 - s0 / 2).copyTo(dst.rowRange(y0, y1));
        }
    });
}

void PyrUpFloats(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
    const int bands = PyramidBands(size.height / 2);
    if (bands <= 1) return cv::pyrUp(src, dst, size);
    dst.create(size, CV_32FC1);
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            // Output rows 2y and 2y + 1 read source rows y - 1 .. y + 1; bands start on even rows.
            const int d0 = 2 * ((size.height / 2) * b / bands);
            const int d1 = b + 1 == bands ? size.height : 2 * ((size.height / 2) * (b + 1) / bands);
            const int s0 = std::max(0, d0 / 2 - 2), s1 = std::min(src.rows, (d1 - 1) / 2 + 3);
            const cv::Mat band = src.rowRange(s0, s1);
            const int rows = s1 == src.rows ? size.height - 2 * s0 : 2 * band.rows;
            cv::Mat out;
            cv::pyrUp(band, out, cv::Size(size.width, rows));
            out.rowRange(d0 - 2 * s0, d1 - 2 * s0).copyTo(dst.rowRange(d0, d1));
        }
    });
}

// dst := the remapping of src against coarse (dst may be src).
void RemapInto(const cv::Mat& src, cv::Mat& dst, const cv::Mat& coarse, float sigma, float xRatio, float yRatio) {
    CV_Assert(src.type() == CV_32FC1 && coarse.type() == CV_32FC1 && !coarse.empty());
    if (dst.data != src.data) dst.create(src.size(), CV_32FC1);
    if (!(sigma > 0.0f)) {
        // Every difference is beyond a sigma of 0 or below, or is 0 and maps onto itself.
        CopyFloats(src, dst);
        return;
    }
    const int lastColumn = coarse.cols - 1;
    const int lastRow = coarse.rows - 1;
    std::vector<int> columns(src.cols);
    for (int j = 0; j < src.cols; ++j) columns[j] = TruncateToIndex(std::trunc(static_cast<float>(j) * xRatio), lastColumn);

    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const int y = TruncateToIndex(std::trunc(static_cast<float>(i) * yRatio), lastRow);
            const float* c = coarse.ptr<float>(y);
            const float* f = src.ptr<float>(i);
            float* out = dst.ptr<float>(i);
            for (int j = 0; j < src.cols; ++j) {
                const float r = c[columns[j]];
                const float value = f[j];
                const float difference = value - r;
                const float d = std::fabs(difference);
                if (d > sigma) {
                    out[j] = value;
                } else {
                    const float signedSigma = difference > 0.0f ? sigma : -sigma;
                    out[j] = r + signedSigma * LookupPow(d / sigma);
                }
            }
        }
    });
}

// BT.601 luma 0.299 R + 0.587 G + 0.114 B in double precision, then float, with every
// product looked up (the same doubles the products give).
struct LumaWeights {
    double red[256], green[256], blue[256];
    LumaWeights() {
        for (int v = 0; v < 256; ++v) {
            red[v] = 0.299 * v;
            green[v] = 0.587 * v;
            blue[v] = 0.114 * v;
        }
    }
    float Luma(uint8_t r, uint8_t g, uint8_t b) const { return static_cast<float>(red[r] + green[g] + blue[b]); }
};

const LumaWeights& Weights() {
    static const LumaWeights weights;
    return weights;
}

cv::Size NextLevelSize(const cv::Mat& level) { return cv::Size((level.cols + 1) / 2, (level.rows + 1) / 2); }

// Levels 1 .. last of the Gaussian pyramid of a base image, in two reused buffers (odd levels
// in one, even levels in the other), so that a level and the one above it are both at hand.
class DownChain {
public:
    explicit DownChain(cv::Size base) {
        const cv::Size one((base.width + 1) / 2, (base.height + 1) / 2);
        const cv::Size two((one.width + 1) / 2, (one.height + 1) / 2);
        store_[0].create(1, std::max(1, one.area()), CV_32FC1);
        store_[1].create(1, std::max(1, two.area()), CV_32FC1);
    }

    // at := level `last` (the base itself for 0); above := level last-1 (when last > 0).
    void Run(const cv::Mat& base, int last, cv::Mat& above, cv::Mat& at) {
        cv::Mat current = base;
        cv::Mat previous;
        for (int j = 1; j <= last; ++j) {
            const cv::Size size = NextLevelSize(current);
            cv::Mat next(size, CV_32FC1, store_[(j - 1) & 1].ptr<float>());
            PyrDownFloats(current, next, size);
            previous = current;
            current = next;
        }
        above = previous;
        at = current;
    }

private:
    cv::Mat store_[2];
};

void RebuildToneCurve(int32_t curveType) {
    switch (curveType) {
        case 1: SetCurvePreset1(&_ToneCurve); break;
        case 2: SetCurvePreset2(&_ToneCurve); break;
        case 3: SetCurvePreset3(&_ToneCurve); break;
        case 4: SetCurvePreset4(&_ToneCurve); break;
        case 5: SetCurvePreset5(&_ToneCurve); break;
        default: SetIdentityCurve(&_ToneCurve); break;
    }
}

}  // namespace

void BuildPowTable(float exponent) {
    for (int i = 0; i <= 1000; ++i) _PowTable[i] = powf(static_cast<float>(i) / 1000.0f, exponent);
    _PowTableExponent = exponent;
}

float PowLookup(float x) { return LookupPow(x); }

int32_t ImagePyramid::LevelCount(int32_t rows, int32_t cols, int32_t requestedCount) {
    if (rows <= 0 || cols <= 0) return 0;
    const int32_t lmax = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(std::min(rows, cols))))) + 1;
    if (requestedCount == -1 || requestedCount > lmax) return lmax;
    if (requestedCount < 1) return 1;
    return requestedCount;
}

ImagePyramid::ImagePyramid(const cv::Mat& image, int32_t requestedCount) {
    CV_Assert(image.empty() || image.type() == CV_32FC1);
    count = LevelCount(image.rows, image.cols, requestedCount);
    if (count == 0) return;
    levels = new cv::Mat[count];
    CopyFloats(image, levels[0]);
    for (int32_t k = 1; k < count; ++k) PyrDownFloats(levels[k - 1], levels[k], NextLevelSize(levels[k - 1]));
}

ImagePyramid::ImagePyramid(int32_t cols, int32_t rows, int32_t requestedCount) {
    count = LevelCount(rows, cols, requestedCount);
    if (count == 0) return;
    levels = new cv::Mat[count];
    levels[0].create(rows, cols, CV_32FC1);
    for (int32_t k = 1; k < count; ++k) levels[k].create(NextLevelSize(levels[k - 1]), CV_32FC1);
}

ImagePyramid::~ImagePyramid() {
    for (int32_t k = 0; k < count; ++k) levels[k].release();
    delete[] levels;
}

cv::Mat ImagePyramid::Collapse() {
    cv::Mat scratch;
    return Collapse(scratch);
}

cv::Mat ImagePyramid::Collapse(cv::Mat& scratch) {
    if (count == 0) return cv::Mat();
    cv::Mat sum = levels[count - 1];
    if (count == 1) return sum;
    // One buffer of the finest size serves every upsampled level.
    const size_t finest = levels[0].total();
    cv::Mat store = scratch;
    if (store.type() != CV_32FC1 || !store.isContinuous() || store.total() < finest)
        store.create(1, static_cast<int>(finest), CV_32FC1);
    for (int32_t k = count - 2; k >= 0; --k) {
        cv::Mat up(levels[k].size(), CV_32FC1, store.ptr<float>());
        PyrUpFloats(sum, up, levels[k].size());
        AddFloats(levels[k], up, levels[k], 1);
        sum = levels[k];
    }
    return sum;
}

uint8_t* SplitToPlanesStrided(uint8_t* planar, const uint8_t* packed, int32_t stride) {
    if (!planar) return nullptr;
    if (!packed) return planar;
    const size_t w = static_cast<size_t>(std::max(_ImageWidth, 0));
    const size_t h = static_cast<size_t>(std::max(_ImageHeight, 0));
    const int32_t bpp = _BytesPerPixel;
    cv::parallel_for_(cv::Range(0, static_cast<int>(h)), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            const uint8_t* row = packed + static_cast<size_t>(i) * static_cast<size_t>(stride);
            if (bpp == 4) {
                // The image bridge's four bytes per pixel, all planes in one sweep of the row.
                uint8_t* out[4];
                for (int32_t c = 0; c < 4; ++c) out[c] = planar + c * w * h + static_cast<size_t>(i) * w;
                for (size_t j = 0; j < w; ++j) {
                    out[0][j] = row[4 * j];
                    out[1][j] = row[4 * j + 1];
                    out[2][j] = row[4 * j + 2];
                    out[3][j] = row[4 * j + 3];
                }
                continue;
            }
            for (int32_t c = 0; c < bpp; ++c) {
                uint8_t* out = planar + c * w * h + static_cast<size_t>(i) * w;
                for (size_t j = 0; j < w; ++j) out[j] = row[j * bpp + c];
            }
        }
    });
    return planar;
}

void MergeFromPlanesStrided(const uint8_t* planar, uint8_t* packed, int32_t stride, int32_t skip) {
    if (!planar || !packed) return;
    const size_t w = static_cast<size_t>(std::max(_ImageWidth, 0));
    const size_t h = static_cast<size_t>(std::max(_ImageHeight, 0));
    const int32_t bpp = _BytesPerPixel;
    const int32_t merged = std::clamp(bpp - skip, 0, bpp);
    cv::parallel_for_(cv::Range(0, static_cast<int>(h)), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            uint8_t* row = packed + static_cast<size_t>(i) * static_cast<size_t>(stride);
            for (int32_t c = 0; c < merged; ++c) {
                const uint8_t* in = planar + c * w * h + static_cast<size_t>(i) * w;
                for (size_t j = 0; j < w; ++j) row[j * bpp + c] = in[j];
            }
            if (skip != 0 && merged < bpp)
                for (size_t j = 0; j < w; ++j) row[j * bpp + merged] = 255;
        }
    });
}

void PlanarToLuminance(const uint8_t* planes, cv::Mat& luminance, int32_t width, int32_t height, int32_t channels,
                       int32_t planeStride) {
    luminance.create(height, width, CV_32FC1);
    const size_t planeSize = static_cast<size_t>(planeStride) * height;
    const LumaWeights& weights = Weights();
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
        for (int32_t i = rows.start; i < rows.end; ++i) {
            const uint8_t* p0 = planes + static_cast<size_t>(i) * planeStride;
            float* out = luminance.ptr<float>(i);
            if (channels >= 3) {
                const uint8_t* p1 = p0 + planeSize;
                const uint8_t* p2 = p1 + planeSize;
                for (int32_t j = 0; j < width; ++j) {
                    const float y = weights.Luma(p0[j], p1[j], p2[j]);
                    out[j] = y > 255.0f ? 1.0f : y / 255.0f;
                }
            } else {
                for (int32_t j = 0; j < width; ++j) out[j] = static_cast<float>(p0[j]) / 255.0f;
            }
        }
    });
}

void LuminanceToPlanar(uint8_t* planes, const cv::Mat& luminance, int32_t width, int32_t height, int32_t channels,
                       int32_t planeStride, float saturation, float brightness) {
    CV_Assert(luminance.type() == CV_32FC1 && luminance.rows == height && luminance.cols == width);
    const size_t planeSize = static_cast<size_t>(planeStride) * height;
    const LumaWeights& weights = Weights();
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
        for (int32_t i = rows.start; i < rows.end; ++i) {
            uint8_t* p0 = planes + static_cast<size_t>(i) * planeStride;
            const float* l = luminance.ptr<float>(i);
            if (channels >= 3) {
                uint8_t* p1 = p0 + planeSize;
                uint8_t* p2 = p1 + planeSize;
                for (int32_t j = 0; j < width; ++j) {
                    const float red = p0[j], blue = p2[j];
                    const float y = weights.Luma(p0[j], p1[j], p2[j]);
                    const float u = 0.493f * (blue - y) * saturation;
                    const float v = 0.877f * (red - y) * saturation;
                    const float newY = (l[j] + brightness) * 255.0f;
                    p0[j] = TruncateToByte(newY + v / 0.877f);
                    p1[j] = TruncateToByte(newY - 0.39393f * u - 0.58081f * v);
                    p2[j] = TruncateToByte(newY + u / 0.493f);
                }
            } else {
                for (int32_t j = 0; j < width; ++j) p0[j] = TruncateToByte((l[j] + brightness) * 255.0f);
            }
        }
    });
}

void RemapDetails(cv::Mat& fine, const cv::Mat& coarse, float sigma, float xRatio, float yRatio) {
    RemapInto(fine, fine, coarse, sigma, xRatio, yRatio);
}

void ApplyCurveLut(cv::Mat& values) {
    CV_Assert(values.empty() || values.type() == CV_32FC1);
    const uint8_t* table = _ToneCurve.lut;
    cv::parallel_for_(cv::Range(0, values.rows), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            float* row = values.ptr<float>(i);
            for (int j = 0; j < values.cols; ++j)
                row[j] = static_cast<float>(table[TruncateToIndex(row[j] * 255.0f, 255)]) / 255.0f;
        }
    });
}

void MultiLayerDetailFilter(uint8_t* planes, int32_t width, int32_t height, int32_t channels, int32_t levelCount,
                            uint8_t sigmaGrowth, int32_t curveType, float sigma, float saturationPercent,
                            float brightness) {
    if (!planes || width <= 0 || height <= 0) return;
    cv::Mat luminance;
    PlanarToLuminance(planes, luminance, width, height, channels, width);
    if (RenderShouldStop()) return;

    if (curveType > 0) {
        if (curveType != _LastCurveType) RebuildToneCurve(curveType);
        _LastCurveType = curveType;
        ApplyCurveLut(luminance);
    }

    ImagePyramid output(luminance.cols, luminance.rows, levelCount);
    {
        ImagePyramid gaussian(luminance, levelCount);
        // The finest Gaussian level is a copy of the luminance: the remapping reads that copy and
        // writes into the luminance's own buffer, which later serves the collapse.
        const cv::Mat& base = gaussian.levels[0];
        cv::Mat& remapped = luminance;
        const int32_t n = gaussian.count;
        if (RenderShouldStop()) return;

        DownChain chain(base.size());
        cv::Mat above, at;

        const cv::Mat& top = gaussian.levels[n - 1];
        RemapInto(base, remapped, top, sigma, static_cast<float>(top.cols) / static_cast<float>(remapped.cols),
                  static_cast<float>(top.rows) / static_cast<float>(remapped.rows));
        chain.Run(remapped, n - 1, above, at);
        CopyFloats(at, output.levels[n - 1]);
        if (RenderShouldStop()) return;

        for (int32_t k = n - 2; k >= 0; --k) {
            const float t = n >= 3 ? static_cast<float>(n - 2 - k) / static_cast<float>(n - 2) : 0.0f;
            float levelSigma = sigma;
            if (n >= 3) {
                ReportProgress(_ForeProgressStart + t * ((_ForeProgressEnd - 5.0f) - _ForeProgressStart), 100.0f);
                if (sigmaGrowth) levelSigma = sigma * (1.0f + 2.5f * t);
            }
            const cv::Mat& coarse = gaussian.levels[k];
            RemapInto(base, remapped, coarse, levelSigma,
                      static_cast<float>(coarse.cols) / static_cast<float>(remapped.cols),
                      static_cast<float>(coarse.rows) / static_cast<float>(remapped.rows));
            // Laplacian level k of the remapped image: its level k less its upsampled level k+1.
            chain.Run(remapped, k + 1, above, at);
            cv::Mat& laplacian = output.levels[k];
            PyrUpFloats(at, laplacian, above.size());
            AddFloats(above, laplacian, laplacian, -1);
            if (RenderShouldStop()) return;
        }
    }

    cv::Mat result = output.Collapse(luminance);
    if (RenderShouldStop()) return;
    LuminanceToPlanar(planes, result, width, height, channels, width, saturationPercent / 100.0f, brightness);
}

void ProcessForeground() {
    if (RenderShouldStop()) return;
    const EffectParams params = *_CurrentParams;
    if (params.foreAlpha == 100.0f) return;
    const int32_t width = _ImageWidth, height = _ImageHeight, bpp = _BytesPerPixel;
    if (!_ForeImageData || width <= 0 || height <= 0 || bpp <= 0) return;

    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp);
    std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[bytes]);
    if (!planes) return;
    SplitToPlanesStrided(planes.get(), _ForeImageData, _RowBytes);

    const float start = _ForeProgressStart;
    if (!_NoProgress.load()) {
        ReportProgress(start + 10.0f, 100.0f);
        if (RenderShouldStop()) return;
        ReportProgress(start + 15.0f, 100.0f);
    }
    _ForeProgressStart = start + 15.0f;
    _ForeProgressEnd = 95.0f;
    if (RenderShouldStop()) return;

    const float alpha = params.foreAlpha < kAlphaLimit ? params.foreAlpha : kHighestAlpha;
    const float exponent = (200.0f - alpha) / 100.0f;
    if (exponent != _PowTableExponent) BuildPowTable(exponent);

    MultiLayerDetailFilter(planes.get(), width, height, bpp, params.nLayers, params.layerSigmaGrowth, params.useCurves,
                           params.foreSigma / 50.0f, params.foreSaturation, params.foreBrightness / 500.0f);

    if (RenderShouldStop()) return;
    if (!_NoProgress.load()) {
        ReportProgress(95.0f, 100.0f);
        if (RenderShouldStop()) return;
    }
    MergeFromPlanesStrided(planes.get(), _ForeImageData, _RowBytes, 0);
    if (RenderShouldStop()) return;
    if (!_NoProgress.load()) ReportProgress(100.0f, 100.0f);
}
