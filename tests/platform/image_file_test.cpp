#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"
#include "platform/image/heic_matte_writer.h"
#include "tests/support/test_support.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <gtest/gtest.h>

#include <libheif/heif.h>
#include <png.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <future>
#include <thread>
#include <chrono>

#include <sys/resource.h>
#include <sys/stat.h>

using platform::ImageOrientation;
using platform::PlatformImage;
using platform::ReadImageData;
using platform::ReadImageFile;

namespace {

QByteArray EncodeJpeg(const QImage& image, int quality = 90) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

QImage Gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixelColor(x, y, QColor(x * 255 / w, y * 255 / h, 90));
    return image;
}

// A picture of a photo's order of size (converted in bands on several threads), its bytes a
// busy pattern.
QImage LargePattern(QImage::Format format) {
    QImage image(1100, 1001, format);
    for (int y = 0; y < image.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (qsizetype i = 0; i < image.bytesPerLine(); ++i) row[i] = uchar((i * 7 + y * 13) ^ (i >> 3));
    }
    return image;
}

// The picture in 16-bit RGBA with alpha falling from the left to the right.
QImage Translucent16(const QImage& picture) {
    QImage out = picture.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            QColor c = out.pixelColor(x, y);
            c.setAlphaF(1.0f - float(x) / float(out.width()));
            out.setPixelColor(x, y, c);
        }
    return out;
}

// The PNG with a text chunk after its pixels (before its end chunk).
QByteArray WithTextAtTheEnd(const QByteArray& png, const QByteArray& key, const QByteArray& value) {
    const QByteArray chunk = "tEXt" + key + '\0' + value;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : chunk) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    auto be32 = [](uint32_t v) {
        const char bytes[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(bytes, 4);
    };
    return png.left(png.size() - 12) + be32(uint32_t(chunk.size() - 4)) + chunk + be32(crc) + png.right(12);
}

QImage WithColorSpace(QImage image, QColorSpace::NamedColorSpace space) {
    image.setColorSpace(QColorSpace(space));
    return image;
}

// A PNG signature and IHDR chunk claiming the given size, followed by nothing.
QByteArray PngHeaderClaiming(uint32_t w, uint32_t h) {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr("IHDR");
    auto be32 = [](QByteArray& out, uint32_t v) {
        out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    };
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    be32(png, 13);
    png.append(ihdr);
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : ihdr) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    be32(png, crc ^ 0xFFFFFFFFu);
    return png;
}

QByteArray Encode(const QImage& image, const char* format, bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return bytes;
}

// A GIF of w x h with four grey levels whose compressed data gives only the first `pixels`
// pixels (3-bit codes: a clear code after every two literals keeps the code width fixed).
QByteArray GifGiving(int w, int h, int pixels) {
    auto le16 = [](QByteArray& out, int v) { out.append(char(v & 0xFF)).append(char(v >> 8)); };
    QByteArray gif("GIF89a");
    le16(gif, w);
    le16(gif, h);
    gif.append(char(0x81)).append('\0').append('\0');  // a global table of 4 colours
    for (int c : {0, 85, 170, 255}) gif.append(char(c)).append(char(c)).append(char(c));
    gif.append(char(0x2C));
    le16(gif, 0);
    le16(gif, 0);
    le16(gif, w);
    le16(gif, h);
    gif.append('\0').append(char(2));  // no local table; 2-bit minimum code size
    std::vector<int> codes;
    for (int i = 0; i < pixels; ++i) {
        if (i % 2 == 0) codes.push_back(4);
        codes.push_back((i / 7) % 4);
    }
    codes.push_back(5);
    QByteArray packed;
    uint32_t buffer = 0;
    int bits = 0;
    for (int code : codes) {
        buffer |= uint32_t(code) << bits;
        for (bits += 3; bits >= 8; bits -= 8, buffer >>= 8) packed.append(char(buffer & 0xFF));
    }
    if (bits > 0) packed.append(char(buffer & 0xFF));
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const QByteArray block = packed.mid(at, 255);
        gif.append(char(block.size())).append(block);
    }
    gif.append('\0').append(char(0x3B));
    return gif;
}

// The GIF with its screen (the canvas its pictures are drawn on) claiming w x h.
QByteArray GifWithScreen(QByteArray gif, int w, int h) {
    for (const auto& [at, value] : {std::pair{6, w}, std::pair{8, h}})
        gif[at] = char(value & 0xFF), gif[at + 1] = char(value >> 8);
    return gif;
}

std::string WriteFile(const std::string& dir, const std::string& name, const QByteArray& bytes) {
    const std::string path = dir + "/" + name;
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

}  // namespace

TEST(ImageFile, ReadsTheDebianPortraitPhoto) {
    auto result = ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    ASSERT_FALSE(result.image.isNull()) << result.error;
    EXPECT_EQ(result.image.width(), 512);
    EXPECT_EQ(result.image.height(), 600);
    EXPECT_EQ(result.image.orientation(), ImageOrientation::Up);
}

