#pragma once
// Reading photos (JPEG, PNG, HEIC) into platform images and writing PNG and JPEG.
// The EXIF orientation is kept as the image's orientation, not applied to the pixels.
#include "platform/image/platform_image.h"

#include <QByteArray>
#include <QString>
#include <string>

namespace platform {

// Pictures larger than this many pixels are refused before decoding.
constexpr long long kMaxImagePixels = 100'000'000;

// Whether a decoded picture of dw x dh can be the one a file announced as aw x ah: both sizes
// real and within the pixel bound, and apart by no more than a codec's block padding per side.
bool DecodedSizeMatches(long long aw, long long ah, long long dw, long long dh);

struct ImageReadResult {
    PlatformImage image;  // nil on failure
    std::string error;    // a clear message when image is nil
    bool tooLarge = false;  // refused for its pixel count (kMaxImagePixels)
};

ImageReadResult ReadImageFile(const QString& path);
ImageReadResult ReadImageData(const QByteArray& data);

// Both write all or nothing: on failure (a full disk, say) the file at the path is as it was and no
// partial file remains.
bool WritePng(const PlatformImage& image, const QString& path);
bool WriteJpeg(const PlatformImage& image, const QString& path, int quality = 90);

}  // namespace platform
