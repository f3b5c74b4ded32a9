/*
 * Receives the capture callbacks for one photo request and passes them on to the handlers it was
 * given: the shutter animation, the live-photo on/off signal, the processing flag and the
 * completion. When processing ends, it keeps the photo's file data. If the photo carries a
 * portrait matte, it also keeps a HEIC encoding of that matte, turned by the photo's EXIF
 * orientation. didFinishCapture is the last step: it warns on an error or on missing data, then
 * calls the completion with this delegate.
 */
#include "app/photo_capture_delegate.h"

#include "platform/foundation/log.h"
#include "platform/image/heic_matte_writer.h"

AVCamPhotoCaptureDelegate::AVCamPhotoCaptureDelegate(const capture::PhotoSettings& requestedPhotoSettings,
                                                     Animation willCapturePhotoAnimation,
                                                     LivePhotoHandler livePhotoCaptureHandler,
                                                     Completion completionHandler,
                                                     ProcessingHandler photoProcessingHandler)
    : requestedPhotoSettings_(requestedPhotoSettings), willCapturePhotoAnimation_(std::move(willCapturePhotoAnimation)),
      livePhotoCaptureHandler_(std::move(livePhotoCaptureHandler)), completionHandler_(std::move(completionHandler)),
      photoProcessingHandler_(std::move(photoProcessingHandler)) {}

// Each handler is optional, and an empty one is skipped.
void AVCamPhotoCaptureDelegate::didFinish() {
    if (completionHandler_) completionHandler_(this);
}

void AVCamPhotoCaptureDelegate::willBeginCapture(const capture::ResolvedPhotoSettings& settings) {
    const QSize movie = settings.livePhotoMovieDimensions;
    // A live photo is signalled only when the resolved movie size is above zero in both
    // dimensions. The handler gets true here and false when the movie recording ends.
    if (movie.width() > 0 && movie.height() > 0 && livePhotoCaptureHandler_) livePhotoCaptureHandler_(true);
}

void AVCamPhotoCaptureDelegate::willCapturePhoto(const capture::ResolvedPhotoSettings&) {
    if (willCapturePhotoAnimation_) willCapturePhotoAnimation_();
}

// Returns an empty array for a null matte, or when encoding fails, in which case the writer's
// error is logged.
QByteArray PortraitMatteHeifData(const QImage& matte) {
    if (matte.isNull()) return {};
    // The writer keeps the matte's grey levels; the main picture is the same matte in RGBA.
    const platform::HeicMatteFile file =
        platform::EncodeHeicWithPortraitMatte(matte.convertToFormat(QImage::Format_RGBA8888), matte);
    if (file.data.isEmpty()) platform::Warn("cannot write the portrait matte: " + file.error);
    return file.data;
}

void AVCamPhotoCaptureDelegate::didFinishProcessingPhoto(const capture::CapturePhoto* photo,
                                                         const capture::CaptureError* error) {
    // The processing flag is cleared before any check, so it is cleared even when the capture
    // failed.
    if (photoProcessingHandler_) photoProcessingHandler_(false);
    if (error || !photo) {
        platform::Warn("Error capturing photo: " + (error ? error->message : std::string("no photo")));
        return;
    }
    const int exifOrientation = photo->metadataOrientation();
    photoData_ = photo->fileDataRepresentation();
    // A photo without a matte clears any matte data kept from an earlier callback.
    if (!photo->portraitEffectsMatte()) {
        portraitEffectsMatteData_.clear();
        return;
    }
    const capture::PortraitEffectsMatte turned =
        photo->portraitEffectsMatte()->portraitEffectsMatteByApplyingExifOrientation(exifOrientation);
    portraitEffectsMatteData_ = PortraitMatteHeifData(turned.mattingImage());
}

void AVCamPhotoCaptureDelegate::didFinishRecordingLivePhotoMovie(const QString&, const capture::ResolvedPhotoSettings&) {
    if (livePhotoCaptureHandler_) livePhotoCaptureHandler_(false);
}

void AVCamPhotoCaptureDelegate::didFinishProcessingLivePhotoToMovieFile(const QString&,
                                                                        const capture::ResolvedPhotoSettings&,
                                                                        const capture::CaptureError* error) {
    // A failed companion movie is only logged; it does not stop the completion.
    if (error) platform::Log("Error processing Live Photo companion movie: " + error->message);
}

void AVCamPhotoCaptureDelegate::didFinishCapture(const capture::ResolvedPhotoSettings&, const capture::CaptureError* error) {
    if (error)
        platform::Warn("Error capturing photo: " + error->message);
    else if (photoData_.isEmpty())
        platform::Warn("No photo data resource");
    // The completion runs on every path through this method, with or without an error.
    didFinish();
}