TEST(ImageFile, BadInputGivesNoImageAndAMessage) {
    const std::string dir = testing_support::MakeTempDir("image-file");
    const QByteArray jpeg = EncodeJpeg(Gradient(64, 48));
    const QByteArray progressive = Encode(Gradient(64, 48), "jpeg", true);
    const QByteArray bmp = Encode(Gradient(20, 10), "bmp");
    // A BMP header claiming 9000 x 9000 with a hundred bytes of pixels (154 bytes in all).
    QByteArray hugeBmp = bmp.left(54) + QByteArray(100, '\x7f');
    for (int at : {18, 22})
        for (int k = 0; k < 4; ++k) hugeBmp[at + k] = char((9000 >> (8 * k)) & 0xFF);
    // A 135-byte BMP with a header of size 0 (read with the 12-byte layout) claiming 7680 x 9445
    // at 24 bits, its pixels past the end of the file.
    QByteArray zeroHeaderBmp = QByteArray("BM", 2) + QByteArray(133, '\0');
    for (const auto& [at, value] : {std::pair{10, 65471}, std::pair{18, 7680}, std::pair{20, 9445}, std::pair{24, 24}})
        for (int k = 0; k < 2; ++k) zeroHeaderBmp[at + k] = char((value >> (8 * k)) & 0xFF);
    QByteArray emptyPictureGif = GifGiving(40, 30, 1200);
    emptyPictureGif[30] = emptyPictureGif[31] = '\0';  // its first picture 0 pixels wide
    std::mt19937 random(7);
    QByteArray noise(4096, 0);
    for (auto& c : noise) c = char(random());

    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty.jpg", QByteArray()},
        {"truncated.jpg", jpeg.left(jpeg.size() / 2)},
        {"huge.png", PngHeaderClaiming(50000, 50000)},
        {"noise.heic", noise},
        {"fake.heic", QByteArray("\0\0\0\x18" "ftypheic", 12) + noise},
        {"cut-progressive.jpg", progressive.left(progressive.size() * 2 / 3)},
        {"cut-in-a-segment.jpg", jpeg.left(20)},
        {"cut.bmp", bmp.left(bmp.size() - 5)},
        {"header-only.bmp", bmp.left(54)},
        {"huge-claim.bmp", hugeBmp},
        {"zero-header.bmp", zeroHeaderBmp},
        {"one-pixel-of-many.gif", GifGiving(10000, 10000, 1)},
        {"half.gif", GifGiving(40, 30, 600)},
        {"cut.gif", GifGiving(40, 30, 1200).left(60)},
        {"empty-picture.gif", emptyPictureGif},
        {"huge-screen.gif", GifWithScreen(GifGiving(40, 30, 1200), 2048, 65508)},
    };
    for (const Case& c : cases) {
        auto result = ReadImageFile(QString::fromStdString(WriteFile(dir, c.name, c.bytes)));
        EXPECT_TRUE(result.image.isNull()) << c.name;
        EXPECT_FALSE(result.error.empty()) << c.name;
    }
    EXPECT_TRUE(ReadImageFile(QString::fromStdString(dir + "/missing.jpg")).image.isNull());
}

TEST(ImageFile, HugePngIsRefusedBeforeDecoding) {
    auto result = ReadImageData(PngHeaderClaiming(50000, 50000));
    EXPECT_TRUE(result.image.isNull());
    EXPECT_NE(result.error.find("too large"), std::string::npos) << result.error;
}

TEST(ImageFile, CompleteJpegWithTrailingBytesStillReads) {
    QByteArray jpeg = EncodeJpeg(Gradient(32, 16));
    jpeg.append(QByteArray(100, '\0'));
    auto result = ReadImageData(jpeg);
    ASSERT_FALSE(result.image.isNull()) << result.error;
    EXPECT_EQ(result.image.width(), 32);
}

// Complete files open: JPEGs with data after their end (a trailer that holds scan and image
// markers, as appended thumbnails and depth maps do), progressive JPEGs, BMPs and GIFs.
TEST(ImageFile, CompleteFilesOpenWhateverFollowsThem) {
    const QImage picture = Gradient(40, 30);
    const QByteArray jpeg = EncodeJpeg(picture);
    const QByteArray trailer = QByteArray("MPF\0\xFF\xD8\xFF\xDA\0\x0C junk", 15) + jpeg.left(200);
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"jpeg with a trailer", jpeg + trailer},
        {"progressive jpeg with a trailer", Encode(picture, "jpeg", true) + trailer},
        {"bmp", Encode(picture, "bmp")},
        {"gif", GifGiving(40, 30, 1200)},
    };
    for (const Case& c : cases) {
        const auto result = ReadImageData(c.bytes);
        ASSERT_FALSE(result.image.isNull()) << c.name << ": " << result.error;
        EXPECT_EQ(result.image.size(), QSizeF(40, 30)) << c.name;
    }
    // The GIF's pixels are the ones coded: grey levels in runs of seven.
    const QImage gif = ReadImageData(GifGiving(40, 30, 1200)).image.bitmap();
    for (int i : {0, 7, 14, 21, 1199})
        EXPECT_EQ(qRed(gif.pixel(i % 40, i / 40)), (i / 7) % 4 * 85) << i;
}

