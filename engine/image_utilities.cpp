/*
 * Implements BrastowImageUtilities and two helpers as drawing-context work: most functions create
 * a context, set its transform, fill or blend mode, draw a bitmap and return the context's pixels
 * as a new image, or a null image when the context cannot be made. scaleAndRotateImage turns an
 * image's orientation into an affine transform on a canvas bounded by a longest side; fixRotation
 * calls it with the image's own longer side in points. maskImage combines CreateImageMask with
 * CopyImageWithAlpha, and sliceHorizontalImage reuses one context from
 * newARGBBitmapContextFromSize for every piece. seedFill is a scan-line flood fill on a
 * BrastowPixelMap, and colorFromHexString parses hex text into an RGBA colour.
 */
#include "engine/image_utilities.h"

#include "engine/pixel_map.h"
#include "platform/foundation/log.h"

#include <QTransform>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using platform::ImageOrientation;
using platform::MainScreenScale;
using platform::PixelLayout;

namespace {

// Writes only while platform tracing is on, and flushes at once so the message is not held in a
// buffer.
void ReportContextFailure(const char* message) {
    if (!platform::TraceOn()) return;
    std::fputs(message, stderr);
    std::fflush(stderr);
}

}  // namespace

PlatformImage BrastowImageUtilities::fixRotation(const PlatformImage& image) {
    const QSizeF size = image.size();
    return scaleAndRotateImage(image, static_cast<int>(std::max(size.width(), size.height())));
}

PlatformImage BrastowImageUtilities::scaleAndRotateImage(const PlatformImage& image, int maxSide) {
    const QImage& bitmap = image.bitmap();
    const double w = bitmap.width();
    const double h = bitmap.height();
    const double m = maxSide;
    QSizeF bounds;
    // The longer side of the bitmap becomes maxSide and the other keeps the aspect, truncated:
    // 4000x2000 with maxSide 1000 gives bounds 1000x500, 2000x4000 gives 500x1000, and a square
    // takes the else branch as 1000x1000; a zero height gives width 0.
    if (h > 0 && w / h > 1)
        bounds = QSizeF(m, std::trunc(m / (w / h)));
    else
        bounds = QSizeF(h > 0 ? std::trunc((w / h) * m) : 0.0, m);
    const double scaleW = w > 0 ? bounds.width() / w : 0.0;
    const double scaleH = h > 0 ? bounds.height() / h : 0.0;

    const ImageOrientation orientation = image.orientation();
    QTransform transform;
    bool swapped = false;
    // Each orientation value picks a transform in bitmap pixels; values 2, 3, 6 and 7 turn the
    // bitmap a quarter turn and mark the canvas's sides as swapped.
    switch (static_cast<int>(orientation)) {
    case 0: break;
    case 1: transform.translate(w, h); transform.rotate(180); break;
    case 2: transform.translate(0, w); transform.rotate(270); swapped = true; break;
    case 3: transform.translate(h, 0); transform.rotate(90); swapped = true; break;
    case 4: transform.translate(w, 0); transform.scale(-1, 1); break;
    case 5: transform.translate(0, h); transform.scale(1, -1); break;
    case 6: transform.translate(h, w); transform.scale(-1, 1); transform.rotate(270); swapped = true; break;
    case 7: transform.scale(-1, 1); transform.rotate(90); swapped = true; break;
    // The orientation is checked before the null test below, so an out-of-range value throws even
    // for a null image.
    default: throw InternalInconsistencyException("Invalid image orientation");
    }
    if (image.isNull()) return PlatformImage();
    // A swapped orientation transposes the canvas: bounds of 1000x500 give a 500x1000 context.
    const QSizeF contextSize = swapped ? bounds.transposed() : bounds;

    auto context = DrawingContext::CreateImageContext(contextSize, false, 1.0);
    if (!context) return PlatformImage();
    context->clearRect(QRectF(0, 0, image.width(), image.height()));
    // Left and Right mirror x and shift by the bitmap's height; every other orientation mirrors y
    // and shifts by the height, or by the width when swapped; the scale also maps bitmap pixels to
    // the bounded size.
    if (orientation == ImageOrientation::Left || orientation == ImageOrientation::Right) {
        context->scale(-scaleW, scaleH);
        context->translate(-h, 0);
    } else {
        context->scale(scaleW, -scaleH);
        // The turned mirrored forms span the bitmap's width along y.
        context->translate(0, swapped ? -w : -h);
    }
    // The orientation transform is concatenated after the scale, so its translations work in
    // unscaled bitmap pixels, w and h.
    context->concat(transform);
    context->drawBitmap(QRectF(0, 0, w, h), bitmap);
    return context->makeImage();
}

