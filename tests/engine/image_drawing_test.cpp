/*
 * Checks the drawing helpers on small bitmaps built in the test: the negative and red-contrast
 * masks, fit, fill and plain scaling, cropping, rescaling and the placeholder shapes. Each test
 * builds its source with Filled or ThreeBands, runs one Drawing call and reads single pixels back
 * through At, so the expectations pin sizes and pixel positions rather than whole images.
 * ScreenScale sets the main screen scale for the tests whose result depends on it and sets it back
 * to 1 when it leaves scope.
 */
#include "engine/image_drawing.h"

#include <gtest/gtest.h>

#include <QPainter>

using platform::ImageOrientation;

namespace {

// Fills the whole bitmap with one colour, alpha included, which is how AlphaIsKept gets a
// translucent black source.
PlatformImage Filled(int w, int h, QColor color) {
    QImage bitmap(w, h, QImage::Format_ARGB32);
    bitmap.fill(color);
    return PlatformImage(bitmap);
}

// 400 x 200: columns 0-99 red, 100-299 green, 300-399 blue.
PlatformImage ThreeBands() {
    // The three rectangles together cover all 400 columns, so no pixel keeps the uninitialised
    // contents of a newly made QImage.
    QImage bitmap(400, 200, QImage::Format_ARGB32);
    QPainter painter(&bitmap);
    painter.fillRect(0, 0, 100, 200, Qt::red);
    painter.fillRect(100, 0, 200, 200, Qt::green);
    painter.fillRect(300, 0, 100, 200, Qt::blue);
    return PlatformImage(bitmap);
}

// Reads the stored bitmap, not the upright one, so an orientation never changes which pixel a test
// sees.
QRgb At(const PlatformImage& image, int x, int y) { return image.bitmap().pixel(x, y); }

// Changes process-wide state; the destructor restores 1 rather than the value found before, so the
// tests rely on the scale being 1 outside these scopes.
struct ScreenScale {
    explicit ScreenScale(double s) { platform::SetMainScreenScale(s); }
    ~ScreenScale() { platform::SetMainScreenScale(1); }
};

}  // namespace

TEST(DrawingNegative, RedContrastMapsMatteValues) {
    struct Case {
        int grey;
        float k;
        int red;
    };
    // With k 1.0 the red is 255 minus the grey (100 gives 155). With 1.5, a middle grey stays near
    // its inverse (127 gives 128), while the pairs 212/213 and 43/42 sit on either side of the
    // points where the expected red reaches 0 and 255.
    const Case cases[] = {
        {100, 1.0f, 155}, {255, 1.5f, 0},   {0, 1.5f, 255},   {127, 1.5f, 128}, {213, 1.5f, 0},
        {212, 1.5f, 1},   {42, 1.5f, 255},  {43, 1.5f, 254}, {230, 1.5f, 0}, {10, 1.5f, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "grey " << c.grey << " k " << c.k);
        const PlatformImage mask =
            Drawing::negativeImageRedContrast(Filled(3, 2, QColor(c.grey, c.grey, c.grey)), c.k);
        ASSERT_EQ(mask.bitmap().size(), QSize(3, 2));
        EXPECT_EQ(mask.scale(), 1);
        // The source is one flat grey, so the bottom-right pixel stands for all six.
        const QRgb p = At(mask, 2, 1);
        EXPECT_EQ(qRed(p), c.red);
        EXPECT_EQ(qGreen(p), 0);
        EXPECT_EQ(qBlue(p), 0);
        EXPECT_EQ(qAlpha(p), 255);
    }
}