TEST(ImageFile, ExifOrientationIsKeptNotApplied) {
    // A JPEG with an APP1 Exif block holding orientation 6 (turned right).
    const QByteArray plain = EncodeJpeg(Gradient(40, 20));
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    tiff.append(QByteArray("\0\x01", 2));
    tiff.append(QByteArray("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12));
    tiff.append(QByteArray(4, '\0'));
    QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    const int length = int(app1.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(app1);
    const QByteArray withExif = plain.left(2) + segment + plain.mid(2);

    auto result = ReadImageData(withExif);
    ASSERT_FALSE(result.image.isNull()) << result.error;
    EXPECT_EQ(result.image.orientation(), ImageOrientation::Right);
    EXPECT_EQ(result.image.bitmap().width(), 40);  // pixels as stored
    EXPECT_EQ(result.image.width(), 20);           // size as drawn
    EXPECT_EQ(result.image.height(), 40);
}

TEST(ImageFile, PicturesOpenAsQtWouldConvertThem) {
    // Colour and grey, JPEG and PNG, each with a resolution and a text (grey in every level): the
    // pixels and metadata of Qt's own decoding and conversion.
    QImage colour = Gradient(67, 41);
    QImage grey(256, 3, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x) grey.scanLine(y)[x] = uchar(y == 1 ? 255 - x : x);
    for (QImage* source : {&colour, &grey}) {
        source->setDotsPerMeterX(5000);
        source->setDotsPerMeterY(4000);
        source->setText("Description", "portrait");
    }
    auto encodePng = [](const QImage& image) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(QImageWriter(&buffer, "png").write(image));
        return png;
    };
    const std::pair<QByteArray, const char*> files[] = {
        {encodePng(grey), "png"},
        {EncodeJpeg(colour), "jpeg"},
        {EncodeJpeg(colour.convertToFormat(QImage::Format_Grayscale8)), "jpeg"},
        {encodePng(LargePattern(QImage::Format_Grayscale8)), "png"},
        {EncodeJpeg(LargePattern(QImage::Format_RGB888)), "jpeg"},
        // Translucent and 16-bit pictures, turned into 8-bit RGBA in the memory they decode into.
        {encodePng(LargePattern(QImage::Format_ARGB32)), "png"},
        {encodePng(LargePattern(QImage::Format_RGBA64)), "png"},
        {encodePng(LargePattern(QImage::Format_RGBX64)), "png"},
        {encodePng(Translucent16(colour)), "png"},
        {encodePng(WithColorSpace(LargePattern(QImage::Format_RGBX64), QColorSpace::DisplayP3)), "png"},
        {encodePng(WithColorSpace(Translucent16(colour), QColorSpace::SRgb)), "png"},
        {WithTextAtTheEnd(encodePng(Translucent16(colour)), "Comment", "after the pixels"), "png"}};
    const std::string dir = testing_support::MakeTempDir("image-file");
    int index = 0;
    for (const auto& [bytes, format] : files) {
        SCOPED_TRACE(index);
        const QString path = QString::fromStdString(WriteFile(dir, std::to_string(index++), bytes));
        for (const platform::ImageReadResult& result : {platform::ReadImageData(bytes), ReadImageFile(path)}) {
        ASSERT_FALSE(result.image.isNull()) << result.error;
        const QImage& opened = result.image.bitmap();
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(bytes, format));
        const QImage expected = decoded.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        ASSERT_EQ(opened.format(), expected.format());
        ASSERT_EQ(opened.size(), expected.size());
        for (int y = 0; y < expected.height(); ++y)
            ASSERT_EQ(0, memcmp(opened.constScanLine(y), expected.constScanLine(y), size_t(expected.width()) * 4))
                << format << " row " << y;
        EXPECT_EQ(opened.dotsPerMeterX(), expected.dotsPerMeterX());
        EXPECT_EQ(opened.dotsPerMeterY(), expected.dotsPerMeterY());
        EXPECT_EQ(opened.text(), expected.text());
        EXPECT_EQ(opened.colorSpace(), expected.colorSpace());
        }
    }
}

TEST(ImageFile, JpegWrittenAsQtWouldWriteIt) {
    // The bytes of Qt's own RGB888 conversion and encoder, for opaque bitmaps of every 32-bit RGBA
    // format and for one with a pixel not opaque.
    QImage opaque = Gradient(67, 41).convertToFormat(QImage::Format_RGBA8888);
    opaque.setDotsPerMeterX(5000);
    opaque.setDotsPerMeterY(4000);
    opaque.setText("Description", "portrait");
    QImage translucent = opaque.copy();
    translucent.setPixelColor(5, 7, QColor(200, 100, 50, 128));
    QImage padded = opaque.convertToFormat(QImage::Format_RGBX8888);
    // The fourth byte of RGBX is padding, whatever it holds.
    for (int y = 0; y < padded.height(); ++y) padded.scanLine(y)[4 * (y % padded.width()) + 3] = uchar(y);
    // Large ones too, whose rows are converted in bands, one not opaque in its last row only.
    QImage large = LargePattern(QImage::Format_RGB888).convertToFormat(QImage::Format_RGBA8888);
    large.setDotsPerMeterX(5000);
    large.setText("Description", "portrait");
    QImage largeTranslucent = large.copy();
    largeTranslucent.setPixelColor(3, largeTranslucent.height() - 1, QColor(200, 100, 50, 254));
    const std::string dir = testing_support::MakeTempDir("image-file");
    const QString path = QString::fromStdString(dir + "/out.jpg");
    for (const QImage& bitmap : {opaque, opaque.convertToFormat(QImage::Format_RGBA8888_Premultiplied), padded, translucent,
                                 large, largeTranslucent}) {
        ASSERT_TRUE(platform::WriteJpeg(PlatformImage(bitmap), path, 90));
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QByteArray bytes = written.readAll();
        const QByteArray qt = EncodeJpeg(bitmap.convertToFormat(QImage::Format_RGB888), 90);
        if (bitmap.width() < 100) {
            EXPECT_EQ(bytes, qt) << int(bitmap.format());
            continue;
        }
        // A large one is coded in bands joined by restart markers: other bytes, the same picture.
        EXPECT_NE(bytes.indexOf("\xFF\xDD"), -1);
        EXPECT_FALSE(platform::ReadImageData(bytes).image.isNull());  // not taken for a file cut short
        QImage ours, theirs;
        ASSERT_TRUE(ours.loadFromData(bytes, "jpeg"));
        ASSERT_TRUE(theirs.loadFromData(qt, "jpeg"));
        EXPECT_TRUE(ours == theirs);
        EXPECT_EQ(ours.text(), theirs.text());
        EXPECT_EQ(ours.dotsPerMeterX(), theirs.dotsPerMeterX());
    }
}

TEST(ImageFile, JpegTallerThanTheFormatHoldsFailsAsQtFails) {
    const std::string dir = testing_support::MakeTempDir("image-file");
    const QString path = QString::fromStdString(dir + "/tall.jpg");
    for (const int height : {65500, 65501, 65536}) {
        QImage tall(16, height, QImage::Format_RGB888);
        tall.fill(QColor(90, 140, 200));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter qt(&buffer, "jpeg");
        EXPECT_EQ(platform::WriteJpeg(PlatformImage(tall.convertToFormat(QImage::Format_RGBA8888)), path, 90),
                  qt.write(tall))
            << height;
    }
}

TEST(ImageFile, PngRoundTrip) {
    const std::string dir = testing_support::MakeTempDir("image-file");
    QImage source = Gradient(17, 9).convertToFormat(QImage::Format_RGBA8888);
    const QString path = QString::fromStdString(dir + "/out.png");
    ASSERT_TRUE(platform::WritePng(PlatformImage(source), path));
    auto result = ReadImageFile(path);
    ASSERT_FALSE(result.image.isNull());
    EXPECT_EQ(result.image.bitmap().convertToFormat(QImage::Format_RGBA8888), source);
    EXPECT_FALSE(platform::WritePng(PlatformImage(), path));
}

namespace {

// Writes made to fail midway: while it lives, no file of this process may grow past the given
// size (the write that would fails as on a full disk).
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit capped = previous_;
        capped.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

QStringList FilesIn(const std::string& dir) {
    return QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

// A save that cannot be completed leaves the file it was to replace byte for byte, and no other
// file; a new file is not left cut either. Then, room again, the same save replaces it whole.
TEST(ImageFile, FailedSaveKeepsTheOldFileAndLeavesNothingElse) {
    const PlatformImage small(LargePattern(QImage::Format_RGB888).copy(0, 0, 300, 200).convertToFormat(QImage::Format_RGBA8888));
    const PlatformImage large(LargePattern(QImage::Format_RGB888).convertToFormat(QImage::Format_RGBA8888));
    struct Case {
        const char* name;
        std::function<bool(const QString&)> save;
    } cases[] = {
        {"jpeg.jpg", [&](const QString& path) { return platform::WriteJpeg(small, path, 95); }},
        {"banded-jpeg.jpg", [&](const QString& path) { return platform::WriteJpeg(large, path, 95); }},
        {"picture.png", [&](const QString& path) { return platform::WritePng(small, path); }},
    };
    const QByteArray old(3000, 'o');
    for (const Case& c : cases) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? " over an old file" : " as a new file"));
            const std::string dir = testing_support::MakeTempDir("image-save");
            const QString path = QString::fromStdString(dir + "/" + c.name);
            if (existing) WriteFile(dir, c.name, old);
            bool saved = true;
            {
                const FileSizeCap cap(8192);
                saved = c.save(path);
            }
            EXPECT_FALSE(saved);
            if (existing) {
                EXPECT_EQ(FilesIn(dir), QStringList{c.name});
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                EXPECT_TRUE(file.readAll() == old);
            } else {
                EXPECT_EQ(FilesIn(dir), QStringList());
            }
            ASSERT_TRUE(c.save(path));
            EXPECT_EQ(FilesIn(dir), QStringList{c.name});
            const platform::ImageReadResult back = ReadImageFile(path);
            ASSERT_FALSE(back.image.isNull()) << back.error;
            EXPECT_EQ(back.image.size(), std::string(c.name) == "banded-jpeg.jpg" ? large.size() : small.size());
        }
    }
}

