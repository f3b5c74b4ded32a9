/*
 * Draws shapes, text and bitmaps into pixel memory through QPainter, in the manner of a
 * graphics-state drawing API. CreateBitmap works over caller-supplied or its own memory, with a
 * base transform that puts y up; CreateImageContext owns a scaled QImage with y pointing down.
 * Setters change state_, and saveState and restoreState push and pop copies of it. Each draw call
 * goes through paint, which builds a fresh QPainter from state_ and applies ctm and then base_.
 * For the A,R,G,B byte layout, every draw copies data_ into a scratch ARGB32 surface and back
 * again.
 */
#include "platform/image/drawing_context.h"

#include "platform/image/image_file.h"

#include <QFont>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

QImage::Format QtFormatOf(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::ARGBPremultipliedFirst: return QImage::Format_ARGB32_Premultiplied;
    case PixelLayout::RGBAPremultipliedLast: return QImage::Format_RGBA8888_Premultiplied;
    case PixelLayout::RGBSkipLast: return QImage::Format_RGBX8888;
    case PixelLayout::Grey: return QImage::Format_Grayscale8;
    case PixelLayout::AlphaOnly: return QImage::Format_Alpha8;
    }
    return QImage::Format_Invalid;
}

// The sides are long long so that the product of two large sides cannot overflow int before the
// pixel-count check.
bool SizeInRange(long long width, long long height) {
    return width > 0 && height > 0 && width <= kMaxContextSide && height <= kMaxContextSide &&
           width * height <= kMaxImagePixels;
}

// Bytes alpha, red, green, blue <-> a premultiplied ARGB32 word in memory order.
inline uint32_t SwapToWord(uint32_t bytes) {
    // The swap is its own inverse, so one function serves both directions. Example on
    // little-endian: the bytes FF 10 20 30 (alpha, red, green, blue) load as 0x302010FF, swap to
    // 0xFF102030, and store back as 30 20 10 FF, which is Qt's ARGB32 memory order.
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(bytes);
    return bytes;
}

// Only 4 * width bytes per row are touched, so row padding in either buffer is left alone.
void CopyArgbRows(const uint8_t* from, qsizetype fromStride, uint8_t* to, qsizetype toStride, int width,
                  int height) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = from + y * fromStride;
        uint8_t* dst = to + y * toStride;
        for (int x = 0; x < width; ++x) {
            uint32_t v;
            std::memcpy(&v, src + 4 * x, 4);
            v = SwapToWord(v);
            std::memcpy(dst + 4 * x, &v, 4);
        }
    }
}

// True when a transform moves whole pixels onto whole pixels (quarter turns, mirrors and whole
// translations at scale 1); such draws are copied without filtering, so they stay exact.
bool IsPixelExact(const QTransform& t) {
    const auto unit = [](double v) { return std::abs(v) < 1e-9 || std::abs(std::abs(v) - 1) < 1e-9; };
    const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-9; };
    // Every matrix entry must be 0 or ±1 within 1e-9, and the transform must be affine.
    if (t.isAffine() == false || !unit(t.m11()) || !unit(t.m12()) || !unit(t.m21()) || !unit(t.m22())) return false;
    // straight means ±1 on the diagonal (mirrors) and turned means ±1 off it (quarter turns);
    // together they reject a shear such as m11 = m12 = 1.
    const bool straight = std::abs(t.m12()) < 1e-9 && std::abs(t.m21()) < 1e-9 && std::abs(t.m11()) > 0.5 &&
                          std::abs(t.m22()) > 0.5;
    const bool turned = std::abs(t.m11()) < 1e-9 && std::abs(t.m22()) < 1e-9 && std::abs(t.m12()) > 0.5 &&
                        std::abs(t.m21()) > 0.5;
    // Offsets must be whole: dx 3 passes, while dx 3.5 fails and the bitmap is drawn filtered.
    return (straight || turned) && whole(t.dx()) && whole(t.dy());
}

