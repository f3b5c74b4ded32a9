// The strip under a German localization table: thumbs and pickers show the translated titles,
// while the current choices and the model slots keep the sizes', sharpnesses' and presets' own
// names, and every thumb and picker row does what it does untranslated.
#include "app/image_title.h"
#include "app/progress.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/preset_library.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/image/image_file.h"
#include "tests/app/strip_queries.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <opencv2/imgproc.hpp>

namespace {

// Portrait photo read once in initTestCase and shrunk to the single image every render in these
// tests works on.
const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// Collects the text of every ui::Label below the container, at any depth; callers only test
// membership, so the order does not matter.
QStringList LabelTexts(QWidget* container) {
    QStringList texts;
    for (ui::Label* label : container->findChildren<ui::Label*>()) texts.push_back(label->text());
    return texts;
}

}  // namespace

// One ViewController, built in initTestCase, is shared by both test slots, which Qt Test runs in
// declaration order; choicesKeepTheirOwnNames therefore starts from the state the first slot left
// and changes it as it goes.
class TranslatedTitlesTest : public QObject {
    Q_OBJECT
    QTemporaryDir bundle;  // the real resources with the German table in place of the English one
    // Empty user-data folder, so the editor finds none of its user files there.
    QTemporaryDir userData;
    // Holds the defaults.ini file that platform::Defaults is pointed at, so settings written
    // during the test stay in the temporary folder.
    QTemporaryDir settings;
    // Created in initTestCase and reset in cleanupTestCase, while the temporary folders it uses
    // still exist.
    std::unique_ptr<ViewController> editor;

    // Dereferences the MODEL_CURRENT slot pointer, so it can only be called once initTestCase has
    // built the editor.
    ModelParams& current() { return *editor->model()[MODEL_CURRENT]; }

    // Taps the thumb; true when a render followed (and finished) exactly when one is expected.
    bool tap(QWidget* thumb, bool renders) {
        // A title that ThumbTitled could not find arrives as null and fails the check instead of
        // crashing the click.
        if (!thumb) return false;
        // The spy is attached before the click so that a renderFinished emitted during the click
        // is still counted.
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        QTest::mouseClick(thumb, Qt::LeftButton, {}, thumb->rect().center());
        if (renders) return finished.wait(30000);
        // When no render is expected, queued main-thread work gets a chance to run, so a render it
        // would start has begun before the spy and preview state are read.
        platform::DrainMainQueue(200);
        return finished.isEmpty() && _ProcessPreviewState.load() == PROCESSPREVIEWSTATE_NONE;
    }

private slots:
    void initTestCase() {
        const QDir resources(QString(LUMETTO_SOURCE_DIR) + "/resources");
        // Every resource except Localizable.json is linked into the temporary bundle; the German
        // table is then copied in under that name.
        for (const QString& entry : resources.entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (entry != "Localizable.json")
                QVERIFY(QFile::link(resources.filePath(entry), bundle.filePath(entry)));
        QVERIFY(QFile::copy(QString(LUMETTO_SOURCE_DIR) + "/tests/app/german_titles/Localizable.json",
                            bundle.filePath("Localizable.json")));
        platform::Bundle::SetResourceRoot(bundle.path().toStdString());
        // The table is reloaded after the resource root moves; this comparison proves the German
        // entries are in effect before any title is checked.
        platform::ReloadLocalizationTable();
        QCOMPARE(platform::LocalizedString("Large"), QString("Groß"));
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());  // no detector network
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        InstallEngineProgress();

        editor = std::make_unique<ViewController>();
        editor->setFrame(QRectF(0, 0, 420, 760));
        editor->show();
        // Thumb height stays 0 until the strip has been laid out, and thumbs cannot be found or
        // clicked before then.
        QVERIFY(QTest::qWaitFor([&] { return editor->thumbHeight() > 0; }));
        const platform::ImageReadResult read = platform::ReadImageFile(kPortrait);
        cv::Mat small;
        // A 128x150 image keeps each render in the tests short; INTER_AREA averages source pixels
        // when shrinking.
        cv::resize(MatFromUIImage(read.image), small, cv::Size(128, 150), 0, 0, cv::INTER_AREA);
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        editor->imageWasChosen(UIImageFromMat(small));
        // The first render after choosing an image gets a longer timeout than later taps.
        QVERIFY(finished.wait(60000));
    }

