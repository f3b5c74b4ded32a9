#include "platform/photos/pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace photos {

bool GeneralPasteboardHasImage() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    return data && data->hasImage();
}

platform::PlatformImage GeneralPasteboardImage() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return {};
    const QImage image = clipboard->image();
    if (image.isNull()) return {};
    return platform::PlatformImage(image.convertToFormat(QImage::Format_RGBA8888_Premultiplied));
}

}  // namespace photos