namespace {

// The file with the size property ('ispe') that says w0 x h0 changed to claim w x h.
QByteArray WithClaimedSize(QByteArray heic, uint32_t w0, uint32_t h0, uint32_t w, uint32_t h) {
    auto be32 = [](uint32_t v) {
        QByteArray out;
        for (int k = 0; k < 4; ++k) out.append(char(v >> (24 - 8 * k)));
        return out;
    };
    const QByteArray box = QByteArray("ispe") + QByteArray(4, '\0') + be32(w0) + be32(h0);
    const qsizetype at = heic.indexOf(box);
    if (at < 0 || heic.indexOf(box, at + 1) >= 0) return {};
    return heic.replace(at + 8, 8, be32(w) + be32(h));
}

}  // namespace

// A HEIC whose size property lies about its coded picture (photo or matte): a claim far from the
// coded size is refused with a message, one within the codec's padding opens at the decoded
// size; nothing is read past the decoded planes.
TEST(ImageFile, HeicWhoseSizePropertyLiesIsRefusedOrOpenedAtItsRealSize) {
    const platform::HeicMatteFile file = platform::EncodeHeicWithPortraitMatte(Gradient(64, 48), Gradient(32, 24));
    ASSERT_FALSE(file.data.isEmpty()) << file.error;
    const struct {
        uint32_t w, h;
        bool opens;
    } claims[] = {{10240, 10240, false}, {5000, 5000, false}, {640, 480, false}, {64, 4800, false},
                  {0, 0, false},         {70, 50, true},      {60, 40, true}};
    for (const auto& claim : claims) {
        SCOPED_TRACE(testing::Message() << claim.w << " x " << claim.h);
        const platform::ImageReadResult photo = ReadImageData(WithClaimedSize(file.data, 64, 48, claim.w, claim.h));
        EXPECT_EQ(photo.image.isNull(), !claim.opens) << photo.error;
        EXPECT_EQ(photo.error.empty(), claim.opens);
        if (!photo.image.isNull()) {
            EXPECT_EQ(photo.image.size(), QSizeF(64, 48));
        }
        // Refused in this program's words, never the decoder's.
        if (photo.image.isNull()) {
            EXPECT_TRUE(photo.failure == platform::ImageReadFailure::Damaged ||
                        photo.failure == platform::ImageReadFailure::TooLarge);
            for (const char* decoderWords : {"maximum image size", "Security limit", "exceeds"})
                EXPECT_EQ(photo.error.find(decoderWords), std::string::npos) << photo.error;
        }

        const QByteArray lyingMatte = WithClaimedSize(file.data, 32, 24, claim.w, claim.h);
        const platform::MatteReadResult matte = platform::ReadPortraitEffectsMatte(lyingMatte);
        EXPECT_EQ(matte.matte.isNull(), !claim.opens) << matte.error;
        if (!matte.matte.isNull()) {
            EXPECT_EQ(matte.matte.size(), QSizeF(32, 24));
        }
        EXPECT_FALSE(ReadImageData(lyingMatte).image.isNull());  // the photo itself is sound
    }
    // A coded picture four times the side its file announces: the decoder's limit stops it, and
    // the refusal says so in this program's words.
    const platform::HeicMatteFile larger = platform::EncodeHeicWithPortraitMatte(Gradient(256, 192), Gradient(32, 24));
    const platform::ImageReadResult refused = ReadImageData(WithClaimedSize(larger.data, 256, 192, 64, 48));
    ASSERT_TRUE(refused.image.isNull());
    EXPECT_EQ(refused.failure, platform::ImageReadFailure::Damaged);
    EXPECT_NE(refused.error.find("damaged"), std::string::npos) << refused.error;
    for (const char* decoderWords : {"maximum image size", "Security limit", "exceeds"})
        EXPECT_EQ(refused.error.find(decoderWords), std::string::npos) << refused.error;
}

