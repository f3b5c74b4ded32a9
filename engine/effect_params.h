#pragma once
// The one global block of effect parameters that every pass of the renderer reads.
#include <cstdint>

enum BlurKind : uint8_t { BLUR_NONE = 0, BLUR_GAUSS = 1, BLUR_RADIAL = 2, BLUR_ZOOM = 3, BLUR_MOTION = 4, BLUR_RANDOM = 5 };
enum TurbulenceKind : int {
    TURBULENCE_NONE = 0,
    TURBULENCE_TURBULENCE = 1,
    TURBULENCE_SMOOTH = 2,
    TURBULENCE_TURBULENCE2 = 3,
    TURBULENCE_RADIAL = 4,
    TURBULENCE_RADIAL_SMOOTH = 5,
    TURBULENCE_SWIRL = 6,
};
enum BokehKind : uint8_t { BOKEH_NONE = 0, BOKEH_GPU = 1, BOKEH_SOFT = 2, BOKEH_AMP = 3 };
// 1..5 the star sprites "Star 1".."Star 5", 6..11 the bokeh sprites "Bokeh 1".."Bokeh 6".
enum StarKind : uint8_t { STAR_NONE = 0 };
enum StarMaskKind : uint8_t { STARMASK_WHOLE = 0, STARMASK_LIGHT = 1, STARMASK_COLOR = 2 };

struct EffectParams {
    uint8_t blurType;
    uint8_t useBW;
    float randomSeed;
    float effectSize;
    float maskFeather;
    float angle;
    float aberration;
    float turbulenceSize;
    float turbulenceProportion;
    float turbulenceType;
    uint8_t bokehType;
    float bokehDirection[2];
    float bokehSamples;
    float bokehBlend;
    uint8_t starType;
    uint8_t starMaskType;
    float starMaskFade;
    float starMaskTension;
    float starColor[3];
    float starAberration;
    float starDensity;
    float starPlaceJitter;
    float starSizes;
    float starAngles;
    float starValues;
    float sizesJitter;
    float anglesJitter;
    float valuesJitter;
    float colorJitter;
    int32_t backEffect;
    float backSaturation;
    float backBrightness;
    int32_t nLayers;
    uint8_t layerSigmaGrowth;
    float foreSigma;
    float foreAlpha;
    float foreSaturation;
    float foreBrightness;
    int32_t useCurves;
};

// The screens' block: zero at load, set by the screens on the main thread.
extern EffectParams _EffectParamsBlock;
// The block the passes of the calling thread read and a preset load fills: the screens' block,
// or a render's own copy while an EffectParamsScope is open on this thread. A render on a
// queue works on its copy, so the main thread may change the screens' block meanwhile.
// Helper threads of a split pass do not see the copy: a pass reads its fields before it splits.
extern thread_local EffectParams* _CurrentParams;

class EffectParamsScope {
public:
    explicit EffectParamsScope(EffectParams& params) : previous_(_CurrentParams) { _CurrentParams = &params; }
    ~EffectParamsScope() { _CurrentParams = previous_; }
    EffectParamsScope(const EffectParamsScope&) = delete;
    EffectParamsScope& operator=(const EffectParamsScope&) = delete;

private:
    EffectParams* previous_;
};

// Resets the background, bokeh and star fields to their defaults.
void SetDefaultBackgroundParams();
// Resets the whole block (and the foreground pass's power table).
void SetDefaultEffectParams();
