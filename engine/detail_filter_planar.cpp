// The detail filter on planes: the Gaussian pyramid, the split into planes and the merge back, the
// luminance of planes, and the filter itself.
#include "engine/detail_filter_planar.h"

#include "engine/detail_filter_steps.h"
#include "engine/image_bridge.h"

#include <memory>
#include <new>

using namespace detail_filter;

// The level count is ceil(log2 of the smaller side) + 1. For example, 100x60 gives ceil(log2 60) +
// 1 = 6 + 1 = 7. A request of -1, or one above that maximum, gets the maximum; any other request
// below 1 gets 1; a non-positive size gets 0.
int32_t ImagePyramid::LevelCount(int32_t rows, int32_t cols, int32_t requestedCount) {
    if (rows <= 0 || cols <= 0) return 0;
    const int32_t lmax = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(std::min(rows, cols))))) + 1;
    if (requestedCount == -1 || requestedCount > lmax) return lmax;
    if (requestedCount < 1) return 1;
    return requestedCount;
}

// Level 0 is a copy of the image, and each further level is the one before it halved with rounding
// up (for example 7x5 → 4x3). With zero levels it returns before allocating anything.
ImagePyramid::ImagePyramid(const cv::Mat& image, int32_t requestedCount) {
    CV_Assert(image.empty() || image.type() == CV_32FC1);
    count = LevelCount(image.rows, image.cols, requestedCount);
    if (count == 0) return;
    levels = new cv::Mat[count];
    CopyFloats(image, levels[0]);
    for (int32_t k = 1; k < count; ++k) PyrDownFloats(levels[k - 1], levels[k], NextLevelSize(levels[k - 1]));
}

// The levels get the same sizes as the image-built pyramid, but their contents are left
// uninitialised so that the caller can fill them level by level. Note that cols comes before rows
// here.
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

// The collapse overwrites levels[0], and the result shares its data. Without a scratch buffer,
// CollapseLevels allocates its own buffer for the upsampling.
cv::Mat ImagePyramid::Collapse() {
    cv::Mat scratch;
    return Collapse(scratch);
}

cv::Mat ImagePyramid::Collapse(cv::Mat& scratch) { return CollapseLevels(levels, count, scratch); }

// Plane c starts at byte c*w*h, and row i of a plane starts at i*w. Packed rows are read `stride`
// bytes apart, so any row padding is skipped. The sizes come from _ImageWidth, _ImageHeight and
// _BytesPerPixel, with negative sizes clamped to 0. A null `packed` leaves the planes as they are.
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

// Only the first bpp - skip planes (clamped to 0..bpp) are written back. When some are skipped,
// the byte right after them is set to 255. With bpp 4 and skip 1, bytes 0..2 come from the planes
// and byte 3 becomes 255; with skip 2, byte 2 becomes 255 and byte 3 is left unchanged.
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

// planeStride serves both as the row stride and, times height, as the distance between planes.
// With three or more channels, the first three planes are weighted as red, green and blue;
// otherwise plane 0 is scaled by 1/255. Either way each value lies in 0..1.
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
                for (int32_t j = 0; j < width; ++j) out[j] = LuminanceOf(weights, p0[j], p1[j], p2[j]);
            } else {
                for (int32_t j = 0; j < width; ++j) out[j] = static_cast<float>(p0[j]) / 255.0f;
            }
        }
    });
}

// Only the first three planes change with colour input, and the remaining planes are left
// untouched. Grey input becomes (l + brightness) * 255, truncated and clamped to 0..255.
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
                for (int32_t j = 0; j < width; ++j)
                    WriteLuminance(weights, p0[j], p1[j], p2[j], l[j], saturation, brightness);
            } else {
                for (int32_t j = 0; j < width; ++j) p0[j] = TruncateToByte((l[j] + brightness) * 255.0f);
            }
        }
    });
}

void RemapDetails(cv::Mat& fine, const cv::Mat& coarse, float sigma, float xRatio, float yRatio) {
    RemapInto(fine, fine, coarse, sigma, xRatio, yRatio);
}

// Each value indexes the 256-entry tone table at value*255, truncated and clamped. For example,
// 0.5 → 127.5 → entry 127, and the entry is divided by 255.
void ApplyCurveLut(cv::Mat& values) {
    CV_Assert(values.empty() || values.type() == CV_32FC1);
    const uint8_t* table = _ToneCurve.lut;
    cv::parallel_for_(cv::Range(0, values.rows), [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
            float* row = values.ptr<float>(i);
            for (int j = 0; j < values.cols; ++j) row[j] = CurveOf(table, row[j]);
        }
    });
}