PlatformImage BrastowImageUtilities::grayscaleImage(const PlatformImage& image) {
    const QImage& bitmap = image.bitmap();
    // A one-channel grey bitmap of the bitmap's pixel size; the result takes the main screen's
    // scale and is marked Up whatever the source's orientation.
    auto context = DrawingContext::CreateBitmap(bitmap.width(), bitmap.height(), PixelLayout::Grey);
    if (!context) return PlatformImage();
    context->drawBitmap(QRectF(0, 0, bitmap.width(), bitmap.height()), bitmap);
    return PlatformImage(context->makeBitmap(), MainScreenScale(), ImageOrientation::Up);
}

PlatformImage BrastowImageUtilities::newUIImageWithSize(QSizeF size, const std::optional<QColor>& color) {
    auto context = DrawingContext::CreateImageContext(size, false, 1.0);
    if (!context) return PlatformImage();
    // Without a colour nothing is filled, so the image is what the fresh context holds.
    if (color) {
        context->setFillColor(*color);
        context->fillRect(QRectF(QPointF(0, 0), size));
    }
    return context->makeImage();
}

QImage BrastowImageUtilities::newGrayscaleCGImage(const PlatformImage& image) {
    // Unlike grayscaleImage this sizes by the image's points, truncated, not by its bitmap's
    // pixels, and returns the bare bitmap.
    const int w = static_cast<int>(image.width());
    const int h = static_cast<int>(image.height());
    auto context = DrawingContext::CreateBitmap(w, h, PixelLayout::Grey);
    if (!context) return QImage();
    context->drawBitmap(QRectF(0, 0, w, h), image.bitmap());
    return context->makeBitmap();
}

std::unique_ptr<DrawingContext> BrastowImageUtilities::newARGBBitmapContextFromSize(QSizeF size,
                                                                                   uint8_t* buffer) {
    // The size is truncated, so 100.9x50.2 gives 100x50; a side that is zero, negative, NaN or
    // beyond kMaxContextSide gives null with a message.
    const double tw = std::trunc(size.width()), th = std::trunc(size.height());
    if (!(tw > 0 && th > 0 && tw <= platform::kMaxContextSide && th <= platform::kMaxContextSide)) {
        ReportContextFailure("Context not created!");
        return nullptr;
    }
    const int w = static_cast<int>(tw), h = static_cast<int>(th);
    // Four bytes per pixel with no row padding, so a caller's buffer must hold bytesPerRow * h
    // bytes: 400 * 50 = 20000 for 100x50.
    const qsizetype bytesPerRow = qsizetype(w) * 4;
    uint8_t* ownBuffer = nullptr;
    if (!buffer) {
        ownBuffer = static_cast<uint8_t*>(std::calloc(size_t(bytesPerRow) * size_t(h), 1));
        if (!ownBuffer) {
            ReportContextFailure("Memory not allocated!");
            return nullptr;
        }
    }
    // std::free is passed as the release only for the buffer allocated here; a buffer from the
    // caller gets none and stays the caller's.
    auto context = DrawingContext::CreateBitmap(w, h, PixelLayout::ARGBPremultipliedFirst,
                                                buffer ? buffer : ownBuffer, bytesPerRow,
                                                ownBuffer ? std::free : nullptr);
    // On failure the buffer allocated here is freed; with a caller's buffer ownBuffer is null and
    // the free does nothing.
    if (!context) {
        std::free(ownBuffer);
        ReportContextFailure("Context not created!");
    }
    return context;
}

std::unique_ptr<DrawingContext> BrastowImageUtilities::newARGBBitmapContextFromSize(QSizeF size) {
    return newARGBBitmapContextFromSize(size, nullptr);
}

PlatformImage BrastowImageUtilities::scaleImage(const PlatformImage& image, QSizeF toSize) {
    return scaleImage(image, toSize, true);
}

