#pragma once
// Image utilities: upright redrawing by orientation, scaling, grey conversion, ARGB bitmap
// contexts, masks, resizing without scaling, colour images, slicing, a watermark, a flood fill
// on a pixel map and colours from hex text.
//
// Bitmap contexts made here are ARGB, alpha first and premultiplied (bytes alpha, red, green,
// blue); grey contexts have one byte of grey and no alpha. Objects the "new..." operations
// return belong to the caller (plain values or unique pointers here).
#include "platform/image/drawing_context.h"
#include "platform/image/platform_image.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using platform::DrawingContext;
using platform::PlatformImage;

class BrastowPixelMap;

// Raised for a broken internal assumption, such as an image orientation outside the eight.
class InternalInconsistencyException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class BrastowImageUtilities {
public:
    // scaleAndRotateImage with the image's longer side (in points, truncated).
    static PlatformImage fixRotation(const PlatformImage& image);
    // The image redrawn upright (scale 1) with its longer side maxSide pixels. Throws
    // InternalInconsistencyException ("Invalid image orientation") for an unknown orientation.
    static PlatformImage scaleAndRotateImage(const PlatformImage& image, int maxSide);
    // The bitmap in grey at its pixel size, at the main screen's scale, orientation up.
    static PlatformImage grayscaleImage(const PlatformImage& image);
    // An image of the size (scale 1) filled with the colour, or clear without one.
    static PlatformImage newUIImageWithSize(QSizeF size, const std::optional<QColor>& color);
    // The bitmap in grey at the image's size in points (Grayscale8).
    static QImage newGrayscaleCGImage(const PlatformImage& image);
    // An ARGB context of trunc(size) pixels over the caller's buffer (which must hold
    // trunc(width) * 4 * trunc(height) bytes and outlive the context), or over a buffer of its
    // own when buffer is null. Null, with a message on standard error, when it cannot be made.
    static std::unique_ptr<DrawingContext> newARGBBitmapContextFromSize(QSizeF size, uint8_t* andBuffer);
    static std::unique_ptr<DrawingContext> newARGBBitmapContextFromSize(QSizeF size);
    // The bitmap drawn upright to fill an image of the size (scale 1); high quality (the default)
    // averages whole areas when reducing.
    static PlatformImage scaleImage(const PlatformImage& image, QSizeF toSize);
    static PlatformImage scaleImage(const PlatformImage& image, QSizeF toSize, bool qualityHi);
    // Does nothing.
    static void debugSaveUIImage(const PlatformImage& image, const std::string& toDocumentsFolderWithName);
    // A closed rounded rectangle with corners of the radius.
    static QPainterPath newPathForRoundedRect(QRectF rect, double radius);
    // The image with the mask's alpha applied, at the main screen's scale, orientation up.
    static PlatformImage maskImage(const PlatformImage& image, const PlatformImage& withMask);
    // The image centred unscaled on a new image of the size filled with the colour; the image
    // itself when it already has that size.
    static PlatformImage noScaleResizeImage(const PlatformImage& image, QSizeF toNewSize,
                                            const QColor& backgroundColor);
    // The same with the image drawn at an offset (y up from the bottom edge).
    static PlatformImage noScaleResizeImage(const PlatformImage& image, QSizeF toNewSize,
                                            const QColor& backgroundColor, QPointF offsetPoint);
    // An image of size times the main screen's scale pixels (scale 1) filled with the colour.
    static PlatformImage imageWithColor(const QColor& color, QSizeF andSize);
    // n pieces cut left to right, each at the main screen's scale; empty for n below 1.
    static std::vector<PlatformImage> sliceHorizontalImage(const PlatformImage& image, int intoPieces);
    // Draws the image's bitmap into the square of side width/2 whose far corner is
    // (width, height) in the context's coordinates (the top right in a bitmap context).
    static void watermark(DrawingContext& context, QSizeF forImageSize, const PlatformImage& withImage);
    // Scanline flood fill of the pixels connected to (x, y) that share its value.
    static void seedFill(BrastowPixelMap& map, int atX, int atY, uint32_t withColor);
    // A colour from 3, 6 or 8 hex digits (red, green, blue, alpha), with or without "#".
    static QColor colorFromHexString(const std::string& text);
};

// The bitmap redrawn into an ARGB context of its pixel size (ARGB32 premultiplied); null when
// the context cannot be made.
QImage CopyImageWithAlpha(const QImage& bitmap);
// An image mask from the bitmap's alpha; with flag false the samples are inverted, so that the
// mask lets through where the bitmap is opaque.
platform::ImageMask CreateImageMask(const QImage& bitmap, bool flag);
