// The export-size sheet, the share sheet and the mask editor's hand-back on a rendered portrait:
// the sheet's titles and stored size, the re-render at the new size, the offered activities,
// the saved file read back at the chosen size, and a painted stroke rendered with the cached
// background.
#include "app/export_size_sheet.h"
#include "app/image_title.h"
#include "app/mask_editor_view_controller.h"
#include "app/progress.h"
#include "app/share_sheet.h"
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/image/image_file.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QTest>

namespace {

// A photo file read from a fixed path on the test machine; the portrait test relies on its being
// 512 x 600, which is within every size in the table.
const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// A system activity of a given type, as an installed share extension would add.
struct NamedActivity : ui::Activity {
    QString type;
    // The one type string serves as both type and title. The activity can act on any items and
    // does nothing, so whether it reaches the share sheet depends only on how the sheet filters by
    // type.
    explicit NamedActivity(QString t) : type(std::move(t)) {}
    QString activityType() const override { return type; }
    QString activityTitle() const override { return type; }
    bool canPerformWithActivityItems(const ui::ActivityItems&) const override { return true; }
    void performWithActivityItems(const ui::ActivityItems&, QWidget*) override {}
};

// Reduces the activities to their type strings, in order, so that both the sheet's list and its
// order can be checked in one comparison.
QStringList Types(const std::vector<std::shared_ptr<ui::Activity>>& activities) {
    QStringList types;
    for (const auto& a : activities) types << a->activityType();
    return types;
}

// The size limit applies to the longer side, so comparing this with a table side (640, 860) checks
// a render whichever way the photo is turned.
double LongestSide(const platform::PlatformImage& image) { return std::max(image.width(), image.height()); }

}  // namespace

