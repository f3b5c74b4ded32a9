#pragma once
// The render-control, progress and working-image globals shared by the renderer, its passes
// and the editing screen. Globals written on one thread and read on another are atomics.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>

// Render state of the editing screen.
constexpr uint8_t PROCESSPREVIEWSTATE_NONE = 0;
constexpr uint8_t PROCESSPREVIEWSTATE_RENDERING = 1;
constexpr uint8_t PROCESSPREVIEWSTATE_BREAK = 2;
extern std::atomic<uint8_t> _ProcessPreviewState;
// Asks the engine's passes to stop at once.
extern std::atomic<uint8_t> _TerminateRendering;
// Percent at which the current render's progress starts.
extern std::atomic<float> _ProgressBase;

// True when a pass must stop: the state is not rendering or termination was asked for.
inline bool RenderShouldStop() {
    return _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING || _TerminateRendering.load() != 0;
}

// The image being processed, set by the renderer before each pass.
extern int32_t _ImageWidth;
extern int32_t _ImageHeight;
extern int32_t _BytesPerPixel;
extern int32_t _RowBytes;
extern uint8_t* _BackImageData;
extern uint8_t* _ForeImageData;

extern cv::Mat _CachedBackground;
extern std::atomic<uint8_t> _NoProgress;
extern float _ForeProgressStart;
extern float _ForeProgressEnd;
extern std::atomic<float> _PreviewScale;

// Centre of the radial, spin and zoom effects in source pixels; 0 or less means the middle.
extern std::atomic<float> _EffectCenterX;
extern std::atomic<float> _EffectCenterY;

// The engine's progress hook: reports (done, total) unless _NoProgress is set.
void ReportProgress(float done, float total);

// The application installs its UpdateProgress here; nothing is reported until it does.
using ProgressFunction = void (*)(float done, float total);
void SetProgressFunction(ProgressFunction function);