// The planes are only written by the last call, so a stop at any check leaves them unchanged. Each
// pass remaps the whole base against one Gaussian level and keeps just one Laplacian level of the
// result. The output pyramid is then collapsed into the new luminance.
void MultiLayerDetailFilter(uint8_t* planes, int32_t width, int32_t height, int32_t channels, int32_t levelCount,
                            uint8_t sigmaGrowth, int32_t curveType, float sigma, float saturationPercent,
                            float brightness) {
    if (!planes || width <= 0 || height <= 0) return;
    cv::Mat luminance;
    PlanarToLuminance(planes, luminance, width, height, channels, width);
    if (RenderShouldStop()) return;

    if (curveType > 0) {
        // The tone curve in the shared _ToneCurve is rebuilt only when the curve type differs from
        // the last one used.
        if (curveType != _LastCurveType) RebuildToneCurve(curveType);
        _LastCurveType = curveType;
        ApplyCurveLut(luminance);
    }

    // The output pyramid is allocated outside the inner block, so the Gaussian pyramid and the
    // chain buffers are freed before the collapse.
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
        // The ratios map fine pixels onto the coarse level. For example, 1000 fine columns against
        // 8 coarse ones give 0.008, so fine column 500 reads coarse column 4.
        RemapInto(base, remapped, top, sigma, static_cast<float>(top.cols) / static_cast<float>(remapped.cols),
                  static_cast<float>(top.rows) / static_cast<float>(remapped.rows));
        // The chain reuses its buffers, so the coarsest level must be copied out before the next
        // Run. With n == 1, `at` is the remapped image itself.
        chain.Run(remapped, n - 1, above, at);
        CopyFloats(at, output.levels[n - 1]);
        if (RenderShouldStop()) return;

        for (int32_t k = n - 2; k >= 0; --k) {
            // sigmaGrowth is a byte here and is read as a flag (nonzero means set).
            const float levelSigma = ReportLevelAndItsSigma(k, n, sigma, sigmaGrowth);
            const cv::Mat& coarse = gaussian.levels[k];
            RemapInto(base, remapped, coarse, levelSigma,
                      static_cast<float>(coarse.cols) / static_cast<float>(remapped.cols),
                      static_cast<float>(coarse.rows) / static_cast<float>(remapped.rows));
            // Laplacian level k of the remapped image: its level k less its upsampled level k+1.
            chain.Run(remapped, k + 1, above, at);
            cv::Mat& laplacian = output.levels[k];
            // `at` is level k+1 and `above` is level k of the remapped image. The upsampling goes
            // straight into the output level's buffer, and the subtraction then computes above
            // minus that buffer in place.
            PyrUpFloats(at, laplacian, above.size());
            AddFloats(above, laplacian, laplacian, -1);
            if (RenderShouldStop()) return;
        }
    }

    // The luminance buffer is continuous and float, and it has the finest level's size, so it
    // serves as the collapse's scratch without a new allocation.
    cv::Mat result = output.Collapse(luminance);
    if (RenderShouldStop()) return;
    // A saturationPercent of 100 gives a factor of 1, which keeps each pixel's chroma as it was.
    LuminanceToPlanar(planes, result, width, height, channels, width, saturationPercent / 100.0f, brightness);
}

namespace detail_filter {

// The buffer is sized from width, height and bpp, but the split and the merge use the image
// globals, so these must agree. If allocation fails, the pass returns with the image untouched.
void FilterThroughPlanes(const EffectParams& params, int32_t width, int32_t height, int32_t bpp, float exponent) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp);
    std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[bytes]);
    if (!planes) return;
    SplitToPlanesStrided(planes.get(), _ForeImageData, _RowBytes);
    if (!StartForegroundProgress(exponent)) return;
    // The sigma and the brightness are scaled into luminance units. For example, foreSigma 10
    // gives 0.2, and foreBrightness 50 gives 0.1, which is 25.5 added to each new luma value.
    MultiLayerDetailFilter(planes.get(), width, height, bpp, params.nLayers, params.layerSigmaGrowth, params.useCurves,
                           params.foreSigma / 50.0f, params.foreSaturation, params.foreBrightness / 500.0f);
    // When ReachMerge reports a stop, the filtered planes are dropped and the image keeps its
    // original pixels. Otherwise a skip of 0 writes every plane back.
    if (!ReachMerge()) return;
    MergeFromPlanesStrided(planes.get(), _ForeImageData, _RowBytes, 0);
    FinishForeground();
}

}  // namespace detail_filter
