#pragma once
// Progress reporting: callable from any thread, each function posts its step to the main queue
// and returns at once. Nothing happens when the total is 1 or less. The steps reach the sink
// named in the call; the engine's reports (UpdateProgress) the sink of the reporting thread.
#include "platform/image/platform_image.h"

#include <QSizeF>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// What the reports draw on: the progress bar and text and the centre pane of one editing
// screen. Its methods run on the main queue, but for progressPreviewArea.
class ProgressSink {
public:
    // Names the sink while it exists; a step posted with it finds null once the sink is gone.
    using Handle = std::shared_ptr<const std::atomic<ProgressSink*>>;

    ProgressSink();
    virtual ~ProgressSink();
    ProgressSink(const ProgressSink&) = delete;
    ProgressSink& operator=(const ProgressSink&) = delete;

    Handle progressHandle() const { return handle_; }

    // The bar-and-text step: the bar's value, and the text unless it is null.
    virtual void updateProgressBar(const std::optional<QString>& text, float value) = 0;
    // The picture in the centre pane with the fade, not kept as the result.
    virtual void showProgressPicture(const platform::PlatformImage& image) = 0;
    // The size of the pane a preview step fills; read on the reporting thread.
    virtual QSizeF progressPreviewArea() const = 0;

private:
    std::shared_ptr<std::atomic<ProgressSink*>> handle_;
};

// The engine's reports on this thread go to the sink while the scope lasts (the render tasks
// of a screen run inside one); without a scope they go nowhere. Scopes nest.
class ProgressReporting {
public:
    explicit ProgressReporting(ProgressSink::Handle sink);
    ~ProgressReporting();
    ProgressReporting(const ProgressReporting&) = delete;
    ProgressReporting& operator=(const ProgressReporting&) = delete;

private:
    ProgressSink::Handle outer_;
};

// preview: a flag object that every caller passes as null. A null text keeps the label's text.
void UpdateProgressWithText(const ProgressSink::Handle& sink, const void* preview, const std::optional<QString>& text,
                            float done, float total);
// To the sink of the calling thread's reporting scope.
void UpdateProgress(const void* preview, float done, float total);
// Shows the image in the centre pane with a fade; the value is done / total, not rescaled.
void UpdateProgressWithImage(const ProgressSink::Handle& sink, const platform::PlatformImage& image,
                             const std::optional<QString>& text, float done, float total);
// The bar value of a report: done / total, drawn above _ProgressBase when that is positive.
float ProgressBarValue(float done, float total, float base);
// Sees every bar-and-text step as it reaches the main queue (tests); null to stop.
using ProgressObserver = std::function<void(const std::optional<QString>& text, float value, bool withImage)>;
void SetProgressObserver(ProgressObserver observer);
// Makes the engine report through UpdateProgress.
void InstallEngineProgress();