namespace {

// The photo-and-matte file with the coded tile of its photo (item 1) or of its matte (item 3)
// turned into an overlay of w x h with no layers: a few bytes that make a decoder build and fill
// the whole canvas.
QByteArray WithTileAsEmptyOverlay(const platform::HeicMatteFile& file, bool matte, uint16_t w, uint16_t h) {
    QByteArray heic = file.data;
    QByteArray infe("infe\x02\0\0\x01\0\0\0\0hvc1", 16);
    infe[9] = char(matte ? 3 : 1);
    const qsizetype at = heic.indexOf(infe);
    // The photo's tile is coded first in the data box.
    const qsizetype data = matte ? file.matteOffset : heic.indexOf("mdat") + 4;
    if (at < 0 || data < 4) return {};
    heic.replace(at + 12, 4, "iovl");
    const char layout[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(w >> 8), char(w), char(h >> 8), char(h)};
    return heic.replace(data, 14, QByteArray(layout, 14));
}

// The file with the photo's grid canvas (one 64 x 48 tile) claiming w x h.
QByteArray WithGridCanvas(QByteArray heic, uint16_t w, uint16_t h) {
    const QByteArray layout("\0\0\0\0\0\x40\0\x30", 8);  // one tile, 64 x 48
    const qsizetype at = heic.indexOf(layout);
    if (at < 0) return {};
    const char canvas[4] = {char(w >> 8), char(w), char(h >> 8), char(h)};
    return heic.replace(at + 4, 4, QByteArray(canvas, 4));
}

// The file with the photo's grid made of itself instead of its tile.
QByteArray WithGridMadeOfItself(QByteArray heic) {
    const QByteArray reference("dimg\0\x02\0\x01\0\x01", 10);
    const qsizetype at = heic.indexOf(reference);
    if (at < 0) return {};
    return heic.replace(at + 8, 2, QByteArray("\0\x02", 2));
}

// The picture coded alone as a file of that codec, lossless or at quality 50; empty when no
// encoder can.
QByteArray EncodedHeif(heif_image* picture, heif_compression_format format, bool lossless) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), format, &encoder).code != heif_error_Ok) return {};
    if (lossless)
        heif_encoder_set_lossless(encoder, 1);
    else
        heif_encoder_set_lossy_quality(encoder, 50);
    const heif_error err = heif_context_encode_image(ctx.get(), picture, encoder, nullptr, nullptr);
    heif_encoder_release(encoder);
    if (err.code != heif_error_Ok) return {};
    QByteArray out;
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* to) {
                           static_cast<QByteArray*>(to)->append(static_cast<const char*>(data), qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    heif_context_write(ctx.get(), &writer, &out);
    return out;
}

// A flat grey picture of w x h coded alone (no grid) with the given codec.
QByteArray FlatHeif(int w, int h, heif_compression_format format) {
    heif_image* raw = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    heif_image_add_plane(raw, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y) std::memset(plane + size_t(y) * size_t(stride), 77, size_t(w) * 3);
    return EncodedHeif(raw, format, false);
}

}  // namespace

