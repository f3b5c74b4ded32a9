#pragma once
// A folder of virtual cameras for one test: photos, mattes and the cameras' description,
// selected through $LUMETTO_VIRTUAL_CAMERA while the object lives.
#include "platform/capture/capture_device.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

namespace testing_support {

class VirtualCameraFolder {
public:
    VirtualCameraFolder() = default;
    ~VirtualCameraFolder() { deselect(); }

    const QString path() const { return dir_.path(); }
    // A JPEG photo, and its matte beside it when one is given.
    void photo(const QString& name, const QImage& image, const QImage& matte = {}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "jpeg").write(image);
        write(name, bytes);
        if (!matte.isNull()) matte.save(QDir(path()).filePath(QFileInfo(name).completeBaseName() + "-matte.png"));
    }
    void write(const QString& name, const QByteArray& data) {
        const QString file = QDir(path()).filePath(name);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (out.open(QIODevice::WriteOnly)) out.write(data);
    }
    void describe(const QByteArray& json) { write("cameras.json", json); }
    void select() {
        qputenv("LUMETTO_VIRTUAL_CAMERA", path().toUtf8());
        capture::ReloadDevices();
    }
    static void deselect() {
        qunsetenv("LUMETTO_VIRTUAL_CAMERA");
        capture::ReloadDevices();
    }

private:
    QTemporaryDir dir_;
};

}  // namespace testing_support
