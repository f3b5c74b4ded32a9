/*
 * Tests that DrawingContext stores pixel bytes in the order each PixelLayout gives, with memory
 * row zero at the top while user space runs y upward. They also check that caller memory is
 * painted in place and handed to a release callback, and that drawing, blend mode, clip and the
 * saved-state stack give the expected pixels. SubImage clipping, ImageWithMask alpha,
 * AddArcToPoint corner rounding and DecodeMacRoman length handling are tested as well. Each test
 * builds its own contexts; only the release counter and the main screen scale are global.
 */
#include "platform/image/drawing_context.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cstring>
#include <vector>

using namespace platform;

namespace {

// A bitmap whose top half is red and bottom half blue.
QImage RedOverBlue(int w, int h) {
    // Rows 0 up to h/2 - 1 become red and the rest blue, so for h = 4 rows 0 and 1 are red; with
    // an odd h the extra row stays blue.
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QPainter(&image).fillRect(0, 0, w, h / 2, Qt::red);
    return image;
}

struct LayoutCase {
    PixelLayout layout;
    QColor color;
    // The check below reads bytes[i] for i below BytesPerPixel, so each case needs at least that
    // many entries.
    std::vector<int> bytes;  // expected bytes of a filled pixel; -1 for any value
};

}  // namespace

TEST(DrawingContext, BitmapLayoutsStoreTheirBytesWithRowZeroAtTheTop) {
    // The transparent case expects all four bytes zero because premultiplied colour bytes are
    // scaled by an alpha of 0.
    const std::vector<LayoutCase> cases = {
        {PixelLayout::ARGBPremultipliedFirst, QColor(255, 128, 0), {255, 255, 128, 0}},
        {PixelLayout::ARGBPremultipliedFirst, QColor(0, 0, 255, 0), {0, 0, 0, 0}},
        {PixelLayout::RGBAPremultipliedLast, QColor(255, 128, 0), {255, 128, 0, 255}},
        {PixelLayout::RGBSkipLast, QColor(255, 128, 0), {255, 128, 0, -1}},
        {PixelLayout::Grey, QColor(200, 200, 200), {200}},
        {PixelLayout::AlphaOnly, QColor(10, 20, 30, 255), {255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.layout));
        auto context = DrawingContext::CreateBitmap(6, 4, c.layout);
        ASSERT_TRUE(context);
        const int bpp = BytesPerPixel(c.layout);
        // A self-allocated context packs rows with no padding: for example, 6 pixels of 4 bytes
        // give a 24-byte stride.
        ASSERT_EQ(context->bytesPerRow(), 6 * bpp);
        // The upper half in a y-up user space.
        context->setFillColor(c.color);
        // User y 2 to 4 is the upper half, which lands in memory rows 0 and 1, so only those rows
        // may change.
        context->fillRect(QRectF(0, 2, 6, 2));
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) {
                const uint8_t* p = context->data() + y * context->bytesPerRow() + x * bpp;
                for (int i = 0; i < bpp; ++i) {
                    // Rows 2 and 3 are never painted and must keep the zero the new bitmap starts
                    // with.
                    if (y >= 2) {
                        ASSERT_EQ(p[i], 0) << "row " << y;
                    } else if (c.bytes[i] >= 0) {
                        ASSERT_EQ(p[i], c.bytes[i]) << "row " << y << " byte " << i;
                    }
                }
            }
        }
    }
}

