/*
 * Implements the orientation helpers and PlatformImage, which keeps its bitmap exactly as stored
 * together with a scale and an orientation, and applies the orientation only when size() or
 * uprightBitmap() is asked for. EXIF tag values 1..8 map to and from the enum's own 0..7
 * numbering. OrientationSwapsSides decides when width and height trade places, and
 * OrientationTransform gives the matrix that carries pixel coordinates upright. withScale and
 * withOrientation build a new image over the same implicitly shared QImage. The main screen scale
 * is one process-wide atomic value, so any thread may read it.
 */
#include "platform/image/platform_image.h"

#include <QTransform>
#include <atomic>
#include <utility>

namespace platform {

// The enum runs 0..7 (Up through RightMirrored); an EXIF number must go through
// OrientationFromExif instead.
bool IsValidOrientation(int value) { return value >= 0 && value <= 7; }

ImageOrientation OrientationFromExif(int exifValue) {
    switch (exifValue) {
    case 1: return ImageOrientation::Up;
    case 2: return ImageOrientation::UpMirrored;
    case 3: return ImageOrientation::Down;
    case 4: return ImageOrientation::DownMirrored;
    case 5: return ImageOrientation::LeftMirrored;
    case 6: return ImageOrientation::Right;
    case 7: return ImageOrientation::RightMirrored;
    case 8: return ImageOrientation::Left;
    // Tag 0 or anything past 8 (an absent or damaged tag) shows the picture as stored.
    default: return ImageOrientation::Up;
    }
}

int ExifFromOrientation(ImageOrientation orientation) {
    switch (orientation) {
    case ImageOrientation::Up: return 1;
    case ImageOrientation::UpMirrored: return 2;
    case ImageOrientation::Down: return 3;
    case ImageOrientation::DownMirrored: return 4;
    case ImageOrientation::LeftMirrored: return 5;
    case ImageOrientation::Right: return 6;
    case ImageOrientation::RightMirrored: return 7;
    case ImageOrientation::Left: return 8;
    }
    // Reached only for an int cast outside the eight enumerators; 1 is EXIF's as-stored value.
    return 1;
}

bool OrientationSwapsSides(ImageOrientation orientation) {
    switch (orientation) {
    case ImageOrientation::Left:
    case ImageOrientation::Right:
    case ImageOrientation::LeftMirrored:
    case ImageOrientation::RightMirrored:
        return true;
    default:
        return false;
    }
}

PlatformImage::PlatformImage(QImage bitmap, double scale, ImageOrientation orientation)
    : bitmap_(std::move(bitmap)), scale_(scale > 0 ? scale : 1.0), orientation_(orientation) {}

QSizeF PlatformImage::size() const {
    if (isNull()) return {0, 0};
    double w = bitmap_.width(), h = bitmap_.height();
    // Example: a 4000 x 3000 bitmap with orientation Right and scale 2 gives 1500 x 2000 points.
    if (OrientationSwapsSides(orientation_)) std::swap(w, h);
    return {w / scale_, h / scale_};
}

// QTransform(m11, m12, m21, m22, dx, dy) maps (x, y) to (m11 x + m21 y + dx, m12 x + m22 y + dy);
// for Right that is (h - y, x), so a 4 x 3 bitmap's corner (0, 0) lands at (3, 0) of a 3 x 4
// upright picture.
QTransform OrientationTransform(ImageOrientation orientation, int w, int h) {
    // Maps bitmap pixel coordinates to upright coordinates.
    switch (orientation) {
    case ImageOrientation::Up: return QTransform();
    case ImageOrientation::Down: return QTransform(-1, 0, 0, -1, w, h);
    case ImageOrientation::Left: return QTransform(0, -1, 1, 0, 0, w);   // turned 90 degrees anticlockwise
    case ImageOrientation::Right: return QTransform(0, 1, -1, 0, h, 0);  // turned 90 degrees clockwise
    case ImageOrientation::UpMirrored: return QTransform(-1, 0, 0, 1, w, 0);
    case ImageOrientation::DownMirrored: return QTransform(1, 0, 0, -1, 0, h);
    case ImageOrientation::LeftMirrored: return QTransform(0, 1, 1, 0, 0, 0);      // transposed
    case ImageOrientation::RightMirrored: return QTransform(0, -1, -1, 0, h, w);  // transposed the other way
    }
    return QTransform();
}

QImage PlatformImage::uprightBitmap() const {
    // Up returns the shared bitmap without copying pixels; FastTransformation is exact for quarter
    // turns and mirrors because no pixel falls between two others.
    if (isNull() || orientation_ == ImageOrientation::Up) return bitmap_;
    return bitmap_.transformed(OrientationTransform(orientation_, bitmap_.width(), bitmap_.height()),
                               Qt::FastTransformation);
}

PlatformImage PlatformImage::withScale(double scale) const {
    return PlatformImage(bitmap_, scale, orientation_);
}

PlatformImage PlatformImage::withOrientation(ImageOrientation orientation) const {
    return PlatformImage(bitmap_, scale_, orientation);
}

namespace {
std::atomic<double> g_mainScreenScale{1.0};
}

double MainScreenScale() { return g_mainScreenScale.load(); }
// Non-positive scales become 1, the same rule the constructor keeps.
void SetMainScreenScale(double scale) { g_mainScreenScale.store(scale > 0 ? scale : 1.0); }

}  // namespace platform
