#include "engine/preset_renderer.h"

#include "engine/background_kernels.h"
#include "engine/background_pass.h"
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/hex_bokeh.h"
#include "engine/image_memory.h"
#include "engine/render_state.h"
#include "engine/star_sprites.h"
#include "platform/foundation/log.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <new>
#include <utility>
#include <vector>

using platform::Log;
using platform::LogF;
using platform::Warn;
using platform::WarnF;

namespace {

bool Terminating() { return _TerminateRendering.load() != 0; }

// Sharpness first, then the size's effect size and its addition to the feather.
void MapSizeAndSharpness(const ModelParams& model, EffectParams& p) {
    const std::string& sharpness = model.sharpness();
    if (sharpness == "Sharp")
        p.maskFeather = 0.0f;
    else if (sharpness == "Normal")
        p.maskFeather = 15.0f;
    else if (sharpness == "Smooth")
        p.maskFeather = 20.0f;

    const std::string& size = model.size();
    if (size == "Small") {
        p.effectSize = 5.0f;
    } else if (size == "Medium") {
        p.effectSize = 10.0f;
    } else if (size == "Large") {
        p.effectSize = 15.0f;
        p.maskFeather += 5.0f;
    } else if (size == "Giant") {
        p.effectSize = 20.0f;
        p.maskFeather += 10.0f;
    }
}

// The three bokeh types, each of which replaces the background by a bokeh of the source.
bool HasBokeh(const EffectParams& p) {
    return p.bokehType == BOKEH_GPU || p.bokehType == BOKEH_SOFT || p.bokehType == BOKEH_AMP;
}

// True when no pass of the background changes its pixels.
bool BackgroundStaysTheSource(const EffectParams& p) {
    return !BackgroundPassChangesPixels(p) && !HasBokeh(p) && p.backSaturation == 100.0f && p.backBrightness == 0.0f &&
           p.starType == STAR_NONE;
}

// The image's size in pixels as the image bridge makes its matrix.
cv::Size MatSizeOf(const PlatformImage& image) {
    if (image.isNull()) return cv::Size();
    return cv::Size(static_cast<int>(image.width()), static_cast<int>(image.height()));
}

void SetWorkingImage(const cv::Mat& B) {
    _ImageWidth = B.cols;
    _ImageHeight = B.rows;
    _BackImageData = B.data;
    _BytesPerPixel = B.dims > 0 ? static_cast<int32_t>(B.elemSize()) : 0;
    _RowBytes = static_cast<int32_t>(B.step[0]);
}

// Spreads the background into the subject's edge (above 15) and blurs the mask plane, in place.
void FeatherMask(cv::Mat& M, float maskFeather) {
    if (maskFeather - 15.0f > 0.0f) {
        const float h = (maskFeather - 15.0f) * 0.5f;
        const int k = static_cast<int>(2.0f * h + 1.0f);
        const int a = static_cast<int>(h);
        const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k), cv::Point(a, a));
        cv::dilate(M, M, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    }
    GaussBlurPlane(M.data, M.cols, M.rows, maskFeather);
}