PlatformImage BrastowImageUtilities::scaleImage(const PlatformImage& image, QSizeF size, bool qualityHi) {
    const QImage& bitmap = image.bitmap();
    auto context = DrawingContext::CreateImageContext(size, false, 1.0);
    if (!context) return PlatformImage();
    const double pw = bitmap.width(), ph = bitmap.height();
    if (pw > 0 && ph > 0) {
        // The scale maps bitmap pixels to the target and negates y, and the translate by -ph moves
        // the drawn bitmap back into view: a 200x100 bitmap into 100x100 scales by 0.5 and -1; an
        // empty bitmap gets no transform.
        context->scale(size.width() / pw, -size.height() / ph);
        context->translate(0, -ph);
    }
    // scaleImage(image, size) passes true, so only an explicit false keeps the context's default
    // interpolation.
    if (qualityHi) context->setInterpolationQuality(platform::InterpolationQuality::High);
    context->drawBitmap(QRectF(0, 0, pw, ph), bitmap);
    return context->makeImage();
}

// A no-op: nothing is saved and both arguments are ignored.
void BrastowImageUtilities::debugSaveUIImage(const PlatformImage&, const std::string&) {}

QPainterPath BrastowImageUtilities::newPathForRoundedRect(QRectF rect, double radius) {
    // Straight edges run between the inner rectangle's corners and each arc turns at an outer
    // corner: (0, 0, 100, 60) with radius 10 gives a top edge from x 10 to x 90.
    const QRectF outer = rect.normalized();
    const QRectF inner = outer.adjusted(radius, radius, -radius, -radius);
    QPainterPath path;
    path.moveTo(inner.left(), outer.top());
    path.lineTo(inner.right(), outer.top());
    platform::AddArcToPoint(path, outer.topRight(), QPointF(outer.right(), inner.top()), radius);
    path.lineTo(outer.right(), inner.bottom());
    platform::AddArcToPoint(path, outer.bottomRight(), QPointF(inner.right(), outer.bottom()), radius);
    path.lineTo(inner.left(), outer.bottom());
    platform::AddArcToPoint(path, outer.bottomLeft(), QPointF(outer.left(), inner.bottom()), radius);
    path.lineTo(outer.left(), inner.top());
    platform::AddArcToPoint(path, outer.topLeft(), QPointF(inner.left(), outer.top()), radius);
    path.closeSubpath();
    return path;
}

PlatformImage BrastowImageUtilities::maskImage(const PlatformImage& image, const PlatformImage& withMask) {
    // flag false makes CreateImageMask invert its samples, so where withMask is opaque the mask
    // sample is 0.
    const platform::ImageMask mask = CreateImageMask(withMask.bitmap(), false);
    QImage bitmap = image.bitmap();
    // A bitmap without an alpha channel is first redrawn into a premultiplied ARGB copy.
    if (!bitmap.isNull() && !bitmap.hasAlphaChannel()) bitmap = CopyImageWithAlpha(bitmap);
    QImage masked = platform::ImageWithMask(bitmap, mask);
    if (masked.isNull()) return PlatformImage();
    return PlatformImage(std::move(masked), MainScreenScale(), ImageOrientation::Up);
}

PlatformImage BrastowImageUtilities::noScaleResizeImage(const PlatformImage& image, QSizeF size,
                                                        const QColor& backgroundColor) {
    // The same size returns the very image; otherwise it is centred: 300x200 into 200x200 gives
    // offset (-50, 0), cutting 50 from each side, and 100x100 into 200x200 gives (50, 50).
    if (image.size() == size) return image;
    const QPointF offset(-std::trunc((image.width() - size.width()) / 2),
                         -std::trunc((image.height() - size.height()) / 2));
    return noScaleResizeImage(image, size, backgroundColor, offset);
}

PlatformImage BrastowImageUtilities::noScaleResizeImage(const PlatformImage& image, QSizeF size,
                                                        const QColor& backgroundColor, QPointF offset) {
    if (image.size() == size) return image;
    auto context = DrawingContext::CreateImageContext(size, false, 0);
    if (!context) return PlatformImage();
    // The background is filled before the flip; the image is then drawn at offset in the flipped
    // space, without scaling.
    context->setFillColor(backgroundColor);
    context->fillRect(QRectF(QPointF(0, 0), size));
    context->flipVertical(size.height());
    context->drawBitmap(QRectF(offset, image.size()), image.bitmap());
    return context->makeImage();
}

