/*
 * Resets the calling thread's parameter block to default values: either the background, bokeh and
 * star fields alone, or the whole block, which also marks the foreground power table as not built.
 */
#include "engine/effect_params.h"

#include "engine/foreground_filter.h"

void SetDefaultBackgroundParams() {
    // Writes through _CurrentParams, so while an EffectParamsScope is open on this thread a
    // render's own copy is reset and the screens' block stays as it was.
    EffectParams& p = *_CurrentParams;
    p.blurType = BLUR_GAUSS;
    p.useBW = 0;
    p.randomSeed = 0.0f;
    p.effectSize = 10.0f;
    p.maskFeather = 5.0f;
    p.angle = 0.0f;
    p.aberration = 0.0f;
    p.turbulenceSize = 85.0f;
    p.turbulenceProportion = 0.0f;
    p.turbulenceType = TURBULENCE_NONE;
    p.bokehType = BOKEH_NONE;
    p.bokehDirection[0] = 0.0f;
    p.bokehDirection[1] = 1.0f;
    p.bokehSamples = 5.0f;
    p.bokehBlend = 0.8f;
    p.starType = STAR_NONE;
    p.starMaskType = STARMASK_WHOLE;
    p.starMaskFade = 0.1f;
    p.starMaskTension = 0.2f;
    p.starColor[0] = 255.0f;
    p.starColor[1] = 255.0f;
    p.starColor[2] = 255.0f;
    p.starAberration = 0.0f;
    p.starDensity = 50.0f;
    p.starPlaceJitter = 20.0f;
    p.starSizes = 20.0f;
    p.starAngles = 0.0f;
    p.starValues = 80.0f;
    p.sizesJitter = 25.0f;
    p.anglesJitter = 25.0f;
    p.valuesJitter = 25.0f;
    p.colorJitter = 25.0f;
}

void SetDefaultEffectParams() {
    // The background, bokeh and star fields come first; the foreground and layer fields follow.
    SetDefaultBackgroundParams();
    EffectParams& p = *_CurrentParams;
    p.backEffect = 1;
    p.backSaturation = 100.0f;
    p.backBrightness = 0.0f;
    p.nLayers = 5;
    p.layerSigmaGrowth = 1;
    p.foreSigma = 55.0f;
    p.foreAlpha = 160.0f;
    p.foreSaturation = 100.0f;
    p.foreBrightness = 0.0f;
    p.useCurves = 0;
    // -1 is never a built exponent, so the next foreground pass rebuilds the table whatever its
    // exponent.
    _PowTableExponent = -1.0f;
}
