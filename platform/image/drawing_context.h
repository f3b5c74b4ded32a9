#pragma once
// Drawing contexts: bitmap contexts over own or caller memory, and image contexts that make
// a PlatformImage. Painting runs on QPainter; the coordinate conventions are the platform's:
//
// - A bitmap context has its origin at the bottom left with y pointing up, one unit per pixel;
//   row 0 of the memory is the top row of the picture.
// - An image context has its origin at the top left with y pointing down, `scale` pixels per
//   point.
// - drawBitmap() puts a bitmap's top row toward +y of the user space (upright in a bitmap
//   context, upside down in an image context unless the user space is flipped); drawImage()
//   draws a PlatformImage upright, orientation applied, with its top at the rectangle's top
//   in a y-down user space.
// Transform calls act on the user space before the current one, as QPainter's do.
#include "platform/image/platform_image.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace platform {

// Byte layouts of bitmap contexts (8 bits per component).
enum class PixelLayout {
    ARGBPremultipliedFirst,  // bytes alpha, red, green, blue; colours premultiplied
    RGBAPremultipliedLast,   // bytes red, green, blue, alpha; colours premultiplied
    RGBSkipLast,             // bytes red, green, blue, unused
    Grey,                    // one byte of grey, no alpha
    AlphaOnly,               // one byte of alpha, no colour
};

int BytesPerPixel(PixelLayout layout);

enum class BlendMode { Normal, Copy };
enum class InterpolationQuality { Default, None, Low, Medium, High };
enum class TextDrawingMode { Fill, Stroke, FillStroke };

// Largest side and pixel count of any context.
constexpr int kMaxContextSide = 32767;

class DrawingContext {
public:
    using ReleaseFunction = void (*)(void*);

    // A bitmap context of width x height pixels. With data null the context allocates zeroed
    // memory of its own (bytesPerRow is then width * bytes per pixel); otherwise it draws into
    // the caller's memory, which must outlive it and hold height rows of bytesPerRow (0 means
    // tightly packed). With `release` set the context adopts the caller's memory and releases it
    // when destroyed (not when creation fails). Null for sizes out of range or short rows.
    static std::unique_ptr<DrawingContext> CreateBitmap(int width, int height, PixelLayout layout,
                                                        uint8_t* data = nullptr, qsizetype bytesPerRow = 0,
                                                        ReleaseFunction release = nullptr);
    // An image context of `size` points at `scale` (0 or less: the main screen's scale): not
    // opaque means cleared to transparent black, opaque means black without alpha. The pixel
    // size is the size times the scale, rounded up. Null for empty or too large sizes.
    static std::unique_ptr<DrawingContext> CreateImageContext(QSizeF size, bool opaque, double scale);

    ~DrawingContext();
    DrawingContext(const DrawingContext&) = delete;
    DrawingContext& operator=(const DrawingContext&) = delete;

    int width() const { return width_; }    // pixels
    int height() const { return height_; }  // pixels
    qsizetype bytesPerRow() const { return bytesPerRow_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    // The layout of a bitmap context; image contexts report nothing.
    std::optional<PixelLayout> layout() const { return layout_; }
    double scale() const { return scale_; }

    // Graphics state.
    void saveState();
    void restoreState();
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    void rotate(double radians);
    void concat(const QTransform& transform);
    // translate(0, height) then scale(1, -1).
    void flipVertical(double height);
    QTransform userTransform() const;  // user space to the context's base space
    void setBlendMode(BlendMode mode);
    void setAlpha(double alpha);
    void setInterpolationQuality(InterpolationQuality quality);
    void setFillColor(const QColor& color);
    void setStrokeColor(const QColor& color);
    void setLineWidth(double width);
    void setAntialias(bool on);
    void clipToRect(const QRectF& rect);
    void selectFont(const QString& family, double size);
    void setFontSize(double size);
    void setTextDrawingMode(TextDrawingMode mode);

    // Painting in user space.
    void clearRect(const QRectF& rect);  // transparent black (black without alpha)
    void fillRect(const QRectF& rect);
    void fillEllipseInRect(const QRectF& rect);
    void fillPath(const QPainterPath& path);
    void strokePath(const QPainterPath& path);
    void drawBitmap(const QRectF& rect, const QImage& bitmap);
    void drawImage(const QRectF& rect, const PlatformImage& image);
    // Text with its baseline starting at (x, y), glyphs upright in a y-up user space.
    void showTextAtPoint(double x, double y, const QString& text);

    // A copy of the pixels: ARGB32 premultiplied for ARGB bitmaps, the layout's own format for
    // the other bitmaps (RGBA8888 premultiplied, RGBX8888, Grayscale8, Alpha8); ARGB32
    // premultiplied, or RGB32 when opaque, for image contexts.
    QImage makeBitmap() const;
    // makeBitmap() as a platform image at the context's scale, orientation up.
    PlatformImage makeImage() const;

private:
    struct State {
        QTransform ctm;
        std::optional<QPainterPath> clip;  // in pixels
        double alpha = 1.0;
        BlendMode blendMode = BlendMode::Normal;
        InterpolationQuality interpolation = InterpolationQuality::Default;
        QColor fillColor = Qt::black;
        QColor strokeColor = Qt::black;
        double lineWidth = 1.0;
        bool antialias = true;
        QString fontFamily = QStringLiteral("Helvetica");
        double fontSize = 12.0;
        TextDrawingMode textMode = TextDrawingMode::Fill;
    };

    DrawingContext() = default;
    template <class Paint>
    void paint(Paint&& paintWith);
    void loadScratch();
    void storeScratch();

    int width_ = 0;
    int height_ = 0;
    qsizetype bytesPerRow_ = 0;
    uint8_t* data_ = nullptr;
    ReleaseFunction release_ = nullptr;
    std::optional<PixelLayout> layout_;
    double scale_ = 1.0;
    QTransform base_;   // base space to pixels
    QImage surface_;    // the surface painted on (over data_, or the scratch for ARGB bitmaps)
    bool usesScratch_ = false;
    State state_;
    std::vector<State> saved_;
};

// Appends an arc of `radius` tangent to the lines from the current point to p1 and from p1 to
// p2, preceded by a line to the first tangent point; a line to p1 when the points are in line
// or the radius is 0.
void AddArcToPoint(QPainterPath& path, QPointF p1, QPointF p2, double radius);

// The part of a bitmap inside a rectangle (in pixels; widened to whole pixels and cut to the
// bitmap); null when nothing is left.
QImage SubImage(const QImage& bitmap, const QRectF& rect);

// An image mask: 8-bit samples where 0 lets the image through and 255 masks it out.
struct ImageMask {
    QImage samples;  // Grayscale8
    bool interpolate = false;
    bool isNull() const { return samples.isNull(); }
};

// The bitmap with the mask applied (the mask scaled to the bitmap's size): each pixel keeps
// (1 - sample/255) of its coverage. ARGB32 premultiplied; null when either is null.
QImage ImageWithMask(const QImage& bitmap, const ImageMask& mask);

// Text in the Mac Roman encoding.
QString DecodeMacRoman(const char* bytes, std::size_t length);

}  // namespace platform
