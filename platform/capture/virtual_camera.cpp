/*
 * Implements the file-backed virtual cameras and the loader that builds them from a folder and its
 * optional cameras.json. A VirtualDevice's photos are the folder's picture files in name order,
 * leaving out the -matte companions. One counter, nextPhoto_, picks both the file the preview
 * shows and the one takePhoto hands over; after each take the preview moves on. Matte support
 * comes from the options or from scanning the photos, with HEIC answers cached by path, size and
 * modification time. The event methods pass simulated interruptions, errors and subject-area
 * changes to sendEvent.
 */
#include "platform/capture/virtual_camera.h"

#include "platform/foundation/log.h"
#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

namespace capture {

namespace {

const QStringList kPhotoPatterns = {"*.jpg", "*.jpeg", "*.png", "*.heic", "*.heif",
                                    "*.JPG", "*.JPEG", "*.PNG", "*.HEIC", "*.HEIF"};
// cameras.json is capped at 1 << 20 bytes, and a larger file reads as empty and then fails to
// parse.
constexpr qint64 kMaxDescriptionBytes = 1 << 20;

// Example: "portrait-matte.png" is a matte and "portrait.heic" is not, because completeBaseName
// strips only the last suffix.
bool IsMatteFile(const QFileInfo& info) { return info.completeBaseName().endsWith("-matte"); }

std::mutex g_probeObserverMutex;
std::function<void(const QString&)> g_probeObserver;

// Called with each path probed for a matte. The lock keeps a concurrent
// SetMatteProbeObserverForTesting from swapping the observer during the call.
void ObserveMatteProbe(const QString& path) {
    std::lock_guard<std::mutex> lock(g_probeObserverMutex);
    if (g_probeObserver) g_probeObserver(path);
}

// The photo file's bytes a reader needs (never a trailer or padding after the picture).
QByteArray ReadPhoto(const QString& path) { return platform::ReadPhotoFileData(path); }

// cameras.json: a small regular file (never a FIFO or a device that would block the start).
QByteArray ReadDescription(const QString& path) {
    QFile file(path);
    // isFile rules out FIFOs and devices before the open, and an oversized or unreadable file
    // gives an empty array.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxDescriptionBytes) return {};
    return file.readAll();
}

}  // namespace

VirtualDevice::VirtualDevice(std::string uniqueID, std::string name, DeviceType type, Position position,
                             QString photoFolder, Options options)
    : Device(std::move(uniqueID), std::move(name), type, position), folder_(std::move(photoFolder)),
      options_(std::move(options)) {}

QStringList VirtualDevice::photoFiles() const {
    QStringList photos;
    const QDir dir(folder_);
    for (const QFileInfo& info : dir.entryInfoList(kPhotoPatterns, QDir::Files, QDir::Name))
        if (!IsMatteFile(info)) photos << info.absoluteFilePath();
    return photos;
}

QImage VirtualPhotoMatte(const QString& photoPath, const QByteArray& photoData) {
    const QFileInfo info(photoPath);
    // The companion is looked for beside the photo, so "beach.heic" pairs with "beach-matte.png".
    // A companion takes precedence over a matte stored inside the photo.
    const QString matteFile = info.dir().filePath(info.completeBaseName() + "-matte.png");
    if (QFileInfo::exists(matteFile)) {
        // A matte that cannot belong to the photo is refused from the sizes in the headers,
        // before anything is decoded.
        const QSize matteSize = platform::StoredPictureSize(platform::ReadPhotoFileHead(matteFile));
        const QSize photoSize = platform::StoredPictureSize(photoData);
        // Refusing needs both header sizes to be readable; if either is unknown, the matte is
        // decoded and kept.
        if (matteSize.isValid() && photoSize.isValid() && !platform::MatteFitsPhoto(matteSize, photoSize)) {
            platform::Log("virtual camera: the matte " + matteFile.toStdString() + " (" +
                          std::to_string(matteSize.width()) + " x " + std::to_string(matteSize.height()) +
                          ") cannot belong to the photo (" + std::to_string(photoSize.width()) + " x " +
                          std::to_string(photoSize.height()) + "): ignored");
            return {};
        }
        const platform::ImageReadResult read = platform::ReadImageFile(matteFile);
        if (!read.image.isNull()) return read.image.bitmap().convertToFormat(QImage::Format_Grayscale8);
        platform::Log("virtual camera: cannot read the matte " + matteFile.toStdString() + ": " + read.error);
        return {};
    }
    // Without a companion file, the photo's own bytes are searched for a stored portrait effects
    // matte.
    const platform::MatteReadResult stored = platform::ReadPortraitEffectsMatte(photoData);
    if (stored.matte.isNull()) return {};
    return stored.matte.bitmap().convertToFormat(QImage::Format_Grayscale8);
}

void SetMatteProbeObserverForTesting(std::function<void(const QString& path)> observer) {
    std::lock_guard<std::mutex> lock(g_probeObserverMutex);
    g_probeObserver = std::move(observer);
}

bool VirtualDevice::heicHoldsMatte(const QString& path) const {
    const QFileInfo info(path);
    // Held while the file is read, so that a second asker waits for the answer instead of
    // reading the file too.
    std::lock_guard<std::mutex> lock(heicMutex_);
    // operator[] creates an entry with size -1 on the first ask. No file size equals that, so the
    // first ask always reads the file.
    HeicAnswer& answer = heicAnswers_[path];
    // A cached answer is reused only while the file's size and modification time are both
    // unchanged.
    if (answer.size == info.size() && answer.modified == info.lastModified()) return answer.holdsMatte;
    ObserveMatteProbe(path);
    answer.size = info.size();
    answer.modified = info.lastModified();
    answer.holdsMatte = !VirtualPhotoMatte(path, ReadPhoto(path)).isNull();
    return answer.holdsMatte;
}

bool VirtualDevice::deliversPortraitEffectsMatte() const {
    // Example: "portraitMatte": false stores 0 and answers false without looking at any file. When
    // the key is absent, -1 is stored and the photos are scanned.
    if (options_.portraitMatte >= 0) return options_.portraitMatte > 0;
    for (const QString& photo : photoFiles()) {
        const QFileInfo info(photo);
        // A companion matte file is enough; only HEIC and HEIF photos are opened to look for a
        // stored matte.
        if (QFileInfo::exists(info.dir().filePath(info.completeBaseName() + "-matte.png"))) return true;
        const QString suffix = info.suffix().toLower();
        if ((suffix == "heic" || suffix == "heif") && heicHoldsMatte(photo)) return true;
    }
    return false;
}

bool VirtualDevice::canMakeInput(std::string* error) const {
    if (options_.inputError.empty()) return true;
    if (error) *error = options_.inputError;
    return false;
}

bool VirtualDevice::canLock(std::string* error) const {
    if (options_.lockable) return true;
    if (error) *error = "the camera " + localizedName() + " cannot be configured";
    return false;
}

OpenResult VirtualDevice::open(std::string* error) {
    // While another client holds the camera, opening is refused as InUse before the folder is
    // looked at.
    if (inUse_) {
        if (error) *error = "the camera is in use by another program";
        return OpenResult::InUse;
    }
    if (photoFiles().isEmpty()) {
        if (error) *error = "the virtual camera's folder " + folder_.toStdString() + " holds no photos";
        return OpenResult::Failed;
    }
    open_ = true;
    frameShown_ = false;
    return OpenResult::Ok;
}

void VirtualDevice::close() { open_ = false; }

bool VirtualDevice::readFrame(QImage* frame) {
    if (!open_) return false;
    // Once a photo is shown, reads return true without touching *frame and sleep 30 ms. This paces
    // a reading loop instead of letting it spin.
    if (frameShown_) {
        // The scene holds still: the same frame stays on the preview.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return true;
    }
    const QStringList photos = photoFiles();
    if (photos.isEmpty()) return false;
    // The preview shows the photo that takePhoto will hand over next. The modulo keeps the index
    // in range as the counter grows past the number of files.
    const QString next = photos.at(nextPhoto_ % photos.size());
    const platform::ImageReadResult read = platform::ReadPhotoFile(next);
    // frameShown_ stays false, so the next read tries the same file again.
    if (read.image.isNull()) return true;  // a photo that does not open shows no frame
    QImage upright = read.image.uprightBitmap();
    // Example: a 4032 x 3024 photo becomes 1280 x 960, while one of 1280 x 720 or smaller is kept
    // as it is.
    if (std::max(upright.width(), upright.height()) > 1280)
        upright = upright.scaled(1280, 1280, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    *frame = upright;
    frameShown_ = true;
    ++framesRead_;
    return true;
}

DevicePhoto VirtualDevice::takePhoto() {
    DevicePhoto photo;
    const QStringList photos = photoFiles();
    if (!open_ || photos.isEmpty()) {
        photo.error = "the camera is not running";
        return photo;
    }
    // Example: with three photos, takes use indexes 0, 1, 2, then 0 again. The post-increment
    // moves the preview on to the next file.
    const int index = nextPhoto_++ % photos.size();
    frameShown_ = false;  // the preview moves on to the next photo
    const QString path = photos.at(index);
    // The file's stored bytes are handed over undecoded; decoding below serves only to read the
    // orientation tag.
    photo.fileData = ReadPhoto(path);
    if (photo.fileData.isEmpty()) {
        photo.error = "cannot read " + path.toStdString();
        return photo;
    }
    const platform::ImageReadResult read = platform::ReadImageData(photo.fileData);
    if (!read.image.isNull()) photo.exifOrientation = platform::ExifFromOrientation(read.image.orientation());
    // The matte is looked for only when the device reports delivering mattes. A camera set to
    // "portraitMatte": false therefore gets none, even if its files hold one.
    if (deliversPortraitEffectsMatte()) photo.matte = VirtualPhotoMatte(path, photo.fileData);
    return photo;
}

void VirtualDevice::setInUseByAnotherClient(bool inUse) {
    // exchange makes only a change of state send an event. Setting true twice sends one
    // Interrupted, and clearing it when not set sends nothing.
    const bool was = inUse_.exchange(inUse);
    if (inUse && !was)
        sendEvent(DeviceEvent::Interrupted, InterruptionReasonVideoDeviceInUseByAnotherClient, {});
    else if (!inUse && was)
        sendEvent(DeviceEvent::InterruptionEnded, 0, {});
}

void VirtualDevice::interrupt(int reason) { sendEvent(DeviceEvent::Interrupted, reason, {}); }
void VirtualDevice::endInterruption() { sendEvent(DeviceEvent::InterruptionEnded, 0, {}); }
void VirtualDevice::failWithError(int code, const std::string& message) {
    sendEvent(DeviceEvent::RuntimeError, code, message);
}

void VirtualDevice::changeSubjectArea() { sendEvent(DeviceEvent::SubjectAreaDidChange, 0, {}); }

namespace {

std::optional<DeviceType> TypeNamed(const std::string& name) {
    if (name == "wide") return DeviceType::BuiltInWideAngleCamera;
    if (name == "dual") return DeviceType::BuiltInDualCamera;
    if (name == "trueDepth") return DeviceType::BuiltInTrueDepthCamera;
    return std::nullopt;
}

std::optional<Position> PositionNamed(const std::string& name) {
    if (name == "back") return Position::Back;
    if (name == "front") return Position::Front;
    if (name == "unspecified") return Position::Unspecified;
    return std::nullopt;
}

std::optional<AuthorizationStatus> AuthorizationNamed(const std::string& name) {
    if (name == "authorized") return AuthorizationStatus::Authorized;
    if (name == "notDetermined") return AuthorizationStatus::NotDetermined;
    if (name == "denied") return AuthorizationStatus::Denied;
    if (name == "restricted") return AuthorizationStatus::Restricted;
    return std::nullopt;
}

}  // namespace

VirtualCameraFolderContents LoadVirtualCameraFolder(const QString& folder) {
    VirtualCameraFolderContents contents;
    const QDir dir(folder);
    const QString description = dir.filePath("cameras.json");
    // fail logs the reason with the file's path and drops every device. It keeps any authorization
    // or accessAnswer already read.
    auto fail = [&](const std::string& why) {
        platform::Log("virtual camera: " + description.toStdString() + ": " + why);
        contents.devices.clear();
        return contents;
    };
    // Without cameras.json, a missing folder gives no cameras. An existing folder gives a single
    // back wide-angle camera over the folder itself.
    if (!QFileInfo::exists(description)) {
        if (!dir.exists()) platform::Log("virtual camera: no folder " + folder.toStdString());
        else
            contents.devices.push_back(std::make_shared<VirtualDevice>(
                "virtual:0", "Virtual Camera", DeviceType::BuiltInWideAngleCamera, Position::Back, dir.absolutePath(),
                VirtualDevice::Options{}));
        return contents;
    }
    const QByteArray text = ReadDescription(description);
    // Parsing without exceptions yields a discarded value for bad or empty text, which then fails
    // the object check below.
    const nlohmann::json doc = nlohmann::json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!doc.is_object()) return fail("not a JSON object");
    if (doc.contains("authorization")) {
        const auto status = doc["authorization"].is_string() ? AuthorizationNamed(doc["authorization"].get<std::string>())
                                                             : std::nullopt;
        if (!status) return fail("unknown \"authorization\"");
        contents.authorization = *status;
    }
    if (doc.contains("accessAnswer")) {
        if (!doc["accessAnswer"].is_boolean()) return fail("\"accessAnswer\" is not true or false");
        contents.accessAnswer = doc["accessAnswer"].get<bool>();
    }
    // A description without "cameras" keeps its access settings and yields no cameras.
    if (!doc.contains("cameras")) return contents;
    if (!doc["cameras"].is_array()) return fail("\"cameras\" is not a list");
    int index = 0;
    for (const nlohmann::json& camera : doc["cameras"]) {
        if (!camera.is_object()) return fail("a camera is not an object");
        // A key that is missing or has the wrong JSON type takes the fallback, so "type": 3 still
        // means "wide".
        auto text = [&](const char* key, const std::string& fallback) {
            return camera.contains(key) && camera[key].is_string() ? camera[key].get<std::string>() : fallback;
        };
        auto flag = [&](const char* key, bool fallback) {
            return camera.contains(key) && camera[key].is_boolean() ? camera[key].get<bool>() : fallback;
        };
        const auto type = TypeNamed(text("type", "wide"));
        const auto position = PositionNamed(text("position", "back"));
        // An unknown string fails the whole file, not just this camera, and no devices are
        // returned.
        if (!type || !position) return fail("camera " + std::to_string(index) + " has an unknown type or position");
        VirtualDevice::Options options;
        options.flash = flag("flash", false);
        options.focusPoint = flag("focusPoint", true);
        options.exposurePoint = flag("exposurePoint", true);
        options.lockable = flag("lockable", true);
        options.inputError = text("inputError", "");
        if (camera.contains("portraitMatte") && camera["portraitMatte"].is_boolean())
            options.portraitMatte = camera["portraitMatte"].get<bool>() ? 1 : 0;
        const QString photos = QString::fromStdString(text("photos", ""));
        // A photos subfolder is taken relative to the folder holding cameras.json; empty means
        // that folder itself.
        const QString photoFolder = photos.isEmpty() ? dir.absolutePath() : QDir(dir.filePath(photos)).absolutePath();
        const std::string name = text("name", "Virtual Camera " + std::to_string(index + 1));
        contents.devices.push_back(std::make_shared<VirtualDevice>("virtual:" + std::to_string(index), name, *type,
                                                                   *position, photoFolder, options));
        ++index;
    }
    return contents;
}

}  // namespace capture
