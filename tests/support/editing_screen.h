#pragma once
// Screen tests: a bundle folder with the first preset, and the Library road of the editing
// screen's source chooser.
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/photos/image_picker.h"
#include "platform/ui/device.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace testing_support {

// Writes "preset01" (a brightened blur) into the folder and makes it the bundle.
inline bool UseBundleWithFirstPreset(const QString& folder) {
    QDir(folder).mkpath("Presets");
    QFile preset(folder + "/Presets/preset01.json");
    if (!preset.open(QIODevice::WriteOnly)) return false;
    preset.write(R"({"BlurType": "Blur", "back_brightness": 20})");
    preset.close();
    platform::Bundle::SetResourceRoot(folder.toStdString());
    return true;
}

// Opens the chooser of the editing screen as a phone does and presses Library with the file
// picked; returns once the photo is the screen's source (false when it did not become it).
inline bool PickFromLibrary(ViewController& editor, const QString& path, int timeoutMs = 60000) {
    ui::SetIdiom(ui::Idiom::Phone);
    editor.showSource();
    auto* chooser = editor.findChild<SourceViewController*>();
    ui::SetIdiom(ui::Idiom::Pad);
    if (!chooser) return false;
    const qint64 before = editor.sourceImage().isNull() ? 0 : editor.sourceImage().bitmap().cacheKey();
    photos::ImagePickerController::SetPickedPathForTesting(path);
    chooser->pressLibrary();
    const bool taken = QTest::qWaitFor(
        [&] { return !editor.sourceImage().isNull() && editor.sourceImage().bitmap().cacheKey() != before; }, timeoutMs);
    photos::ImagePickerController::SetPickedPathForTesting(std::nullopt);
    return taken;
}

}  // namespace testing_support
