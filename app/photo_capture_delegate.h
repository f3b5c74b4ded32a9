#pragma once
// The receiver of one photo of the camera screen: turns the photo output's callbacks into calls
// of its four handlers, keeps the photo's file data and the portrait effects matte (turned to the
// photo's orientation) as HEIF data, and calls its completion once, last.
#include "platform/capture/photo_output.h"

#include <QByteArray>
#include <functional>

class AVCamPhotoCaptureDelegate : public capture::PhotoCaptureDelegate {
public:
    using Animation = std::function<void()>;
    using LivePhotoHandler = std::function<void(bool capturing)>;
    using Completion = std::function<void(AVCamPhotoCaptureDelegate* delegate)>;
    using ProcessingHandler = std::function<void(bool processing)>;

    AVCamPhotoCaptureDelegate(const capture::PhotoSettings& requestedPhotoSettings, Animation willCapturePhotoAnimation,
                              LivePhotoHandler livePhotoCaptureHandler, Completion completionHandler,
                              ProcessingHandler photoProcessingHandler);

    const capture::PhotoSettings& requestedPhotoSettings() const { return requestedPhotoSettings_; }
    // Nil until the photo is processed, and after an error.
    const QByteArray& photoData() const { return photoData_; }
    // HEIF data of the matte; nil without a matte.
    const QByteArray& portraitEffectsMatteData() const { return portraitEffectsMatteData_; }

    void didFinish();

    void willBeginCapture(const capture::ResolvedPhotoSettings& settings) override;
    void willCapturePhoto(const capture::ResolvedPhotoSettings& settings) override;
    void didFinishProcessingPhoto(const capture::CapturePhoto* photo, const capture::CaptureError* error) override;
    void didFinishRecordingLivePhotoMovie(const QString& url, const capture::ResolvedPhotoSettings& settings) override;
    void didFinishProcessingLivePhotoToMovieFile(const QString& url, const capture::ResolvedPhotoSettings& settings,
                                                 const capture::CaptureError* error) override;
    void didFinishCapture(const capture::ResolvedPhotoSettings& settings, const capture::CaptureError* error) override;

private:
    capture::PhotoSettings requestedPhotoSettings_;
    Animation willCapturePhotoAnimation_;
    LivePhotoHandler livePhotoCaptureHandler_;
    Completion completionHandler_;
    ProcessingHandler photoProcessingHandler_;
    QByteArray photoData_;
    QByteArray portraitEffectsMatteData_;
};

// HEIF data whose main picture is the matte (8-bit RGBA) and which carries the same matte as
// its portrait effects matte; empty when it cannot be written.
QByteArray PortraitMatteHeifData(const QImage& matte);
