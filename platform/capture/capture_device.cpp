/*
 * Devices hold their focus, exposure and monitoring settings under a mutex, and the setters change
 * them only between lockForConfiguration and unlockForConfiguration. A shared registry picks where
 * devices come from. When VirtualCameraFolder names a folder, devices and authorization come from
 * that folder's loaded contents; otherwise the machine's V4L2 cameras are scanned. The folder is
 * reread lazily on the next query after ReloadDevices or after the folder setting changes.
 * DefaultDevice, DefaultPhotoCamera and DiscoverySession all filter the list returned by
 * AllDevices.
 */
#include "platform/capture/capture_device.h"

#include "platform/capture/v4l2_camera.h"
#include "platform/capture/virtual_camera.h"
#include "platform/foundation/defaults.h"

#include <QDir>
#include <algorithm>
#include <thread>

namespace capture {

Device::Device(std::string uniqueID, std::string localizedName, DeviceType type, Position position)
    : uniqueID_(std::move(uniqueID)), localizedName_(std::move(localizedName)), deviceType_(type), position_(position) {}

Device::~Device() = default;

bool Device::lockForConfiguration(std::string* error) {
    // canLock decides whether locking is allowed; locked_ is set only after it passes.
    if (!canLock(error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = true;
    return true;
}

void Device::unlockForConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = false;
}

QPointF Device::focusPointOfInterest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return focusPoint_;
}
void Device::setFocusPointOfInterest(QPointF point) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a configuration lock this setter does nothing and reports no error; the other
    // setters behave the same way.
    if (locked_) focusPoint_ = point;
}
FocusMode Device::focusMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return focusMode_;
}
void Device::setFocusMode(FocusMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!locked_) return;
        focusMode_ = mode;
    }
    // The mode is stored under the mutex, but the apply hook runs after the mutex is released, so
    // the hook does not hold mutex_ while it works.
    applyFocusMode(mode);
}
QPointF Device::exposurePointOfInterest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exposurePoint_;
}
void Device::setExposurePointOfInterest(QPointF point) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_) exposurePoint_ = point;
}
ExposureMode Device::exposureMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exposureMode_;
}
void Device::setExposureMode(ExposureMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!locked_) return;
        exposureMode_ = mode;
    }
    applyExposureMode(mode);
}
bool Device::isSubjectAreaChangeMonitoringEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subjectAreaMonitoring_;
}
void Device::setSubjectAreaChangeMonitoringEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_) subjectAreaMonitoring_ = enabled;
}

bool Device::canMakeInput(std::string*) const { return true; }

void Device::setEventSink(DeviceEventSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void Device::sendEvent(DeviceEvent event, int code, const std::string& message) {
    DeviceEventSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The sink is copied under the lock and called outside it, so a sink that calls back into
        // this device (std::mutex is not recursive) does not deadlock.
        sink = sink_;
    }
    if (sink) sink(event, code, message);
}

namespace {

struct Registry {
    std::mutex mutex;
    bool loaded = false;
    QString folder;
    VirtualCameraFolderContents virtualContents;
    bool accessAsked = false;
    std::vector<DevicePtr> v4l2;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// Reads the virtual folder again when the setting names another one. Holds the registry lock.
void Refresh(Registry& r) {
    const QString folder = VirtualCameraFolder();
    // The folder is reread only when the registry is unloaded or the folder has changed. After
    // ReloadDevices, loaded is false, so the next query reloads and resets accessAsked.
    if (r.loaded && folder == r.folder) return;
    r.loaded = true;
    r.folder = folder;
    r.accessAsked = false;
    // An empty folder means V4L2 mode, with empty virtual contents.
    r.virtualContents = folder.isEmpty() ? VirtualCameraFolderContents{} : LoadVirtualCameraFolder(folder);
}

}  // namespace

QString VirtualCameraFolder() {
    const QString fromEnv = qEnvironmentVariable("LUMETTO_VIRTUAL_CAMERA");
    // The environment variable takes precedence over the VirtualCamera setting; either one is made
    // absolute.
    if (!fromEnv.isEmpty()) return QDir(fromEnv).absolutePath();
    const QString setting = platform::Defaults::ObjectForKey("VirtualCamera").toString();
    return setting.isEmpty() ? QString() : QDir(setting).absolutePath();
}

void ReloadDevices() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.loaded = false;
}