TEST(DrawingContext, ArgbOverCallerMemoryKeepsDirectWritesAndPadding) {
    const int w = 3, h = 2, stride = 16;
    // A stride of 16 exceeds the 12 bytes of three ARGB pixels, leaving 4 padding bytes per row
    // filled with 0xEE so that stray writes show.
    std::vector<uint8_t> memory(stride * h, 0xEE);
    for (int y = 0; y < h; ++y) std::memset(memory.data() + y * stride, 0, w * 4);
    // No release function is given, so the vector keeps ownership of the memory and the context
    // paints into it directly.
    auto context = DrawingContext::CreateBitmap(w, h, PixelLayout::ARGBPremultipliedFirst, memory.data(), stride);
    ASSERT_TRUE(context);
    // A pixel written straight into memory (opaque green) survives painting elsewhere.
    const uint8_t green[4] = {255, 0, 255, 0};
    // Memory row 1 is user y 0 and byte offset 8 is x 2; ARGB order makes these bytes opaque
    // green.
    std::memcpy(memory.data() + stride + 2 * 4, green, 4);
    context->setFillColor(Qt::red);
    // In a 2-row bitmap, user y 1 to 2 is memory row 0, whose first four bytes become A=255,
    // R=255, G=0, B=0.
    context->fillRect(QRectF(0, 1, 1, 1));  // top-left pixel
    EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + 4), (std::vector<uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + stride + 8, memory.begin() + stride + 12),
              (std::vector<uint8_t>{255, 0, 255, 0}));
    // Bytes 12 to 15 of every row must still hold 0xEE, so drawing stays within the width.
    for (int y = 0; y < h; ++y)
        for (int i = w * 4; i < stride; ++i) ASSERT_EQ(memory[y * stride + i], 0xEE);
    // The snapshot is read top-down like memory: the painted red, the directly written green, and
    // an untouched pixel with zero alpha.
    const QImage snapshot = context->makeBitmap();
    EXPECT_EQ(snapshot.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(snapshot.pixel(2, 1), qRgb(0, 255, 0));
    EXPECT_EQ(qAlpha(snapshot.pixel(1, 0)), 0);
}

TEST(DrawingContext, RefusesSizesAndRowsItCannotHold) {
    std::vector<uint8_t> memory(64);
    EXPECT_FALSE(DrawingContext::CreateBitmap(0, 4, PixelLayout::Grey));
    EXPECT_FALSE(DrawingContext::CreateBitmap(4, -1, PixelLayout::Grey));
    EXPECT_FALSE(DrawingContext::CreateBitmap(kMaxContextSide + 1, 1, PixelLayout::Grey));
    // Four RGBA pixels need 16 bytes per row, so a stride of 8 is refused.
    EXPECT_FALSE(DrawingContext::CreateBitmap(4, 4, PixelLayout::RGBAPremultipliedLast, memory.data(), 8));
    EXPECT_FALSE(DrawingContext::CreateImageContext(QSizeF(0, 10), false, 1));
    // A NaN height is refused just like a zero width.
    EXPECT_FALSE(DrawingContext::CreateImageContext(QSizeF(10, std::nan("")), false, 1));
}

namespace {
// Global, so the test resets it before counting.
int g_released = 0;
void CountRelease(void* p) {
    ++g_released;
    std::free(p);
}
}  // namespace

TEST(DrawingContext, AdoptedMemoryIsReleasedWithTheContext) {
    g_released = 0;
    auto* memory = static_cast<uint8_t*>(std::calloc(16, 1));
    {
        // A stride of 8 exactly fits two RGBA pixels; CountRelease must run once, when the context
        // goes out of scope, and not before.
        auto context = DrawingContext::CreateBitmap(2, 2, PixelLayout::RGBAPremultipliedLast, memory, 8, CountRelease);
        ASSERT_TRUE(context);
        EXPECT_EQ(g_released, 0);
    }
    EXPECT_EQ(g_released, 1);
}

TEST(DrawingContext, BitmapsDrawUprightInBitmapContextsAndFlippedInImageContexts) {
    const QImage source = RedOverBlue(4, 4);
    auto bitmap = DrawingContext::CreateBitmap(4, 4, PixelLayout::RGBAPremultipliedLast);
    bitmap->drawBitmap(QRectF(0, 0, 4, 4), source);
    EXPECT_EQ(bitmap->makeBitmap().pixel(1, 0), qRgb(255, 0, 0));

    auto image = DrawingContext::CreateImageContext(QSizeF(4, 4), false, 1);
    image->drawBitmap(QRectF(0, 0, 4, 4), source);
    // An image context shows the source upside down: blue from the bottom half reaches the top
    // row.
    EXPECT_EQ(image->makeBitmap().pixel(1, 0), qRgb(0, 0, 255));

    auto flipped = DrawingContext::CreateImageContext(QSizeF(4, 4), false, 1);
    // Flipping by the full height of 4 makes the next draw upright again, so red is back in the
    // top row.
    flipped->flipVertical(4);
    flipped->drawBitmap(QRectF(0, 0, 4, 4), source);
    EXPECT_EQ(flipped->makeBitmap().pixel(1, 0), qRgb(255, 0, 0));
}

