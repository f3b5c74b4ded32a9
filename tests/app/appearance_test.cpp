// Light and dark desktops: the editing screen, its strip and pickers, the source chooser and the
// mask editor follow the palette, and every title reads against what lies behind it.
#include "app/bundle_images.h"
#include "app/image_title.h"
#include "app/mask_editor_view_controller.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"

#include <QApplication>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <map>

namespace {

QPalette DarkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(50, 50, 52));
    p.setColor(QPalette::WindowText, QColor(235, 235, 235));
    p.setColor(QPalette::Base, QColor(30, 30, 32));
    p.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    p.setColor(QPalette::Text, QColor(235, 235, 235));
    p.setColor(QPalette::Button, QColor(60, 60, 64));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    p.setColor(QPalette::Mid, QColor(90, 90, 95));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    return p;
}

QPalette LightPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(239, 239, 239));
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Text, Qt::black);
    p.setColor(QPalette::Button, QColor(239, 239, 239));
    p.setColor(QPalette::ButtonText, Qt::black);
    p.setColor(QPalette::Mid, QColor(160, 160, 160));
    return p;
}

// WCAG's relative luminance and contrast ratio (1 to 21).
double Luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double Contrast(QColor a, QColor b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour drawn behind a label: the screen's picture at the label's top corners, where a
// centred title leaves room.
QColor BehindLabel(const QImage& screen, const QWidget* screenWidget, const ui::Label* label) {
    const QPoint at = label->mapTo(screenWidget, QPoint(1, 1));
    const qreal dpr = screen.devicePixelRatio();
    return screen.pixelColor(int(at.x() * dpr), int(at.y() * dpr));
}

// Every shown title of the screen with enough contrast against its background; the titles checked.
QStringList CheckTitles(QWidget* screen, const QList<ui::Label*>& labels, const char* what) {
    const QImage picture = screen->grab().toImage();
    QStringList checked;
    for (const ui::Label* label : labels) {
        // Titles scrolled out of the strip or in a closed folder are not on the screen.
        if (!label->isVisibleTo(screen) || label->text().isEmpty() || label->visibleRegion().boundingRect() != label->rect())
            continue;
        const QColor text = label->textColor(), back = BehindLabel(picture, screen, label);
        const double ratio = Contrast(text, back);
        if (ratio < 4.5)
            qWarning("%s: \"%s\" is %s on %s (contrast %.2f)", what, qPrintable(label->text()),
                     qPrintable(text.name()), qPrintable(back.name()), ratio);
        else
            checked << label->text();
    }
    return checked;
}

QList<ui::Label*> TitlesOf(const QList<ImageTitle*>& thumbs) {
    QList<ui::Label*> labels;
    for (ImageTitle* thumb : thumbs)
        if (thumb->titleLabel()) labels << thumb->titleLabel();
    return labels;
}

// The thumbs' pictures against the screen behind them: a colour picture (of "Presets") is drawn
// as the bundle has it; an icon's ink (its opaque dark pixels in the bundle's file) reads on the
// background. The pictures checked, by name.
QStringList CheckPictures(QWidget* screen, const QList<ImageTitle*>& thumbs, const char* what) {
    const QImage picture = screen->grab().toImage();
    QStringList checked;
    for (const ImageTitle* thumb : thumbs) {
        if (!thumb->imageView() || thumb->imageFileName().isEmpty() || !thumb->isVisibleTo(screen) ||
            thumb->visibleRegion().boundingRect() != thumb->rect())
            continue;
        const QImage file = BundleImageNamed(thumb->imageFileName(), thumb->directory())
                                .bitmap()
                                .convertToFormat(QImage::Format_ARGB32);
        const QImage shown = thumb->imageView()->image().bitmap().convertToFormat(QImage::Format_ARGB32);
        if (file.isNull() || shown.size() != file.size()) {
            qWarning("%s: %s is not the bundle's picture", what, qPrintable(thumb->imageFileName()));
            continue;
        }
        if (thumb->directory() == "Presets") {
            if (shown == file)
                checked << thumb->imageFileName();
            else
                qWarning("%s: the colour picture %s was changed", what, qPrintable(thumb->imageFileName()));
            continue;
        }
        const QPoint corner = thumb->mapTo(screen, QPoint(1, 1));
        const QColor back = picture.pixelColor(int(corner.x() * picture.devicePixelRatio()),
                                               int(corner.y() * picture.devicePixelRatio()));
        int ink = 0, faint = 0;
        QColor worst;
        for (int y = 0; y < file.height(); ++y)
            for (int x = 0; x < file.width(); ++x) {
                const QColor inFile = file.pixelColor(x, y);
                if (inFile.alpha() < 255 || Contrast(inFile, Qt::white) < 4.5) continue;
                ++ink;
                const QColor drawn = shown.pixelColor(x, y);
                if (Contrast(drawn, back) < 4.5) ++faint, worst = drawn;
            }
        if (ink > 0 && faint == 0)
            checked << thumb->imageFileName();
        else
            qWarning("%s: %d of the %d ink pixels of %s are faint on %s (%s)", what, faint, ink,
                     qPrintable(thumb->imageFileName()), qPrintable(back.name()), qPrintable(worst.name()));
    }
    checked.removeDuplicates();
    return checked;
}

// Every row picture of the screen's pickers, by tag.
std::map<int, QList<QImage>> PickerRows(const ViewController& editor) {
    std::map<int, QList<QImage>> rows;
    for (int tag : {1, 3, 4, 5, 6, 7}) {
        const ui::PickerView* picker = editor.pickerWithTag(tag);
        for (long row = 0; picker && row < picker->numberOfRowsInComponent(0); ++row)
            if (auto* view = qobject_cast<ui::ImageView*>(picker->viewForRow(row, 0)))
                rows[tag] << view->image().bitmap().convertToFormat(QImage::Format_ARGB32);
    }
    return rows;
}

// Shows the editing screen at a tablet's size and waits until its strip is laid out.
bool ShownWithItsStrip(ViewController& editor) {
    editor.setFrame(QRectF(0, 0, 900, 760));
    editor.show();
    if (!QTest::qWaitForWindowExposed(&editor) || !QTest::qWaitFor([&] { return editor.thumbHeight() > 0; }))
        return false;
    platform::DrainMainQueue(50);
    return true;
}

}  // namespace

