#pragma once
// The image engine: preset model and effect parameters, the renderer and its passes, and the
// image bridge. Other folders include this header (or the subject headers it gathers).
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "engine/tone_curves.h"
