#pragma once
// The image engine: preset model and effect parameters, the renderer and its passes, and the
// image bridge. Other folders include this header (or the subject headers it gathers).
#include "engine/background_kernels.h"
#include "engine/background_pass.h"
#include "engine/editor_link.h"
#include "engine/effect_params.h"
#include "engine/foreground_filter.h"
#include "engine/hex_bokeh.h"
#include "engine/image_bridge.h"
#include "engine/image_drawing.h"
#include "engine/image_utilities.h"
#include "engine/model_params.h"
#include "engine/noise_distortion.h"
#include "engine/pixel_map.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "engine/star_sprites.h"
#include "engine/tone_curves.h"