// Draws a bitmap into a rectangle of the painter's current space: unfiltered when it lands
// pixel for pixel; at high quality a straight reduction averages whole areas first.
void DrawInto(QPainter& p, const QRectF& rect, const QImage& bitmap, InterpolationQuality quality) {
    // Maps bitmap pixels to device pixels in this order: stretch to the rect's size, move to its
    // corner, then apply the painter's world transform.
    const QTransform placed = QTransform::fromScale(rect.width() / bitmap.width(), rect.height() / bitmap.height()) *
                              QTransform::fromTranslate(rect.x(), rect.y()) * p.worldTransform();
    if (IsPixelExact(placed)) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    } else if (quality == InterpolationQuality::High && placed.isAffine() && std::abs(placed.m12()) < 1e-9 &&
               std::abs(placed.m21()) < 1e-9) {
        // This is the bitmap's size on the device, at least 1. Example: a bitmap 400 pixels wide
        // under m11 = 0.25 gives w = 100, so it is shrunk smoothly to 100 before drawing.
        const int w = std::max(1, int(std::lround(std::abs(placed.m11()) * bitmap.width())));
        const int h = std::max(1, int(std::lround(std::abs(placed.m22()) * bitmap.height())));
        // Enlargements and same-size draws fall through to the ordinary draw.
        if (w < bitmap.width() || h < bitmap.height()) {
            p.drawImage(rect, bitmap.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            return;
        }
    }
    p.drawImage(rect, bitmap);
}

}  // namespace

int BytesPerPixel(PixelLayout layout) {
    return layout == PixelLayout::Grey || layout == PixelLayout::AlphaOnly ? 1 : 4;
}

std::unique_ptr<DrawingContext> DrawingContext::CreateBitmap(int width, int height, PixelLayout layout,
                                                             uint8_t* data, qsizetype bytesPerRow,
                                                             ReleaseFunction release) {
    if (!SizeInRange(width, height)) return nullptr;
    const qsizetype packed = qsizetype(width) * BytesPerPixel(layout);
    std::unique_ptr<DrawingContext> context(new DrawingContext());
    if (data) {
        // A stride of 0 means the rows are packed.
        if (bytesPerRow == 0) bytesPerRow = packed;
        if (bytesPerRow < packed) return nullptr;
        context->data_ = data;
    } else {
        bytesPerRow = packed;
        // Memory allocated here is zeroed and is freed with std::free by the destructor.
        context->data_ = static_cast<uint8_t*>(std::calloc(size_t(bytesPerRow) * size_t(height), 1));
        if (!context->data_) return nullptr;
        context->release_ = std::free;
    }
    context->width_ = width;
    context->height_ = height;
    context->bytesPerRow_ = bytesPerRow;
    context->layout_ = layout;
    // Flips y so that user space has its origin at the bottom left. With height 100, user (0, 0)
    // lands on device row 100 and (0, 100) on row 0.
    context->base_ = QTransform(1, 0, 0, -1, 0, height);
    // This layout has no matching Qt format, so drawing happens on a separate surface and
    // CopyArgbRows moves the pixels between that surface and data_.
    if (layout == PixelLayout::ARGBPremultipliedFirst) {
        context->usesScratch_ = true;
        context->surface_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    } else {
        // Other layouts wrap data_ directly, so drawing writes into the buffer itself.
        context->surface_ = QImage(context->data_, width, height, bytesPerRow, QtFormatOf(layout));
    }
    if (context->surface_.isNull()) return nullptr;  // frees only memory it allocated itself
    if (data) context->release_ = release;
    return context;
}

