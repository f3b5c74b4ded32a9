#pragma once
// Cameras: their types and positions with the platform's numbering, focus and exposure settings
// under a configuration lock, camera access, discovery and the default camera. The cameras are
// the V4L2 capture devices of the machine, or the file-backed virtual cameras when the setting
// "VirtualCamera" (or $LUMETTO_VIRTUAL_CAMERA) names a folder.
#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace capture {

enum class Position : int { Unspecified = 0, Back = 1, Front = 2 };
enum class DeviceType { BuiltInWideAngleCamera, BuiltInDualCamera, BuiltInTrueDepthCamera };
enum class AuthorizationStatus : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
enum class FocusMode : int { Locked = 0, AutoFocus = 1, ContinuousAutoFocus = 2 };
enum class ExposureMode : int { Locked = 0, AutoExpose = 1, ContinuousAutoExposure = 2 };

// Error codes of the session's runtime errors.
inline constexpr int kErrorDeviceNotConnected = -11814;
inline constexpr int kErrorMediaServicesWereReset = -11819;

// Reasons of a session interruption.
enum InterruptionReason {
    InterruptionReasonVideoDeviceNotAvailableInBackground = 1,
    InterruptionReasonAudioDeviceInUseByAnotherClient = 2,
    InterruptionReasonVideoDeviceInUseByAnotherClient = 3,
    InterruptionReasonVideoDeviceNotAvailableWithMultipleForegroundApps = 4,
    InterruptionReasonVideoDeviceNotAvailableDueToSystemPressure = 5,
};

// One photo as the camera delivers it.
struct DevicePhoto {
    QByteArray fileData;     // the photo's file (JPEG or HEIC); empty on failure
    int exifOrientation = 1; // the orientation tag of the photo's metadata
    QImage matte;            // the portrait effects matte, grey, in the photo's pixel layout; or null
    std::string error;       // why, when fileData is empty
};

// What happens to an open camera; the session that opened it listens.
enum class DeviceEvent { Interrupted, InterruptionEnded, RuntimeError, SubjectAreaDidChange };
using DeviceEventSink = std::function<void(DeviceEvent event, int code, const std::string& message)>;

enum class OpenResult { Ok, NotAuthorized, InUse, Failed };

class Device {
public:
    Device(std::string uniqueID, std::string localizedName, DeviceType type, Position position);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    DeviceType deviceType() const { return deviceType_; }
    Position position() const { return position_; }

    virtual bool hasFlash() const { return false; }
    virtual bool isFocusPointOfInterestSupported() const { return false; }
    virtual bool isFocusModeSupported(FocusMode mode) const { return mode == FocusMode::Locked; }
    virtual bool isExposurePointOfInterestSupported() const { return false; }
    virtual bool isExposureModeSupported(ExposureMode mode) const { return mode == ExposureMode::Locked; }
    // Whether the camera's photos can carry a portrait effects matte.
    virtual bool deliversPortraitEffectsMatte() const { return false; }

    // The focus and exposure setters need the lock. A failed lock says why.
    bool lockForConfiguration(std::string* error);
    void unlockForConfiguration();
    QPointF focusPointOfInterest() const;
    void setFocusPointOfInterest(QPointF point);
    FocusMode focusMode() const;
    void setFocusMode(FocusMode mode);
    QPointF exposurePointOfInterest() const;
    void setExposurePointOfInterest(QPointF point);
    ExposureMode exposureMode() const;
    void setExposureMode(ExposureMode mode);
    bool isSubjectAreaChangeMonitoringEnabled() const;
    void setSubjectAreaChangeMonitoringEnabled(bool enabled);

    // Streaming, used by the session: open and close, one frame (false when the camera
    // failed), one photo. Frames and photos are read while the camera is open.
    virtual OpenResult open(std::string* error) = 0;
    virtual void close() = 0;
    virtual bool readFrame(QImage* frame) = 0;
    virtual DevicePhoto takePhoto() = 0;
    // Whether a device input can be made for it; says why not.
    virtual bool canMakeInput(std::string* error) const;

    // The session that has the camera open hears its interruptions and failures here.
    void setEventSink(DeviceEventSink sink);

protected:
    void sendEvent(DeviceEvent event, int code, const std::string& message);
    // The focus and exposure settings reach the hardware (V4L2 controls); nothing by default.
    virtual void applyFocusMode(FocusMode) {}
    virtual void applyExposureMode(ExposureMode) {}
    // Whether the configuration lock can be taken; says why not.
    virtual bool canLock(std::string* error) const { return true; }

private:
    const std::string uniqueID_, localizedName_;
    const DeviceType deviceType_;
    const Position position_;
    mutable std::mutex mutex_;
    bool locked_ = false;
    QPointF focusPoint_{0.5, 0.5}, exposurePoint_{0.5, 0.5};
    FocusMode focusMode_ = FocusMode::ContinuousAutoFocus;
    ExposureMode exposureMode_ = ExposureMode::ContinuousAutoExposure;
    bool subjectAreaMonitoring_ = false;
    DeviceEventSink sink_;
};

using DevicePtr = std::shared_ptr<Device>;

// All cameras of the machine (or of the virtual folder), in their order.
std::vector<DevicePtr> AllDevices();
// The folder of the virtual cameras: $LUMETTO_VIRTUAL_CAMERA, else the setting "VirtualCamera";
// empty when neither is set (the V4L2 devices are used).
QString VirtualCameraFolder();
// Forgets the cameras read so far (after the folder or its description changed).
void ReloadDevices();

// Camera access. Without the question answered the status is NotDetermined; the answer to
// the request arrives on a thread of its own.
AuthorizationStatus AuthorizationStatusForVideo();
void RequestAccessForVideo(std::function<void(bool granted)> answer);

// The camera of that type at that position (Unspecified: any position), or null.
DevicePtr DefaultDevice(DeviceType type, Position position);
// The camera a photo screen starts with: the back dual camera, else the back wide-angle
// camera, else the front wide-angle camera; null when there is none of them.
DevicePtr DefaultPhotoCamera();

class DiscoverySession {
public:
    // The cameras of the given types at the position (Unspecified: any), in the machine's order.
    DiscoverySession(std::vector<DeviceType> deviceTypes, Position position);
    static std::unique_ptr<DiscoverySession> discoverySessionWithDeviceTypes(std::vector<DeviceType> deviceTypes,
                                                                             Position position) {
        return std::make_unique<DiscoverySession>(std::move(deviceTypes), position);
    }
    std::vector<DevicePtr> devices() const;
    // The number of distinct positions among the devices.
    unsigned uniqueDevicePositionsCount() const;

private:
    std::vector<DeviceType> types_;
    Position position_;
};

}  // namespace capture
