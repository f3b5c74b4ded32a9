// The source chooser: the working-size limit, its buttons, the library road with the portrait
// matte of a HEIC photo, the clipboard road, and bad input on every road.
#include "app/camera_view_controller.h"
#include "app/image_title.h"
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "engine/image_drawing.h"
#include "platform/foundation/bundle.h"
#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"
#include "platform/image/heic_matte_writer.h"
#include "platform/photos/image_picker.h"
#include "platform/photos/pasteboard.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"
#include "tests/support/virtual_camera_folder.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageWriter>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using platform::ImageOrientation;
using platform::PlatformImage;

// Lets QTest's data columns and QFETCH carry ImageOrientation values in the limitation test.
Q_DECLARE_METATYPE(platform::ImageOrientation)

namespace {

// A JPEG with no portrait matte; the library test relies on its being 512 x 600, within the 640
// limit.
const QString kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

struct RecordingDelegate : SourceViewDelegate {
    // Collects every image handed back, in order; tests read its count, its first entry or its
    // last entry.
    std::vector<PlatformImage> images;
    void imageWasChosen(const PlatformImage& image) override { images.push_back(image); }
};

// Red rises with x and green with y, while blue stays at 90, so different positions have different
// colours. For a width of 1024, x = 512 gives red 127. The RGB32 format keeps every pixel opaque.
QImage Gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = qRgb(x * 255 / w, y * 255 / h, 90);
    }
    return image;
}

// Opaque (255) over the columns from w/4 up to 3w/4 and the rows from h/4 to the bottom, 0
// elsewhere. For 32 x 24 that is x 8 to 23 and y 6 to 23, so (16,20) is subject and (2,2) is
// background.
QImage SubjectMatte(int w, int h) {
    QImage matte(w, h, QImage::Format_Grayscale8);
    matte.fill(0);
    for (int y = h / 4; y < h; ++y)
        for (int x = w / 4; x < 3 * w / 4; ++x) matte.scanLine(y)[x] = 255;
    return matte;
}

QByteArray Jpeg(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Quality 85 is lossy, so tests on JPEG output compare sizes or coarse colours, not exact
    // pixels.
    writer.setQuality(85);
    writer.write(image);
    return bytes;
}

QByteArray Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

// A small JPEG whose frame header claims another size.
QByteArray JpegClaiming(int w, int h) {
    // A real 16 x 16 JPEG, so any decoding would be cheap; only the size in its header is false.
    QByteArray bytes = Jpeg(Gradient(16, 16));
    // Scanning starts after the two-byte start-of-image marker. The bound keeps bytes i through
    // i+8 inside the array.
    for (qsizetype i = 2; i + 9 < bytes.size(); ++i) {
        const uchar marker = uchar(bytes[i + 1]);
        // 0xC0 and 0xC2 are the JPEG start-of-frame markers for baseline and progressive images.
        if (uchar(bytes[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            // After the marker come a two-byte length and a one-byte precision, then height and
            // width, each big-endian. For example, 20000 is 0x4E20, which gives the bytes 0x4E and
            // 0x20.
            bytes[i + 5] = char(h >> 8), bytes[i + 6] = char(h & 0xFF);
            bytes[i + 7] = char(w >> 8), bytes[i + 8] = char(w & 0xFF);
            // Only the first frame header is rewritten.
            break;
        }
    }
    return bytes;
}

QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data) {
    // Reuses the test's one temporary folder. A second write to the same name replaces the first,
    // which the bad-input cases rely on with "bad.photo".
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
    return path;
}

void SetClipboard(const QImage& image) {
    // A null image empties the clipboard, which is how tests get a disabled Paste button.
    if (image.isNull())
        QGuiApplication::clipboard()->clear();
    else
        QGuiApplication::clipboard()->setImage(image);
}

}  // namespace

class SourceChooserTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The view choosers are presented over. It is created in initTestCase and deleted in
    // cleanupTestCase.
    ui::View* host = nullptr;
    // Shared by every chooser; init clears what it recorded.
    RecordingDelegate delegate;
    // A 64 x 48 HEIC with a 32 x 24 matte, written once in initTestCase.
    QString heicPath;

    // A chooser shown the way the editing screen shows it for the idiom.
    QPointer<SourceViewController> presentChooser(ui::Idiom idiom) {
        ui::SetIdiom(idiom);
        // Made without a parent; the presentation owns it from here. The returned QPointer turns
        // null once the chooser is destroyed, and tests use that to see that it went.
        auto* chooser = new SourceViewController();
        chooser->setDelegate(&delegate);
        // On a tablet the chooser sits in a popover anchored at a 100 x 50 rectangle, and it is
        // told which window to close when it finishes.
        if (idiom == ui::Idiom::Pad) {
            ui::PresentPopover(host, chooser, QRectF(0, 0, 100, 50));
            chooser->setPopoverController(chooser->window());
        } else {
            ui::PresentSemiModal(host, chooser);
        }
        return chooser;
    }

    // Picks the file through the library road and waits for the chooser to go.
    void pickFromLibrary(const QString& path, ui::Idiom idiom = ui::Idiom::Phone) {
        // With a path preset, pressing Library takes this file without a dialog. It is reset after
        // the wait, so a later press shows the real dialog, as fileDialogCanBeDriven needs.
        photos::ImagePickerController::SetPickedPathForTesting(path);
        QPointer<SourceViewController> chooser = presentChooser(idiom);
        chooser->pressLibrary();
        QTRY_VERIFY_WITH_TIMEOUT(chooser.isNull(), 60000);  // a large photo takes seconds under load
        photos::ImagePickerController::SetPickedPathForTesting(std::nullopt);
    }

