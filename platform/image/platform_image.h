#pragma once
// An immutable picture of the platform: a shared bitmap, its size in points, its scale and
// its orientation. Copies share the pixels. A default-constructed image is "nil".

#include <QImage>
#include <QSizeF>
#include <string>

namespace platform {

// The eight orientations of a photo, with the platform's numbering.
enum class ImageOrientation : int {
    Up = 0,
    Down = 1,
    Left = 2,
    Right = 3,
    UpMirrored = 4,
    DownMirrored = 5,
    LeftMirrored = 6,
    RightMirrored = 7,
};

bool IsValidOrientation(int value);
// The orientation an EXIF orientation tag (1..8) stands for; Up for anything else.
ImageOrientation OrientationFromExif(int exifValue);
int ExifFromOrientation(ImageOrientation orientation);
// True for Left, Right and their mirrored forms: width and height swap when drawn.
bool OrientationSwapsSides(ImageOrientation orientation);

class PlatformImage {
public:
    PlatformImage() = default;
    // The bitmap is stored as given (it is not turned by the orientation).
    explicit PlatformImage(QImage bitmap, double scale = 1.0,
                           ImageOrientation orientation = ImageOrientation::Up);

    bool isNull() const { return bitmap_.isNull(); }
    explicit operator bool() const { return !isNull(); }

    const QImage& bitmap() const { return bitmap_; }
    double scale() const { return scale_; }
    ImageOrientation orientation() const { return orientation_; }

    // Size in points as drawn: the bitmap's pixel size, sides swapped for the turned
    // orientations, divided by the scale.
    QSizeF size() const;
    double width() const { return size().width(); }
    double height() const { return size().height(); }

    // The bitmap turned upright by its orientation (pixels, scale unchanged).
    QImage uprightBitmap() const;

    PlatformImage withScale(double scale) const;
    PlatformImage withOrientation(ImageOrientation orientation) const;

private:
    QImage bitmap_;
    double scale_ = 1.0;
    ImageOrientation orientation_ = ImageOrientation::Up;
};

// The transform that draws a bitmap of the given pixel size upright for an orientation.
QTransform OrientationTransform(ImageOrientation orientation, int pixelWidth, int pixelHeight);

// The main screen's scale (points to pixels); 1 by default, set by the application or tests.
double MainScreenScale();
void SetMainScreenScale(double scale);

}  // namespace platform