TEST(DrawingNegative, AlphaIsKept) {
    const PlatformImage translucent = Filled(2, 2, QColor(0, 0, 0, 100));
    const QImage red = Drawing::negativeImageRedContrast(translucent, 1.5f).bitmap();
    const QImage inverted = Drawing::negativeImage(translucent).bitmap();
    // In this format the bytes run R, G, B, A, so byte 3 is the first pixel's alpha.
    ASSERT_EQ(red.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(red.constBits()[3], 100);
    EXPECT_EQ(inverted.constBits()[3], 100);
    // Inverted premultiplied colour bytes.
    EXPECT_EQ(inverted.constBits()[0], 255);

    const QImage opaque = Drawing::negativeImage(Filled(1, 1, QColor(10, 20, 30))).bitmap();
    // Opaque pixels invert channel by channel: 255 - 10, 255 - 20, 255 - 30.
    EXPECT_EQ(opaque.pixel(0, 0), qRgb(245, 235, 225));
}

TEST(DrawingNegative, WorksAtThePointSizeAndGivesNilForNothing) {
    // A bitmap of scale 2 is drawn at its size in points.
    QImage bitmap(8, 6, QImage::Format_ARGB32);
    bitmap.fill(Qt::white);
    EXPECT_EQ(Drawing::negativeImage(PlatformImage(bitmap, 2.0)).bitmap().size(), QSize(4, 3));
    // An empty source gives a null image rather than a zero-sized bitmap.
    EXPECT_TRUE(Drawing::negativeImageRedContrast(PlatformImage(), 1.5f).isNull());
}

TEST(DrawingScale, FitKeepsTheAspectWithoutPadding) {
    // 400 x 200 into 100 x 100 takes the smaller factor, 0.25, giving 100 x 50 with no bars added;
    // the bands land at 0-25, 25-75 and 75-100, sampled at 10, 50 and 90.
    const PlatformImage fitted = Drawing::imageWithImage(ThreeBands(), Drawing::ScaledToFitToSize{QSizeF(100, 100)});
    EXPECT_EQ(fitted.size(), QSizeF(100, 50));
    EXPECT_EQ(fitted.bitmap().size(), QSize(100, 50));
    EXPECT_EQ(At(fitted, 10, 25), qRgb(255, 0, 0));
    EXPECT_EQ(At(fitted, 50, 25), qRgb(0, 255, 0));
    EXPECT_EQ(At(fitted, 90, 25), qRgb(0, 0, 255));
}

TEST(DrawingScale, FillShowsTheMiddle) {
    // The larger factor, 0.5, makes the source 200 x 100, centred so that 50 columns fall off each
    // side; what remains is source columns 100-299, all green.
    const PlatformImage filled = Drawing::imageWithImage(ThreeBands(), Drawing::ScaledToFillToSize{QSizeF(100, 100)});
    ASSERT_EQ(filled.bitmap().size(), QSize(100, 100));
    for (int x = 1; x < 99; ++x) {
        ASSERT_EQ(At(filled, x, 0), qRgb(0, 255, 0)) << x;
        ASSERT_EQ(At(filled, x, 99), qRgb(0, 255, 0)) << x;
    }
    // Filling along the other axis centres vertically: 200 x 400 into 100 x 100.
    QImage tall(200, 400, QImage::Format_ARGB32);
    tall.fill(Qt::black);
    QPainter(&tall).fillRect(0, 100, 200, 200, Qt::white);
    // Again the factor is 0.5, giving 100 x 200 with 50 rows cut at the top and bottom, so the
    // white source rows 100-299 fill the result.
    const PlatformImage middle = Drawing::imageWithImage(PlatformImage(tall), Drawing::ScaledToFillToSize{QSizeF(100, 100)});
    EXPECT_EQ(At(middle, 50, 1), qRgb(255, 255, 255));
    EXPECT_EQ(At(middle, 50, 98), qRgb(255, 255, 255));
}

TEST(DrawingScale, FillWithEqualRatiosDrawsAtTheOrigin) {
    // Both ratios are 0.5, so nothing is cut and the whole source is drawn from the origin: red at
    // the left edge, blue at the right.
    const PlatformImage scaled = Drawing::imageWithImage(ThreeBands(), Drawing::ScaledToFillToSize{QSizeF(200, 100)});
    ASSERT_EQ(scaled.bitmap().size(), QSize(200, 100));
    EXPECT_EQ(At(scaled, 1, 50), qRgb(255, 0, 0));
    EXPECT_EQ(At(scaled, 198, 50), qRgb(0, 0, 255));
}

TEST(DrawingScale, RetinaFlagOnlyOnAScreenOfScaleTwo) {
    const PlatformImage source = Filled(10, 10, Qt::red);
    for (double screen : {1.0, 2.0, 3.0}) {
        SCOPED_TRACE(screen);
        ScreenScale scale(screen);
        const PlatformImage image =
            Drawing::imageWithImage(source, QSizeF(20, 10), QRectF(0, 0, 10, 10), true);
        const bool retina = screen == 2.0;
        EXPECT_EQ(image.scale(), retina ? 2.0 : 1.0);
        EXPECT_EQ(image.bitmap().size(), retina ? QSize(40, 20) : QSize(20, 10));
        EXPECT_EQ(image.bitmap().hasAlphaChannel(), !retina);
        EXPECT_EQ(image.size(), QSizeF(20, 10));
        // Without the flag the scale stays 1 on every screen.
        EXPECT_EQ(Drawing::imageWithImage(source, QSizeF(20, 10), QRectF(0, 0, 10, 10)).scale(), 1.0);
    }
}

TEST(DrawingScale, ImageWithImageAppliesTheOrientation) {
    QImage bitmap(4, 2, QImage::Format_ARGB32);
    bitmap.fill(Qt::blue);
    QPainter(&bitmap).fillRect(0, 0, 1, 2, Qt::red);  // left column red
    const PlatformImage turned(bitmap, 1.0, ImageOrientation::Right);
    // Copy redraws the bitmap upright, so the 4 x 2 bitmap becomes 2 x 4 and its orientation
    // becomes Up.
    const PlatformImage upright = Drawing::Copy(turned);
    ASSERT_EQ(upright.bitmap().size(), QSize(2, 4));
    EXPECT_EQ(upright.orientation(), ImageOrientation::Up);
    EXPECT_EQ(At(upright, 0, 0), qRgb(255, 0, 0));  // turned clockwise: the left column is on top
    EXPECT_EQ(At(upright, 0, 3), qRgb(0, 0, 255));
}

TEST(DrawingScale, ScaleToSizeDrawsTheBitmapUprightIgnoringOrientation) {
    QImage bitmap(2, 2, QImage::Format_ARGB32);
    bitmap.fill(Qt::blue);
    QPainter(&bitmap).fillRect(0, 0, 2, 1, Qt::red);  // top row red
    // The Down orientation is not applied: the red top row of the stored bitmap is still on top in
    // the 6 x 4 result.
    const PlatformImage scaled = Drawing::scaleToSize(PlatformImage(bitmap, 1.0, ImageOrientation::Down), QSizeF(6, 4));
    ASSERT_EQ(scaled.bitmap().size(), QSize(6, 4));
    EXPECT_EQ(At(scaled, 3, 0), qRgb(255, 0, 0));
    EXPECT_EQ(At(scaled, 3, 3), qRgb(0, 0, 255));
    // A zero width gives a null image.
    EXPECT_TRUE(Drawing::scaleToSize(PlatformImage(bitmap), QSizeF(0, 4)).isNull());
}

TEST(DrawingCrop, KeepsThePartInsideWithScaleAndOrientation) {
    const PlatformImage source(ThreeBands().bitmap(), 1.0, ImageOrientation::Left);
    // The rectangle is in stored-bitmap coordinates despite the Left orientation: clipped to the
    // 400 x 200 bitmap it leaves 350-399 by 150-199, a 50 x 50 part of the blue band, which takes
    // the passed scale and keeps the source's orientation.
    const PlatformImage part = Drawing::croppedImage(source, QRectF(350, 150, 100, 100), 2.0f);
    EXPECT_EQ(part.bitmap().size(), QSize(50, 50));
    EXPECT_EQ(part.scale(), 2.0);
    EXPECT_EQ(part.orientation(), ImageOrientation::Left);
    EXPECT_EQ(At(part, 0, 0), qRgb(0, 0, 255));
    // Clipping at the top left leaves 0-9 by 0-9; without a scale argument the scale is 1; a
    // rectangle wholly outside gives a null image.
    EXPECT_EQ(Drawing::croppedImage(source, QRectF(-10, -10, 20, 20)).bitmap().size(), QSize(10, 10));
    EXPECT_EQ(Drawing::croppedImage(source, QRectF(0, 0, 5, 5)).scale(), 1.0);
    EXPECT_TRUE(Drawing::croppedImage(source, QRectF(500, 0, 10, 10)).isNull());
}

TEST(DrawingScale, SetScaleSharesThePixels) {
    const PlatformImage source(ThreeBands().bitmap(), 1.0, ImageOrientation::Right);
    // Only the scale changes: the bitmap is shared (same cache key) and the source keeps scale 1.
    // At scale 4 the 400 x 200 bitmap is 100 x 50 points, reported as 50 x 100 because Right swaps
    // the sides.
    const PlatformImage rescaled = Drawing::setScale(source, 4.0f);
    EXPECT_EQ(rescaled.scale(), 4.0);
    EXPECT_EQ(rescaled.orientation(), ImageOrientation::Right);
    EXPECT_EQ(rescaled.bitmap().cacheKey(), source.bitmap().cacheKey());
    EXPECT_EQ(rescaled.size(), QSizeF(50, 100));
    EXPECT_EQ(source.scale(), 1.0);
}

TEST(DrawingPlaceholders, ColourFillsTheBoundsAtScreenScale) {
    ScreenScale scale(2);
    // At screen scale 2 the 30 x 20 bounds become a 60 x 40 bitmap of scale 2, whose last pixel,
    // 59, 39, is red.
    const PlatformImage image = Drawing::imageWithColor(Qt::red, QRectF(0, 0, 30, 20));
    EXPECT_EQ(image.scale(), 2.0);
    EXPECT_EQ(image.size(), QSizeF(30, 20));
    EXPECT_EQ(At(image, 59, 39), qRgb(255, 0, 0));
}

TEST(DrawingPlaceholders, BlackShapesInsetByTheBorder) {
    const QSizeF size(40, 30);
    // A border of 5 keeps each black shape inside 5-35 by 5-25 on white, so 2, 2 and 37, 15 fall
    // in the border and 20, 15 in the middle for all three shapes.
    const PlatformImage rect = Drawing::BlackRectangleImage(size, 5);
    const PlatformImage circle = Drawing::BlackCircleImage(size, 5);
    const PlatformImage round = Drawing::BlackRoundRectangleImage(size, 5, 8);
    for (const PlatformImage* image : {&rect, &circle, &round}) {
        ASSERT_EQ(image->bitmap().size(), QSize(40, 30));
        EXPECT_EQ(At(*image, 2, 2), qRgb(255, 255, 255));
        EXPECT_EQ(At(*image, 20, 15), qRgb(0, 0, 0));
        EXPECT_EQ(At(*image, 37, 15), qRgb(255, 255, 255));
    }
    // Corners of the inset rectangle: square, cut by the ellipse and by the rounding.
    EXPECT_EQ(At(rect, 6, 6), qRgb(0, 0, 0));
    // 6, 6 is one pixel inside the inset corner: the ellipse and the rounding of radius 8 both
    // leave it white, while 20, 6 on the straight top edge and 10, 10 further in are black.
    EXPECT_EQ(At(circle, 6, 6), qRgb(255, 255, 255));
    EXPECT_EQ(At(round, 6, 6), qRgb(255, 255, 255));
    EXPECT_EQ(At(round, 20, 6), qRgb(0, 0, 0));
    EXPECT_EQ(At(round, 10, 10), qRgb(0, 0, 0));
}
