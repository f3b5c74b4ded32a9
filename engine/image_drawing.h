#pragma once
// Drawing operations on platform images: scaling to fit or fill a size, redrawing and
// rescaling, cropping, filled placeholder images, black shapes and two negative images. Each
// returns a new image and leaves its arguments unchanged; a nil image or an empty size gives
// a nil image. Unless said otherwise the new image has scale 1, so points are pixels.
#include "platform/image/platform_image.h"

#include <QColor>
#include <QRectF>
#include <QSizeF>

using platform::PlatformImage;

namespace Drawing {

// The red negative with contrast k, on a premultiplied RGBA copy of the bitmap drawn at the
// image's size: c := clamp(trunc((R - 127) * k + 127), 0, 255); red := 255 - c, green and blue
// := 0, alpha kept. With a matte and k = 1.5 this gives the subject mask (red 0 on the subject).
PlatformImage negativeImageRedContrast(const PlatformImage& image, float k);
// Red, green and blue inverted (255 - v), alpha kept, on the same kind of copy.
PlatformImage negativeImage(const PlatformImage& image);
// The bitmap drawn to fill the size, upright; the orientation is not applied.
PlatformImage scaleToSize(const PlatformImage& image, QSizeF size);
// The part of the bitmap inside the rectangle (bitmap pixels), with the given scale and the
// image's orientation; nil when the rectangle misses the bitmap.
PlatformImage croppedImage(const PlatformImage& image, QRectF rect, float scale);
PlatformImage croppedImage(const PlatformImage& image, QRectF rect);
// The same bitmap and orientation with another scale (no pixels copied).
PlatformImage setScale(const PlatformImage& image, float scale);

// An upright copy at the image's size in points (scale 1).
PlatformImage Copy(const PlatformImage& image);
// An image of `scaledToSize` with the image drawn upright into `inRect`. With scaleRetina on a
// main screen of scale exactly 2 the image is opaque at scale 2; otherwise not opaque, scale 1.
PlatformImage imageWithImage(const PlatformImage& image, QSizeF scaledToSize, QRectF inRect, bool scaleRetina);
PlatformImage imageWithImage(const PlatformImage& image, QSizeF scaledToSize, QRectF inRect);

// The target sizes of the fit and fill forms of imageWithImage.
struct ScaledToFitToSize {
    QSizeF size;
};
struct ScaledToFillToSize {
    QSizeF size;
};
// Fit: the whole image scaled by the smaller ratio; the result has the scaled size (no padding).
PlatformImage imageWithImage(const PlatformImage& image, ScaledToFitToSize target);
// Fill: an image of the target size with the image scaled by the larger ratio and centred on the
// axis that overflows; the overflow is cut off.
PlatformImage imageWithImage(const PlatformImage& image, ScaledToFillToSize target);

// An image of the rectangle's size at the main screen's scale, not opaque, with the rectangle
// filled with the colour.
PlatformImage imageWithColor(const QColor& color, QRectF andBounds);
// White images of the size (scale 1) with a black ellipse, rectangle or rounded rectangle
// inset by the border on every side.
PlatformImage BlackCircleImage(QSizeF size, float BorderSize);
PlatformImage BlackRectangleImage(QSizeF size, float BorderSize);
PlatformImage BlackRoundRectangleImage(QSizeF size, float BorderSize, float Radius);

}  // namespace Drawing
