#pragma once
// Reading photos (JPEG, PNG, HEIC) into platform images and writing PNG and JPEG.
// The EXIF orientation is kept as the image's orientation, not applied to the pixels.
#include "platform/image/platform_image.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <string>

namespace platform {

// Pictures larger than this many pixels are refused before decoding.
constexpr long long kMaxImagePixels = 100'000'000;

// Whether a decoded picture of dw x dh can be the one a file announced as aw x ah: both sizes
// real and within the pixel bound, and apart by no more than a codec's block padding per side.
bool DecodedSizeMatches(long long aw, long long ah, long long dw, long long dh);

// Why a picture did not open, in the words a person can act on.
enum class ImageReadFailure {
    None,
    Unreadable,   // the file cannot be read (gone, no permission, not a regular file)
    NotAPicture,  // no picture format this program reads
    Damaged,      // a picture file cut short or damaged
    TooLarge,     // more pixels (or bytes) than a photo this program takes
};

struct ImageReadResult {
    PlatformImage image;  // nil on failure
    std::string error;    // a clear message when image is nil
    bool tooLarge = false;  // refused for its pixel count (kMaxImagePixels)
    ImageReadFailure failure = ImageReadFailure::None;
};

// The most of a file the readers look at: no photo within the pixel bound needs more (8 bytes a
// pixel, stored uncompressed). Data after a picture's end (a JPEG's or PNG's trailer, padding)
// is not read.
constexpr qint64 kMaxPhotoFileBytes = 1LL << 30;
// The most read into memory whole (a HEIC, a BMP, a GIF; the matte's HEIC).
constexpr qint64 kMaxWholeReadBytes = 1LL << 29;

// Reads a JPEG and PNG from the file as it decodes (never the whole file first); other
// formats are read whole, up to kMaxWholeReadBytes. Only regular files are opened.
ImageReadResult ReadImageFile(const QString& path);
ImageReadResult ReadImageData(const QByteArray& data);
// A photo, read as above with its transparency put on white: what shows, what the detector and
// the effects see is one opaque picture, never the black of empty pixels. (Bundle pictures and
// mattes keep their alpha: they are read with the two above.)
ImageReadResult ReadPhotoFile(const QString& path);
ImageReadResult ReadPhotoData(const QByteArray& data);
// A premultiplied RGBA bitmap composited over white in its own memory: a pixel of colour c at
// opacity a becomes c * a + 255 * (1 - a), rounded to the nearest, and opaque.
void PutOnWhite(QImage& premultipliedRgba);
// The bytes of a photo file a reader of its picture (and its portrait matte) needs: a JPEG up to
// its end-of-image marker, a HEIF up to its last box, other files whole; empty with the reason
// when the file cannot be read or is larger than kMaxWholeReadBytes.
QByteArray ReadPhotoFileData(const QString& path, ImageReadResult* failure = nullptr);
// The first bytes of a regular file (enough for a picture's header), or empty.
QByteArray ReadPhotoFileHead(const QString& path, qint64 bytes = 1 << 18);
// The size of the picture as its file's header gives it (as stored, before any orientation),
// without decoding it; invalid when the data does not say.
QSize StoredPictureSize(const QByteArray& data);

// Both write all or nothing: on failure (a full disk, say) the file at the path is as it was and no
// partial file remains.
bool WritePng(const PlatformImage& image, const QString& path);
bool WriteJpeg(const PlatformImage& image, const QString& path, int quality = 90);

}  // namespace platform
