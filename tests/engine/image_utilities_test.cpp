/*
 * Checks the image utilities: orientation-aware scaling, hex colour parsing, unscaled placing on a
 * background, the seed fill, ARGB bitmap contexts, plain, grey and masked images, slicing and the
 * watermark. Most tests build a small bitmap, call one BrastowImageUtilities function or free
 * helper and read sizes or single pixels back. The seed fill is checked pixel by pixel against
 * ReferenceFill, a plain breadth-first fill kept in this file. Tests that depend on the main
 * screen scale wrap it in ScreenScale, which sets it back to 1 on leaving scope.
 */
#include "engine/image_utilities.h"

#include "engine/pixel_map.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cstring>
#include <deque>
#include <random>

using platform::ImageOrientation;

namespace {

// Gives each pixel its own colour, red 30x and green 50y, as long as both stay within 255 (x up to
// 8, y up to 5), so a moved or turned pixel shows up in a comparison.
QImage Distinct(int w, int h) {
    QImage bitmap(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bitmap.setPixel(x, y, qRgb(30 * x, 50 * y, 200));
    return bitmap;
}

// Converts to ARGB32 so that bitmaps of different formats can be compared for equality.
QImage Argb(const PlatformImage& image) { return image.bitmap().convertToFormat(QImage::Format_ARGB32); }

// Sets the process-wide screen scale; the destructor restores 1, not the value found before.
struct ScreenScale {
    explicit ScreenScale(double s) { platform::SetMainScreenScale(s); }
    ~ScreenScale() { platform::SetMainScreenScale(1); }
};

// Lays the four bytes out in memory in the order given and reads them back as one word, so the
// word holds that byte order in memory whatever the host's byte order.
uint32_t Word(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t bytes[4] = {a, r, g, b};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

}  // namespace

TEST(ScaleAndRotate, BoundsFollowTheLongerSideAndTheTurn) {
    const QImage bitmap(400, 300, QImage::Format_ARGB32);
    const PlatformImage up(bitmap, 1.0, ImageOrientation::Up);
    const PlatformImage right(bitmap, 1.0, ImageOrientation::Right);
    // The longer side is scaled to 200: 400 x 300 becomes 200 x 150, and with the Right
    // orientation the result is turned to 150 x 200.
    EXPECT_EQ(BrastowImageUtilities::scaleAndRotateImage(up, 200).bitmap().size(), QSize(200, 150));
    EXPECT_EQ(BrastowImageUtilities::scaleAndRotateImage(right, 200).bitmap().size(), QSize(150, 200));
    // fixRotation turns without scaling: 400 x 300 becomes 300 x 400, marked Up at scale 1.
    const PlatformImage fixed = BrastowImageUtilities::fixRotation(right);
    EXPECT_EQ(fixed.bitmap().size(), QSize(300, 400));
    EXPECT_EQ(fixed.orientation(), ImageOrientation::Up);
    EXPECT_EQ(fixed.scale(), 1.0);
}

TEST(ScaleAndRotate, EveryOrientationComesOutUpright) {
    const QImage bitmap = Distinct(6, 4);
    // The longer side, 6, is kept, so only the turn can differ from uprightBitmap for each of the
    // values 0 to 7.
    for (int o = 0; o < 8; ++o) {
        SCOPED_TRACE(o);
        const PlatformImage image(bitmap, 1.0, ImageOrientation(o));
        EXPECT_EQ(Argb(BrastowImageUtilities::scaleAndRotateImage(image, 6)), image.uprightBitmap());
    }
}

TEST(ScaleAndRotate, UnknownOrientationRaises) {
    // 8 is one past the values the previous test loops over.
    const PlatformImage odd(Distinct(4, 4), 1.0, static_cast<ImageOrientation>(8));
    try {
        BrastowImageUtilities::scaleAndRotateImage(odd, 10);
        FAIL() << "no exception";
    } catch (const InternalInconsistencyException& e) {
        EXPECT_STREQ(e.what(), "Invalid image orientation");
    }
}

TEST(HexColour, ReadsThreeSixAndEightDigits) {
    struct Case {
        const char* text;
        int red, green, blue, alpha;
    };
    // Three digits double each digit (F80 gives FF, 88, 00); eight put alpha last; a '#' anywhere
    // is dropped; text that is not hex and empty text give all four channels zero; nine and two
    // digits give the values listed.
    const Case cases[] = {
        {"#F80", 255, 0x88, 0, 255},     {"00FF0080", 0, 255, 0, 0x80}, {"#12##34#56", 0x12, 0x34, 0x56, 255},
        {"not hex", 0, 0, 0, 0},          {"", 0, 0, 0, 0},              {"FFFFFFFFF", 255, 255, 255, 255},
        {"ab", 0, 0, 0, 0xab},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QColor color = BrastowImageUtilities::colorFromHexString(c.text);
        EXPECT_FLOAT_EQ(color.redF(), float(c.red / 255.0));
        EXPECT_FLOAT_EQ(color.greenF(), float(c.green / 255.0));
        EXPECT_FLOAT_EQ(color.blueF(), float(c.blue / 255.0));
        EXPECT_FLOAT_EQ(color.alphaF(), float(c.alpha / 255.0));
    }
}

TEST(NoScaleResize, SameSizeGivesTheSameImage) {
    const PlatformImage image(Distinct(5, 5));
    // At the target size the call hands back the same bitmap (equal cache key), even when an
    // offset is passed.
    const PlatformImage same = BrastowImageUtilities::noScaleResizeImage(image, QSizeF(5, 5), Qt::white);
    EXPECT_EQ(same.bitmap().cacheKey(), image.bitmap().cacheKey());
    EXPECT_EQ(BrastowImageUtilities::noScaleResizeImage(image, QSizeF(5, 5), Qt::white, QPointF(3, 3)).bitmap().cacheKey(),
              image.bitmap().cacheKey());
}

TEST(NoScaleResize, CentresOrOffsetsTheImageUnscaled) {
    QImage red(4, 4, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // A 4 x 4 image in 8 x 8 is centred at (8 - 4) / 2 = 2, so rows and columns 2-5 are red and
    // the rest is the white background.
    const QImage centred = BrastowImageUtilities::noScaleResizeImage(PlatformImage(red), QSizeF(8, 8), Qt::white).bitmap();
    ASSERT_EQ(centred.size(), QSize(8, 8));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            ASSERT_EQ(centred.pixel(x, y), inside ? qRgb(255, 0, 0) : qRgb(255, 255, 255)) << x << "," << y;
        }
    // Offsets count from the bottom left corner.
    const QImage offset =
        BrastowImageUtilities::noScaleResizeImage(PlatformImage(red), QSizeF(8, 8), Qt::white, QPointF(0, 0)).bitmap();
    // Offset 0, 0 puts the image against the bottom left, covering bitmap rows 4-7 of columns 0-3.
    EXPECT_EQ(offset.pixel(0, 7), qRgb(255, 0, 0));
    EXPECT_EQ(offset.pixel(0, 0), qRgb(255, 255, 255));
    // A larger image is cut to the middle.
    const QImage cut = BrastowImageUtilities::noScaleResizeImage(PlatformImage(Distinct(6, 6)), QSizeF(2, 2), Qt::white).bitmap();
    // 6 x 6 into 2 x 2 centres at (2 - 6) / 2 = -2, so the result's first pixel is the source's 2,
    // 2.
    EXPECT_EQ(cut.pixel(0, 0), Distinct(6, 6).pixel(2, 2));
}

TEST(NoScaleResize, UsesTheScreenScale) {
    ScreenScale scale(2);
    // The 4 x 3 point size is drawn at screen scale 2 into an 8 x 6 bitmap.
    const PlatformImage image = BrastowImageUtilities::noScaleResizeImage(PlatformImage(Distinct(2, 2)), QSizeF(4, 3), Qt::black);
    EXPECT_EQ(image.scale(), 2.0);
    EXPECT_EQ(image.bitmap().size(), QSize(8, 6));
}

namespace {

// A 4-connected breadth-first fill, the plain form the scanline fill must agree with.
void ReferenceFill(std::vector<uint32_t>& pixels, int w, int h, int x, int y, uint32_t value) {
    // When the seed already has the new colour the fill stops here; otherwise filled pixels would
    // still match old and the queue would never empty.
    const uint32_t old = pixels[y * w + x];
    if (old == value) return;
    std::deque<std::pair<int, int>> queue{{x, y}};
    // Pixels are coloured as they are queued, so no pixel enters the queue twice.
    pixels[y * w + x] = value;
    while (!queue.empty()) {
        auto [px, py] = queue.front();
        queue.pop_front();
        const int next[4][2] = {{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
        for (const auto& n : next) {
            if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h || pixels[n[1] * w + n[0]] != old) continue;
            pixels[n[1] * w + n[0]] = value;
            queue.push_back({n[0], n[1]});
        }
    }
}

}  // namespace

TEST(SeedFill, FillsOneColourAndLeavesTheNewColourAlone) {
    // The fill from the centre has to reach every pixel of the fresh 17 x 9 map.
    auto map = BrastowPixelMap::initWithSize(QSizeF(17, 9));
    ASSERT_TRUE(map);
    const uint32_t blue = Word(255, 0, 0, 255);
    BrastowImageUtilities::seedFill(*map, 8, 4, blue);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 17; ++x) ASSERT_EQ(map->fastColorForPixelX(x, y), blue);

    map->setPixelX(3, 3, Word(255, 255, 0, 0));
    // The seed already holds blue and the next two seeds lie outside the 17 x 9 map; none of the
    // three changes anything, so the red pixel survives.
    BrastowImageUtilities::seedFill(*map, 0, 0, blue);  // already the new colour
    BrastowImageUtilities::seedFill(*map, 17, 0, 0);    // outside
    BrastowImageUtilities::seedFill(*map, -1, 0, 0);
    EXPECT_EQ(map->fastColorForPixelX(3, 3), Word(255, 255, 0, 0));
    EXPECT_EQ(map->fastColorForPixelX(0, 0), blue);
}

TEST(SeedFill, AgreesWithAPlainFloodFillOnMazes) {
    const int w = 41, h = 29;
    // A fixed seed keeps the mazes, and so any failure, the same from run to run.
    std::mt19937 random(7);
    for (int density : {25, 40, 55}) {
        SCOPED_TRACE(density);
        auto map = BrastowPixelMap::initWithSize(QSizeF(w, h));
        // The reference starts at 0 wherever there is no wall, so the fresh map must read 0 there
        // for the final comparison to hold.
        std::vector<uint32_t> expected(w * h, 0);
        const uint32_t wall = Word(255, 9, 9, 9);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (int(random() % 100) < density) {
                    map->setPixelX(x, y, wall);
                    expected[y * w + x] = wall;
                }
        // Fills are applied in turn to both, so later seeds meet earlier fills' colours; a seed
        // landing on a wall refills the walls connected to it.
        for (int seed = 0; seed < 6; ++seed) {
            const int x = int(random() % w), y = int(random() % h);
            // A different red byte per seed keeps each fill's colour unlike the ones before it.
            const uint32_t value = Word(255, uint8_t(seed), 200, 100);
            BrastowImageUtilities::seedFill(*map, x, y, value);
            ReferenceFill(expected, w, h, x, y, value);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(map->fastColorForPixelX(x, y), expected[y * w + x]) << x << "," << y;
    }
}

TEST(ArgbContext, MakesContextsOfTheTruncatedSize) {
    // Fractional sizes are truncated, not rounded: 3.7 x 2.9 gives 3 x 2, at 4 bytes a pixel 12
    // bytes a row.
    auto own = BrastowImageUtilities::newARGBBitmapContextFromSize(QSizeF(3.7, 2.9));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->width(), 3);
    EXPECT_EQ(own->height(), 2);
    EXPECT_EQ(own->bytesPerRow(), 12);
    EXPECT_EQ(own->layout(), platform::PixelLayout::ARGBPremultipliedFirst);

    // Room for 2 x 2 pixels of 4 bytes each; the context draws into this buffer, which outlives
    // it.
    std::vector<uint8_t> buffer(2 * 4 * 2, 0);
    auto over = BrastowImageUtilities::newARGBBitmapContextFromSize(QSizeF(2, 2), buffer.data());
    ASSERT_TRUE(over);
    over->setFillColor(Qt::red);
    over->fillRect(QRectF(0, 0, 2, 2));
    over.reset();  // the caller's buffer stays the caller's
    // The first pixel's bytes in memory are alpha, red, green, blue, so opaque red reads 255, 255,
    // 0, 0.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{255, 255, 0, 0}));
}

TEST(ArgbContext, RefusesWithItsMessage) {
    const testing_support::ScopedTrace trace;
    // Zero width, negative height and a width of a million each give no context and exactly that
    // text on stderr.
    for (QSizeF size : {QSizeF(0, 10), QSizeF(10, -3), QSizeF(1e6, 10)}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(BrastowImageUtilities::newARGBBitmapContextFromSize(size));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Context not created!");
    }
}

TEST(ImageUtilities, PlainImagesOfASize) {
    // Without a colour every pixel is zero, transparent black.
    const PlatformImage clear = BrastowImageUtilities::newUIImageWithSize(QSizeF(5, 4), std::nullopt);
    ASSERT_EQ(clear.bitmap().size(), QSize(5, 4));
    EXPECT_EQ(clear.bitmap().pixel(2, 2), 0u);
    const PlatformImage green = BrastowImageUtilities::newUIImageWithSize(QSizeF(5, 4), QColor(Qt::green));
    EXPECT_EQ(green.bitmap().pixel(4, 3), qRgb(0, 255, 0));

    ScreenScale scale(3);
    // This image reports scale 1 while its bitmap is the 4 x 2 point size times the screen scale
    // 3, that is 12 x 6.
    const PlatformImage colour = BrastowImageUtilities::imageWithColor(Qt::blue, QSizeF(4, 2));
    EXPECT_EQ(colour.scale(), 1.0);
    EXPECT_EQ(colour.bitmap().size(), QSize(12, 6));
    EXPECT_EQ(colour.bitmap().pixel(11, 5), qRgb(0, 0, 255));
}

TEST(ImageUtilities, GreyImages) {
    QImage bitmap(8, 6, QImage::Format_ARGB32);
    bitmap.fill(Qt::white);
    QPainter(&bitmap).fillRect(0, 0, 8, 3, Qt::black);  // top half black
    const PlatformImage image(bitmap, 2.0);
    {
        ScreenScale scale(2);
        // The grey copy keeps the 8 x 6 pixels and the scale 2; black stays 0 and white 255.
        const PlatformImage grey = BrastowImageUtilities::grayscaleImage(image);
        EXPECT_EQ(grey.bitmap().format(), QImage::Format_Grayscale8);
        EXPECT_EQ(grey.bitmap().size(), QSize(8, 6));
        EXPECT_EQ(grey.scale(), 2.0);
        EXPECT_EQ(qGray(grey.bitmap().pixel(0, 0)), 0);
        EXPECT_EQ(qGray(grey.bitmap().pixel(0, 5)), 255);
    }
    // This form works at the point size: 8 x 6 at scale 2 gives 4 x 3.
    const QImage points = BrastowImageUtilities::newGrayscaleCGImage(image);
    EXPECT_EQ(points.size(), QSize(4, 3));
    EXPECT_EQ(points.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(qGray(points.pixel(0, 0)), 0);
}

TEST(ImageUtilities, ScaleImageDrawsUprightAtTheSize) {
    QImage bitmap(2, 2, QImage::Format_ARGB32);
    bitmap.fill(Qt::blue);
    QPainter(&bitmap).fillRect(0, 0, 2, 1, Qt::red);
    for (bool quality : {false, true}) {
        // Both quality settings draw upright at 8 x 6: the red top row stays at the top and blue
        // at the bottom.
        const QImage scaled = BrastowImageUtilities::scaleImage(PlatformImage(bitmap), QSizeF(8, 6), quality).bitmap();
        ASSERT_EQ(scaled.size(), QSize(8, 6));
        EXPECT_EQ(scaled.pixel(4, 0), qRgb(255, 0, 0));
        EXPECT_EQ(scaled.pixel(4, 5), qRgb(0, 0, 255));
    }
}

TEST(ImageUtilities, HighQualityScalingAveragesWhatItReduces) {
    QImage stripes(16, 4, QImage::Format_ARGB32);
    stripes.fill(Qt::black);
    for (int x = 0; x < 16; x += 4) QPainter(&stripes).fillRect(x, 0, 1, 4, Qt::white);  // one column in four
    // 16 columns into 4: each output pixel covers four source columns, one of them white, so the
    // average is about 255 / 4 = 64; the default setting gives that, and the plain one lands more
    // than 20 away.
    const QImage high = BrastowImageUtilities::scaleImage(PlatformImage(stripes), QSizeF(4, 1)).bitmap();
    const QImage plain = BrastowImageUtilities::scaleImage(PlatformImage(stripes), QSizeF(4, 1), false).bitmap();
    for (int x = 0; x < 4; ++x) {
        EXPECT_NEAR(qRed(high.pixel(x, 0)), 64, 2) << x;
        EXPECT_GT(std::abs(qRed(plain.pixel(x, 0)) - qRed(high.pixel(x, 0))), 20) << x;
    }
}

TEST(ImageUtilities, RoundedRectPath) {
    const QRectF rect(10, 20, 60, 40);
    // The path starts on the top edge where the top-left arc ends, at left + radius = 20.
    const QPainterPath path = BrastowImageUtilities::newPathForRoundedRect(rect, 10);
    EXPECT_EQ(path.elementAt(0).x, 20);
    EXPECT_EQ(path.elementAt(0).y, 20);
    const QRectF bounds = path.boundingRect();
    EXPECT_NEAR(bounds.left(), 10, 1e-6);
    EXPECT_NEAR(bounds.top(), 20, 1e-6);
    EXPECT_NEAR(bounds.right(), 70, 1e-6);
    EXPECT_NEAR(bounds.bottom(), 60, 1e-6);
    // Points one unit inside each corner lie outside the arcs; 14, 26 is about 7.2 from the
    // top-left arc's centre 20, 30, inside the radius 10, so it is in the path.
    for (QPointF corner : {QPointF(11, 21), QPointF(69, 21), QPointF(69, 59), QPointF(11, 59)})
        EXPECT_FALSE(path.contains(corner)) << corner.x() << "," << corner.y();
    for (QPointF edge : {QPointF(40, 21), QPointF(69, 40), QPointF(40, 59), QPointF(11, 40), QPointF(14, 26)})
        EXPECT_TRUE(path.contains(edge)) << edge.x() << "," << edge.y();
}

TEST(ImageMasks, MaskImageKeepsWhereTheMaskIsOpaque) {
    QImage photo(4, 2, QImage::Format_RGB32);
    photo.fill(Qt::red);
    QImage mask(4, 2, QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    QPainter(&mask).fillRect(2, 0, 2, 2, Qt::black);  // right half opaque
    ScreenScale scale(2);
    // The mask's alpha decides what stays: the transparent left half comes out with alpha 0, the
    // opaque right half keeps the red, and the scale is the screen's, 2.
    const PlatformImage masked = BrastowImageUtilities::maskImage(PlatformImage(photo), PlatformImage(mask));
    EXPECT_EQ(masked.scale(), 2.0);
    ASSERT_EQ(masked.bitmap().size(), QSize(4, 2));
    EXPECT_EQ(qAlpha(masked.bitmap().pixel(0, 1)), 0);
    EXPECT_EQ(masked.bitmap().pixel(3, 1), qRgb(255, 0, 0));
}

TEST(ImageMasks, CopyWithAlphaAndMaskSamples) {
    QImage opaque(3, 2, QImage::Format_RGB32);
    opaque.fill(qRgb(1, 2, 3));
    // An RGB32 source gains an alpha channel with its colours unchanged.
    const QImage withAlpha = CopyImageWithAlpha(opaque);
    EXPECT_TRUE(withAlpha.hasAlphaChannel());
    EXPECT_EQ(withAlpha.pixel(2, 1), qRgb(1, 2, 3));

    QImage half(2, 1, QImage::Format_ARGB32);
    half.setPixel(0, 0, qRgba(0, 0, 0, 0));
    half.setPixel(1, 0, qRgba(0, 0, 0, 255));
    // With true the samples follow the alpha, 0 then 255; with false they are inverted.
    const auto kept = CreateImageMask(half, true);
    const auto inverted = CreateImageMask(half, false);
    ASSERT_EQ(kept.samples.size(), QSize(2, 1));
    EXPECT_EQ(kept.samples.constScanLine(0)[0], 0);
    EXPECT_EQ(kept.samples.constScanLine(0)[1], 255);
    EXPECT_EQ(inverted.samples.constScanLine(0)[0], 255);
    EXPECT_EQ(inverted.samples.constScanLine(0)[1], 0);
}

TEST(ImageUtilities, SlicesLeftToRight) {
    QImage bands(90, 10, QImage::Format_ARGB32);
    QPainter painter(&bands);
    painter.fillRect(0, 0, 30, 10, Qt::red);
    painter.fillRect(30, 0, 30, 10, Qt::green);
    painter.fillRect(60, 0, 30, 10, Qt::blue);
    painter.end();
    // 90 columns in 3 gives slices 30 wide, in order from the left; a count of 0 gives no slices.
    const auto pieces = BrastowImageUtilities::sliceHorizontalImage(PlatformImage(bands), 3);
    ASSERT_EQ(pieces.size(), 3u);
    const QRgb colours[3] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].bitmap().size(), QSize(30, 10));
        EXPECT_EQ(pieces[i].bitmap().pixel(0, 0), colours[i]);
        EXPECT_EQ(pieces[i].bitmap().pixel(29, 9), colours[i]);
    }
    EXPECT_TRUE(BrastowImageUtilities::sliceHorizontalImage(PlatformImage(bands), 0).empty());
}

TEST(ImageUtilities, WatermarkGoesToTheFarCorner) {
    auto context = BrastowImageUtilities::newARGBBitmapContextFromSize(QSizeF(100, 60));
    QImage mark(4, 4, QImage::Format_ARGB32);
    mark.fill(Qt::red);
    context->setAlpha(0.2);
    // Bitmap rows count down while the context's y counts up, so the far corner is the bitmap's
    // top right; the mark comes out far larger than 4 x 4, red from column 51 to 99 and row 1 to
    // 49, with column 48 and row 51 left clear.
    BrastowImageUtilities::watermark(*context, QSizeF(100, 60), PlatformImage(mark));
    const QImage drawn = context->makeBitmap();
    EXPECT_EQ(drawn.pixel(51, 1), qRgb(255, 0, 0));  // y up: the far corner is the top right
    EXPECT_EQ(drawn.pixel(99, 49), qRgb(255, 0, 0));
    EXPECT_EQ(qAlpha(drawn.pixel(48, 1)), 0);
    EXPECT_EQ(qAlpha(drawn.pixel(60, 51)), 0);
}