std::unique_ptr<DrawingContext> DrawingContext::CreateImageContext(QSizeF size, bool opaque, double scale) {
    // A zero, negative or NaN scale falls back to the screen scale.
    if (!(scale > 0)) scale = MainScreenScale();
    // The 1e-6 absorbs floating-point excess: a product a hair above a whole number, such as
    // 30.000000000000004, becomes 30, not 31.
    const double w = std::ceil(size.width() * scale - 1e-6);
    const double h = std::ceil(size.height() * scale - 1e-6);
    // !(w >= 1) also rejects NaN. Capping at 1e9 keeps the cast to long long defined for huge or
    // infinite sizes, which SizeInRange then rejects.
    if (!(w >= 1 && h >= 1) || !SizeInRange(static_cast<long long>(std::min(w, 1e9)),
                                            static_cast<long long>(std::min(h, 1e9))))
        return nullptr;
    std::unique_ptr<DrawingContext> context(new DrawingContext());
    context->surface_ = QImage(int(w), int(h), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    if (context->surface_.isNull()) return nullptr;
    context->surface_.fill(opaque ? QColor(Qt::black) : QColor(Qt::transparent));
    context->width_ = int(w);
    context->height_ = int(h);
    context->bytesPerRow_ = context->surface_.bytesPerLine();
    context->data_ = context->surface_.bits();
    context->scale_ = scale;
    // This is scaling only, with no flip, so this context's user space has y pointing down.
    context->base_ = QTransform::fromScale(scale, scale);
    return context;
}

DrawingContext::~DrawingContext() {
    // The surface may wrap data_, so it is dropped before the buffer is released.
    surface_ = QImage();
    if (release_ && data_) release_(data_);
}

void DrawingContext::saveState() { saved_.push_back(state_); }

void DrawingContext::restoreState() {
    if (saved_.empty()) return;
    state_ = saved_.back();
    saved_.pop_back();
}

// Each change is composed in front of ctm, so it acts on user points first. After translate(10, 0)
// and then scale(2, 2), the point (1, 0) scales to (2, 0) and then moves to (12, 0).
void DrawingContext::translate(double dx, double dy) { state_.ctm = QTransform::fromTranslate(dx, dy) * state_.ctm; }
void DrawingContext::scale(double sx, double sy) { state_.ctm = QTransform::fromScale(sx, sy) * state_.ctm; }
void DrawingContext::rotate(double radians) {
    double c = std::cos(radians), s = std::sin(radians);
    // Quarter turns stay exact, so that turned bitmaps are copied pixel for pixel.
    if (std::abs(c) < 1e-12) c = 0;
    if (std::abs(s) < 1e-12) s = 0;
    state_.ctm = QTransform(c, s, -s, c, 0, 0) * state_.ctm;
}
void DrawingContext::concat(const QTransform& transform) { state_.ctm = transform * state_.ctm; }
// With height 100, user y = 0 maps to 100 and y = 100 maps to 0 in the previous space.
void DrawingContext::flipVertical(double height) {
    translate(0, height);
    scale(1, -1);
}
QTransform DrawingContext::userTransform() const { return state_.ctm; }
void DrawingContext::setBlendMode(BlendMode mode) { state_.blendMode = mode; }
void DrawingContext::setAlpha(double alpha) { state_.alpha = std::clamp(alpha, 0.0, 1.0); }
void DrawingContext::setInterpolationQuality(InterpolationQuality quality) { state_.interpolation = quality; }
void DrawingContext::setFillColor(const QColor& color) { state_.fillColor = color; }
void DrawingContext::setStrokeColor(const QColor& color) { state_.strokeColor = color; }
void DrawingContext::setLineWidth(double width) { state_.lineWidth = width; }
void DrawingContext::setAntialias(bool on) { state_.antialias = on; }
void DrawingContext::selectFont(const QString& family, double size) {
    state_.fontFamily = family;
    state_.fontSize = size;
}
void DrawingContext::setFontSize(double size) { state_.fontSize = size; }
void DrawingContext::setTextDrawingMode(TextDrawingMode mode) { state_.textMode = mode; }

// The clip is stored in device space at call time, so later transform changes do not move it. It
// narrows any earlier clip and is saved and restored along with state_.
void DrawingContext::clipToRect(const QRectF& rect) {
    QPainterPath path;
    path.addRect(rect.normalized());
    path = (state_.ctm * base_).map(path);
    state_.clip = state_.clip ? state_.clip->intersected(path) : path;
}

void DrawingContext::loadScratch() {
    CopyArgbRows(data_, bytesPerRow_, surface_.bits(), surface_.bytesPerLine(), width_, height_);
}

void DrawingContext::storeScratch() {
    CopyArgbRows(surface_.constBits(), surface_.bytesPerLine(), data_, bytesPerRow_, width_, height_);
}

template <class Paint>
void DrawingContext::paint(Paint&& paintWith) {
    // The scratch surface is refilled from data_ before each draw, so edits made to the buffer
    // between draws are kept.
    if (usesScratch_) loadScratch();
    {
        // The painter is scoped so that it has finished before storeScratch copies the pixels out.
        QPainter painter(&surface_);
        if (!painter.isActive()) return;
        painter.setRenderHint(QPainter::Antialiasing, state_.antialias);
        painter.setRenderHint(QPainter::SmoothPixmapTransform,
                              state_.interpolation != InterpolationQuality::None);
        // Only Copy replaces pixels; every other blend mode draws source-over.
        painter.setCompositionMode(state_.blendMode == BlendMode::Copy ? QPainter::CompositionMode_Source
                                                                       : QPainter::CompositionMode_SourceOver);
        painter.setOpacity(state_.alpha);
        if (state_.clip) painter.setClipPath(*state_.clip);
        painter.setWorldTransform(state_.ctm * base_);
        painter.setPen(Qt::NoPen);
        paintWith(painter);
    }
    if (usesScratch_) storeScratch();
}

void DrawingContext::clearRect(const QRectF& rect) {
    paint([&](QPainter& p) {
        // Clear mode at full opacity zeroes the pixels, whatever the fill colour or alpha.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setOpacity(1.0);
        p.fillRect(rect.normalized(), Qt::black);
    });
}

void DrawingContext::fillRect(const QRectF& rect) {
    paint([&](QPainter& p) { p.fillRect(rect.normalized(), state_.fillColor); });
}

void DrawingContext::fillEllipseInRect(const QRectF& rect) {
    paint([&](QPainter& p) {
        p.setBrush(state_.fillColor);
        p.drawEllipse(rect.normalized());
    });
}

void DrawingContext::fillPath(const QPainterPath& path) {
    paint([&](QPainter& p) { p.fillPath(path, state_.fillColor); });
}

void DrawingContext::strokePath(const QPainterPath& path) {
    paint([&](QPainter& p) {
        QPen pen(state_.strokeColor, state_.lineWidth);
        p.strokePath(path, pen);
    });
}

void DrawingContext::drawBitmap(const QRectF& rect, const QImage& bitmap) {
    if (bitmap.isNull()) return;
    const QRectF r = rect.normalized();
    paint([&](QPainter& p) {
        // The bitmap is flipped locally so that its first row sits at the rect's top edge in y-up
        // space, which keeps the picture upright.
        p.translate(r.x(), r.y() + r.height());
        p.scale(1, -1);
        DrawInto(p, QRectF(0, 0, r.width(), r.height()), bitmap, state_.interpolation);
    });
}

void DrawingContext::drawImage(const QRectF& rect, const PlatformImage& image) {
    if (image.isNull()) return;
    const QImage upright = image.uprightBitmap();
    paint([&](QPainter& p) {
        // The image is drawn source-over at full opacity, whatever the blend mode and alpha in
        // state_.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setOpacity(1.0);
        DrawInto(p, rect.normalized(), upright, state_.interpolation);
    });
}

void DrawingContext::showTextAtPoint(double x, double y, const QString& text) {
    if (text.isEmpty()) return;
    QFont font(state_.fontFamily);
    // The size is rounded to whole pixels and is at least 1, so a size of 0.4 gives 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(state_.fontSize))));
    QPainterPath glyphs;
    // The glyphs are built at the origin on the baseline, then placed at (x, y) and flipped so the
    // text reads upright.
    glyphs.addText(0, 0, font, text);
    paint([&](QPainter& p) {
        p.translate(x, y);
        p.scale(1, -1);
        // Modes other than Stroke fill, and modes other than Fill stroke, so any third mode does
        // both.
        if (state_.textMode != TextDrawingMode::Stroke) p.fillPath(glyphs, state_.fillColor);
        if (state_.textMode != TextDrawingMode::Fill) p.strokePath(glyphs, QPen(state_.strokeColor, state_.lineWidth));
    });
}

QImage DrawingContext::makeBitmap() const {
    // layout_ is empty for image contexts, whose surface holds the pixels.
    if (!layout_) return surface_.copy();
    // data_ holds the current pixels after each draw, so the bitmap is rebuilt from it with the
    // bytes swapped.
    if (usesScratch_) {
        QImage copy(width_, height_, QImage::Format_ARGB32_Premultiplied);
        if (copy.isNull()) return copy;
        CopyArgbRows(data_, bytesPerRow_, copy.bits(), copy.bytesPerLine(), width_, height_);
        return copy;
    }
    return QImage(data_, width_, height_, bytesPerRow_, QtFormatOf(*layout_)).copy();
}

PlatformImage DrawingContext::makeImage() const {
    QImage bitmap = makeBitmap();
    if (bitmap.isNull()) return PlatformImage();
    return PlatformImage(std::move(bitmap), scale_, ImageOrientation::Up);
}

void AddArcToPoint(QPainterPath& path, QPointF p1, QPointF p2, double radius) {
    // On an empty path the start point is p1, which gives a zero-length first leg and therefore a
    // straight line.
    const QPointF p0 = path.elementCount() ? path.currentPosition() : p1;
    if (path.elementCount() == 0) path.moveTo(p1);
    const QPointF a = p0 - p1, b = p2 - p1;
    const double la = std::hypot(a.x(), a.y()), lb = std::hypot(b.x(), b.y());
    const double cross = a.x() * b.y() - a.y() * b.x();
    // A zero radius, a zero-length leg or collinear legs give a straight line to p1.
    if (radius <= 0 || la == 0 || lb == 0 || std::abs(cross) < 1e-12 * la * lb) {
        path.lineTo(p1);
        return;
    }
    const QPointF ua = a / la, ub = b / lb;
    const double cosTheta = std::clamp(ua.x() * ub.x() + ua.y() * ub.y(), -1.0, 1.0);
    const double theta = std::acos(cosTheta);  // angle at p1 between the two lines
    // The distance from p1 to each tangent point is r / tan(θ/2), and to the centre r / sin(θ/2).
    // For a right angle with r = 10, these are 10 and about 14.14.
    const double tangent = radius / std::tan(theta / 2);
    const QPointF t1 = p1 + ua * tangent, t2 = p1 + ub * tangent;
    QPointF bisector = ua + ub;
    bisector /= std::hypot(bisector.x(), bisector.y());
    const QPointF centre = p1 + bisector * (radius / std::sin(theta / 2));
    path.lineTo(t1);
    // Qt's angles are in degrees, counter-clockwise with y pointing up on screen.
    const auto angleOf = [&](QPointF t) {
        return std::atan2(-(t.y() - centre.y()), t.x() - centre.x()) * 180.0 / M_PI;
    };
    const double start = angleOf(t1);
    // The sweep is kept within (-180, 180], so the short arc between the two tangent points is
    // drawn.
    double sweep = angleOf(t2) - start;
    while (sweep > 180) sweep -= 360;
    while (sweep <= -180) sweep += 360;
    path.arcTo(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), start, sweep);
}