TEST(DrawingContext, DrawImageAppliesTheOrientation) {
    QImage bitmap(3, 2, QImage::Format_ARGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) bitmap.setPixel(x, y, qRgb(40 * x, 100 * y, 7));
    for (int o = 0; o < 8; ++o) {
        SCOPED_TRACE(o);
        const PlatformImage image(bitmap, 1.0, ImageOrientation(o));
        // The context is exactly image.size(), so the draw must match uprightBitmap pixel for
        // pixel for every orientation.
        auto context = DrawingContext::CreateImageContext(image.size(), false, 1);
        context->drawImage(QRectF(QPointF(0, 0), image.size()), image);
        const QImage drawn = context->makeBitmap().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(drawn, image.uprightBitmap().convertToFormat(QImage::Format_ARGB32));
    }
}

TEST(DrawingContext, ImageContextsHaveTheirScaleAndPixelSize) {
    SetMainScreenScale(3);
    // Scale 0 takes the main screen scale; it is set back to 1 before the asserts so a failure
    // cannot leak it into other tests.
    auto screen = DrawingContext::CreateImageContext(QSizeF(10, 2.5), false, 0);
    SetMainScreenScale(1);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->scale(), 3);
    EXPECT_EQ(screen->width(), 30);
    // 10 x 2.5 points at scale 3 is 30 x 7.5 pixels, and the height rounds up to 8.
    EXPECT_EQ(screen->height(), 8);  // 7.5 rounded up
    const PlatformImage image = screen->makeImage();
    EXPECT_EQ(image.scale(), 3);
    EXPECT_DOUBLE_EQ(image.width(), 10);

    // Points scale to pixels.
    auto doubled = DrawingContext::CreateImageContext(QSizeF(4, 4), true, 2);
    doubled->setFillColor(Qt::white);
    doubled->fillRect(QRectF(0, 0, 1, 1));
    const QImage pixels = doubled->makeBitmap();
    EXPECT_FALSE(pixels.hasAlphaChannel());
    EXPECT_EQ(pixels.pixel(1, 1), qRgb(255, 255, 255));
    EXPECT_EQ(pixels.pixel(2, 2), qRgb(0, 0, 0));
}

TEST(DrawingContext, BlendModeClipAndStateStack) {
    auto context = DrawingContext::CreateBitmap(4, 1, PixelLayout::RGBAPremultipliedLast);
    context->setFillColor(Qt::white);
    context->fillRect(QRectF(0, 0, 4, 1));
    context->saveState();
    context->setFillColor(QColor(0, 0, 0, 0));
    context->fillRect(QRectF(0, 0, 1, 1));  // normal: nothing changes
    context->setBlendMode(BlendMode::Copy);
    context->fillRect(QRectF(1, 0, 1, 1));  // copy: becomes clear
    context->clipToRect(QRectF(3, 0, 1, 1));
    context->fillRect(QRectF(2, 0, 2, 1));  // only the last pixel
    context->restoreState();
    context->fillRect(QRectF(2, 0, 1, 1));  // white again, unclipped, normal
    // RGBA layout with 4 bytes per pixel, so alpha sits at offset 3 of each pixel.
    const uint8_t* p = context->data();
    EXPECT_EQ(p[0 * 4 + 3], 255);
    EXPECT_EQ(p[1 * 4 + 3], 0);
    EXPECT_EQ(p[2 * 4 + 3], 255);
    EXPECT_EQ(p[3 * 4 + 3], 0);
}

TEST(DrawingContext, TextSitsAboveItsBaselineInAYUpSpace) {
    // AlphaOnly has one byte per pixel, so a row is 200 bytes, matching the indexing below.
    auto context = DrawingContext::CreateBitmap(200, 100, PixelLayout::AlphaOnly);
    context->selectFont("Helvetica", 40);
    // In a y-up space of height 100, baseline y 20 is memory row 80; a 40-point font should put
    // its ink roughly 20 to 45 rows above it.
    context->showTextAtPoint(10, 20, "Hd");  // baseline at row 80 of the memory
    int top = 100, bottom = -1;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (context->data()[y * 200 + x] > 128) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GE(bottom, 0) << "no ink";
    EXPECT_LE(bottom, 81);
    EXPECT_GE(top, 80 - 45);
    EXPECT_LE(top, 80 - 20);
}

