/*
 * Carries progress reports from worker threads to a sink on the main queue. Each report becomes a
 * bar value, and a step is posted with DispatchAsyncMain. That step hands the value first to the
 * test observer and then to the sink, which it reads through the sink's handle so that a destroyed
 * sink is skipped. A thread-local handle, swapped by ProgressReporting scopes, picks the sink for
 * engine reports.
 */
#include "app/progress.h"

#include "engine/pixel_map.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"

namespace {

ProgressObserver& Observer() {
    static ProgressObserver observer;
    return observer;
}

// Stays empty until a ProgressReporting scope sets it. Until then UpdateProgress passes an empty
// handle, which UpdateProgressWithText rejects.
thread_local ProgressSink::Handle t_reportingSink;

void ProgressUpdateBlock(const ProgressSink::Handle& sink, const std::optional<QString>& text, float v,
                         bool withImage = false) {
    if (Observer()) Observer()(text, v, withImage);
    // ~ProgressSink nulls the pointer, so a step posted before the sink went finds null and draws
    // nothing.
    if (ProgressSink* target = sink->load()) target->updateProgressBar(text, v);
}

void ShowImageBlock(const ProgressSink::Handle& sink, const platform::PlatformImage& image) {
    if (ProgressSink* target = sink->load()) target->showProgressPicture(image);
}

void ProgressPreviewBlock(const ProgressSink::Handle& sink, float v) {
    ProgressSink* target = sink->load();
    if (!target) return;
    const QSizeF view = target->progressPreviewArea();
    const float w = float(_ImageWidth), h = float(_ImageHeight);
    if (w <= 0 || h <= 0) return;
    const float m = std::min(float(double(view.width()) / double(w)), float(double(view.height()) / double(h)));
    // Draws at twice the fit scale when that still fits the picture's own size, else at the fit
    // scale. Example: a 400x300 pane and a 1000x1000 image give m = 0.3, so s = 0.6 and the
    // preview is 600x600.
    float s = 2 * m;
    if (s * w > w || s * h > h) s = m;
    auto map = BrastowPixelMap::initWithSize(QSizeF(s * w, s * h));
    const platform::PlatformImage image = map ? map->copyUIImage() : platform::PlatformImage();
    // The step is dropped unless the engine is still rendering when the preview has been made.
    if (!map || image.isNull() || _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING) return;
    platform::DispatchAsyncMain([sink, v, image] {
        ProgressUpdateBlock(sink, std::nullopt, v);
        ShowImageBlock(sink, image);
    });
}

}  // namespace

ProgressSink::ProgressSink() : handle_(std::make_shared<std::atomic<ProgressSink*>>(this)) {}

// Queued steps hold their own share of the handle, so they outlive the sink and read null instead
// of a dangling pointer.
ProgressSink::~ProgressSink() { handle_->store(nullptr); }

// Keeps the enclosing scope's sink so the destructor can restore it; this is what lets scopes nest
// on one thread.
ProgressReporting::ProgressReporting(ProgressSink::Handle sink) : outer_(std::move(t_reportingSink)) {
    t_reportingSink = std::move(sink);
}

ProgressReporting::~ProgressReporting() { t_reportingSink = std::move(outer_); }

float ProgressBarValue(float done, float total, float base) {
    float v = done / total;
    // Starts the bar at base. Example: total 10, base 4 and done 3 give 0.3 · 6/10 + 4/10 = 0.58.
    if (base > 0) v = v * (total - base) / total + base / total;
    return v;
}

void UpdateProgressWithText(const ProgressSink::Handle& sink, const void* preview, const std::optional<QString>& text,
                            float done, float total) {
    if (total <= 1 || !sink) return;
    const float v = ProgressBarValue(done, total, _ProgressBase.load());
    if (preview) {
        ProgressPreviewBlock(sink, v);
        return;
    }
    platform::DispatchAsyncMain([sink, text, v] { ProgressUpdateBlock(sink, text, v); });
}

void UpdateProgress(const void* preview, float done, float total) {
    UpdateProgressWithText(t_reportingSink, preview, std::nullopt, done, total);
}

void UpdateProgressWithImage(const ProgressSink::Handle& sink, const platform::PlatformImage& image,
                             const std::optional<QString>& text, float done, float total) {
    if (total <= 1 || !sink) return;
    const float v = done / total;
    platform::DispatchAsyncMain([sink, image, text, v] {
        ProgressUpdateBlock(sink, text, v, !image.isNull());
        if (!image.isNull()) ShowImageBlock(sink, image);
    });
}

void SetProgressObserver(ProgressObserver observer) { Observer() = std::move(observer); }

void InstallEngineProgress() {
    SetProgressFunction([](float done, float total) { UpdateProgress(nullptr, done, total); });
}