// The temporary folders live as long as the test object, so every test function shares the same
// bundle, user data, settings file and output folder; initTestCase must fill them before the
// others read texts or the stored export size.
class SizeSheetAndSharingTest : public QObject {
    Q_OBJECT
    QTemporaryDir bundle, userData, settings, out;

private slots:
    void initTestCase() {
        // The real bundle's texts and icons, a one-preset folder of our own.
        QDir(bundle.path()).mkpath("Presets");
        // Links the listed resources from the source tree rather than copying them, so the
        // temporary bundle holds only these entries and the one preset written below.
        for (const char* entry : {"UI_ICONS", "Localizable.json", "toolbar@2x.png", "acquire_camera@2x.png",
                                  "editmask@2x.png", "export@2x.png"})
            QFile::link(QString(LUMETTO_SOURCE_DIR "/resources/") + entry, bundle.filePath(entry));
        QFile preset(bundle.filePath("Presets/preset01.json"));
        QVERIFY(preset.open(QIODevice::WriteOnly));
        preset.write(R"({"BlurType": "Blur", "back_brightness": 20})");
        preset.close();
        // The resource root and user data folder are set before the localization table is
        // reloaded, so the table is read from the linked Localizable.json.
        platform::Bundle::SetResourceRoot(bundle.path().toStdString());
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());
        platform::ReloadLocalizationTable();
        // Points the defaults at a file in a temporary folder, so the SOURCELIMITATION values the
        // sheet writes stay within this run.
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        InstallEngineProgress();
        // Set before the mask editor is opened near the end of the portrait test.
        _MaskHintShown = true;
    }

    void sheetTitlesForEachIndex() {
        const QString large = platform::LocalizedString("Large (1024px)");
        // With index 2 only the third row carries the check mark and a space. The first three
        // titles go through the localization table, while XL and the larger sizes are literal
        // strings.
        QCOMPARE(SizeSheetTitles(2), QStringList({platform::LocalizedString("Small (640px)"),
                                                  platform::LocalizedString("Medium (860px)"),
                                                  QString::fromUtf8("\u2713 ") + large, "XL (2048px)", "XXL (3072px)",
                                                  "XXXL (3585px)"}));
        const char* checked[6] = {"\u2713 Small (640px)", "\u2713 Medium (860px)", "\u2713 Large (1024px)",
                                  "\u2713 XL (2048px)",   "\u2713 XXL (3072px)",   "\u2713 XXXL (3585px)"};
        // Checks every row for every index, so a second check mark or a mark on the wrong row
        // fails, not only a missing one.
        for (int i = 0; i < 6; ++i) {
            const QStringList titles = SizeSheetTitles(i);
            for (int row = 0; row < 6; ++row) QCOMPARE(titles[row].startsWith(QString::fromUtf8("\u2713")), row == i);
            QCOMPARE(titles[i], QString::fromUtf8(checked[i]));
        }
    }

    void sheetChoicesWithoutAPhoto() {
        // With no stored photo, no choice in the sheet can start a render; the spy below must
        // count zero.
        _StoredSourceImage = {};
        ViewController editor;
        editor.setFrame(QRectF(0, 0, 500, 800));
        editor.show();
        QSignalSpy finished(&editor, &ViewController::renderFinished);
        // The cases run in order and carry state: Close and a dismissal leave the side at 3584
        // from the row-5 case, because removing the stored key does not reset the applied side.
        // Row 0 then brings it down to 640.
        struct Case {
            ui::Idiom idiom;
            long row;
            int storedIndex;  // -1: nothing stored
            float side;
        } cases[] = {
            {ui::Idiom::Phone, 5, 5, 3584},  // the last row: 3584, not 3585
            {ui::Idiom::Pad, 6, -1, 3584},   // Close
            {ui::Idiom::Pad, -1, -1, 3584},  // dismissed without a button: not a row
            {ui::Idiom::Phone, 0, 0, 640},
        };
        for (const Case& c : cases) {
            // Removed before each case, so HasKey shows only what this case's choice stored.
            platform::Defaults::Remove("SOURCELIMITATION");
            ui::SetIdiom(c.idiom);
            editor.pressSettings();
            auto* sheet = editor.findChild<ui::ActionSheet*>();
            QVERIFY(sheet);
            QCOMPARE(sheet->tag(), 100);
            QCOMPARE(sheet->title(), platform::LocalizedString("Select the Desired Image Export Size"));
            // Six size rows plus Close, which sits at index 6 as the cancel button.
            QCOMPARE(sheet->numberOfButtons(), 7L);
            QCOMPARE(sheet->cancelButtonIndex(), 6L);
            QCOMPARE(sheet->buttonTitleAtIndex(6), platform::LocalizedString("Close"));
            // The sheet's panel must fit inside the editor on both the phone and the tablet
            // layout.
            QVERIFY(QRect(QPoint(0, 0), editor.size()).contains(sheet->panel()->geometry()));
            // Rows are reached by their object names "sheetButton0" to "sheetButton6". A dismissal
            // with index -1 stands for closing the sheet without pressing any button.
            if (c.row >= 0)
                sheet->findChild<QPushButton*>(QString("sheetButton%1").arg(c.row))->click();
            else
                sheet->dismissWithClickedButtonIndex(-1, true);
            QCOMPARE(platform::Defaults::HasKey("SOURCELIMITATION"), c.storedIndex >= 0);
            if (c.storedIndex >= 0) QCOMPARE(platform::Defaults::IntegerForKey("SOURCELIMITATION"), c.storedIndex);
            QCOMPARE(_SourceLimitationSide.load(), c.side);
            // The sheet is removed after the click returns, so the check retries instead of
            // testing at once.
            QTRY_VERIFY(!editor.findChild<ui::ActionSheet*>());
        }
        // Runs queued main-queue work first, so a render wrongly posted by any of the choices
        // would have finished and been counted.
        platform::DrainMainQueue(100);
        QCOMPARE(finished.count(), 0);  // no photo: no render
        // Leaves the tablet idiom in place for the tests that follow.
        ui::SetIdiom(ui::Idiom::Pad);
    }

    void aPortraitResizedSharedAndItsMaskCorrected() {
        ui::SetIdiom(ui::Idiom::Pad);
        // Index 0 makes the working side 640 before the photo is chosen.
        _SourceLimitationIndex = 0;
        ApplySourceLimitationIndex();
        auto read = platform::ReadImageFile(kPortrait);
        QVERIFY(!read.image.isNull());
        // The photo enlarged past the sizes tried (it is 512 x 600).
        const platform::PlatformImage photo(read.image.uprightBitmap().scaled(1024, 1200, Qt::IgnoreAspectRatio,
                                                                             Qt::SmoothTransformation));
        // The stored full-size photo is what the size sheet re-derives the source from. Without
        // it, a new choice could not render again.
        _StoredSourceImage = photo;
        _StoredPortraitMatte = {};
        ViewController editor;
        editor.setFrame(QRectF(0, 0, 500, 800));
        editor.show();
        QSignalSpy finished(&editor, &ViewController::renderFinished);
        editor.imageWasChosen(SourceViewController::ProcessLimitation(photo));
        // A render of a portrait can take long under load; the wait allows up to 120 seconds.
        QVERIFY(finished.wait(120000));
        // The longer side, 1200, is brought down to the 640 limit of index 0.
        QCOMPARE(LongestSide(editor.sourceImage()), 640.0);

        // The size sheet: Medium re-derives the source from the stored photo and renders afresh.
        editor.pressSettings();
        auto* sheet = editor.findChild<ui::ActionSheet*>();
        QVERIFY(sheet);
        // Index 0 is current, so the Small row carries the check mark.
        QVERIFY(sheet->buttonTitleAtIndex(0).startsWith(QString::fromUtf8("\u2713")));
        sheet->findChild<QPushButton*>("sheetButton1")->click();
        QCOMPARE(platform::Defaults::IntegerForKey("SOURCELIMITATION"), 1);
        // The lock view covers the editor while the re-render runs.
        QVERIFY(editor.lockView()->isVisible());
        QVERIFY(finished.wait(120000));
        const platform::PlatformImage result = editor.mainViewController()->centerImage();
        QCOMPARE(LongestSide(result), 860.0);
        // A size change re-renders without marking the current model entry as changed.
        QVERIFY(!editor.model()[MODEL_CURRENT]->wasChanged());

        // The share sheet: the items, the activities without books and notes, anchored on a tablet.
        ui::RegisterSystemActivity([] { return std::make_shared<NamedActivity>("com.apple.UIKit.activity.OpenInIBooks"); });
        ui::RegisterSystemActivity([] { return std::make_shared<NamedActivity>("com.example.print"); });
        ui::RegisterSystemActivity([] { return std::make_shared<NamedActivity>("com.apple.mobilenotes.SharingExtension"); });
        QVERIFY(editor.shareButton()->isEnabled());
        QTest::mouseClick(editor.shareButton(), Qt::LeftButton);
        auto* share = editor.findChild<CustomActivityController*>();
        QVERIFY(share);
        QCOMPARE(share->activityItems().size(), size_t(2));
        QCOMPARE(std::get<QString>(share->activityItems()[0]), QString("Processed with #Quorvane Lumetto.app"));
        // Equal cache keys show the shared image is the rendered result's own bitmap, not a
        // re-encoded copy.
        QCOMPARE(std::get<platform::PlatformImage>(share->activityItems()[1]).bitmap().cacheKey(),
                 result.bitmap().cacheKey());
        // The built-in save and copy come first, then the kept system activity, then the app's own
        // square crop.
        QCOMPARE(Types(share->activities()), QStringList({ui::ActivityTypeSaveToFile, ui::ActivityTypeCopyToPasteboard,
                                                          "com.example.print", "lumetto.activity.square-crop"}));
        // On a tablet the share panel is anchored to the toolbar.
        QCOMPARE(share->popoverSourceView(), static_cast<QWidget*>(editor.toolbar()));
        QVERIFY(QRect(QPoint(0, 0), editor.size()).contains(share->panel()->geometry()));
        // Clears the registrations so later share sheets start with none.
        ui::ClearRegisteredSystemActivities();

        // Saving to a file: read back at the size the sheet chose.
        const QString saved = out.filePath("shared.png");
        // A preset save path makes the save-to-file activity write there without showing a dialog.
        ui::SetSavePathForTesting(saved);
        share->findChild<QPushButton*>(ui::ActivityTypeSaveToFile)->click();
        auto back = platform::ReadImageFile(saved);
        QVERIFY2(!back.image.isNull(), back.error.c_str());
        QCOMPARE(back.image.size(), result.size());
        // Both sides are converted to RGB32 so that format and alpha differences do not count. PNG
        // is lossless, so the pixels must match exactly.
        QCOMPARE(back.image.bitmap().convertToFormat(QImage::Format_RGB32),
                 result.bitmap().convertToFormat(QImage::Format_RGB32));
        // The share controller goes away after an activity has run; later lookups would otherwise
        // find the old one.
        QTRY_VERIFY(!editor.findChild<CustomActivityController*>());

        // The square crop: the centred square of the shorter side.
        editor.pressShare();
        const QString square = out.filePath("square.png");
        ui::SetSavePathForTesting(square);
        editor.findChild<CustomActivityController*>()->findChild<QPushButton*>("lumetto.activity.square-crop")->click();
        auto cropped = platform::ReadImageFile(square);
        const double shorter = std::min(result.width(), result.height());
        QCOMPARE(cropped.image.size(), QSizeF(shorter, shorter));
        // For a 734 x 860 result, for example, shorter is 734, dx is 0 and dy is 63. The crop's
        // pixel (10,10) must then equal the result's (10,73).
        const int dx = int(result.width() - shorter) / 2, dy = int(result.height() - shorter) / 2;
        QCOMPARE(cropped.image.bitmap().pixelColor(10, 10), result.bitmap().pixelColor(10 + dx, 10 + dy));
        // Restores the dialog for later saves.
        ui::SetSavePathForTesting(std::nullopt);

        // Copying: the text and the picture on the clipboard.
        QTRY_VERIFY(!editor.findChild<CustomActivityController*>());
        editor.pressShare();
        editor.findChild<CustomActivityController*>()->findChild<QPushButton*>(ui::ActivityTypeCopyToPasteboard)->click();
        const QMimeData* clip = QApplication::clipboard()->mimeData();
        QCOMPARE(clip->text(), QString(kShareText));
        // The clipboard image must have the size of the rendered result.
        QCOMPARE(qvariant_cast<QImage>(clip->imageData()).size(), result.bitmap().size());

        // The mask editor: a background stroke across the middle; Back renders it with the
        // cached background.
        const uchar* cached = _CachedBackground.data;
        QVERIFY(cached);
        QTest::mouseClick(editor.editmaskButton(), Qt::LeftButton);
        MaskEditorViewController* maskEditor = nullptr;
        QTRY_VERIFY((maskEditor = editor.findChild<MaskEditorViewController*>()) && maskEditor->drawingView());
        // The drawing view works at the full size of the rendered result, so stroke coordinates
        // are result pixels.
        QCOMPARE(maskEditor->drawingView()->incrementalImage().size(), result.size());
        maskEditor->pressTool(maskEditor->clearTool());
        maskEditor->pressTool(maskEditor->sizeTool(2));
        const double y = result.height() * 0.6, w = result.width();
        DrawingView* drawing = maskEditor->drawingView();
        // The stroke runs along 60% of the height, from 20% to 80% of the width, in twelve steps
        // of 5%.
        drawing->touchesBegan(QPointF(w * 0.2, y));
        for (int i = 1; i <= 12; ++i) drawing->touchesMoved(QPointF(w * (0.2 + 0.05 * i), y));
        drawing->touchesEnded(QPointF(w * 0.8, y));
        maskEditor->backButton()->click();
        QVERIFY(editor.lockView()->isVisible());
        QVERIFY(finished.wait(120000));
        // The same data pointer means the background was reused, not rendered and allocated again.
        QCOMPARE(_CachedBackground.data, cached);  // the background was not rendered again
        const cv::Mat before = MatFromUIImage(result);
        const cv::Mat after = MatFromUIImage(editor.mainViewController()->centerImage());
        const cv::Mat mask = MatFromUIImage(editor.maskImage());
        // The first channel of the mask is 255 at the middle of the stroke.
        QCOMPARE(mask.at<cv::Vec4b>(int(y), int(w * 0.5))[0], uchar(255));  // painted background
        cv::Mat diff;
        cv::absdiff(before, after, diff);
        // A band 20 pixels tall, from 35% to 65% of the width, lies wholly inside the stroke,
        // which spans 20% to 80%.
        const cv::Rect stroke(int(w * 0.35), int(y) - 10, int(w * 0.3), 20);
        // The first two channel means of the difference together must exceed 5, so the stroke
        // visibly changed the render.
        QVERIFY(cv::mean(diff(stroke))[0] + cv::mean(diff(stroke))[1] > 5.0);
        // The top 40 rows must not differ at all; reshape(1) makes the multi-channel difference
        // single-channel, which countNonZero needs.
        QCOMPARE(cv::countNonZero(diff(cv::Rect(0, 0, int(w), 40)).reshape(1)), 0);  // far from the stroke
    }

    void aFailedShareShowsAPlainMessage() {
        // With nothing rendered there is no result, so pressing share must fail.
        ViewController editor;  // nothing rendered: no result to share
        ViewController other;   // a screen made after it
        ui::ClearLastAlert();
        editor.pressShare();
        QVERIFY(!editor.findChild<CustomActivityController*>());
        // Over the screen that was asked to share.
        QVERIFY(editor.findChild<QMessageBox*>());
        QVERIFY(!other.findChild<QMessageBox*>());
        // The alert has no title, a localized message and a literal "Ok" button.
        QCOMPARE(ui::LastAlert().title, QString());
        QCOMPARE(ui::LastAlert().message, platform::LocalizedString("The picture cannot be shared."));
        QCOMPARE(ui::LastAlert().button, QString("Ok"));
    }
};

QTEST_MAIN(SizeSheetAndSharingTest)
#include "size_sheet_and_sharing_test.moc"
