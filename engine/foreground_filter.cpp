// The foreground pass: whether it runs, its progress reports, the power table, and the choice
// between the banded and the planar form of the detail filter.
#include "engine/foreground_filter.h"

#include "engine/detail_filter_banded.h"
#include "engine/detail_filter_planar.h"
#include "engine/detail_filter_steps.h"
#include "engine/effect_params.h"
#include "engine/instruction_sets.h"
#include "engine/image_bridge.h"
#include "engine/image_memory.h"
#include "engine/render_state.h"
#include "engine/tone_curves.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

float _PowTable[1001] = {};
std::atomic<float> _PowTableExponent{-1.0f};

using namespace detail_filter;

namespace detail_filter {

// The reports before the filter and the power table for the exponent; false when stopped.
bool StartForegroundProgress(float exponent) {
    // Later reports are measured from this start, which is then moved 15 on: with start 20 the
    // reports are 30 and 35, and the filter reports over 35..95.
    const float start = _ForeProgressStart;
    // With progress off nothing is reported, but the range is still moved and stops are still
    // checked.
    if (!_NoProgress.load()) {
        ReportProgress(start + 10.0f, 100.0f);
        if (RenderShouldStop()) return false;
        ReportProgress(start + 15.0f, 100.0f);
    }
    _ForeProgressStart = start + 15.0f;
    _ForeProgressEnd = 95.0f;
    if (RenderShouldStop()) return false;
    // The table is rebuilt only for a new exponent; a second render at the same foreAlpha reuses
    // it.
    if (exponent != _PowTableExponent) BuildPowTable(exponent);
    return true;
}

// The checks and the report between the filter and the pixels' change; false when stopped.
bool ReachMerge() {
    if (RenderShouldStop()) return false;
    if (!_NoProgress.load()) {
        ReportProgress(95.0f, 100.0f);
        if (RenderShouldStop()) return false;
    }
    return true;
}

void FinishForeground() {
    if (RenderShouldStop()) return;
    if (!_NoProgress.load()) ReportProgress(100.0f, 100.0f);
}

}  // namespace detail_filter

namespace {

// The parameters' exponent when the pass is to run on the working image; false when it is not.
bool ForegroundRuns(const EffectParams& params, float& exponent) {
    // Alpha 100 gives exponent (200-100)/100 = 1, so every power is the identity and the pass is
    // skipped.
    if (RenderShouldStop() || params.foreAlpha == 100.0f) return false;
    if (!_ForeImageData || _ImageWidth <= 0 || _ImageHeight <= 0 || _BytesPerPixel <= 0) return false;
    // Alphas at or above kAlphaLimit are replaced by kHighestAlpha before the exponent is derived.
    const float alpha = params.foreAlpha < kAlphaLimit ? params.foreAlpha : kHighestAlpha;
    // For example, alpha 160 gives 0.4, which brightens the middle values, and alpha 50 gives 1.5.
    exponent = (200.0f - alpha) / 100.0f;
    return true;
}

}  // namespace

void BuildPowTable(float exponent) {
    // Builds 1001 entries from 0 to 1 inclusive; with exponent 0.4, entry 500 is 0.5^0.4, about
    // 0.758.
    for (int i = 0; i <= 1000; ++i) _PowTable[i] = powf(static_cast<float>(i) / 1000.0f, exponent);
    // The exponent is stored only after every entry is written.
    _PowTableExponent = exponent;
}

float PowLookup(float x) { return LookupPow(x); }

void LuminanceOfPackedPixels(const uint8_t* pixels, int n, float* out, bool fast) {
#ifdef LUMETTO_LUMINANCE_AVX2
    // The vector form is used only when it is compiled in, the caller asks for it and the
    // processor has AVX2.
    if (fast && CanUseAvx2()) return LuminanceOfPixelsAvx2(pixels, n, out);
#endif
    (void)fast;
    LuminanceOfPixels(pixels, n, out);
}

void WriteLuminanceOfPackedPixels(uint8_t* pixels, const float* l, int n, float saturation, float brightness,
                                  bool fast) {
    const LumaWeights& weights = Weights();
#ifdef LUMETTO_LUMINANCE_AVX2
    if (fast && CanUseAvx2()) return WriteLuminanceAvx2(pixels, l, n, saturation, brightness, weights);
#endif
    (void)fast;
    // Steps four bytes per pixel and hands the first three bytes to WriteLuminance.
    for (int j = 0; j < n; ++j, pixels += 4)
        WriteLuminance(weights, pixels[0], pixels[1], pixels[2], l[j], saturation, brightness);
}

void ProcessForeground() {
    // Works on a copy, so the pass keeps one set of values even if the block is changed while it
    // runs.
    const EffectParams params = *_CurrentParams;
    float exponent = 0.0f;
    if (!ForegroundRuns(params, exponent)) return;
    if (_UseFastKernels.load())
        FilterInBands(params, _ImageWidth, _ImageHeight, _BytesPerPixel, exponent);
    else
        FilterThroughPlanes(params, _ImageWidth, _ImageHeight, _BytesPerPixel, exponent);
}

bool ProcessForegroundThenBlend(cv::Mat& image, const cv::Mat& background, const cv::Mat& mask) {
    // Blending band by band needs fast kernels, the image being the working buffer with the same
    // pointer, row bytes, size and pixel size, and a blend that fits; otherwise the pass runs
    // alone and the caller blends.
    if (!_UseFastKernels.load() || image.data != _ForeImageData || image.step[0] != static_cast<size_t>(_RowBytes) || image.cols != _ImageWidth ||
        image.rows != _ImageHeight || static_cast<int32_t>(image.elemSize()) != _BytesPerPixel ||
        !BlendFits(image, background, mask)) {
        ProcessForeground();
        return false;
    }
    const EffectParams params = *_CurrentParams;
    float exponent = 0.0f;
    // When the pass does not run, nothing is blended and false leaves the blend to the caller.
    if (!ForegroundRuns(params, exponent)) return false;
    // Each band of rows [first, end) is blended right after the filter writes it; FilterInBands's
    // result tells whether every band was blended.
    return FilterInBands(params, _ImageWidth, _ImageHeight, _BytesPerPixel, exponent,
                         [&](int first, int end) { BlendRowsByMask(image, background, mask, first, end); });
}
