#pragma once
// Progress reporting: callable from any thread, each function posts its step to the main queue
// and returns at once. Nothing happens when the total is 1 or less.
#include "platform/image/platform_image.h"

#include <QString>
#include <functional>
#include <optional>

// preview: a flag object that every caller passes as null. A null text keeps the label's text.
void UpdateProgressWithText(const void* preview, const std::optional<QString>& text, float done, float total);
void UpdateProgress(const void* preview, float done, float total);
// Shows the image in the centre pane with a fade; the value is done / total, not rescaled.
void UpdateProgressWithImage(const platform::PlatformImage& image, const std::optional<QString>& text, float done,
                             float total);
// The bar value of a report: done / total, drawn above _ProgressBase when that is positive.
float ProgressBarValue(float done, float total, float base);
// Sees every bar-and-text step as it reaches the main queue (tests); null to stop.
using ProgressObserver = std::function<void(const std::optional<QString>& text, float value, bool withImage)>;
void SetProgressObserver(ProgressObserver observer);
// Makes the engine report through UpdateProgress.
void InstallEngineProgress();