// Rounds the rect outward to whole pixels and clips it to the bitmap. Example: (1.5, 2.2, 3, 3)
// becomes left 1, top 2, right 5, bottom 6, which is a 4x4 copy.
QImage SubImage(const QImage& bitmap, const QRectF& rect) {
    if (bitmap.isNull()) return QImage();
    const QRectF r = rect.normalized();
    if (!std::isfinite(r.x()) || !std::isfinite(r.y()) || !std::isfinite(r.width()) || !std::isfinite(r.height()))
        return QImage();
    const double left = std::max(std::floor(r.left()), 0.0);
    const double top = std::max(std::floor(r.top()), 0.0);
    const double right = std::min(std::ceil(r.right()), double(bitmap.width()));
    const double bottom = std::min(std::ceil(r.bottom()), double(bitmap.height()));
    if (right <= left || bottom <= top) return QImage();
    return bitmap.copy(int(left), int(top), int(right - left), int(bottom - top));
}

// A mask sample says how much to remove: 0 keeps a pixel and 255 clears it. All four premultiplied
// channels are scaled by 255 minus the sample, so the result stays premultiplied; a sample of 64
// turns alpha 255 into 191.
QImage ImageWithMask(const QImage& bitmap, const ImageMask& mask) {
    if (bitmap.isNull() || mask.isNull()) return QImage();
    QImage result = bitmap.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage samples = mask.samples.convertToFormat(QImage::Format_Grayscale8);
    // A mask of another size is stretched to the bitmap's size, and smoothly only when the mask
    // asks for interpolation.
    if (samples.size() != result.size())
        samples = samples.scaled(result.size(), Qt::IgnoreAspectRatio,
                                 mask.interpolate ? Qt::SmoothTransformation : Qt::FastTransformation);
    for (int y = 0; y < result.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        const uchar* s = samples.constScanLine(y);
        for (int x = 0; x < result.width(); ++x) {
            const int keep = 255 - s[x];
            const QRgb p = line[x];
            line[x] = qRgba(qRed(p) * keep / 255, qGreen(p) * keep / 255, qBlue(p) * keep / 255, qAlpha(p) * keep / 255);
        }
    }
    return result;
}

// Bytes below 128 become the same code unit, and the rest are looked up in kHigh at c - 128. Each
// byte gives one character, and a null pointer gives an empty string.
QString DecodeMacRoman(const char* bytes, std::size_t length) {
    static const char16_t kHigh[128] = {
        0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
        0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
        0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
        0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
        0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
        0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
        0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
        0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
        0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
        0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
        0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
        0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
        0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
        0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
        0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
        0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
    };
    QString text;
    if (!bytes) return text;
    text.reserve(qsizetype(length));
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        text.append(c < 128 ? QChar(c) : QChar(kHigh[c - 128]));
    }
    return text;
}

}  // namespace platform