    // Folder, size and layer thumbs are identified by their translated title, preset thumbs by
    // their file name, and sharpness thumbs by the untranslated key, for example Weich has the
    // identifier Smooth.
    void thumbsAndPickersShowTheTranslation() {
        QWidget* strip = editor->scrollView()->contentView();
        const struct {
            QWidget* container;
            const char* title;
            QString identifier;
        } thumbs[] = {
            {strip, "Ohne Effekte", "new_preset00"},
            {strip, "Vorlagen", "Vorlagen"},
            {strip, "Hintergrund", "Hintergrund"},
            {strip, "Vordergrund", "Vordergrund"},
            {strip, "Größen", "Größen"},
            {strip, "Info", "Info"},
            {editor->presetsPanel()->innerPanel(), "Unscharf", "new_flat01"},
            {editor->presetsPanel()->innerPanel(), "Fünfecke", "new_pentaon01"},
            {editor->presetsPanel()->innerPanel(), "Clouds", "new_turb08"},  // no entry: the key itself
            {editor->backgroundPanel()->innerPanel(), "Groß", "Groß"},
            {editor->foregroundPanel()->innerPanel(), "5 Ebenen", "5 Ebenen"},
            {editor->foregroundPanel()->innerPanel(), "R = 1,5", "R = 1,5"},
            {editor->sharpnessPanel()->innerPanel(), "Weich", "Smooth"},
            {editor->sharpnessPanel()->innerPanel(), "Normal", "Normal"},
        };
        // Each title is also the failure message, so a missing or misidentified thumb names
        // itself.
        for (const auto& t : thumbs) {
            ImageTitle* thumb = ThumbTitled(t.container, QString::fromUtf8(t.title));
            QVERIFY2(thumb, t.title);
            QVERIFY2(thumb->identifier() == t.identifier, t.title);
        }
        const QStringList background = LabelTexts(editor->backgroundPanel()->innerPanel());
        const QStringList foreground = LabelTexts(editor->foregroundPanel()->innerPanel());
        // Sättigung has to appear in both the background and the foreground panel.
        for (const char* label : {"Effektart", "Hell hinten", "Sättigung"})
            QVERIFY2(background.contains(QString::fromUtf8(label)), label);
        for (const char* label : {"Kurven", "Hell vorn", "Sättigung"})
            QVERIFY2(foreground.contains(QString::fromUtf8(label)), label);
        // The effect type's rows carry their titles.
        const QStringList rowTitles = LabelTexts(editor->findChild<QWidget*>("pickerRowModels"));
        // Picker rows are labelled separately from the strip thumbs, so their translation is
        // checked on its own.
        for (const char* title : {"Kein Effekt", "Flach", "Radial"})
            QVERIFY2(rowTitles.contains(QString::fromUtf8(title)), title);
    }

    void choicesKeepTheirOwnNames() {
        QWidget* presets = editor->presetsPanel()->innerPanel();
        QWidget* sizes = editor->backgroundPanel()->innerPanel();
        QWidget* foreground = editor->foregroundPanel()->innerPanel();

        // A size: the slot and the current size take the size's name; pressed again, nothing.
        const std::pair<const char*, const char*> sizeThumbs[] = {
            {"Klein", "Small"}, {"Riesig", "Giant"}, {"Mittel", "Medium"}, {"Groß", "Large"}};
        // Each tap picks a size different from the last one, so each must render; the model and
        // curSize keep the English name, while the checked identifier is the German title.
        for (auto [title, size] : sizeThumbs) {
            QVERIFY2(tap(ThumbTitled(sizes, QString::fromUtf8(title)), true), title);
            QCOMPARE(current().size(), std::string(size));
            QCOMPARE(editor->curSize(), QString(size));
            QCOMPARE(CheckedIdentifiers(sizes), QStringList{QString::fromUtf8(title)});
        }
        // Groß is already current, so tapping it again must neither render nor change curSize.
        QVERIFY(tap(ThumbTitled(sizes, "Groß"), false));
        QCOMPARE(editor->curSize(), QString("Large"));

        // An effect-type row stores the current size, untranslated, into the slot.
        editor->didSelectRow(editor->pickerWithTag(1), 1, 0);
        // Selecting a row does not emit renderFinished, so the test polls until the preview state
        // is idle.
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QCOMPARE(current().preset().value_or(""), std::string(EffectTypeRows()[1].file));
        // Choosing a preset row leaves the slot's size at the English Large chosen above.
        QCOMPARE(current().size(), std::string("Large"));
        QCOMPARE(editor->curPreset(), QString(EffectTypeRows()[1].file));

        // A preset thumb, then a sharpness thumb.
        QVERIFY(tap(ThumbTitled(presets, QString::fromUtf8("Fünfecke")), true));
        QCOMPARE(current().preset().value_or(""), std::string("new_pentaon01"));
        QCOMPARE(current().size(), std::string("Large"));
        QCOMPARE(CheckedIdentifiers(presets), QStringList{"new_pentaon01"});
        // The German Scharf maps to the stored name Sharp in both the slot and curSize.
        QVERIFY(tap(ThumbTitled(editor->sharpnessPanel()->innerPanel(), "Scharf"), true));
        QCOMPARE(current().sharpness(), std::string("Sharp"));
        QCOMPARE(editor->curSharpness(), QString("Sharp"));

        // Layer count and radius are found by their translated titles.
        QVERIFY(tap(ThumbTitled(foreground, "5 Ebenen"), true));
        QCOMPARE(_CurrentParams->nLayers, 5);
        QVERIFY(tap(ThumbTitled(foreground, "R = 1,5"), true));
        QCOMPARE(_CurrentParams->foreSigma, 75.0f);
        // Layer count and radius each keep a checked thumb, so both identifiers are checked
        // together.
        QCOMPARE(CheckedIdentifiers(foreground), (QStringList{"5 Ebenen", "R = 1,5"}));

        // The re-sync reads the slot's names and checks the translated thumbs.
        current().setSize("Small");
        current().setPreset("new_flat01");
        // The slot is changed directly, with no tap; the re-sync must map Small back to the Klein
        // thumb and new_flat01 to its preset thumb.
        editor->setupScrollRadioButtons();
        QCOMPARE(editor->curSize(), QString("Small"));
        QCOMPARE(CheckedIdentifiers(sizes), QStringList{"Klein"});
        QCOMPARE(CheckedIdentifiers(presets), QStringList{"new_flat01"});

        // The translated folder thumb still closes its panel.
        QVERIFY(tap(editor->presetsFolder(), false));
        QTRY_COMPARE(editor->presetsPanel()->state(), 0);
    }

    // The editor is destroyed here, before the QTemporaryDir members remove the folders it used.
    void cleanupTestCase() { editor.reset(); }
};

// Creates the Qt application and runs the private slots in the order they are declared.
QTEST_MAIN(TranslatedTitlesTest)
#include "translated_titles_test.moc"