// A small HEIC whose pictures would make the decoder build far more than its coded data holds
// is refused before decoding, with a message and not as a too-large photo; a matte doing so is
// refused while its photo opens.
TEST(ImageFile, HeicDeclaringPicturesItsDataCannotHoldIsRefusedBeforeDecoding) {
    const platform::HeicMatteFile file = platform::EncodeHeicWithPortraitMatte(Gradient(64, 48), Gradient(32, 24));
    ASSERT_FALSE(file.data.isEmpty()) << file.error;
    const struct {
        const char* name;
        QByteArray bytes;
        bool photoOpens, matteOpens;
    } cases[] = {
        {"as written", file.data, true, true},
        {"photo tile an empty overlay of its own size", WithTileAsEmptyOverlay(file, false, 64, 48), false, true},
        {"photo tile an empty overlay of 108 MP", WithTileAsEmptyOverlay(file, false, 12000, 9000), false, true},
        {"photo tile an empty overlay of 25 MP", WithTileAsEmptyOverlay(file, false, 5000, 5000), false, true},
        {"photo grid of 81 MP over one small tile", WithGridCanvas(file.data, 9000, 9000), false, true},
        {"photo grid made of itself", WithGridMadeOfItself(file.data), false, true},
        {"matte tile an empty overlay of 25 MP", WithTileAsEmptyOverlay(file, true, 5000, 5000), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        const platform::ImageReadResult photo = ReadImageData(c.bytes);
        EXPECT_EQ(photo.image.isNull(), !c.photoOpens) << photo.error;
        EXPECT_EQ(photo.error.empty(), c.photoOpens) << photo.error;
        EXPECT_FALSE(photo.tooLarge);
        if (c.photoOpens) {
            EXPECT_EQ(photo.image.size(), QSizeF(64, 48));
        }
        const platform::MatteReadResult matte = platform::ReadPortraitEffectsMatte(c.bytes);
        EXPECT_EQ(matte.matte.isNull(), !c.matteOpens) << matte.error;
        EXPECT_EQ(matte.error.empty(), c.matteOpens) << matte.error;
    }
}

// Flat pictures pack the most pixels into the fewest bytes of any real file: AV1 codes a flat
// 2048 x 2048 picture in about 90 bytes. It opens.
TEST(ImageFile, FlatHeifPictureOpens) {
    {
        const QByteArray flat = FlatHeif(2048, 2048, heif_compression_AV1);
        ASSERT_FALSE(flat.isEmpty());
        const platform::ImageReadResult read = ReadImageData(flat);
        ASSERT_FALSE(read.image.isNull()) << read.error;
        EXPECT_EQ(read.image.size(), QSizeF(2048, 2048));
        EXPECT_NEAR(qRed(read.image.bitmap().pixel(1000, 1000)), 77, 2);
    }
}

namespace {

// A BMP of w x h coded as runs of 8-bit (or 4-bit) palette indexes: two runs per row, each row
// ended by its end-of-row code, the picture by the end-of-picture code unless left out.
QByteArray RunLengthBmp(int w, int h, int bits, bool endCode = true) {
    auto le = [](QByteArray& out, uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out.append(char((v >> (8 * k)) & 0xFF));
    };
    const int colours = 1 << bits;
    QByteArray pixels;
    for (int y = 0; y < h; ++y) {
        const int left = w / 2;
        for (const auto& [count, index] : {std::pair{left, y % colours}, std::pair{w - left, (3 * y + 1) % colours}})
            pixels.append(char(count)).append(char(bits == 8 ? index : (index << 4 | index)));
        pixels.append('\0').append('\0');
    }
    if (endCode) pixels.append('\0').append('\1');
    const uint32_t offset = 14 + 40 + 4 * colours;
    QByteArray bmp("BM");
    le(bmp, offset + uint32_t(pixels.size()), 4);
    le(bmp, 0, 4);
    le(bmp, offset, 4);
    for (uint32_t v : {40u, uint32_t(w), uint32_t(h)}) le(bmp, v, 4);
    le(bmp, 1, 2);
    le(bmp, uint32_t(bits), 2);
    for (uint32_t v : {bits == 8 ? 1u : 2u, uint32_t(pixels.size()), 2835u, 2835u, uint32_t(colours), 0u}) le(bmp, v, 4);
    for (int i = 0; i < colours; ++i) le(bmp, uint32_t(i * 255 / (colours - 1)) * 0x010101u, 4);
    return bmp + pixels;
}

// A plain-text grey map (PGM, "P2") of the picture.
QByteArray PlainPgm(const QImage& image) {
    QByteArray out = "P2\n" + QByteArray::number(image.width()) + " " + QByteArray::number(image.height()) + "\n255\n";
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) out += QByteArray::number(qGray(image.pixel(x, y))) + " ";
        out += "\n";
    }
    return out;
}

}  // namespace

// A file cut short is refused in every format the readers take, wherever the cut falls; the
// whole file opens. Formats whose decoders fill a cut picture in silently are checked before
// decoding (JPEG, BMP with plain or run-length rows, GIF, XBM); the others fail in the decoder.
TEST(ImageFile, TruncatedFilesAreRefusedInEveryFormat) {
    const QImage picture = Gradient(40, 30);
    const struct {
        const char* format;
        QByteArray bytes;
    } files[] = {
        {"jpeg", EncodeJpeg(picture)},
        {"progressive jpeg", Encode(picture, "jpeg", true)},
        {"png", Encode(picture, "png")},
        {"bmp", Encode(picture, "bmp")},
        {"bmp, 8-bit runs", RunLengthBmp(40, 30, 8)},
        {"bmp, 4-bit runs", RunLengthBmp(40, 30, 4)},
        {"bmp, 8-bit runs without end code", RunLengthBmp(40, 30, 8, false)},
        {"gif", GifGiving(40, 30, 1200)},
        {"ico", Encode(picture, "ico")},
        {"cur", Encode(picture, "cur")},
        {"pbm", Encode(picture, "pbm")},
        {"pgm", Encode(picture, "pgm")},
        {"ppm", Encode(picture, "ppm")},
        {"plain pgm", PlainPgm(picture)},
        {"xbm", Encode(picture, "xbm")},
        {"xpm", Encode(picture, "xpm")},
        {"heic", platform::EncodeHeicWithPortraitMatte(picture, Gradient(20, 15)).data},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.format);
        const platform::ImageReadResult whole = ReadImageData(file.bytes);
        ASSERT_FALSE(whole.image.isNull()) << whole.error;
        EXPECT_EQ(whole.image.size(), QSizeF(40, 30));
        for (int percent : {10, 50, 75, 95}) {
            const platform::ImageReadResult cut = ReadImageData(file.bytes.left(file.bytes.size() * percent / 100));
            EXPECT_TRUE(cut.image.isNull()) << "cut at " << percent << "%";
            EXPECT_FALSE(cut.error.empty()) << "cut at " << percent << "%";
        }
    }
}

namespace {

// The file at the path made `size` bytes long, the added part a hole that costs no disk.
void PadTo(const std::string& path, qint64 size) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(size));
}

}  // namespace

