/*
 * Implements photo settings, matte orientation and the photo output's capture path. Each capture
 * request is queued on the output's serial queue, which takes the shot from the session and calls
 * the delegate in order; the destructor and waitForCaptures wait on that queue.
 */
#include "platform/capture/photo_output.h"

#include "platform/image/platform_image.h"

#include <QTransform>
#include <atomic>

namespace capture {

namespace {
// Starts at 1 and rises across threads; copies of one settings object share an ID, while two
// photoSettings() calls differ.
std::atomic<int64_t> g_nextSettingsID{1};
}

PhotoSettings::PhotoSettings(std::string codec) : uniqueID_(g_nextSettingsID++), codec_(std::move(codec)) {}

PhotoSettings PhotoSettings::photoSettings() { return PhotoSettings(kVideoCodecTypeJPEG); }
PhotoSettings PhotoSettings::photoSettingsWithFormat(const std::string& codec) { return PhotoSettings(codec); }

PortraitEffectsMatte PortraitEffectsMatte::portraitEffectsMatteByApplyingExifOrientation(int exifOrientation) const {
    // A null matte comes back unchanged.
    if (image_.isNull()) return *this;
    const platform::ImageOrientation o = platform::OrientationFromExif(exifOrientation);
    // The transform is built from the matte's own width and height.
    return PortraitEffectsMatte(image_.transformed(platform::OrientationTransform(o, image_.width(), image_.height())));
}

PhotoOutput::PhotoOutput() = default;
PhotoOutput::~PhotoOutput() { waitForCaptures(); }

bool PhotoOutput::isPortraitEffectsMatteDeliverySupported() const {
    // Read once, so the check and the use see the same session.
    Session* session = session_;
    if (!session) return false;
    DeviceInputPtr input = session->videoInput();
    return input && input->device()->deliversPortraitEffectsMatte();
}

Connection* PhotoOutput::connectionWithMediaType(const std::string& mediaType) {
    return mediaType == kMediaTypeVideo ? &connection_ : nullptr;
}

void PhotoOutput::capturePhotoWithSettings(const PhotoSettings& settings, std::weak_ptr<PhotoCaptureDelegate> delegate) {
    Session* session = session_;
    // A matte needs both the settings' flag and the output's flag, read at request time.
    const bool matteWanted = settings.isPortraitEffectsMatteDeliveryEnabled() && matte_;
    queue_.async([session, settings, delegate, matteWanted] {
        const ResolvedPhotoSettings resolved{settings.uniqueID(), QSize(0, 0)};
        // Each callback is made only if the delegate still exists then; one gone midway misses the
        // rest.
        auto call = [&](auto&& f) {
            if (std::shared_ptr<PhotoCaptureDelegate> d = delegate.lock()) f(*d);
        };
        call([&](PhotoCaptureDelegate& d) { d.willBeginCapture(resolved); });
        DevicePhoto shot;
        if (session) {
            call([&](PhotoCaptureDelegate& d) { d.willCapturePhoto(resolved); });
            shot = session->takePhoto();
        } else {
            shot.error = "the photo output is not part of a session";
        }
        std::optional<CaptureError> error;
        // Empty file data is the sole failure test; every failure gets code -11800 with the
        // device's or the output's reason.
        if (shot.fileData.isEmpty()) error = CaptureError{-11800, shot.error};
        if (error) {
            call([&](PhotoCaptureDelegate& d) { d.didFinishProcessingPhoto(nullptr, &*error); });
        } else {
            std::optional<PortraitEffectsMatte> matte;
            // Attached only when wanted and the device delivered one.
            if (matteWanted && !shot.matte.isNull()) matte = PortraitEffectsMatte(shot.matte);
            const CapturePhoto photo(shot.fileData, shot.exifOrientation, matte);
            call([&](PhotoCaptureDelegate& d) { d.didFinishProcessingPhoto(&photo, nullptr); });
        }
        call([&](PhotoCaptureDelegate& d) { d.didFinishCapture(resolved, error ? &*error : nullptr); });
    });
}

void PhotoOutput::waitForCaptures() {
    // An empty synchronous task returns once the queued captures ahead of it are done; skipped
    // when the queue reports it is current.
    if (!queue_.isCurrent()) queue_.sync([] {});
}

}  // namespace capture
