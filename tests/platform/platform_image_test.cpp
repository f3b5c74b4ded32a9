/*
 * Checks PlatformImage's orientation rules: each orientation's enum value and EXIF code, which
 * orientations swap width and height, how size is reported in points, and how uprightBitmap turns
 * the pixels for each orientation.
 */
#include "platform/image/platform_image.h"

#include <QTransform>
#include <gtest/gtest.h>

using platform::ImageOrientation;
using platform::PlatformImage;

// Each row ties one orientation to its enum value, its EXIF code in both directions, and whether
// it swaps sides; the four that swap are exactly those with EXIF codes 5 to 8.
TEST(PlatformImage, OrientationValuesAndExifMapping) {
    struct Row {
        ImageOrientation orientation;
        int value;
        int exif;
        bool swaps;
    } rows[] = {
        {ImageOrientation::Up, 0, 1, false},           {ImageOrientation::Down, 1, 3, false},
        {ImageOrientation::Left, 2, 8, true},          {ImageOrientation::Right, 3, 6, true},
        {ImageOrientation::UpMirrored, 4, 2, false},   {ImageOrientation::DownMirrored, 5, 4, false},
        {ImageOrientation::LeftMirrored, 6, 5, true},  {ImageOrientation::RightMirrored, 7, 7, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(static_cast<int>(r.orientation), r.value);
        EXPECT_EQ(platform::ExifFromOrientation(r.orientation), r.exif);
        EXPECT_EQ(platform::OrientationFromExif(r.exif), r.orientation);
        EXPECT_EQ(platform::OrientationSwapsSides(r.orientation), r.swaps);
    }
    // EXIF codes outside 1 to 8 fall back to Up rather than failing.
    EXPECT_EQ(platform::OrientationFromExif(0), ImageOrientation::Up);
    EXPECT_EQ(platform::OrientationFromExif(9), ImageOrientation::Up);
    // Valid enum values run 0 to 7, so 8 is rejected.
    EXPECT_FALSE(platform::IsValidOrientation(8));
    EXPECT_TRUE(platform::IsValidOrientation(7));
}

TEST(PlatformImage, SizeIsInPointsAsDrawn) {
    QImage bitmap(300, 200, QImage::Format_RGBA8888);
    // 300 by 200 pixels at scale 2 come to 150 by 100 points; with Left the sides swap, giving 200
    // by 300.
    EXPECT_EQ(PlatformImage(bitmap, 2.0).size(), QSizeF(150, 100));
    EXPECT_EQ(PlatformImage(bitmap, 1.0, ImageOrientation::Left).size(), QSizeF(200, 300));
    EXPECT_EQ(PlatformImage().size(), QSizeF(0, 0));
    EXPECT_TRUE(PlatformImage().isNull());
}

// A two-pixel row tells the orientations apart by where red lands: Down moves it from (0,0) to
// (1,0), Right stands the image up with red on top, and Left puts red at the bottom.
TEST(PlatformImage, UprightBitmapTurnsEachOrientation) {
    // A 2x1 bitmap: red on the left, blue on the right.
    QImage bitmap(2, 1, QImage::Format_RGB32);
    bitmap.setPixel(0, 0, qRgb(255, 0, 0));
    bitmap.setPixel(1, 0, qRgb(0, 0, 255));
    const QRgb red = qRgb(255, 0, 0);
    struct Row {
        ImageOrientation orientation;
        QSize size;
        QPoint redAt;
    } rows[] = {
        {ImageOrientation::Up, {2, 1}, {0, 0}},          {ImageOrientation::Down, {2, 1}, {1, 0}},
        {ImageOrientation::UpMirrored, {2, 1}, {1, 0}},  {ImageOrientation::DownMirrored, {2, 1}, {0, 0}},
        {ImageOrientation::Right, {1, 2}, {0, 0}},       {ImageOrientation::Left, {1, 2}, {0, 1}},
        {ImageOrientation::LeftMirrored, {1, 2}, {0, 0}}, {ImageOrientation::RightMirrored, {1, 2}, {0, 1}},
    };
    for (const Row& r : rows) {
        const QImage upright = PlatformImage(bitmap, 1.0, r.orientation).uprightBitmap();
        // ASSERT stops a row whose size is wrong before pixel() reads outside the image; the
        // streamed value names the failing orientation.
        ASSERT_EQ(upright.size(), r.size) << static_cast<int>(r.orientation);
        EXPECT_EQ(upright.pixel(r.redAt), red) << static_cast<int>(r.orientation);
    }
}