// Files larger than any photo still open when their picture is at the start (a JPEG trailer or
// padding of any size, here past 2 GiB): only the picture is read, never the whole file. A JPEG
// whose picture never ends is refused at the bound, not read to its end.
TEST(ImageFile, LargeFilesAreReadOnlyAsFarAsTheirPicture) {
    const std::string dir = testing_support::MakeTempDir("image-padded");
    const QImage picture = Gradient(40, 30);
    const QByteArray jpeg = EncodeJpeg(picture);
    const QByteArray heic = platform::EncodeHeicWithPortraitMatte(picture, Gradient(20, 15)).data;
    constexpr qint64 kPadded = (qint64(1) << 31) + 4096;
    const struct {
        const char* name;
        QByteArray bytes;
        qint64 needed;  // what ReadPhotoFileData hands over
    } files[] = {
        {"padded.jpg", jpeg, jpeg.size()},
        {"padded.png", Encode(picture, "png"), -1},  // PNGs are decoded from the file, too large to hand over
        {"padded.heic", heic, heic.size()},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = WriteFile(dir, f.name, f.bytes);
        PadTo(path, kPadded);
        const platform::ImageReadResult read = ReadImageFile(QString::fromStdString(path));
        ASSERT_FALSE(read.image.isNull()) << read.error;
        EXPECT_EQ(read.image.size(), QSizeF(40, 30));
        platform::ImageReadResult why;
        const QByteArray data = platform::ReadPhotoFileData(QString::fromStdString(path), &why);
        if (f.needed > 0) {
            EXPECT_EQ(data.size(), f.needed);
            EXPECT_FALSE(ReadImageData(data).image.isNull());
        } else {
            EXPECT_TRUE(data.isEmpty());
            EXPECT_EQ(why.failure, platform::ImageReadFailure::TooLarge);
        }
    }
    // The entropy-coded data of this one runs on in zeros past the bound.
    const std::string endless = WriteFile(dir, "endless.jpg", jpeg.left(jpeg.size() - 2));
    PadTo(endless, kPadded);
    const platform::ImageReadResult refused = ReadImageFile(QString::fromStdString(endless));
    EXPECT_TRUE(refused.image.isNull());
    EXPECT_EQ(refused.failure, platform::ImageReadFailure::TooLarge) << refused.error;
}

// Each refusal carries the reason a person is told, and a file that is no regular file (a FIFO
// would block the reader for good) is refused at once.
TEST(ImageFile, RefusalsSayWhy) {
    using platform::ImageReadFailure;
    const std::string dir = testing_support::MakeTempDir("image-why");
    const QByteArray jpeg = EncodeJpeg(Gradient(40, 30));
    const QByteArray png = Encode(LargePattern(QImage::Format_RGB888), "png");
    const QByteArray png16 = Encode(LargePattern(QImage::Format_RGBA64), "png");
    const struct {
        const char* name;
        QByteArray bytes;
        ImageReadFailure failure;
    } cases[] = {
        {"text.jpg", "some words, no picture", ImageReadFailure::NotAPicture},
        {"empty.png", "", ImageReadFailure::NotAPicture},
        {"cut.jpg", jpeg.left(jpeg.size() / 2), ImageReadFailure::Damaged},
        {"cut.png", png.left(png.size() / 2), ImageReadFailure::Damaged},
        {"cut-16-bit.png", png16.left(png16.size() * 3 / 4), ImageReadFailure::Damaged},
        {"fake.heic", QByteArray("\0\0\0\x18" "ftypheic", 12) + QByteArray(600, '\x55'), ImageReadFailure::Damaged},
        {"huge.png", PngHeaderClaiming(50000, 50000), ImageReadFailure::TooLarge},
    };
    for (const auto& c : cases) {
        const platform::ImageReadResult read = ReadImageFile(QString::fromStdString(WriteFile(dir, c.name, c.bytes)));
        EXPECT_TRUE(read.image.isNull()) << c.name;
        EXPECT_EQ(read.failure, c.failure) << c.name << ": " << read.error;
        EXPECT_EQ(read.tooLarge, c.failure == ImageReadFailure::TooLarge) << c.name;
    }
    EXPECT_EQ(ReadImageFile(QString::fromStdString(dir + "/missing.jpg")).failure, ImageReadFailure::Unreadable);
    EXPECT_EQ(ReadImageFile(QString::fromStdString(dir)).failure, ImageReadFailure::Unreadable);

    const std::string fifo = dir + "/photo.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On a thread of its own, so that a reader blocked on the FIFO fails the test instead of
    // hanging it.
    auto reading = std::make_shared<std::promise<ImageReadFailure>>();
    std::future<ImageReadFailure> answer = reading->get_future();
    std::thread([reading, fifo] {
        const ImageReadFailure image = ReadImageFile(QString::fromStdString(fifo)).failure;
        const bool noData = platform::ReadPhotoFileData(QString::fromStdString(fifo)).isEmpty() &&
                            platform::ReadPhotoFileHead(QString::fromStdString(fifo)).isEmpty();
        reading->set_value(noData ? image : ImageReadFailure::None);
    }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reader waits on a FIFO";
    EXPECT_EQ(answer.get(), ImageReadFailure::Unreadable);
}

namespace {

// Straight (not premultiplied) colours at several opacities: empty pixels black and coloured,
// opaque ones, and pixels in between.
struct Straight {
    int r, g, b, a;
};
constexpr Straight kOpacities[] = {{0, 0, 0, 0},       {10, 200, 30, 0},  {200, 100, 50, 255}, {0, 0, 0, 128},
                                   {200, 100, 50, 128}, {255, 255, 255, 64}, {90, 60, 30, 200},  {0, 0, 0, 255}};

Straight OpacityAt(int x, int y) { return kOpacities[(x + 3 * y) % std::size(kOpacities)]; }

// The photo written by libpng from OpacityAt: RGBA or grey with alpha (the red value as grey) at
// 8 or 16 bits, or a palette with its opacities in a tRNS chunk; Adam7 interlaced when asked.
QByteArray TranslucentPng(int w, int h, int colour, int depth, bool interlaced) {
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), qsizetype(size));
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, colour,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> palette;
        std::vector<png_byte> opacity;
        for (const Straight& s : kOpacities) {
            palette.push_back(png_color{png_byte(s.r), png_byte(s.g), png_byte(s.b)});
            opacity.push_back(png_byte(s.a));
        }
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
        png_set_tRNS(png, info, opacity.data(), int(opacity.size()), nullptr);
    }
    png_write_info(png, info);
    const int bytes = depth / 8;
    std::vector<png_byte> row(size_t(w) * 4 * 2);
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < h; ++y) {
            png_byte* at = row.data();
            for (int x = 0; x < w; ++x) {
                const Straight s = OpacityAt(x, y);
                std::vector<int> samples = {s.r, s.g, s.b, s.a};
                if (colour == PNG_COLOR_TYPE_GRAY_ALPHA) samples = {s.r, s.a};
                if (colour == PNG_COLOR_TYPE_PALETTE) samples = {int((x + 3 * y) % std::size(kOpacities))};
                for (int v : samples) {
                    *at++ = png_byte(v);  // a 16-bit sample is v * 257: the same byte twice
                    if (bytes == 2) *at++ = png_byte(v);
                }
            }
            png_write_row(png, row.data());
        }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The photo as libheif codes it with its alpha losslessly; empty when no encoder can.
