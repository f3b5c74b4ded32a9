#include "platform/photos/pasteboard.h"

#include "platform/foundation/log.h"
#include "platform/image/image_file.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace photos {

namespace {

// The picture formats the data holds as a file's bytes ("image/png", ...).
QStringList EncodedPictureFormats(const QMimeData& data) {
    QStringList formats;
    for (const QString& format : data.formats())
        if (format.startsWith("image/")) formats << format;
    return formats;
}

}  // namespace

bool GeneralPasteboardHasImage() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    return data && (data->hasImage() || !EncodedPictureFormats(*data).isEmpty());
}

platform::PlatformImage GeneralPasteboardImage() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data) return {};
    // A picture another program put there comes as a file's bytes: it is read as a photo file
    // is, within the same bounds, rather than decoded by the clipboard within others.
    const QStringList encoded = EncodedPictureFormats(*data);
    for (const QString& format : encoded) {
        const QByteArray bytes = data->data(format);
        if (bytes.size() > platform::kMaxWholeReadBytes) {
            platform::Warn("pasteboard: the " + format.toStdString() + " picture is larger than a photo can be");
            continue;
        }
        const platform::ImageReadResult read = platform::ReadPhotoData(bytes);
        if (!read.image.isNull()) return platform::PlatformImage(read.image.uprightBitmap());
        platform::Warn("pasteboard: the " + format.toStdString() + " picture cannot be used: " + read.error);
    }
    if (!encoded.isEmpty() || !data->hasImage()) return {};
    // A picture of this program's own (already in memory).
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull()) return {};
    const long long pixels = static_cast<long long>(image.width()) * image.height();
    if (pixels > platform::kMaxImagePixels) {
        platform::Warn("pasteboard: the picture is too large to open");
        return {};
    }
    QImage photo = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (image.hasAlphaChannel()) platform::PutOnWhite(photo);  // as a photo file's transparency is
    return platform::PlatformImage(std::move(photo));
}

}  // namespace photos
