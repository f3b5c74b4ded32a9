#pragma once
// The session's photo output: photo settings, the photos it delivers (file data, orientation
// metadata, portrait effects matte) and the per-photo delegate it calls on a thread of its own,
// in the platform's order: will begin, will capture, did finish processing, did finish capture.
#include "platform/capture/capture_session.h"
#include "platform/dispatch/dispatch.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace capture {

inline constexpr char kVideoCodecTypeHEVC[] = "hvc1";
inline constexpr char kVideoCodecTypeJPEG[] = "jpeg";
inline constexpr uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'

enum class FlashMode : int { Off = 0, On = 1, Auto = 2 };
enum class QualityPrioritization : int { Speed = 1, Balanced = 2, Quality = 3 };

class PhotoSettings {
public:
    // Default settings (JPEG).
    static PhotoSettings photoSettings();
    // Settings for that codec.
    static PhotoSettings photoSettingsWithFormat(const std::string& codec);

    int64_t uniqueID() const { return uniqueID_; }
    const std::string& codec() const { return codec_; }
    FlashMode flashMode() const { return flashMode_; }
    void setFlashMode(FlashMode mode) { flashMode_ = mode; }
    bool isHighResolutionPhotoEnabled() const { return highResolution_; }
    void setHighResolutionPhotoEnabled(bool enabled) { highResolution_ = enabled; }
    std::vector<uint32_t> availablePreviewPhotoPixelFormatTypes() const { return {kPixelFormat32BGRA}; }
    std::optional<uint32_t> previewPhotoFormat() const { return previewFormat_; }
    void setPreviewPhotoFormat(uint32_t pixelFormat) { previewFormat_ = pixelFormat; }
    bool isDepthDataDeliveryEnabled() const { return depth_; }
    void setDepthDataDeliveryEnabled(bool enabled) { depth_ = enabled; }
    bool isPortraitEffectsMatteDeliveryEnabled() const { return matte_; }
    void setPortraitEffectsMatteDeliveryEnabled(bool enabled) { matte_ = enabled; }
    QualityPrioritization photoQualityPrioritization() const { return quality_; }
    void setPhotoQualityPrioritization(QualityPrioritization q) { quality_ = q; }

private:
    explicit PhotoSettings(std::string codec);
    int64_t uniqueID_;
    std::string codec_;
    FlashMode flashMode_ = FlashMode::Off;
    bool highResolution_ = false;
    std::optional<uint32_t> previewFormat_;
    bool depth_ = false, matte_ = false;
    QualityPrioritization quality_ = QualityPrioritization::Balanced;
};

struct ResolvedPhotoSettings {
    int64_t uniqueID = 0;
    QSize livePhotoMovieDimensions{0, 0};
};

// A portrait effects matte: grey levels, white for the person.
class PortraitEffectsMatte {
public:
    explicit PortraitEffectsMatte(QImage mattingImage) : image_(std::move(mattingImage)) {}
    const QImage& mattingImage() const { return image_; }
    // The matte turned by an EXIF orientation tag (1..8), as the photo with that tag is shown.
    PortraitEffectsMatte portraitEffectsMatteByApplyingExifOrientation(int exifOrientation) const;

private:
    QImage image_;
};

class CapturePhoto {
public:
    CapturePhoto(QByteArray fileData, int exifOrientation, std::optional<PortraitEffectsMatte> matte)
        : data_(std::move(fileData)), orientation_(exifOrientation), matte_(std::move(matte)) {}
    const QByteArray& fileDataRepresentation() const { return data_; }
    // The metadata's orientation tag (kCGImagePropertyOrientation).
    int metadataOrientation() const { return orientation_; }
    const std::optional<PortraitEffectsMatte>& portraitEffectsMatte() const { return matte_; }

private:
    QByteArray data_;
    int orientation_;
    std::optional<PortraitEffectsMatte> matte_;
};

struct CaptureError {
    int code = 0;
    std::string message;
};

// The per-photo receiver. Every callback comes on the output's thread, one at a time.
class PhotoCaptureDelegate {
public:
    virtual ~PhotoCaptureDelegate() = default;
    virtual void willBeginCapture(const ResolvedPhotoSettings& settings) {}
    virtual void willCapturePhoto(const ResolvedPhotoSettings& settings) {}
    virtual void didFinishProcessingPhoto(const CapturePhoto* photo, const CaptureError* error) {}
    virtual void didFinishRecordingLivePhotoMovie(const QString& url, const ResolvedPhotoSettings& settings) {}
    virtual void didFinishProcessingLivePhotoToMovieFile(const QString& url, const ResolvedPhotoSettings& settings,
                                                         const CaptureError* error) {}
    virtual void didFinishCapture(const ResolvedPhotoSettings& settings, const CaptureError* error) {}
};

class PhotoOutput {
public:
    PhotoOutput();
    // Waits for the photos under way.
    ~PhotoOutput();
    PhotoOutput(const PhotoOutput&) = delete;
    PhotoOutput& operator=(const PhotoOutput&) = delete;

    bool isHighResolutionCaptureEnabled() const { return highResolution_; }
    void setHighResolutionCaptureEnabled(bool enabled) { highResolution_ = enabled; }
    // No camera here measures depth.
    bool isDepthDataDeliverySupported() const { return false; }
    bool isDepthDataDeliveryEnabled() const { return depth_; }
    void setDepthDataDeliveryEnabled(bool enabled) { depth_ = enabled && isDepthDataDeliverySupported(); }
    // Whether the session's current camera delivers mattes.
    bool isPortraitEffectsMatteDeliverySupported() const;
    bool isPortraitEffectsMatteDeliveryEnabled() const { return matte_; }
    void setPortraitEffectsMatteDeliveryEnabled(bool enabled) {
        matte_ = enabled && isPortraitEffectsMatteDeliverySupported();
    }
    QualityPrioritization maxPhotoQualityPrioritization() const { return quality_; }
    void setMaxPhotoQualityPrioritization(QualityPrioritization q) { quality_ = q; }
    std::vector<std::string> availablePhotoCodecTypes() const { return {kVideoCodecTypeJPEG}; }

    // The video connection (media type "vide"); null for any other.
    Connection* connectionWithMediaType(const std::string& mediaType);

    // Takes a photo from the session's camera. The delegate is not kept alive by the output.
    void capturePhotoWithSettings(const PhotoSettings& settings, std::weak_ptr<PhotoCaptureDelegate> delegate);
    // Waits until every photo requested so far has been delivered.
    void waitForCaptures();

    // Set by the session it is added to.
    void setSession(Session* session) { session_ = session; }

private:
    std::atomic<bool> highResolution_{false}, depth_{false}, matte_{false};
    std::atomic<QualityPrioritization> quality_{QualityPrioritization::Balanced};
    Connection connection_;
    std::atomic<Session*> session_{nullptr};
    platform::SerialQueue queue_{"photo output"};
};

inline constexpr char kMediaTypeVideo[] = "vide";

}  // namespace capture
