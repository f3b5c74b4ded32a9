/*
 * Tests the portrait-effects matte path end to end. A HEIC file is built from a gradient photo and
 * a grey matte. ReadPortraitEffectsMatte must return the matte nearly unchanged, while
 * ReadImageData still returns the photo. Input without a matte must give neither a matte nor an
 * error, and a damaged matte must give an error without stopping the photo from opening.
 */
#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"
#include "platform/image/heic_matte_writer.h"

#include <QBuffer>
#include <QImageWriter>
#include <gtest/gtest.h>

using platform::EncodeHeicWithPortraitMatte;
using platform::ReadPortraitEffectsMatte;

namespace {

// Red rises with x and green with y, so a corner pixel shows which image was decoded; at (63,47)
// of 64 by 48, red is 63*255/64 = 251 and green 47*255/48 = 249.
QImage Photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixelColor(x, y, QColor(x * 255 / w, y * 255 / h, 90));
    return image;
}

// A subject in the middle (white) on a black background, with a soft ramp on its left edge.
QImage Matte(int w, int h) {
    QImage matte(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Inside covers the middle half of the columns and the lower three quarters of the
            // rows; for w = 24 that is x from 6 to 17, where the ramp gives 60, 100, 140, 180,
            // 220, then 255 from x = 11 on.
            const bool inside = x >= w / 4 && x < 3 * w / 4 && y >= h / 4;
            matte.scanLine(y)[x] = uchar(inside ? std::min(255, 60 + (x - w / 4) * 40) : 0);
        }
    return matte;
}

}  // namespace

TEST(PortraitMatte, HeicFixtureYieldsItsMatteAndKeepsThePhotoPrimary) {
    const QImage matte = Matte(24, 32);  // portrait-shaped matte on a landscape photo
    const platform::HeicMatteFile file = EncodeHeicWithPortraitMatte(Photo(64, 48), matte);
    ASSERT_FALSE(file.data.isEmpty()) << file.error;
    EXPECT_LT(file.data.size(), 20000);
    ASSERT_GT(file.matteOffset, 0);
    // The matte's coded bytes must lie wholly inside the file, since the damage cases below
    // rewrite exactly that range.
    EXPECT_LE(file.matteOffset + file.matteLength, file.data.size());

    const platform::MatteReadResult read = ReadPortraitEffectsMatte(file.data);
    ASSERT_FALSE(read.matte.isNull()) << read.error;
    EXPECT_TRUE(read.error.empty());
    EXPECT_EQ(read.matte.size(), QSizeF(24, 32));
    EXPECT_EQ(read.matte.orientation(), platform::ImageOrientation::Up);
    const QImage grey = read.matte.bitmap().convertToFormat(QImage::Format_Grayscale8);
    int worst = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 24; ++x) worst = std::max(worst, std::abs(grey.scanLine(y)[x] - matte.scanLine(y)[x]));
    EXPECT_LE(worst, 2);

    // The photo stays the file's picture; the matte is not taken for it.
    const platform::ImageReadResult photo = platform::ReadImageData(file.data);
    ASSERT_FALSE(photo.image.isNull()) << photo.error;
    EXPECT_EQ(photo.image.size(), QSizeF(64, 48));
    const QColor corner = photo.image.bitmap().pixelColor(63, 47);
    EXPECT_NEAR(corner.red(), 251, 12);
    EXPECT_NEAR(corner.green(), 250, 12);
}

TEST(PortraitMatte, DataWithoutAMatteGivesNoneWithoutAnError) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "jpeg").write(Photo(16, 16));
    // Empty bytes, a JPEG without a matte, and text that is no picture are all treated as having
    // no matte, so the error stays empty.
    for (const QByteArray& data : {QByteArray(), jpeg, QByteArray("not a picture at all")}) {
        const platform::MatteReadResult read = ReadPortraitEffectsMatte(data);
        EXPECT_TRUE(read.matte.isNull());
        EXPECT_TRUE(read.error.empty());
    }
}

TEST(PortraitMatte, DamagedMatteGivesNoneAndThePhotoStillOpens) {
    const platform::HeicMatteFile file = EncodeHeicWithPortraitMatte(Photo(64, 48), Matte(32, 24));
    ASSERT_FALSE(file.data.isEmpty()) << file.error;
    struct Case {
        const char* name;
        // Each lambda takes the bytes by value, so every case damages its own copy, and file.data,
        // whose offsets are captured by reference, stays whole for the next case.
        std::function<QByteArray(QByteArray)> damage;
        bool photoOpens;
    } cases[] = {
        {"coded matte zeroed",
         [&](QByteArray d) {
             d.replace(file.matteOffset, file.matteLength, QByteArray(file.matteLength, '\0'));
             return d;
         },
         true},
        {"coded matte scrambled",
         [&](QByteArray d) {
             for (qsizetype i = 0; i < file.matteLength; ++i) d[file.matteOffset + i] = char((i * 77 + 13) & 0xFF);
             return d;
         },
         true},
        {"file ends inside the matte", [&](QByteArray d) { return d.left(file.matteOffset + 3); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray damaged = c.damage(file.data);
        const platform::MatteReadResult read = ReadPortraitEffectsMatte(damaged);
        EXPECT_TRUE(read.matte.isNull());
        EXPECT_FALSE(read.error.empty());
        // Only the cases that keep the file's full length check the photo; the truncated file's
        // photo is not checked.
        if (c.photoOpens) {
            EXPECT_FALSE(platform::ReadImageData(damaged).image.isNull());
        }
    }
}
