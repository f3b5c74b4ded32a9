// The photo button of the camera screen: one photo with its settings, and the hand-back of the
// photo and its matte, both redrawn upright.
#include "app/camera_view_controller.h"
#include "app/photo_capture_delegate.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"

#include <algorithm>

using platform::ImageOrientation;
using platform::PlatformImage;

// The preview connection's orientation is read on the calling thread, defaulting to 1 without a
// connection. The session queue then builds the settings and takes the photo.
void AVCamCameraViewController::capturePhoto() {
    capture::Connection* connection = previewView_->videoPreviewLayer()->connection();
    const int videoOrientation = connection ? connection->videoOrientation() : 1;
    sessionQueue_->async([this, videoOrientation] { CapturePhotoOnSessionQueue(videoOrientation); });
}

void AVCamCameraViewController::CapturePhotoOnSessionQueue(int videoOrientation) {
    // A closing screen, or one without a photo output, takes no photo.
    if (closing_ || !photoOutput_) return;
    if (capture::Connection* connection = photoOutput_->connectionWithMediaType(capture::kMediaTypeVideo))
        connection->setVideoOrientation(videoOrientation);

    const std::vector<std::string> codecs = photoOutput_->availablePhotoCodecTypes();
    // HEVC is chosen only when the output lists it among its codecs. Otherwise default settings
    // are used.
    capture::PhotoSettings settings =
        std::find(codecs.begin(), codecs.end(), capture::kVideoCodecTypeHEVC) != codecs.end()
            ? capture::PhotoSettings::photoSettingsWithFormat(capture::kVideoCodecTypeHEVC)
            : capture::PhotoSettings::photoSettings();
    const capture::DeviceInputPtr input = videoDeviceInput();
    // Flash is set to automatic only on a device that has one.
    if (input && input->device()->hasFlash()) settings.setFlashMode(capture::FlashMode::Auto);
    settings.setHighResolutionPhotoEnabled(true);
    if (!settings.availablePreviewPhotoPixelFormatTypes().empty())
        settings.setPreviewPhotoFormat(settings.availablePreviewPhotoPixelFormatTypes().front());
    // Depth and matte delivery follow what the output has enabled, so a matte arrives only when
    // the output was set up for it.
    settings.setDepthDataDeliveryEnabled(photoOutput_->isDepthDataDeliveryEnabled());
    settings.setPortraitEffectsMatteDeliveryEnabled(photoOutput_->isPortraitEffectsMatteDeliveryEnabled());
    settings.setPhotoQualityPrioritization(capture::QualityPrioritization::Quality);

    // willCapture and processing hold this guarded pointer and check it on the main thread before
    // touching the screen.
    QPointer<AVCamCameraViewController> self(this);
    auto willCapture = [self] {
        platform::DispatchAsyncMain([self] {
            if (!self) return;
            capture::VideoPreviewLayer* layer = self->previewView_->videoPreviewLayer();
            // The preview blanks at capture and fades back in over a quarter second, like a
            // shutter flash.
            layer->setOpacity(0);
            ui::Animate(0.25, {{layer, "opacity", 1.0}});
        });
    };
    auto IgnoreLivePhotoCapture = [](bool) {};
    // PhotoCaptureCompletion reads the device orientation and queues the finishing step on the
    // session queue.
    auto completion = [this](AVCamPhotoCaptureDelegate* photoCaptureDelegate) {
        PhotoCaptureCompletion(photoCaptureDelegate);
    };
    auto processing = [self](bool processing) {
        platform::DispatchAsyncMain([self, processing] {
            if (!self || !self->spinner_) return;
            if (processing) {
                self->spinner_->setHidesWhenStopped(true);
                const QRectF preview = self->previewView_->frame();
                // The spinner is centred in the preview's own coordinates.
                self->spinner_->setCenter(QPointF(preview.width() / 2, preview.height() / 2));
                self->spinner_->startAnimating();
            } else {
                self->spinner_->stopAnimating();
            }
        });
    };
    auto photoCaptureDelegate =
        std::make_shared<AVCamPhotoCaptureDelegate>(settings, willCapture, IgnoreLivePhotoCapture, completion, processing);
    {
        std::lock_guard<std::mutex> lock(inProgressMutex_);
        // Keyed by the settings' unique ID, the entry holds a shared owner of the delegate through
        // the capture until FinishPhotoOnSessionQueue takes it out.
        inProgressPhotoCaptureDelegates_[settings.uniqueID()] = photoCaptureDelegate;
    }
    photoOutput_->capturePhotoWithSettings(settings, photoCaptureDelegate);
}

void AVCamCameraViewController::PhotoCaptureCompletion(AVCamPhotoCaptureDelegate* photoCaptureDelegate) {
    if (closing_) return;
    int deviceOrientation = ui::OrientationSource::instance().orientation();
    // An unknown device orientation falls back to the interface orientation the screen started in.
    if (deviceOrientation == ui::DeviceOrientationUnknown) deviceOrientation = int(initialInterfaceOrientation_);
    platform::LogF("deviceOrientation=%ld", long(deviceOrientation));
    sessionQueue_->async([this, photoCaptureDelegate, deviceOrientation] {
        FinishPhotoOnSessionQueue(photoCaptureDelegate, deviceOrientation);
    });
}

