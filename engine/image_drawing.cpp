/*
 * Builds each Drawing result by creating a drawing context, drawing the source or a shape into it
 * and taking the context's pixels as a new image; a null source or a context that cannot be made
 * gives a null image. The two negatives share RedrawnRgba, which draws the bitmap into an RGBA
 * context and then rewrites every pixel's bytes in place through a callback. The black shape
 * images share WhiteImageWithBlack, which fills the whole size white and then a path, inset by
 * Inset, black. The fit and fill forms of imageWithImage only work out a size and a rectangle and
 * hand them to the rectangle form.
 */
#include "engine/image_drawing.h"

#include "engine/image_utilities.h"
#include "platform/image/drawing_context.h"

#include <algorithm>
#include <cmath>

using platform::DrawingContext;
using platform::PixelLayout;

namespace Drawing {

namespace {

// The bitmap drawn at the image's size (points, truncated) into a zeroed premultiplied RGBA
// context; every pixel then passes through `change` (bytes red, green, blue, alpha).
template <class Change>
PlatformImage RedrawnRgba(const PlatformImage& image, Change&& change) {
    if (image.isNull()) return PlatformImage();
    const int w = static_cast<int>(image.width());
    const int h = static_cast<int>(image.height());
    auto context = DrawingContext::CreateBitmap(w, h, PixelLayout::RGBAPremultipliedLast);
    if (!context) return PlatformImage();
    context->drawBitmap(QRectF(0, 0, w, h), image.bitmap());
    // Rows are stepped by the context's bytesPerRow, so any padding at the end of a row is
    // skipped; within a row each pixel is four bytes, red first, edited in place by change.
    for (int y = 0; y < h; ++y) {
        uint8_t* p = context->data() + y * context->bytesPerRow();
        for (int x = 0; x < w; ++x, p += 4) change(p);
    }
    return PlatformImage(context->makeBitmap(), 1.0);
}

PlatformImage WhiteImageWithBlack(QSizeF size, const QPainterPath& shape) {
    auto context = DrawingContext::CreateImageContext(size, false, 1.0);
    if (!context) return PlatformImage();
    context->setFillColor(Qt::white);
    context->fillRect(QRectF(QPointF(0, 0), size));
    context->setFillColor(Qt::black);
    context->fillPath(shape);
    return context->makeImage();
}

// Every side moves in by border: a size of 100x80 with border 10 gives the rectangle from (10, 10)
// to (90, 70).
QRectF Inset(QSizeF size, float border) {
    return QRectF(QPointF(0, 0), size).adjusted(border, border, -border, -border);
}

}  // namespace

PlatformImage negativeImageRedContrast(const PlatformImage& image, float k) {
    return RedrawnRgba(image, [k](uint8_t* p) {
        // With k = 1.5 a red of 200 gives (200 - 127) * 1.5 + 127 = 236.5, truncated to 236, so
        // red becomes 19; a red of 20 gives -33.5, truncated to -33 and clamped to 0, so red
        // becomes 255.
        float v = (static_cast<float>(p[0]) - 127.0f) * k + 127.0f;
        v = std::trunc(v);
        if (!(v >= 0.0f)) v = 0.0f;  // also for NaN
        if (v > 255.0f) v = 255.0f;
        p[0] = static_cast<uint8_t>(255 - static_cast<int>(v));
        p[1] = 0;
        p[2] = 0;
    });
}

PlatformImage negativeImage(const PlatformImage& image) {
    return RedrawnRgba(image, [](uint8_t* p) {
        // Each colour byte becomes 255 minus itself, so 30 becomes 225; the alpha byte p[3] is not
        // touched.
        p[0] = uint8_t(255 - p[0]);
        p[1] = uint8_t(255 - p[1]);
        p[2] = uint8_t(255 - p[2]);
    });
}

PlatformImage scaleToSize(const PlatformImage& image, QSizeF size) {
    if (image.isNull()) return PlatformImage();
    auto context = DrawingContext::CreateImageContext(size, false, 1.0);
    if (!context) return PlatformImage();
    context->flipVertical(size.height());
    context->drawBitmap(QRectF(QPointF(0, 0), size), image.bitmap());
    return context->makeImage();
}

PlatformImage croppedImage(const PlatformImage& image, QRectF rect, float scale) {
    // SubImage works in bitmap pixels; a null part, as when the rectangle misses the bitmap, gives
    // a null image.
    QImage part = platform::SubImage(image.bitmap(), rect);
    if (part.isNull()) return PlatformImage();
    return PlatformImage(std::move(part), scale, image.orientation());
}

PlatformImage croppedImage(const PlatformImage& image, QRectF rect) { return croppedImage(image, rect, 1.0f); }

PlatformImage setScale(const PlatformImage& image, float scale) { return image.withScale(scale); }

PlatformImage Copy(const PlatformImage& image) {
    if (image.isNull()) return PlatformImage();
    auto context = DrawingContext::CreateImageContext(image.size(), false, 1.0);
    if (!context) return PlatformImage();
    // The image itself, not its bare bitmap, is drawn, into a context of its size in points at
    // scale 1.
    context->drawImage(QRectF(QPointF(0, 0), image.size()), image);
    return context->makeImage();
}

PlatformImage imageWithImage(const PlatformImage& image, QSizeF size, QRectF rect, bool scaleRetina) {
    if (image.isNull()) return PlatformImage();
    // Scale 2 only when asked and the main screen's scale is exactly 2.0; on a screen of scale 3
    // the result is still scale 1.
    const bool retina = scaleRetina && platform::MainScreenScale() == 2.0;
    auto context = DrawingContext::CreateImageContext(size, retina, retina ? 2.0 : 1.0);
    if (!context) return PlatformImage();
    context->drawImage(rect, image);
    return context->makeImage();
}

PlatformImage imageWithImage(const PlatformImage& image, QSizeF size, QRectF rect) {
    return imageWithImage(image, size, rect, false);
}

PlatformImage imageWithImage(const PlatformImage& image, ScaledToFitToSize target) {
    // A zero width or height would make the ratios below divide by zero, so such an image gives a
    // null image.
    if (image.isNull() || !(image.width() > 0 && image.height() > 0)) return PlatformImage();
    // The smaller ratio keeps the whole image inside: 400x200 into 100x100 gives ratios 0.25 and
    // 0.5, r = 0.25 and a result of 100x50.
    const double r = std::min(target.size.width() / image.width(), target.size.height() / image.height());
    const QSizeF size(r * image.width(), r * image.height());
    return imageWithImage(image, size, QRectF(QPointF(0, 0), size));
}

PlatformImage imageWithImage(const PlatformImage& image, ScaledToFillToSize target) {
    if (image.isNull() || !(image.width() > 0 && image.height() > 0)) return PlatformImage();
    const double W = target.size.width(), H = target.size.height();
    const double widthRatio = W / image.width(), heightRatio = H / image.height();
    const double r = std::max(widthRatio, heightRatio);
    const QSizeF drawn(r * image.width(), r * image.height());
    // The larger ratio covers the target: 400x200 into 100x100 gives ratios 0.25 and 0.5, r = 0.5
    // and a drawn size of 200x100; the width ratio is not the larger, so the origin is (-50, 0)
    // and 50 is cut from each side.
    const QPointF origin = widthRatio > heightRatio ? QPointF(0, (H - drawn.height()) / 2)
                                                    : QPointF((W - drawn.width()) / 2, 0);
    return imageWithImage(image, target.size, QRectF(origin, drawn));
}

PlatformImage imageWithColor(const QColor& color, QRectF andBounds) {
    auto context = DrawingContext::CreateImageContext(andBounds.size(), false, 0);
    if (!context) return PlatformImage();
    context->setFillColor(color);
    context->fillRect(andBounds);
    return context->makeImage();
}

PlatformImage BlackCircleImage(QSizeF size, float border) {
    QPainterPath shape;
    shape.addEllipse(Inset(size, border));
    return WhiteImageWithBlack(size, shape);
}

PlatformImage BlackRectangleImage(QSizeF size, float border) {
    QPainterPath shape;
    shape.addRect(Inset(size, border));
    return WhiteImageWithBlack(size, shape);
}

PlatformImage BlackRoundRectangleImage(QSizeF size, float border, float radius) {
    const QPainterPath shape = BrastowImageUtilities::newPathForRoundedRect(Inset(size, border), radius);
    return WhiteImageWithBlack(size, shape);
}

}  // namespace Drawing
