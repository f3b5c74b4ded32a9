#pragma once
// The renderer: one request of the editing screen, the preset's background effect on the
// background and the foreground treatment on the subject, blended through the subject mask.
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/model_params.h"

// Renders model onto source through mask (an image of the source's size whose first channel is
// 0 on the subject and 255 on the background). Reloads the preset and renders the background
// only when the model changed, else reuses the cached background. Nil when stopped or refused.
PlatformImage ProcessPreset(const PlatformImage& source, const PlatformImage& mask, ModelParams& model);
// The same render reading and filling params instead of the screens' block: what a render on
// a queue runs with the copy of the parameters taken when it was started.
PlatformImage ProcessPreset(const PlatformImage& source, const PlatformImage& mask, ModelParams& model,
                            EffectParams& params);

// The cached background is a global, constructed empty at program start and freed at exit;
// this empties it again.
void InitCachedBackground();
