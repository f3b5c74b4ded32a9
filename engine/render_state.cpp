/*
 * Defines the shared render globals and the progress hook. ReportProgress drops reports while
 * _NoProgress is set, or until SetProgressFunction installs a function. That function is held
 * atomically, so it can be swapped while another thread reports.
 */
#include "engine/render_state.h"

#include "engine/effect_params.h"

std::atomic<uint8_t> _ProcessPreviewState{PROCESSPREVIEWSTATE_NONE};
std::atomic<uint8_t> _TerminateRendering{0};
std::atomic<float> _ProgressBase{0.0f};

int32_t _ImageWidth = 0;
int32_t _ImageHeight = 0;
int32_t _BytesPerPixel = 4;
int32_t _RowBytes = 0;
uint8_t* _BackImageData = nullptr;
uint8_t* _ForeImageData = nullptr;

cv::Mat _CachedBackground;
std::atomic<uint8_t> _NoProgress{0};
float _ForeProgressStart = 0.0f;
float _ForeProgressEnd = 100.0f;
std::atomic<float> _PreviewScale{1.0f};

std::atomic<float> _EffectCenterX{0.0f};
std::atomic<float> _EffectCenterY{0.0f};

EffectParams _EffectParamsBlock{};
// Each thread starts out pointing at the shared block, and repointing it changes only that
// thread's view.
thread_local EffectParams* _CurrentParams = &_EffectParamsBlock;

namespace {
std::atomic<ProgressFunction> g_progressFunction{nullptr};
}

void SetProgressFunction(ProgressFunction function) { g_progressFunction.store(function); }

void ReportProgress(float done, float total) {
    if (_NoProgress.load()) return;
    // The pointer is loaded once, so the value checked is the value called, even if another thread
    // stores null meanwhile.
    if (ProgressFunction f = g_progressFunction.load()) f(done, total);
}