PlatformImage BrastowImageUtilities::imageWithColor(const QColor& color, QSizeF size) {
    // The size in points is multiplied by the main screen's scale and drawn at scale 1: on a
    // scale-2 screen a 50x20 request gives a 100x40 image.
    const QSizeF pixels = size * MainScreenScale();
    auto context = DrawingContext::CreateImageContext(pixels, false, 1.0);
    if (!context) return PlatformImage();
    context->setFillColor(color);
    context->fillRect(QRectF(QPointF(0, 0), pixels));
    return context->makeImage();
}

std::vector<PlatformImage> BrastowImageUtilities::sliceHorizontalImage(const PlatformImage& image, int n) {
    std::vector<PlatformImage> pieces;
    if (n < 1 || image.isNull()) return pieces;
    const double s = MainScreenScale();
    // Piece rectangles are s times the points, truncated: with s = 2, 300x100 points and n = 4
    // each piece is 150x200 at x 0, 150, 300 and 450; with n = 7 they are 85 wide and the last 5
    // columns of 600 are left out.
    const double pieceWidth = std::trunc(s * image.width() / n);
    const double pieceHeight = std::trunc(s * image.height());
    auto context = newARGBBitmapContextFromSize(QSizeF(pieceWidth, pieceHeight));
    if (!context) return pieces;
    const QRectF whole(0, 0, pieceWidth, pieceHeight);
    // Copy mode makes each draw replace the context's pixels instead of blending over them.
    context->setBlendMode(platform::BlendMode::Copy);
    for (int i = 0; i < n; ++i) {
        const QImage piece = platform::SubImage(image.bitmap(), QRectF(i * pieceWidth, 0, pieceWidth, pieceHeight));
        context->clearRect(whole);  // a piece past the bitmap's edge comes out clear, not stale
        context->drawBitmap(whole, piece);
        pieces.emplace_back(context->makeBitmap(), s, ImageOrientation::Up);
    }
    return pieces;
}

void BrastowImageUtilities::watermark(DrawingContext& context, QSizeF size, const PlatformImage& withImage) {
    context.setBlendMode(platform::BlendMode::Normal);
    context.setAlpha(1.0);
    // A square of half the context's width at its bottom-right corner: a 400x300 size gives the
    // rectangle (200, 100, 200, 200).
    const double side = size.width() / 2;
    context.drawBitmap(QRectF(size.width() - side, size.height() - side, side, side), withImage.bitmap());
}

void BrastowImageUtilities::seedFill(BrastowPixelMap& map, int x, int y, uint32_t newValue) {
    const int x0 = 0, y0 = 0, x1 = map.width() - 1, y1 = map.height() - 1;
    if (x < x0 || x > x1 || y < y0 || y > y1) return;
    // Segment fields are 16 bits wide; larger maps cannot be described.
    if (x1 >= 32767 || y1 >= 32767) return;
    const uint32_t oldValue = map.fastColorForPixelX(x, y);
    // With equal values filled pixels would still match oldValue, and the fill would never run out
    // of work.
    if (oldValue == newValue) return;

    struct Segment {
        int16_t y, xl, xr, dy;
    };
    // At most 10000 segments wait at once; push drops any beyond that and any whose next row would
    // leave the map.
    constexpr int kStackSize = 10000;
    std::vector<Segment> stack;
    stack.reserve(kStackSize);
    const auto push = [&](int row, int left, int right, int dy) {
        if (int(stack.size()) < kStackSize && row + dy >= y0 && row + dy <= y1)
            stack.push_back({int16_t(row), int16_t(left), int16_t(right), int16_t(dy)});
    };
    const auto isOld = [&](int px, int py) { return map.fastColorForPixelX(px, py) == oldValue; };

    // A segment names a row already done and the direction dy of the row to do next, so these two
    // seeds do row y + 1 and row y itself.
    push(y, x, x, 1);
    push(y + 1, x, x, -1);
    while (!stack.empty()) {
        const Segment s = stack.back();
        stack.pop_back();
        const int dy = s.dy;
        const int row = s.y + dy;
        const int xl = s.xl, xr = s.xr;
        int px = xl;
        // The run first grows left from xl while pixels hold the old value; if it grew past xl,
        // the part left of xl is also queued back in the opposite direction.
        for (; px >= x0 && isOld(px, row); --px) map.setPixelX(px, row, newValue);
        int left = px + 1;
        bool filling = px < xl;
        if (filling) {
            if (left < xl) push(row, left, xl - 1, -dy);  // leak on the left
            px = xl + 1;
        }
        // Then the parent span is walked to xr: each old run is filled rightward as far as it
        // reaches, queued for the next row, and any part beyond xr + 1 queued back in -dy.
        do {
            if (filling) {
                for (; px <= x1 && isOld(px, row); ++px) map.setPixelX(px, row, newValue);
                push(row, left, px - 1, dy);
                if (px > xr + 1) push(row, xr + 1, px - 1, -dy);  // leak on the right
            }
            filling = true;
            // Pixels that do not hold the old value are skipped until the next run or the span's
            // end.
            for (++px; px <= xr && !isOld(px, row); ++px) {
            }
            left = px;
        } while (px <= xr);
    }
}