private slots:
    void initTestCase() {
        host = new ui::View(QRectF(0, 0, 800, 600));
        host->show();
        // Each side of the matte is half the photo's, as a portrait matte is stored smaller than
        // its photo.
        const platform::HeicMatteFile heic = platform::EncodeHeicWithPortraitMatte(Gradient(64, 48), SubjectMatte(32, 24));
        QVERIFY2(!heic.data.isEmpty(), heic.error.c_str());
        heicPath = WriteFile(dir, "portrait.heic", heic.data);
    }

    void cleanupTestCase() { delete host; }

    // Runs before each test function and is also called by hand inside loops, so each case starts
    // at index 2 (a 1024 side), with no stored photo or matte, no alert and library access
    // granted.
    void init() {
        delegate.images.clear();
        _SourceLimitationIndex = 2;
        ApplySourceLimitationIndex();
        _StoredSourceImage = {};
        _StoredPortraitMatte = {};
        ui::ClearLastAlert();
        photos::SetPhotoLibraryAuthorizationStatus(photos::AuthorizationStatus::Authorized);
    }

    void indexIsClampedToTheTable() {
        const struct {
            int index, expectedIndex;
            float side;
        } cases[] = {{-1, 0, 640}, {0, 0, 640}, {1, 1, 860}, {3, 3, 2048}, {5, 5, 3584}, {9, 5, 3584}};
        for (const auto& c : cases) {
            _SourceLimitationIndex = c.index;
            ApplySourceLimitationIndex();
            QCOMPARE(_SourceLimitationIndex.load(), c.expectedIndex);
            QCOMPARE(_SourceLimitationSide.load(), c.side);
        }
    }

    void limitation_data() {
        QTest::addColumn<int>("bitmapWidth");
        QTest::addColumn<int>("bitmapHeight");
        QTest::addColumn<ImageOrientation>("orientation");
        QTest::addColumn<int>("index");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<bool>("unchanged");
        // For 4032 x 3024 at index 0, the longer side becomes 640 and the other 3024 * 640 / 4032
        // = 480.
        QTest::newRow("4032x3024 at 0") << 4032 << 3024 << ImageOrientation::Up << 0 << QSize(640, 480) << false;
        QTest::newRow("4032x3024 at 2") << 4032 << 3024 << ImageOrientation::Up << 2 << QSize(1024, 768) << false;
        QTest::newRow("4032x3024 at 5") << 4032 << 3024 << ImageOrientation::Up << 5 << QSize(3584, 2688) << false;
        // 3001 x 4000 at 1024 gives 3001 * 1024 / 4000 = 768.256, which the expected size rounds
        // to 768.
        QTest::newRow("odd ratio, portrait") << 3001 << 4000 << ImageOrientation::Up << 2 << QSize(768, 1024) << false;
        // The bitmap is 3024 x 4032, but drawn turned it is 4032 x 3024, so the limit gives 640 x
        // 480 in landscape.
        QTest::newRow("turned, over the limit") << 3024 << 4032 << ImageOrientation::Right << 0 << QSize(640, 480) << false;
        // Already within 1024 and upright, the photo is returned as the same bitmap, which the
        // shared cache key shows.
        QTest::newRow("1024x700 up") << 1024 << 700 << ImageOrientation::Up << 2 << QSize(1024, 700) << true;
        // Within the limit yet turned, the photo is still redrawn upright, so a new bitmap comes
        // back.
        QTest::newRow("1024x700 right") << 700 << 1024 << ImageOrientation::Right << 2 << QSize(1024, 700) << false;
        QTest::newRow("1024x700 down") << 1024 << 700 << ImageOrientation::Down << 2 << QSize(1024, 700) << false;
    }

    void limitation() {
        QFETCH(int, bitmapWidth);
        QFETCH(int, bitmapHeight);
        QFETCH(ImageOrientation, orientation);
        QFETCH(int, index);
        QFETCH(QSize, expected);
        QFETCH(bool, unchanged);
        QImage bitmap = Gradient(bitmapWidth, bitmapHeight);
        // The blue block in the bitmap's top-left eighth ends up in a different corner for each
        // orientation, which shows how the result was turned.
        const QRgb blue = qRgb(0, 0, 255);  // a marker that shows which way the result is turned
        QPainter(&bitmap).fillRect(QRect(0, 0, bitmapWidth / 8, bitmapHeight / 8), QColor(blue));
        const PlatformImage image(bitmap, 1.0, orientation);
        _SourceLimitationIndex = index;
        ApplySourceLimitationIndex();

        const PlatformImage limited = SourceViewController::ProcessLimitation(image);
        // The bitmap itself has the expected size, so the result is not a larger bitmap carried at
        // a scale factor.
        QCOMPARE(limited.bitmap().size(), expected);  // never a pixel more than the limit
        QCOMPARE(limited.size(), QSizeF(expected));
        QCOMPARE(limited.orientation(), ImageOrientation::Up);
        QCOMPARE(limited.bitmap().cacheKey() == image.bitmap().cacheKey(), unchanged);
        // Drawn upright and edge to edge: the marker lands where the upright photo has it, and
        // the far corner is opaque.
        const QImage upright = image.uprightBitmap();
        // Finds the corner of the upright photo that holds the marker. For Down, for example, the
        // block sits bottom-right.
        const QPoint marker = [&] {
            for (QPoint p : {QPoint(0, 0), QPoint(upright.width() - 1, 0), QPoint(0, upright.height() - 1),
                             QPoint(upright.width() - 1, upright.height() - 1)})
                if (upright.pixel(p) == blue) return p;
            return QPoint(-1, -1);
        }();
        QVERIFY(marker.x() >= 0);
        // Maps that corner to the same corner of the limited result.
        const QPoint scaled(marker.x() ? expected.width() - 1 : 0, marker.y() ? expected.height() - 1 : 0);
        QCOMPARE(limited.bitmap().pixel(scaled), blue);
        // An opaque far corner shows the drawing covered the whole result, with no transparent
        // edge left from rounding.
        QCOMPARE(qAlpha(limited.bitmap().pixel(expected.width() - 1, expected.height() - 1)), 255);
    }

    // The full-size copy the chooser keeps: an upright photo's own pixels (no second copy of a
    // large photo), a turned one redrawn upright; either way the pixels of Copy:, and the limited
    // source is the one the photo itself gives.
    void storedCopyIsTheRedrawWithoutDoublingAnUprightPhoto() {
        // Premultiplied RGBA with a blue block, so a wrong turn or a channel swap shows in the
        // comparison.
        QImage bitmap = Gradient(300, 200).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        QPainter(&bitmap).fillRect(QRect(0, 0, 40, 30), QColor(0, 0, 255));
        for (const ImageOrientation orientation :
             {ImageOrientation::Up, ImageOrientation::Right, ImageOrientation::Down, ImageOrientation::LeftMirrored}) {
            // Resets the shared state for each orientation, then sets index 0 (a 640 side).
            init();
            _SourceLimitationIndex = 0;
            ApplySourceLimitationIndex();
            photos::PickerInfo info;
            info.originalImage = PlatformImage(bitmap, 1.0, orientation);
            const PreparedPhoto prepared = SourceViewController::PreparePickedPhoto(info, false);
            QVERIFY(prepared.usable());
            // The redraw by Drawing::Copy is the reference the kept copy must match pixel for
            // pixel.
            const PlatformImage redrawn = Drawing::Copy(info.originalImage);
            QCOMPARE(prepared.copy.size(), redrawn.size());
            QCOMPARE(prepared.copy.orientation(), ImageOrientation::Up);
            QCOMPARE(prepared.copy.bitmap().convertToFormat(QImage::Format_RGBA8888),
                     redrawn.bitmap().convertToFormat(QImage::Format_RGBA8888));
            // Only the upright photo keeps the caller's own bitmap; every turned one gets a new
            // bitmap.
            QCOMPARE(prepared.copy.bitmap().cacheKey() == bitmap.cacheKey(), orientation == ImageOrientation::Up);
            // The limited source must equal what ProcessLimitation gives for the original photo.
            QCOMPARE(prepared.limited.bitmap().convertToFormat(QImage::Format_RGBA8888),
                     SourceViewController::ProcessLimitation(info.originalImage).bitmap().convertToFormat(QImage::Format_RGBA8888));
        }
    }

    void noImageInGivesNoImageOut() {
        QVERIFY(SourceViewController::ProcessLimitation(PlatformImage()).isNull());
        // init cleared the stored photo, so there is nothing to limit.
        QVERIFY(SourceViewController::GetStored().isNull());  // "No stored image"
        QVERIFY(SourceViewController::GetPortraitMatte().isNull());
    }

    void scenesMakeChoosers() {
        // Each scene name, spelled as the storyboard has it, must make a SourceViewController. The
        // widget is deleted here because no presentation owns it.
        for (const char* scene : {"sourceView", "sourseView_iPad"}) {
            QWidget* made = ui::Storyboard::instantiate(scene);
            QVERIFY(qobject_cast<SourceViewController*>(made));
            delete made;
        }
    }

    void titlesAndEnabling() {
        SetClipboard({});
        QPointer<SourceViewController> chooser = presentChooser(ui::Idiom::Phone);
        QTRY_VERIFY(chooser->isVisible());
        QCOMPARE(chooser->LibraryButton()->title(), QString("Library"));
        QCOMPARE(chooser->CameraButton()->title(), QString("Camera"));
        QCOMPARE(chooser->PasteButton()->title(), QString("Paste"));
        QCOMPARE(chooser->PortraitButton()->title(), QString("Portrait"));
        QCOMPARE(chooser->CancelButton()->text(), QString("Cancel"));
        QVERIFY(chooser->LibraryButton()->isEnabled());
        // With no virtual camera folder selected, both camera rows are disabled.
        QVERIFY(!chooser->CameraButton()->isEnabled());  // no camera here
        QVERIFY(!chooser->PortraitButton()->isEnabled());
        QVERIFY(!chooser->PasteButton()->isEnabled());  // empty clipboard
        // A disabled Paste button is drawn at half opacity.
        QCOMPARE(chooser->PasteButton()->alpha(), 0.5);
        QVERIFY(!IsPortraitMatteCaptureSupported());

        SetClipboard(Gradient(20, 10));
        // Calling this again re-reads the clipboard, so Paste becomes enabled once a picture is
        // there.
        chooser->viewWillAppear();
        QVERIFY(chooser->PasteButton()->isEnabled());
        QCOMPARE(chooser->PasteButton()->alpha(), 1.0);
        QCOMPARE(chooser->PasteButton()->title(), QString("Paste"));

        // Camera: nothing happens, the chooser stays; Cancel dismisses it.
        chooser->pressCamera();
        QTest::qWait(20);
        QVERIFY(!chooser.isNull());
        QVERIFY(!chooser->picker());
        QTest::mouseClick(chooser->CancelButton(), Qt::LeftButton);
        QTRY_VERIFY(chooser.isNull());
        // Cancel dismisses the chooser without handing over any image.
        QVERIFY(delegate.images.empty());
    }

    void cameraRowTakesAPhotoAndHandsItBack() {
        // The virtual camera sees a photo whose left half is red; the row opens the capture
        // dialog in the window, the photo taken comes back limited and the chooser goes.
        testing_support::VirtualCameraFolder folder;
        // The left half of the 1600 x 1200 picture is pure red and the right half is the gradient,
        // so the colours show that the photo came back the right way round.
        QImage seen = Gradient(1600, 1200);
        QPainter(&seen).fillRect(0, 0, 800, 1200, Qt::red);
        folder.photo("a.jpg", seen);
        folder.select();
        for (ui::Idiom idiom : {ui::Idiom::Pad, ui::Idiom::Phone}) {
            delegate.images.clear();
            QPointer<SourceViewController> chooser = presentChooser(idiom);
            QTRY_VERIFY(chooser->isVisible());
            QVERIFY(chooser->CameraButton()->isEnabled());
            chooser->pressCamera();
            QTRY_VERIFY(chooser && chooser->picker() && chooser->picker()->cameraDialog() &&
                        chooser->picker()->cameraDialog()->isVisible());
            QDialog* dialog = chooser->picker()->cameraDialog();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QTest::qWait(200);  // a popup that loses the pointer closes now: the dialog must stay
            QVERIFY(chooser && dialog->isVisible());
            auto* take = dialog->findChild<QPushButton*>("takePhotoButton");
            QVERIFY(take);
            QTRY_VERIFY(take->isEnabled());
            QTest::mouseClick(take, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(chooser.isNull(), 20000);
            QCOMPARE(delegate.images.size(), size_t(1));
            // At index 2 the 1600 x 1200 photo is limited to 1024 x 768, while the stored copy
            // keeps its full size.
            QCOMPARE(delegate.images[0].size(), QSizeF(1024, 768));
            QCOMPARE(_StoredSourceImage.size(), QSizeF(1600, 1200));
            const QImage back = delegate.images[0].uprightBitmap();
            // (100,384) lies in the red half, which is x below 512 in the result.
            QVERIFY(qRed(back.pixel(100, 384)) > 200 && qGreen(back.pixel(100, 384)) < 60);
            // (900,384) maps to about x = 1406 in the gradient, where red is about 224 and blue is
            // 90, so the pixel must not be pure red.
            QVERIFY(qRed(back.pixel(900, 384)) < 250 || qBlue(back.pixel(900, 384)) > 60);
        }
    }

    void libraryRoadHandsOverTheLimitedPhoto() {
        // Index 0 makes the working side 640.
        _SourceLimitationIndex = 0;
        ApplySourceLimitationIndex();
        for (ui::Idiom idiom : {ui::Idiom::Phone, ui::Idiom::Pad}) {
            delegate.images.clear();
            pickFromLibrary(kPortrait, idiom);
            QCOMPARE(delegate.images.size(), size_t(1));
            QCOMPARE(delegate.images[0].size(), QSizeF(512, 600));  // within 640: unchanged
            QCOMPARE(_StoredSourceImage.size(), QSizeF(512, 600));
            QVERIFY(SourceViewController::GetPortraitMatte().isNull());  // a JPEG has no matte
        }
    }

    void heicPhotoBringsItsMatte() {
        const struct {
            photos::AuthorizationStatus status;
            bool matte;
        } cases[] = {{photos::AuthorizationStatus::Authorized, true}, {photos::AuthorizationStatus::Denied, false}};
        // The matte is read only with library access granted; a denied request still hands over
        // the photo without it.
        for (const auto& c : cases) {
            init();
            photos::SetPhotoLibraryAuthorizationStatus(c.status);
            pickFromLibrary(heicPath);
            QCOMPARE(delegate.images.size(), size_t(1));
            QCOMPARE(delegate.images[0].size(), QSizeF(64, 48));
            const PlatformImage matte = SourceViewController::GetPortraitMatte();
            QCOMPARE(!matte.isNull(), c.matte);
            if (c.matte) {
                // The matte keeps its own 32 x 24 and is not scaled to the 64 x 48 photo.
                QCOMPARE(matte.size(), QSizeF(32, 24));  // its own stored size
                const QImage grey = matte.bitmap().convertToFormat(QImage::Format_Grayscale8);
                // (16,20) is inside the subject block of a 32 x 24 matte (x 8 to 23, y 6 to 23)
                // and (2,2) is outside it.
                QVERIFY(grey.pixelColor(16, 20).red() > 240);  // subject
                QVERIFY(grey.pixelColor(2, 2).red() < 15);     // background
            }
        }
        // The paste that follows clears the matte and replaces the stored photo.
        SetClipboard(Gradient(300, 200));
        delegate.images.clear();
        QPointer<SourceViewController> chooser = presentChooser(ui::Idiom::Phone);
        chooser->pressPaste();
        QTRY_VERIFY(chooser.isNull());
        QCOMPARE(delegate.images.size(), size_t(1));
        QCOMPARE(delegate.images.back().size(), QSizeF(300, 200));
        QVERIFY(SourceViewController::GetPortraitMatte().isNull());
        QCOMPARE(SourceViewController::GetStored().size(), QSizeF(300, 200));
    }

    // The camera road's matte passes the library road's fit check: one of the photo's shape is
    // kept (either way round), one far from it or with a side under 16 pixels is ignored.
    void cameraRoadMatteMustFitThePhoto() {
        // The photo is 800 x 600 (4:3). 400 x 300 has its shape and 300 x 400 is the same shape
        // turned. 9000 x 9000 is square, and 3 x 500 is far from 4:3. 12 x 9 has the right shape
        // but sides under 16.
        const struct {
            QSize matte;
            bool kept;
        } cases[] = {{QSize(400, 300), true}, {QSize(300, 400), true}, {QSize(9000, 9000), false},
                     {QSize(3, 500), false},  {QSize(12, 9), false}};
        for (const auto& c : cases) {
            init();
            QPointer<SourceViewController> chooser = presentChooser(ui::Idiom::Phone);
            // Calls the camera road's hand-back directly, with no capture dialog.
            chooser->imageMade(PlatformImage(Gradient(800, 600)), PlatformImage(SubjectMatte(c.matte.width(), c.matte.height())));
            QTRY_VERIFY(chooser.isNull());
            QCOMPARE(delegate.images.size(), size_t(1));
            const PlatformImage matte = SourceViewController::GetPortraitMatte();
            QVERIFY2(matte.isNull() != c.kept, qPrintable(QString("%1 x %2").arg(c.matte.width()).arg(c.matte.height())));
            if (c.kept) QCOMPARE(matte.size(), QSizeF(c.matte));
        }
    }

    // A picture another program copied comes as a file's bytes and is read as a photo file is:
    // one of 8200 x 8200 (past the clipboard's own decoding limit) opens, one claiming more than
    // 100 megapixels is refused before decoding, text is no picture.
    void pastedFileBytesAreReadAsAPhoto() {
        // 8200 x 8200 is about 67 megapixels, under the 100-megapixel limit.
        QImage grey(8200, 8200, QImage::Format_Grayscale8);
        grey.fill(90);
        const struct {
            const char* name;
            QByteArray png;
            QSizeF size;  // 0 x 0: nothing pasted
        } cases[] = {{"8200 x 8200", Png(grey), QSizeF(8200, 8200)},
                     {"claims 20000 x 15000", Png(Gradient(64, 48)), QSizeF(0, 0)},
                     {"not a picture", "some words", QSizeF(0, 0)}};
        // The case table is const, so the PNG bytes are changed through a cast after it is built.
        QByteArray& lying = const_cast<QByteArray&>(cases[1].png);
        // Bytes 16 to 19 and 20 to 23 of a PNG are the width and height in its IHDR header,
        // big-endian. They become 20000 and 15000, 300 megapixels, so the picture must be refused
        // from its header alone. For 20000 = 0x4E20 the four bytes are 0x00, 0x00, 0x4E, 0x20.
        for (int k = 0; k < 4; ++k) lying[16 + k] = char((20000u >> (24 - 8 * k)) & 0xFF), lying[20 + k] = char((15000u >> (24 - 8 * k)) & 0xFF);
        for (const auto& c : cases) {
            // Logs the case name, so a failed comparison shows which case it was.
            qInfo() << c.name;
            // The clipboard takes ownership of the mime data given to setMimeData, so it is not
            // deleted here.
            auto* data = new QMimeData();
            data->setData("image/png", c.png);
            QGuiApplication::clipboard()->setMimeData(data);
            const PlatformImage pasted = photos::GeneralPasteboardImage();
            // A null image has size 0 x 0, which stands for "nothing pasted" in the table.
            QCOMPARE(pasted.size(), c.size);
        }
        QGuiApplication::clipboard()->clear();
    }

    // A photo's transparency comes on white by every road, never as the black of empty pixels:
    // the left half empty, the right half red at half opacity.
    void transparentPhotosComeOnWhiteOnEveryRoad() {
        // The left half is fully transparent; the right half is red at alpha 128.
        QImage translucent(40, 30, QImage::Format_ARGB32);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) translucent.setPixel(x, y, x < 20 ? qRgba(0, 0, 0, 0) : qRgba(255, 0, 0, 128));
        const QString path = WriteFile(dir, "translucent.png", Png(translucent));
        // Empty when the photo came on white; else the road and what it shows.
        auto notOnWhite = [](const PlatformImage& image, const QString& road) -> QString {
            if (image.isNull()) return road + ": no photo";
            const QImage upright = image.uprightBitmap();
            // (5,15) lies in the empty half and (35,15) in the half-red one.
            const QRgb empty = upright.pixel(5, 15), half = upright.pixel(35, 15);
            // Half-opaque red over white gives red 255 and green and blue of 255 * (1 - 128/255) =
            // 127, fully opaque. One step either way allows for rounding.
            const bool onWhite = empty == qRgb(255, 255, 255) && qRed(half) == 255 && qAlpha(half) == 255 &&
                                 std::abs(qGreen(half) - 127) <= 1 && std::abs(qBlue(half) - 127) <= 1;
            return onWhite ? QString() : QString("%1: empty %2, half %3").arg(road).arg(empty, 8, 16).arg(half, 8, 16);
        };

        // The library road is checked twice: the image handed over and the full-size copy kept.
        pickFromLibrary(path);
        QCOMPARE(delegate.images.size(), size_t(1));
        QCOMPARE(notOnWhite(delegate.images.back(), "library"), QString());
        QCOMPARE(notOnWhite(SourceViewController::GetStored(), "library, the stored copy"), QString());

        // The picture as PNG file bytes, the way another program copies a file.
        auto* data = new QMimeData();
        data->setData("image/png", Png(translucent));
        QGuiApplication::clipboard()->setMimeData(data);
        QPointer<SourceViewController> chooser = presentChooser(ui::Idiom::Phone);
        chooser->pressPaste();
        QTRY_VERIFY(chooser.isNull());
        QCOMPARE(notOnWhite(delegate.images.back(), "pasted file bytes"), QString());
        // The same picture set as an image, which the clipboard decodes itself.
        SetClipboard(translucent);
        chooser = presentChooser(ui::Idiom::Phone);
        chooser->pressPaste();
        QTRY_VERIFY(chooser.isNull());
        QCOMPARE(notOnWhite(delegate.images.back(), "pasted picture"), QString());
        QGuiApplication::clipboard()->clear();

        testing_support::VirtualCameraFolder folder;
        // Writes the raw PNG bytes, so the camera road gets the transparency unchanged.
        folder.write("a.png", Png(translucent));
        folder.select();
        chooser = presentChooser(ui::Idiom::Phone);
        QTRY_VERIFY(chooser->isVisible());
        chooser->pressCamera();
        QTRY_VERIFY(chooser && chooser->picker() && chooser->picker()->cameraDialog() &&
                    chooser->picker()->cameraDialog()->isVisible());
        auto* take = chooser->picker()->cameraDialog()->findChild<QPushButton*>("takePhotoButton");
        QTRY_VERIFY(take->isEnabled());
        QTest::mouseClick(take, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(chooser.isNull(), 20000);
        QCOMPARE(notOnWhite(delegate.images.back(), "camera"), QString());

        // A matte file beside the photo is written before the portrait road runs; that road must
        // end with a matte stored.
        SubjectMatte(40, 30).save(QDir(folder.path()).filePath("a-matte.png"));
        folder.select();
        chooser = presentChooser(ui::Idiom::Phone);
        QTRY_VERIFY(chooser->isVisible());
        QTRY_VERIFY(chooser->PortraitButton()->isEnabled());  // once the camera has answered
        chooser->pressPortrait();
        AVCamCameraViewController* screen = nullptr;
        // The portrait camera screen is looked up in the host's window, where it is shown.
        QTRY_VERIFY((screen = host->window()->findChild<AVCamCameraViewController*>()) && screen->isVisible());
        QTRY_VERIFY(screen->photoButton()->isEnabled());
        QTest::mouseClick(screen->photoButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(chooser.isNull(), 20000);
        // The screen closes once the photo has been taken.
        QTRY_VERIFY(!host->window()->findChild<AVCamCameraViewController*>());
        QCOMPARE(notOnWhite(delegate.images.back(), "portrait camera"), QString());
        QVERIFY(!SourceViewController::GetPortraitMatte().isNull());
    }

    void getStoredRelimitsTheFullSizeCopy() {
        SetClipboard(Gradient(4032, 3024));
        QPointer<SourceViewController> chooser = presentChooser(ui::Idiom::Pad);
        chooser->pressPaste();
        QTRY_VERIFY(chooser.isNull());
        // At index 2 the 4032 x 3024 paste is handed over as 1024 x 768.
        QCOMPARE(delegate.images.back().bitmap().size(), QSize(1024, 768));
        const struct {
            int index;
            QSize size;
        } steps[] = {{4, QSize(3072, 2304)}, {0, QSize(640, 480)}, {5, QSize(3584, 2688)}};
        for (const auto& step : steps) {
            _SourceLimitationIndex = step.index;
            ApplySourceLimitationIndex();
            QCOMPARE(SourceViewController::GetStored().bitmap().size(), step.size);
        }
        // Relimiting leaves the stored full-size copy as it was.
        QCOMPARE(_StoredSourceImage.size(), QSizeF(4032, 3024));
    }

    void badInputKeepsTheCurrentSource() {
        // The current photo and matte, as a portrait photo left them.
        const PlatformImage current(Gradient(90, 60));
        const PlatformImage currentMatte(SubjectMatte(30, 20));
        QByteArray portrait;
        {
            QFile file(kPortrait);
            QVERIFY(file.open(QIODevice::ReadOnly));
            portrait = file.readAll();
        }
        const platform::HeicMatteFile layout = platform::EncodeHeicWithPortraitMatte(Gradient(64, 48), SubjectMatte(32, 24));
        QByteArray damagedHeic = layout.data;
        // Zeroes only the matte's bytes, at its offset and length in the file, so the photo itself
        // still decodes.
        damagedHeic.replace(layout.matteOffset, layout.matteLength, QByteArray(layout.matteLength, '\0'));
        // Mattes that cannot belong to the photo: too small, or far from its shape.
        QByteArray oddMattes[2];
        for (int i = 0; i < 2; ++i) {
            // 1 x 1 is too small to be a matte; 3 x 500 is far from the photo's 4:3 shape.
            const QSize size = i == 0 ? QSize(1, 1) : QSize(3, 500);
            const platform::HeicMatteFile odd =
                platform::EncodeHeicWithPortraitMatte(Gradient(64, 48), SubjectMatte(size.width(), size.height()));
            QVERIFY2(!odd.data.isEmpty(), odd.error.c_str());
            // Refused from its stored size, before decoding.
            const platform::MatteReadResult read = platform::ReadPortraitEffectsMatte(odd.data);
            QVERIFY(read.matte.isNull());
            QVERIFY2(QString::fromStdString(read.error).contains("cannot belong to the photo"), read.error.c_str());
            oddMattes[i] = odd.data;
        }

        const struct {
            const char* name;
            QByteArray data;
            bool accepted;  // the photo is handed over (without a matte)
            const char* message;
        } cases[] = {
            // The alert says what a person understands, never a path or a decoder's message.
            {"not an image", "just some text, no picture", false, "This file is not a picture."},
            {"empty file", "", false, "This file is not a picture."},
            {"truncated JPEG", portrait.left(portrait.size() / 2), false, "The photo file is incomplete or damaged."},
            {"truncated PNG", Png(Gradient(64, 48)).chopped(40), false, "The photo file is incomplete or damaged."},
            {"HEIC without its pictures", layout.data.left(layout.data.size() / 3), false,
             "The photo file is incomplete or damaged."},
            {"20000x15000", JpegClaiming(20000, 15000), false, "The photo is larger than 100 megapixels."},
            {"HEIC with a damaged matte", damagedHeic, true, ""},
            {"HEIC with a 1x1 matte", oddMattes[0], true, ""},
            {"HEIC with a 3x500 matte", oddMattes[1], true, ""},
        };
        for (const auto& c : cases) {
            qInfo() << c.name;
            // init resets everything, and then the current photo and matte are set again for this
            // case.
            init();
            _StoredSourceImage = current;
            _StoredPortraitMatte = currentMatte;
            // Every case writes the same file name, so each replaces the last.
            pickFromLibrary(WriteFile(dir, "bad.photo", c.data));
            if (c.accepted) {
                QCOMPARE(delegate.images.size(), size_t(1));
                QCOMPARE(delegate.images[0].size(), QSizeF(64, 48));
                // An unusable matte is dropped: the photo is accepted with no matte and no alert.
                QVERIFY(SourceViewController::GetPortraitMatte().isNull());
                QCOMPARE(ui::LastAlert().title, QString());
            } else {
                QVERIFY(delegate.images.empty());
                QCOMPARE(ui::LastAlert().title, QString("Cannot open the photo"));
                QCOMPARE(ui::LastAlert().message, QString(c.message));
                // Same cache keys show the refused file left the very same stored images, not
                // copies.
                QCOMPARE(_StoredSourceImage.bitmap().cacheKey(), current.bitmap().cacheKey());
                QCOMPARE(_StoredPortraitMatte.bitmap().cacheKey(), currentMatte.bitmap().cacheKey());
            }
        }

        // An empty clipboard: nothing handed over, the chooser still goes, the copies stay.
        init();
        _StoredSourceImage = current;
        _StoredPortraitMatte = currentMatte;
        // Paste is pressed even though an empty clipboard leaves it disabled.
        SetClipboard({});
        QPointer<SourceViewController> chooser = presentChooser(ui::Idiom::Phone);
        chooser->pressPaste();
        QTRY_VERIFY(chooser.isNull());
        QVERIFY(delegate.images.empty());
        QCOMPARE(SourceViewController::GetStored().size(), QSizeF(90, 60));
        QCOMPARE(SourceViewController::GetPortraitMatte().size(), QSizeF(30, 20));
    }

    void largePhotoIsLimitedNotRefused() {
        // 6000 x 4500 is 27 megapixels, under 100, so it is scaled to 1024 x (4500 * 1024 / 6000)
        // = 768 rather than refused.
        pickFromLibrary(WriteFile(dir, "large.jpg", Jpeg(Gradient(6000, 4500))));
        QCOMPARE(delegate.images.size(), size_t(1));
        QCOMPARE(delegate.images[0].bitmap().size(), QSize(1024, 768));
        QCOMPARE(_StoredSourceImage.size(), QSizeF(6000, 4500));
        QCOMPARE(ui::LastAlert().title, QString());
    }

    void fileDialogCanBeDriven() {
        // At 600 wide the window is narrower than the dialog would make itself, so the dialog must
        // fit itself inside the window.
        host->resize(600, 600);  // narrower than the dialog would make itself
        for (ui::Idiom idiom : {ui::Idiom::Pad, ui::Idiom::Phone}) {
            for (bool accept : {true, false}) {
                delegate.images.clear();
                QPointer<SourceViewController> chooser = presentChooser(idiom);
                chooser->pressLibrary();
                QFileDialog* dialog = nullptr;
                QTRY_VERIFY((dialog = host->window()->findChild<QFileDialog*>("photoLibraryDialog")) && dialog->isVisible());
                // While the file dialog is open, the chooser stays.
                QVERIFY(!chooser.isNull());  // the chooser waits for the picker
                const QRect window = host->window()->frameGeometry(), frame = dialog->frameGeometry();
                QVERIFY2(window.contains(frame), qPrintable(QString("the dialog at %1,%2 %3x%4 in the window at %5,%6 %7x%8")
                                                                .arg(frame.x()).arg(frame.y()).arg(frame.width())
                                                                .arg(frame.height()).arg(window.x()).arg(window.y())
                                                                .arg(window.width()).arg(window.height())));
                if (accept) {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    QVERIFY(name);
                    name->setText(kPortrait);  // typed in, as a person does
                    // The typed path is already the dialog's selection before it is accepted.
                    QCOMPARE(dialog->selectedFiles(), QStringList{kPortrait});
                    // accept() is called through the QDialog interface; being virtual, it still
                    // runs the file dialog's own accept.
                    static_cast<QDialog*>(dialog)->accept();
                } else {
                    // A rejected dialog hands over nothing, yet the chooser still goes.
                    dialog->reject();
                }
                QTRY_VERIFY(chooser.isNull());
                QCOMPARE(delegate.images.size(), size_t(accept ? 1 : 0));
                QTRY_VERIFY(!host->window()->findChild<QFileDialog*>("photoLibraryDialog"));
            }
        }
        // Restores the host width for later tests.
        host->resize(800, 600);
    }

    void matteAtABundlePath() {
        // The resource root is the test folder, where portrait.heic lies, so a bare name is found
        // there.
        platform::Bundle::SetResourceRoot(dir.path().toStdString());
        SourceViewController chooser;
        QCOMPARE(chooser.portraitEffectsMatteImageAtPath("portrait.heic").size(), QSizeF(32, 24));
        QCOMPARE(chooser.portraitEffectsMatteImageAtPath(heicPath).size(), QSizeF(32, 24));
        // A missing file and a JPEG without a matte both give a null image.
        QVERIFY(chooser.portraitEffectsMatteImageAtPath("missing.heic").isNull());
        QVERIFY(chooser.portraitEffectsMatteImageAtPath(kPortrait).isNull());
        // Clears the resource root so later lookups do not use the temporary folder.
        platform::Bundle::SetResourceRoot({});
    }
};

QTEST_MAIN(SourceChooserTest)
#include "source_chooser_test.moc"
