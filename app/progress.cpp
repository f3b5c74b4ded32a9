#include "app/progress.h"

#include "app/main_view_controller.h"
#include "app/view_controller.h"
#include "engine/pixel_map.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/animation.h"

namespace {

ProgressObserver& Observer() {
    static ProgressObserver observer;
    return observer;
}

void ProgressUpdateBlock(const std::optional<QString>& text, float v, bool withImage = false) {
    if (Observer()) Observer()(text, v, withImage);
    ViewController* editor = EditorScreen();
    if (!editor || !editor->progressView()) return;
    if (v <= 0) ui::RemoveAllAnimations(editor->progressView());
    editor->progressView()->setProgress(v, v > 0);
    if (text && editor->progressText()) editor->progressText()->setText(*text);
}

void ProgressPreviewBlock(float v) {
    ViewController* editor = EditorScreen();
    if (!editor || !editor->mainViewController()) return;
    const QSizeF view = editor->mainViewController()->frame().size();
    const float w = float(_ImageWidth), h = float(_ImageHeight);
    if (w <= 0 || h <= 0) return;
    const float m = std::min(float(double(view.width()) / double(w)), float(double(view.height()) / double(h)));
    float s = 2 * m;
    if (s * w > w || s * h > h) s = m;
    auto map = BrastowPixelMap::initWithSize(QSizeF(s * w, s * h));
    const platform::PlatformImage image = map ? map->copyUIImage() : platform::PlatformImage();
    if (!map || image.isNull() || _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING) return;
    platform::DispatchAsyncMain([v, image] {
        ProgressUpdateBlock(std::nullopt, v);
        if (ViewController* e = EditorScreen())
            if (e->mainViewController()) e->mainViewController()->setImageOnly(image, true);
    });
}

}  // namespace

float ProgressBarValue(float done, float total, float base) {
    float v = done / total;
    if (base > 0) v = v * (total - base) / total + base / total;
    return v;
}

void UpdateProgressWithText(const void* preview, const std::optional<QString>& text, float done, float total) {
    if (total <= 1) return;
    const float v = ProgressBarValue(done, total, _ProgressBase.load());
    if (preview) {
        ProgressPreviewBlock(v);
        return;
    }
    platform::DispatchAsyncMain([text, v] { ProgressUpdateBlock(text, v); });
}

void UpdateProgress(const void* preview, float done, float total) {
    UpdateProgressWithText(preview, std::nullopt, done, total);
}

void UpdateProgressWithImage(const platform::PlatformImage& image, const std::optional<QString>& text, float done,
                             float total) {
    if (total <= 1) return;
    const float v = done / total;
    platform::DispatchAsyncMain([image, text, v] {
        ProgressUpdateBlock(text, v, !image.isNull());
        if (image.isNull()) return;
        if (ViewController* editor = EditorScreen())
            if (editor->mainViewController()) editor->mainViewController()->setImageOnly(image, true);
    });
}

void SetProgressObserver(ProgressObserver observer) { Observer() = std::move(observer); }

void InstallEngineProgress() {
    SetProgressFunction([](float done, float total) { UpdateProgress(nullptr, done, total); });
}
