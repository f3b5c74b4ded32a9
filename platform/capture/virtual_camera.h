#pragma once
// The file-backed virtual cameras: a folder of photos stands for what a camera sees. Each photo
// taken is the next file of the camera's folder in name order (JPEG, PNG or HEIC, handed over as
// stored, with its orientation tag); a matte comes with it from "NAME-matte.png" beside it or
// from the portrait effects matte stored in a HEIC file.
//
// An optional "cameras.json" in the folder describes the cameras and camera access:
//   { "authorization": "authorized" | "notDetermined" | "denied" | "restricted",
//     "accessAnswer": true,
//     "cameras": [ { "name": "Back Camera", "type": "wide" | "dual" | "trueDepth",
//                    "position": "back" | "front" | "unspecified", "photos": "subfolder",
//                    "flash": false, "focusPoint": true, "exposurePoint": true,
//                    "lockable": true, "inputError": "", "portraitMatte": true } ] }
// Without it the folder is one back wide-angle camera. A camera delivers mattes when
// "portraitMatte" says so, else when any of its photos has one.
#include "platform/capture/capture_device.h"

#include <QDateTime>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace capture {

class VirtualDevice : public Device {
public:
    struct Options {
        bool flash = false;
        bool focusPoint = true;
        bool exposurePoint = true;
        bool lockable = true;
        std::string inputError;  // non-empty: no device input can be made
        int portraitMatte = -1;  // -1: from the photos
    };
    VirtualDevice(std::string uniqueID, std::string name, DeviceType type, Position position, QString photoFolder,
                  Options options);

    const QString& photoFolder() const { return folder_; }
    // The photos, in the order they are taken.
    QStringList photoFiles() const;

    bool hasFlash() const override { return options_.flash; }
    bool isFocusPointOfInterestSupported() const override { return options_.focusPoint; }
    bool isFocusModeSupported(FocusMode) const override { return true; }
    bool isExposurePointOfInterestSupported() const override { return options_.exposurePoint; }
    bool isExposureModeSupported(ExposureMode) const override { return true; }
    // Asks each HEIC photo once (again only when the file changed): the answers are kept.
    bool deliversPortraitEffectsMatte() const override;

    OpenResult open(std::string* error) override;
    void close() override;
    bool readFrame(QImage* frame) override;
    DevicePhoto takePhoto() override;
    bool canMakeInput(std::string* error) const override;

    // What a real camera goes through, made to happen: another program takes the camera (the
    // open session is interrupted with reason 3) and gives it back (the interruption ends);
    // any other interruption; a runtime error; the subject area changing.
    void setInUseByAnotherClient(bool inUse);
    void interrupt(int reason);
    void endInterruption();
    void failWithError(int code, const std::string& message);
    void changeSubjectArea();
    // How many frames the preview has read (tests).
    int framesRead() const { return framesRead_; }

protected:
    bool canLock(std::string* error) const override;

private:
    // Whether the HEIC file holds a matte, read once for each size and time of change.
    bool heicHoldsMatte(const QString& path) const;

    const QString folder_;
    const Options options_;
    struct HeicAnswer {
        qint64 size = -1;
        QDateTime modified;
        bool holdsMatte = false;
    };
    mutable std::mutex heicMutex_;
    mutable std::map<QString, HeicAnswer> heicAnswers_;
    std::atomic<bool> inUse_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> nextPhoto_{0};
    std::atomic<int> framesRead_{0};
    std::atomic<bool> frameShown_{false};
};

struct VirtualCameraFolderContents {
    AuthorizationStatus authorization = AuthorizationStatus::Authorized;
    bool accessAnswer = true;
    std::vector<DevicePtr> devices;
};
// Reads the folder's cameras (logs what it cannot use in cameras.json).
VirtualCameraFolderContents LoadVirtualCameraFolder(const QString& folder);
// The matte that comes with the photo file, or null.
QImage VirtualPhotoMatte(const QString& photoPath, const QByteArray& photoData);
// Tests: sees the path of every photo file read to learn whether it holds a matte; null to stop.
void SetMatteProbeObserverForTesting(std::function<void(const QString& path)> observer);

}  // namespace capture