class AppearanceTest : public QObject {
    Q_OBJECT
    QTemporaryDir userData;
    QTemporaryDir settings;
    QPalette original;

private slots:
    void initTestCase() {
        platform::Bundle::SetResourceRoot(std::string(LUMETTO_SOURCE_DIR) + "/resources");
        platform::ReloadLocalizationTable();
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        original = QApplication::palette();
    }
    void cleanup() { QApplication::setPalette(original); }

    void titlesReadOnEveryScreen_data() {
        QTest::addColumn<QPalette>("palette");
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << LightPalette() << false;
        QTest::newRow("dark") << DarkPalette() << true;
    }
    void titlesReadOnEveryScreen() {
        QFETCH(QPalette, palette);
        QFETCH(bool, dark);
        QApplication::setPalette(palette);

        // The editing screen: its background is the system background of the appearance, and
        // the strip's thumbs and the pickers' labels read on it.
        ViewController editor;
        QVERIFY(ShownWithItsStrip(editor));
        const QColor background = editor.grab().toImage().pixelColor(5, 5);
        QCOMPARE(background.lightness() < 128, dark);
        QList<ui::Label*> strip;
        for (ImageTitle* thumb : editor.findChildren<ImageTitle*>())
            if (thumb->titleLabel()) strip << thumb->titleLabel();
        for (ui::Label* label : editor.findChildren<ui::Label*>())
            if (qobject_cast<ui::View*>(label->parentWidget()) && !qobject_cast<ui::ImageView*>(label->parentWidget()) &&
                !qobject_cast<ImageTitle*>(label->parentWidget()) && label != editor.progressText())
                strip << label;  // the pickers' "Brightness", "Saturation", ...
        // The strip scrolled to each folder in turn.
        auto checkStrip = [&](const char* what) {
            QStringList shown;
            for (qreal x : {0, editor.backgroundFolder()->parentWidget()->x() - 4,
                            editor.foregroundFolder()->parentWidget()->x() - 4}) {
                editor.scrollView()->setContentOffset(QPointF(x, 0));
                shown << CheckTitles(&editor, strip, what);
            }
            editor.scrollView()->setContentOffset(QPointF(0, 0));
            shown.removeDuplicates();
            return shown;
        };
        const QStringList shown = checkStrip("editing screen");
        for (const char* title : {"No Effects", "Presets", "Unfocused", "Background", "Effect Type", "Back Bright",
                                  "Saturation", "Small", "Giant", "Foreground", "Curves", "Face Bright"})
            QVERIFY2(shown.contains(platform::LocalizedString(title)),
                     qPrintable(QString(title) + " not in " + shown.join(", ")));
        const int readable = int(shown.size());

        // A change of the desktop's palette while the screen is up is followed.
        QApplication::setPalette(dark ? LightPalette() : DarkPalette());
        platform::DrainMainQueue(50);
        QCOMPARE(editor.grab().toImage().pixelColor(5, 5).lightness() < 128, !dark);
        QCOMPARE(int(checkStrip("editing screen after the palette changed").size()), readable);
        QApplication::setPalette(palette);
        platform::DrainMainQueue(50);

        // The source chooser.
        auto* chooser = new SourceViewController();
        chooser->setFrame(QRectF(0, 0, 400, 150));
        chooser->show();
        QVERIFY(QTest::qWaitForWindowExposed(chooser));
        const QStringList sources = CheckTitles(chooser,
                                                TitlesOf({chooser->LibraryButton(), chooser->CameraButton(),
                                                          chooser->PasteButton(), chooser->PortraitButton()}),
                                                "source chooser");
        QCOMPARE(sources, (QStringList{"Library", "Camera", "Paste", "Portrait"}));
        delete chooser;

        // The mask editor: its tools and its title.
        auto* mask = qobject_cast<MaskEditorViewController*>(ui::Storyboard::instantiate("MaskEditor"));
        QVERIFY(mask);
        QImage grey(300, 400, QImage::Format_RGB32);
        grey.fill(Qt::gray);
        mask->SetImages(platform::PlatformImage(grey), platform::PlatformImage(grey));
        mask->setFrame(QRectF(0, 0, 480, 720));
        mask->show();
        QVERIFY(QTest::qWaitForWindowExposed(mask));
        platform::DrainMainQueue(50);
        QList<ui::Label*> tools = TitlesOf({mask->paintTool(), mask->clearTool(), mask->sizeTool(0), mask->sizeTool(1),
                                            mask->sizeTool(2)});
        QCOMPARE(tools.size(), 5);
        for (ui::Label* label : mask->findChildren<ui::Label*>())
            if (label->text() == mask->title()) tools << label;
        QCOMPARE(CheckTitles(mask, tools, "mask editor"),
                 (QStringList{"Paint", "Clear", "Small", "Normal", "Big", "Mask Editor"}));
        delete mask;
    }