QColor BrastowImageUtilities::colorFromHexString(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '#') hex.push_back(c);
    // Every '#' is dropped, three digits are doubled and six get alpha ff: "#1a2" becomes
    // 11aa22ff, red 0x11 = 17/255; four or five digits are not padded, so "abcd" reads as
    // 0x0000abcd, blue 0xab and alpha 0xcd.
    if (hex.size() == 3) hex = std::string{hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.size() == 6) hex += "ff";

    // Leading blanks, an optional 0x, then hex digits; a value too large saturates.
    size_t i = 0;
    while (i < hex.size() && std::isspace(static_cast<unsigned char>(hex[i]))) ++i;
    // A 0x prefix is skipped only when a hex digit follows it; reading stops at the first non-hex
    // character, so text with no digits gives 0, transparent black.
    if (i + 1 < hex.size() && hex[i] == '0' && (hex[i + 1] == 'x' || hex[i + 1] == 'X') && i + 2 < hex.size() &&
        std::isxdigit(static_cast<unsigned char>(hex[i + 2])))
        i += 2;
    uint64_t value = 0;
    for (; i < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
        value = value * 16 + uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
        // More than eight digits saturate to 0xFFFFFFFF, opaque white.
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull + 1;  // stays saturated
    }
    const uint32_t v = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value);
    // The top byte is red, then green, blue and alpha, each divided by 255.
    return QColor::fromRgbF(float((v >> 24) / 255.0), float(((v >> 16) & 0xff) / 255.0),
                            float(((v >> 8) & 0xff) / 255.0), float((v & 0xff) / 255.0));
}

QImage CopyImageWithAlpha(const QImage& bitmap) {
    // A premultiplied ARGB redraw of the bitmap at its pixel size; null when the context cannot be
    // made.
    auto context = DrawingContext::CreateBitmap(bitmap.width(), bitmap.height(), PixelLayout::ARGBPremultipliedFirst);
    if (!context) return QImage();
    context->drawBitmap(QRectF(0, 0, bitmap.width(), bitmap.height()), bitmap);
    return context->makeBitmap();
}

platform::ImageMask CreateImageMask(const QImage& bitmap, bool flag) {
    // Only the source's alpha survives in an alpha-only context, one byte per pixel; with flag
    // false each sample becomes 255 - a, so opaque becomes 0.
    auto context = DrawingContext::CreateBitmap(bitmap.width(), bitmap.height(), PixelLayout::AlphaOnly);
    if (!context) return {};
    context->drawBitmap(QRectF(0, 0, bitmap.width(), bitmap.height()), bitmap);
    if (!flag) {
        for (int y = 0; y < context->height(); ++y) {
            uint8_t* row = context->data() + y * context->bytesPerRow();
            for (int x = 0; x < context->width(); ++x) row[x] = uint8_t(255 - row[x]);
        }
    }
    // The samples are wrapped in place and then copied, so the mask holds its own pixels once the
    // context goes out of scope at return.
    QImage samples(context->data(), context->width(), context->height(), context->bytesPerRow(),
                   QImage::Format_Grayscale8);
    return platform::ImageMask{samples.copy(), false};
}