QByteArray TranslucentHeic(int w, int h) {
    heif_image* raw = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &raw);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    heif_image_add_plane(raw, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Left half empty, right half opaque grey: flat areas the codec keeps.
            uint8_t* p = plane + size_t(y) * size_t(stride) + 4 * size_t(x);
            p[0] = p[1] = p[2] = 0;
            p[3] = x < w / 2 ? 0 : 255;
            if (x >= w / 2) p[0] = p[1] = p[2] = 120;
        }
    return EncodedHeif(raw, heif_compression_HEVC, true);
}

}  // namespace

// A photo's transparency is put on white as it is read: c * a + 255 * (1 - a), rounded to the
// nearest, from the file (16-bit RGBA decoded in bands) as from its bytes in memory (decoded
// whole), so both give the same bytes. Pictures of the bundle keep their alpha.
TEST(ImageFile, TransparentPhotosArePutOnWhite) {
    // Rows of 16 bits decode in bands of 256; a picture this large is put on white on two threads.
    constexpr int kWidth = 1800, kHeight = 300;
    const struct {
        const char* name;
        int colour, depth;
        bool interlaced;
    } cases[] = {
        {"RGBA 8-bit", PNG_COLOR_TYPE_RGBA, 8, false},
        {"RGBA 8-bit interlaced", PNG_COLOR_TYPE_RGBA, 8, true},
        {"RGBA 16-bit", PNG_COLOR_TYPE_RGBA, 16, false},
        {"RGBA 16-bit interlaced", PNG_COLOR_TYPE_RGBA, 16, true},
        {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, false},
        {"grey with alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
        {"grey with alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
    };
    const std::string dir = testing_support::MakeTempDir("image-file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage expected(kWidth, kHeight, QImage::Format_RGBA8888_Premultiplied);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                Straight s = OpacityAt(x, y);
                if (c.colour == PNG_COLOR_TYPE_GRAY_ALPHA) s.g = s.b = s.r;
                uchar* p = expected.scanLine(y) + 4 * x;
                for (const auto& [k, v] : {std::pair{0, s.r}, std::pair{1, s.g}, std::pair{2, s.b}})
                    p[k] = uchar((v * s.a + 255 * (255 - s.a) + 127) / 255);
                p[3] = 255;
            }
        const QByteArray bytes = TranslucentPng(kWidth, kHeight, c.colour, c.depth, c.interlaced);
        ASSERT_FALSE(bytes.isEmpty());
        const QString path = QString::fromStdString(WriteFile(dir, std::string(c.name) + ".png", bytes));
        for (const auto& [road, read] : {std::pair{"file", platform::ReadPhotoFile(path)},
                                         std::pair{"bytes", platform::ReadPhotoData(bytes)}}) {
            ASSERT_FALSE(read.image.isNull()) << read.error;
            const QImage& bitmap = read.image.bitmap();
            ASSERT_EQ(bitmap.format(), expected.format());
            for (int y = 0; y < kHeight; ++y) {
                if (memcmp(bitmap.constScanLine(y), expected.constScanLine(y), size_t(kWidth) * 4) == 0) continue;
                int x = 0;
                while (bitmap.pixel(x, y) == expected.pixel(x, y)) ++x;
                const Straight s = OpacityAt(x, y);
                FAIL() << road << ": at " << x << ", " << y << " (" << s.r << ", " << s.g << ", " << s.b
                       << " at opacity " << s.a << ") " << std::hex << bitmap.pixel(x, y) << " for "
                       << expected.pixel(x, y);
            }
        }
        EXPECT_EQ(qAlpha(ReadImageFile(path).image.bitmap().pixel(0, 0)), 0);  // a bundle picture's alpha
    }
    const QByteArray heic = TranslucentHeic(64, 48);
    ASSERT_FALSE(heic.isEmpty());
    const platform::ImageReadResult read = platform::ReadPhotoData(heic);
    ASSERT_FALSE(read.image.isNull()) << read.error;
    EXPECT_EQ(read.image.bitmap().pixel(8, 24), qRgb(255, 255, 255));
    EXPECT_NEAR(qGreen(read.image.bitmap().pixel(56, 24)), 120, 3);
    EXPECT_EQ(qAlpha(ReadImageData(heic).image.bitmap().pixel(8, 24)), 0);
}