    void iconsFollowThePalette_data() { titlesReadOnEveryScreen_data(); }
    void iconsFollowThePalette() {
        // The strip's and the mask editor's icons draw their ink so that it reads on the
        // screen, light on a dark desktop and dark on a light one; photos and preset pictures
        // stay as they are; a change of the palette while the screens are up is followed.
        QFETCH(QPalette, palette);
        QFETCH(bool, dark);
        QApplication::setPalette(palette);
        ViewController editor;
        QVERIFY(ShownWithItsStrip(editor));
        const QList<ImageTitle*> thumbs = editor.findChildren<ImageTitle*>();
        auto checkStrip = [&](const char* what) {
            QStringList shown;
            ui::ScrollView* strip = editor.scrollView();
            for (qreal x : {0.0, qreal(editor.backgroundFolder()->parentWidget()->x() - 4),
                            qreal(editor.foregroundFolder()->parentWidget()->x() - 4),
                            strip->contentSize().width() - strip->width()}) {
                strip->setContentOffset(QPointF(x, 0));
                shown << CheckPictures(&editor, thumbs, what);
            }
            editor.scrollView()->setContentOffset(QPointF(0, 0));
            shown.removeDuplicates();
            shown.sort();
            return shown;
        };
        const QStringList pictures = checkStrip("editing screen");
        for (const char* name : {"FolderOpen", "NoEffect", "FlatBlur", "fx_small", "2Layers", "foreSizeNorm",
                                 "bright_med", "settings", "about"})
            QVERIFY2(pictures.contains(name), qPrintable(QString(name) + " not in " + pictures.join(", ")));
        // A closed folder's picture.
        editor.presetsFolder()->setImageFileName("FolderClose");
        QCOMPARE(CheckPictures(&editor, {editor.presetsFolder()}, "closed folder"), QStringList{"FolderClose"});
        editor.presetsFolder()->setImageFileName("FolderOpen");

        QApplication::setPalette(dark ? LightPalette() : DarkPalette());
        platform::DrainMainQueue(50);
        QCOMPARE(checkStrip("editing screen after the palette changed"), pictures);
        QApplication::setPalette(palette);
        platform::DrainMainQueue(50);

        auto* mask = qobject_cast<MaskEditorViewController*>(ui::Storyboard::instantiate("MaskEditor"));
        QVERIFY(mask);
        QImage grey(300, 400, QImage::Format_RGB32);
        grey.fill(Qt::gray);
        mask->SetImages(platform::PlatformImage(grey), platform::PlatformImage(grey));
        mask->setFrame(QRectF(0, 0, 480, 720));
        mask->show();
        QVERIFY(QTest::qWaitForWindowExposed(mask));
        platform::DrainMainQueue(50);
        const QList<ImageTitle*> tools = {mask->paintTool(), mask->clearTool(), mask->sizeTool(0), mask->sizeTool(1),
                                          mask->sizeTool(2)};
        const QStringList toolPictures{"Clear", "Paint", "sizeBig", "sizeNorm", "sizeSmall"};
        QStringList checked = CheckPictures(mask, tools, "mask editor");
        checked.sort();
        QCOMPARE(checked, toolPictures);
        QApplication::setPalette(dark ? LightPalette() : DarkPalette());
        platform::DrainMainQueue(50);
        checked = CheckPictures(mask, tools, "mask editor after the palette changed");
        checked.sort();
        QCOMPARE(checked, toolPictures);
        delete mask;
    }