PlatformImage Render(const PlatformImage& source, const PlatformImage& mask, ModelParams& model) {
    EffectParams& p = *_CurrentParams;

    // A mask must cover the source pixel for pixel; anything else would be read out of bounds.
    const cv::Size sourceSize = MatSizeOf(source);
    const cv::Size maskSize = MatSizeOf(mask);
    if (sourceSize.width <= 0 || sourceSize.height <= 0 || maskSize != sourceSize) {
        LogF("ProcessPreset: mask %dx%d does not fit source %dx%d", maskSize.width, maskSize.height,
             sourceSize.width, sourceSize.height);
        return PlatformImage();
    }
    // A cache that cannot serve this source is rebuilt.
    if (!model.wasChanged() && (_CachedBackground.empty() || _CachedBackground.size() != sourceSize ||
                                _CachedBackground.type() != CV_8UC4)) {
        Log("ProcessPreset: no cached background of this size, rendering it again");
        model.setWasChanged(true);
    }

    if (model.wasChanged()) {
        const float base = _ProgressBase.load();
        if (base < 25.0f || base >= 50.0f) _ProgressBase.store(0.0f);
        if (!model.loadPreset()) {
            WarnF("cannot load a preset!!!! %s", model.preset() ? model.preset()->c_str() : "(null)");
        }
        MapSizeAndSharpness(model, p);
        if (_ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING) return PlatformImage();
    }

    // A background that no pass changes stays the source as it is. When no foreground pass runs
    // either, the fast form leaves the source's two matrices unfilled until the mask is ready,
    // and then fills them and blends in one pass.
    const bool convertLast = _UseFastKernels.load() && model.wasChanged() && BackgroundStaysTheSource(p) &&
                             p.foreAlpha == 100.0f;
    // A background pass that rewrites every pixel reads the source in the fast form, and the copy
    // is not made.
    const bool copyInBackground = _UseFastKernels.load() && model.wasChanged() && BackgroundPassChangesPixels(p);
    // A background that stays the source and is never written may be the source's own pixels.
    const bool shareSource = _UseFastKernels.load() && model.wasChanged() && BackgroundStaysTheSource(p);
    // Where the brightness and saturation are the background's first change, each row of the copy
    // takes it as soon as it is made.
    const bool adjustInCopy = _UseFastKernels.load() && model.wasChanged() && !BackgroundPassChangesPixels(p) &&
                              !HasBokeh(p) && (p.backSaturation != 100.0f || p.backBrightness != 0.0f);
    // A bokeh with no background pass before it writes every byte of the background from the
    // source, so the background is not first made a copy of it.
    const bool bokehFillsBackground =
        _UseFastKernels.load() && model.wasChanged() && HasBokeh(p) && !BackgroundPassChangesPixels(p);
    cv::Mat B;
    cv::Mat S;
    if (convertLast) {
        // B is made with S once the mask is ready (a background that stays the source shares it).
        S = NewImageMat(sourceSize.height, sourceSize.width, CV_8UC4);
    } else if (copyInBackground || bokehFillsBackground) {
        S = MatFromUIImage(source);
        B = NewImageMat(S.rows, S.cols, S.type());
    } else {
        // A new background starts as a copy of the source, made in the same pass.
        const float brightness = p.backBrightness / 100, saturation = p.backSaturation / 100;
        const CopyRowDone adjust = [&](cv::Mat& copy, int row) {
            AdjustBrightnessSaturationOfRow(copy.ptr<uint8_t>(row), copy.cols, static_cast<int32_t>(copy.elemSize()),
                                            brightness, saturation);
        };
        S = model.wasChanged() ? MatAndCopyFromUIImage(source, B, shareSource, adjustInCopy ? adjust : nullptr)
                               : MatFromUIImage(source);
        if (!model.wasChanged()) B = _CachedBackground;
    }
    SetWorkingImage(B);
    if (Terminating()) return PlatformImage();

    if (copyInBackground) {
        if (!ProcessBackgroundFromCopySource(S.data, 0) && !Terminating()) CopyImageRows(S, B);
    } else if (model.wasChanged()) {
        ProcessBackground(0);
    }
    if (Terminating()) return PlatformImage();

    // Only the mask's first channel is ever read, so that channel alone is taken.
    // The fast form gives the bokeh a copy of the plane, made with it, instead of having it read
    // the mask again.
    cv::Mat bokehMask;
    cv::Mat M = _UseFastKernels.load() && model.wasChanged() && HasBokeh(p)
                    ? FirstPlaneAndCopyFromUIImage(mask, bokehMask)
                    : FirstPlaneFromUIImage(mask);
    if (p.maskFeather > 0.0f && !Terminating()) FeatherMask(M, p.maskFeather);
    if (convertLast) {
        FillAndCopyFromUIImageBlended(source, M, S, B, shareSource);
        SetWorkingImage(B);
    }

    bool backgroundUnfilled = bokehFillsBackground;
    if (model.wasChanged() && !Terminating()) {
        if (HasBokeh(p)) {
            // The bokeh starts again from the source photo, in the background's own pixels.
            const bool made = bokehMask.empty()
                                  ? BokehOfSource(source, S, mask, p.effectSize / 5, p.bokehBlend, B)
                                  : BokehOfSource(source, S, std::move(bokehMask), p.effectSize / 5, p.bokehBlend, B);
            if (made) {
                backgroundUnfilled = false;
                SetWorkingImage(B);
                if (p.bokehType == BOKEH_SOFT) {
                    BlurAllPlanes(static_cast<int32_t>(p.effectSize / 3));
                }
            } else {
                Log("ProcessPreset: no bokeh image, keeping the background");
            }
        }
        // Without a bokeh the background is the source, before anything else changes it.
        if (backgroundUnfilled) {
            CopyImageRows(S, B);
            backgroundUnfilled = false;
        }
        if ((p.backSaturation != 100.0f || p.backBrightness != 0.0f) && !adjustInCopy) {
            _BackImageData = B.data;
            AdjustBrightnessSaturation(p.backBrightness / 100, p.backSaturation / 100);
        }
        if (p.starType != STAR_NONE && !Terminating()) {
            DrawStars();
        }
        // A background whose passes were stopped midway is not kept.
        if (!RenderShouldStop()) {
            model.setWasChanged(false);
            _CachedBackground = B;
        }
        _ForeProgressStart = 50.0f;
    } else {
        _ForeProgressStart = 0.0f;
    }
    if (backgroundUnfilled) CopyImageRows(S, B);

    _ForeImageData = S.data;
    _ImageWidth = B.cols;
    _ImageHeight = B.rows;
    _BytesPerPixel = static_cast<int32_t>(B.elemSize());
    _RowBytes = _BytesPerPixel * _ImageWidth;

    // The fast form blends the rows the foreground pass writes while they are in the cache.
    bool blended = false;
    if (_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_RENDERING) {
        blended = ProcessForegroundThenBlend(S, B, M);
    }
    ReportProgress(100.0f, 100.0f);
    if (!blended && !convertLast) BlendByMask(S, B, M);
    return UIImageAdoptingMat(std::move(S));
}

}  // namespace

PlatformImage ProcessPreset(const PlatformImage& source, const PlatformImage& mask, ModelParams& model) {
    Log("ProcessPreset>>>");
    if (source.isNull()) return PlatformImage();
    // The render queue has no one above it to catch a failure of OpenCV or of memory.
    try {
        return Render(source, mask, model);
    } catch (const cv::Exception& e) {
        WarnF("ProcessPreset: %s", e.what());
    } catch (const std::bad_alloc&) {
        Warn("ProcessPreset: out of memory");
    }
    return PlatformImage();
}

PlatformImage ProcessPreset(const PlatformImage& source, const PlatformImage& mask, ModelParams& model,
                            EffectParams& params) {
    EffectParamsScope scope(params);
    return ProcessPreset(source, mask, model);
}

void InitCachedBackground() { _CachedBackground = cv::Mat(); }