std::vector<DevicePtr> AllDevices() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Refresh(r);
    // With a virtual folder, V4L2 cameras are never scanned.
    if (!r.folder.isEmpty()) return r.virtualContents.devices;
    // The machine's cameras: the same node keeps its device object while it stays.
    std::vector<DevicePtr> scanned = ScanV4l2Devices();
    for (DevicePtr& device : scanned) {
        // A scanned camera matching an earlier one by id, name and position is replaced by the
        // earlier object, so its settings and event sink persist. Cameras no longer found drop out
        // when r.v4l2 is overwritten.
        auto known = std::find_if(r.v4l2.begin(), r.v4l2.end(), [&](const DevicePtr& d) {
            return d->uniqueID() == device->uniqueID() && d->localizedName() == device->localizedName() &&
                   d->position() == device->position();
        });
        if (known != r.v4l2.end()) device = *known;
    }
    r.v4l2 = scanned;
    return scanned;
}

AuthorizationStatus AuthorizationStatusForVideo() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Refresh(r);
    if (r.folder.isEmpty()) return V4l2AuthorizationStatus();
    return r.virtualContents.authorization;
}

void RequestAccessForVideo(std::function<void(bool granted)> answer) {
    bool granted = false;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        Refresh(r);
        if (r.folder.isEmpty()) {
            granted = V4l2AuthorizationStatus() == AuthorizationStatus::Authorized;
        } else {
            VirtualCameraFolderContents& v = r.virtualContents;
            // The first request turns NotDetermined into an answer from accessAnswer; later
            // requests keep that answer until the folder is reread.
            if (v.authorization == AuthorizationStatus::NotDetermined)
                v.authorization = v.accessAnswer ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
            granted = v.authorization == AuthorizationStatus::Authorized;
        }
    }
    // The answer arrives on a detached thread after the registry lock is released, so it may run
    // after this function returns.
    std::thread([answer = std::move(answer), granted] {
        if (answer) answer(granted);
    }).detach();
}

DevicePtr DefaultDevice(DeviceType type, Position position) {
    // The first match in AllDevices order wins; Unspecified accepts any position.
    for (const DevicePtr& device : AllDevices())
        if (device->deviceType() == type && (position == Position::Unspecified || device->position() == position))
            return device;
    return nullptr;
}

DevicePtr DefaultPhotoCamera() {
    // The fallback order is back dual camera, then back wide-angle camera, then front wide-angle
    // camera.
    DevicePtr device = DefaultDevice(DeviceType::BuiltInDualCamera, Position::Back);
    if (!device) device = DefaultDevice(DeviceType::BuiltInWideAngleCamera, Position::Back);
    if (!device) device = DefaultDevice(DeviceType::BuiltInWideAngleCamera, Position::Front);
    return device;
}

DiscoverySession::DiscoverySession(std::vector<DeviceType> deviceTypes, Position position)
    : types_(std::move(deviceTypes)), position_(position) {}

std::vector<DevicePtr> DiscoverySession::devices() const {
    std::vector<DevicePtr> found;
    for (const DevicePtr& device : AllDevices()) {
        // An empty type list matches no device.
        const bool typeListed = std::find(types_.begin(), types_.end(), device->deviceType()) != types_.end();
        if (typeListed && (position_ == Position::Unspecified || device->position() == position_))
            found.push_back(device);
    }
    return found;
}

unsigned DiscoverySession::uniqueDevicePositionsCount() const {
    // Counts distinct positions; for example, devices at back, back and front give 2.
    std::vector<Position> positions;
    for (const DevicePtr& device : devices())
        if (std::find(positions.begin(), positions.end(), device->position()) == positions.end())
            positions.push_back(device->position());
    return unsigned(positions.size());
}

}  // namespace capture