    void inkTakesTheColour() {
        // Pixels of a glyph drawn in a light colour: the ink and its mixes with white and full
        // colours move to it as far as they are ink; InkInColor moves only the ink itself.
        const QColor light(235, 235, 235);
        struct Case {
            QRgb in, glyph, inkOnly;
        } cases[] = {
            {qRgba(58, 58, 60, 255), qRgba(233, 233, 235, 255), qRgba(235, 235, 235, 255)},     // ink
            {qRgba(58, 58, 60, 128), qRgba(233, 233, 235, 128), qRgba(235, 235, 235, 128)},     // its soft edge
            {qRgba(255, 255, 255, 240), qRgba(255, 255, 255, 240), qRgba(255, 255, 255, 240)},  // a white fill
            {qRgba(10, 132, 255, 255), qRgba(10, 132, 255, 255), qRgba(10, 132, 255, 255)},     // the accent
            {qRgba(34, 95, 157, 255), qRgba(122, 183, 245, 255), qRgba(34, 95, 157, 255)},      // half ink on it
            {qRgba(38, 38, 38, 255), qRgba(215, 215, 215, 255), qRgba(38, 38, 38, 255)},        // a dark fill
            {qRgba(0, 0, 0, 0), qRgba(0, 0, 0, 0), qRgba(0, 0, 0, 0)},                          // clear
        };
        QImage fixture(int(std::size(cases)), 1, QImage::Format_ARGB32);
        for (int i = 0; i < fixture.width(); ++i) fixture.setPixel(i, 0, cases[i].in);
        const platform::PlatformImage picture(fixture);
        const QImage glyph = GlyphInColor(picture, light).bitmap().convertToFormat(QImage::Format_ARGB32);
        const QImage inkOnly = InkInColor(picture, light).bitmap().convertToFormat(QImage::Format_ARGB32);
        auto near = [](QRgb a, QRgb b) {
            return qAbs(qRed(a) - qRed(b)) <= 1 && qAbs(qGreen(a) - qGreen(b)) <= 1 && qAbs(qBlue(a) - qBlue(b)) <= 1 &&
                   qAlpha(a) == qAlpha(b);
        };
        for (int i = 0; i < fixture.width(); ++i) {
            QVERIFY2(near(glyph.pixel(i, 0), cases[i].glyph), qPrintable(QString("glyph, case %1").arg(i)));
            QVERIFY2(near(inkOnly.pixel(i, 0), cases[i].inkOnly), qPrintable(QString("ink only, case %1").arg(i)));
        }
    }

    void pickerRowsFollowThePalette() {
        // A screen made light and then switched to dark shows the brightness and saturation rows
        // as a screen made dark does, and they differ from the light ones (their ink is light);
        // the curves on their white cards stay as they are.
        auto rowsOf = [](ViewController& editor) {
            if (!ShownWithItsStrip(editor)) qWarning("the screen did not appear");
            return PickerRows(editor);
        };
        QApplication::setPalette(DarkPalette());
        ViewController madeDark;
        const auto dark = rowsOf(madeDark);
        QApplication::setPalette(LightPalette());
        ViewController switched;
        const auto light = rowsOf(switched);
        QApplication::setPalette(DarkPalette());
        platform::DrainMainQueue(50);
        const auto after = PickerRows(switched);
        for (int tag : {3, 4, 5, 6, 7}) {
            QVERIFY(!dark.at(tag).isEmpty());
            QVERIFY2(after.at(tag) == dark.at(tag), qPrintable(QString("picker %1").arg(tag)));
            QVERIFY2((light.at(tag) != dark.at(tag)) == (tag != 5), qPrintable(QString("picker %1").arg(tag)));
        }
    }
};

QTEST_MAIN(AppearanceTest)
#include "appearance_test.moc"