// Upside-down portrait tags the photo Left and the matte Right. Landscape left and right swap Up
// and Down between the back and front cameras. Any other orientation keeps the decoded tag.
ImageOrientation AVCamCameraViewController::OrientationForCapturedImage(int deviceOrientation, capture::Position position,
                                                                        bool matte, ImageOrientation decoded) {
    const bool front = position == capture::Position::Front;
    switch (deviceOrientation) {
    case ui::DeviceOrientationPortraitUpsideDown: return matte ? ImageOrientation::Right : ImageOrientation::Left;
    case ui::DeviceOrientationLandscapeLeft: return front ? ImageOrientation::Down : ImageOrientation::Up;
    case ui::DeviceOrientationLandscapeRight: return front ? ImageOrientation::Up : ImageOrientation::Down;
    default: return decoded;
    }
}

void AVCamCameraViewController::FinishPhotoOnSessionQueue(AVCamPhotoCaptureDelegate* photoCaptureDelegate,
                                                          int deviceOrientation) {
    // The entry keeps the capture delegate alive; it lives here until this step is done.
    std::shared_ptr<AVCamPhotoCaptureDelegate> keep;
    {
        std::lock_guard<std::mutex> lock(inProgressMutex_);
        // Removing the entry under the lock lets only one finishing step run per capture; a second
        // call for the same ID finds nothing and returns.
        auto entry = inProgressPhotoCaptureDelegates_.find(photoCaptureDelegate->requestedPhotoSettings().uniqueID());
        if (entry != inProgressPhotoCaptureDelegates_.end()) {
            keep = entry->second;
            inProgressPhotoCaptureDelegates_.erase(entry);
        }
    }
    if (!keep || closing_) return;
    const capture::DeviceInputPtr input = videoDeviceInput();
    const capture::Position position = input ? input->device()->position() : capture::Position::Unspecified;
    platform::LogF("camPos = %ld", long(position));
    // A capture without photo data hands nothing back.
    if (keep->photoData().isEmpty()) return;

    // True for the orientations from upside-down portrait through landscape right, the ones
    // OrientationForCapturedImage remaps.
    const bool turned = deviceOrientation >= ui::DeviceOrientationPortraitUpsideDown &&
                        deviceOrientation <= ui::DeviceOrientationLandscapeRight;
    auto upright = [&](const PlatformImage& decoded, bool matte) {
        if (decoded.isNull()) return decoded;
        PlatformImage image = decoded;
        if (turned)
            image = PlatformImage(decoded.bitmap(), 1.0,
                                  OrientationForCapturedImage(deviceOrientation, position, matte, decoded.orientation()));
        return ImageWithNormalizedOrientation(image);
    };
    const platform::ImageReadResult photoRead = platform::ReadPhotoData(keep->photoData());
    // A photo that fails to decode is logged and carries on as a null image, which upright passes
    // through unchanged.
    if (photoRead.image.isNull()) platform::Warn("the photo does not decode: " + photoRead.error);
    const PlatformImage photo = upright(photoRead.image, false);

    PlatformImage matte;
    if (!keep->portraitEffectsMatteData().isEmpty()) {
        const platform::ImageReadResult matteRead = platform::ReadImageData(keep->portraitEffectsMatteData());
        if (!matteRead.image.isNull()) {
            platform::LogF("mskOrientation=%ld", long(matteRead.image.orientation()));
            matte = upright(matteRead.image, true);
        }
    }

    // With no delegate, the decoded photo and matte are dropped.
    if (!delegate_) return;
    QPointer<AVCamCameraViewController> self(this);
    platform::DispatchAsyncMain([self, photo, matte] {
        if (self) self->DeliverPhotoToDelegate(photo, matte);
    });
}

void AVCamCameraViewController::DeliverPhotoToDelegate(const PlatformImage& photo, const PlatformImage& matte) {
    // One hand-back per screen: a photo finishing after the screen went is not handed back.
    if (dismissed_) {
        platform::Log("the camera screen has handed back its photo; a further photo is dropped");
        return;
    }
    AVCamDelegate* receiver = delegate_;
    if (!receiver) return;
    // Set before the receiver is called, so any photo arriving during or after imageMade is
    // dropped by the check above.
    dismissed_ = true;
    receiver->imageMade(photo, matte);
    emit photoDelivered();
    dismissScreen();
}

PlatformImage AVCamCameraViewController::ImageWithNormalizedOrientation(const PlatformImage& image) {
    if (image.isNull() || image.orientation() == ImageOrientation::Up) return image;
    const QSizeF points = image.size();
    // The point size is rounded and kept at least 1 by 1, so rounding cannot produce an empty
    // canvas.
    const int w = std::max(1, int(std::lround(points.width())));
    const int h = std::max(1, int(std::lround(points.height())));
    // The bitmap turned upright, drawn at its size in points, alpha premultiplied.
    QImage canvas = image.uprightBitmap();
    // Rescaling happens only when the upright bitmap's pixel size differs from the rounded point
    // size.
    if (canvas.size() != QSize(w, h)) canvas = canvas.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    canvas = canvas.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) return {};
    // Tagged Up at scale 1, so normalizing it again returns it at once.
    return PlatformImage(canvas, 1.0, ImageOrientation::Up);
}