TEST(DrawingContext, SubImageKeepsThePartInside) {
    const QImage source = RedOverBlue(10, 10);
    // The rectangle is cut to the source: x from 6 to 10 and y from 4 to 10 gives 4 x 6.
    EXPECT_EQ(SubImage(source, QRectF(6, 4, 10, 10)).size(), QSize(4, 6));
    // Cut to 0..2.5 by 0..1.2, fractional edges round outward to give 3 x 2.
    EXPECT_EQ(SubImage(source, QRectF(-2, -2, 4.5, 3.2)).size(), QSize(3, 2));
    // Row 5 is blue, so the rectangle's y counts from the top of the bitmap.
    EXPECT_EQ(SubImage(source, QRectF(0, 5, 10, 5)).pixel(0, 0), qRgb(0, 0, 255));
    EXPECT_TRUE(SubImage(source, QRectF(10, 0, 5, 5)).isNull());
    EXPECT_TRUE(SubImage(source, QRectF(0, 0, 0, 5)).isNull());
}

TEST(DrawingContext, ImageMaskSamplesHideInProportion) {
    QImage bitmap(3, 1, QImage::Format_ARGB32);
    bitmap.fill(qRgb(200, 100, 50));
    QImage samples(3, 1, QImage::Format_Grayscale8);
    samples.setPixel(0, 0, qRgb(0, 0, 0));
    samples.setPixel(1, 0, qRgb(255, 255, 255));
    samples.setPixel(2, 0, qRgb(51, 51, 51));
    // A sample of 0 keeps the pixel, 255 hides it fully, and 51 leaves alpha 255 - 51 = 204.
    const QImage masked = ImageWithMask(bitmap, ImageMask{samples});
    EXPECT_EQ(masked.pixel(0, 0), qRgb(200, 100, 50));
    EXPECT_EQ(qAlpha(masked.pixel(1, 0)), 0);
    EXPECT_EQ(qAlpha(masked.pixel(2, 0)), 204);
    // A mask of another size is scaled to the bitmap.
    QImage small(1, 1, QImage::Format_Grayscale8);
    small.fill(255);
    // The 1 x 1 white mask is stretched over all three pixels, hiding the last one as well.
    EXPECT_EQ(qAlpha(ImageWithMask(bitmap, ImageMask{small}).pixel(2, 0)), 0);
}

TEST(DrawingContext, ArcToPointRoundsACorner) {
    QPainterPath path;
    path.moveTo(0, 0);
    // A radius-4 arc tangent to both edges at corner (10,0) replaces the sharp corner.
    AddArcToPoint(path, QPointF(10, 0), QPointF(10, 10), 4);
    path.lineTo(10, 10);
    path.lineTo(0, 10);
    path.closeSubpath();
    EXPECT_TRUE(path.contains(QPointF(8, 2.5)));
    // Close to the corner, this point falls outside the arc and so outside the path.
    EXPECT_FALSE(path.contains(QPointF(9.5, 0.5)));  // cut off by the arc
    EXPECT_NEAR(path.boundingRect().right(), 10, 1e-9);
    EXPECT_NEAR(path.boundingRect().top(), 0, 1e-9);

    QPainterPath straight;
    straight.moveTo(0, 0);
    // With collinear points no arc can be drawn, and the path only reaches the middle point (5,0).
    AddArcToPoint(straight, QPointF(5, 0), QPointF(10, 0), 3);  // in line
    EXPECT_EQ(straight.currentPosition(), QPointF(5, 0));
}

TEST(DrawingContext, MacRomanText) {
    EXPECT_EQ(DecodeMacRoman("Caf\x8E \xA5", 6), QString::fromUtf8("Café •"));
    // The length argument limits the bytes read, even when the string is longer.
    EXPECT_EQ(DecodeMacRoman("abc", 2), QString("ab"));
    // A null pointer yields an empty string whatever length is passed.
    EXPECT_TRUE(DecodeMacRoman(nullptr, 3).isEmpty());
}
