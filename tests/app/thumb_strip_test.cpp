// The editing screen's thumb strip: its geometry, what every thumb changes and renders (or
// refuses), the re-sync of the check marks, the strip shift beside a panel, and a render per
// preset thumb on the sample portrait.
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
#include "tests/support/scoped_trace.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <opencv2/imgproc.hpp>

namespace {

// Absolute path of the sample portrait; makeScreen reads it and shrinks it before any render of a
// screen with a photo.
const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// What the block of code wrote to the trace.
template <typename F>
QString CaptureLog(F&& f) {
    // The trace and the capture live only for the call of f, so messages.text() holds what f
    // logged and nothing from before or after.
    const testing_support::ScopedTrace trace;
    testing_support::CapturedMessages messages;
    f();
    return messages.text();
}

// Size, background and foreground thumbs are identified by their localized titles, so lookups go
// through this; sharpness thumbs use the plain "Sharp", "Normal" and "Smooth" and skip it.
QString L(const char* key) { return platform::LocalizedString(key); }

// A click on the thumb, as a user's.
void Tap(QWidget* thumb) { QTest::mouseClick(thumb, Qt::LeftButton, {}, thumb->rect().center()); }

// A null image gives an empty Mat and is never passed to MatFromUIImage.
cv::Mat Pixels(const platform::PlatformImage& image) { return image.isNull() ? cv::Mat() : MatFromUIImage(image); }

// Mean absolute per-pixel difference, averaged over the first three channels: channel means of 1,
// 2 and 3 give 2. cv::absdiff needs both Mats of one size and type;
// everyPresetThumbRendersSomethingNew compares sizes before calling.
double MeanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3;
}

}  // namespace

// Qt Test runs private slots in declaration order. thumbsChangeTheChoicesAndRender fills the
// shared editor, and the four slots after it continue from the state it leaves: no preset, size
// Large, sharpness Sharp, 2 layers.
class ThumbStripTest : public QObject {
    Q_OBJECT
    QTemporaryDir userData;
    // Settings go to a temporary defaults.ini, so choices written in one run do not carry into the
    // next.
    QTemporaryDir settings;
    // Null until thumbsChangeTheChoicesAndRender fills it; each later test QVERIFYs it first, so a
    // failure there fails them as well.
    std::unique_ptr<ViewController> editor;  // with a photo, shared by the press tests in order

    // A screen showing the strip; with a photo when asked (a small portrait, detection road).
    std::unique_ptr<ViewController> makeScreen(bool withPhoto, double stripHeight = ViewController::kStripHeight) {
        auto screen = std::make_unique<ViewController>();
        screen->setStripHeight(stripHeight);
        screen->setFrame(QRectF(0, 0, 420, 760));
        screen->show();
        // Waits, for QTest::qWaitFor's default five seconds, until the thumbs have a height; a
        // nullptr return makes the caller's QVERIFY fail.
        if (!QTest::qWaitFor([&] { return screen->thumbHeight() > 0; })) return nullptr;
        if (!withPhoto) return screen;
        const platform::ImageReadResult read = platform::ReadImageFile(kPortrait);
        cv::Mat small;
        // The photo is reduced to 128 by 150 with area averaging, so every render on these screens
        // works on a small image.
        cv::resize(MatFromUIImage(read.image), small, cv::Size(128, 150), 0, 0, cv::INTER_AREA);
        // The spy is made before imageWasChosen, so a render that finishes during the call is
        // still recorded.
        QSignalSpy finished(screen.get(), &ViewController::renderFinished);
        screen->imageWasChosen(UIImageFromMat(small));
        // Sixty seconds for the first render of the new photo; when none finishes, the caller gets
        // nullptr.
        if (!finished.wait(60000)) return nullptr;
        return screen;
    }

    // Taps the thumb; true when a render followed and finished.
    bool tapAndRender(QWidget* thumb) {
        // The spy is made just before the tap, so a render finished by an earlier call is not
        // counted for this one.
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        Tap(thumb);
        return finished.wait(30000);
    }

    // Taps the thumb and checks that no render starts.
    bool tapWithoutRender(QWidget* thumb) {
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        Tap(thumb);
        // Drains the main queue so that anything the tap posted runs; the thumb passes only if no
        // render finished and the preview state is idle.
        platform::DrainMainQueue(200);
        return finished.isEmpty() && _ProcessPreviewState.load() == PROCESSPREVIEWSTATE_NONE;
    }

    // QList::value returns nullptr for an index outside the list. Thumbs keeps child order, which
    // stripGeometry shows matches both the x order and the order of PanelPresets().
    ImageTitle* presetThumb(int i) const { return Thumbs(editor->presetsPanel()->innerPanel()).value(i); }
    ImageTitle* thumbIn(PanelExpand* panel, const char* key) const {
        // Searches every descendant of the panel's inner view for the localized title of key.
        return ThumbWithIdentifier(panel->innerPanel(), L(key));
    }

private slots:
    void initTestCase() {
        // Resources come from the source tree, and the localization table is reloaded after the
        // root moves so that L() resolves against them.
        platform::Bundle::SetResourceRoot(std::string(LUMETTO_SOURCE_DIR) + "/resources");
        platform::ReloadLocalizationTable();
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());  // no detector network
        // A temporary defaults file, separate for this test run.
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        InstallEngineProgress();
    }

    void stripGeometry() {
        // A strip 84 high: thumbs 80 high and 60 wide.
        auto screen = makeScreen(false, 84);
        QVERIFY(screen);
        QCOMPARE(screen->thumbHeight(), 80);
        QCOMPARE(screen->thumbWidth(), 60);
        // Folder thumbs sit in holders; the holder is what the strip moves.
        auto holderX = [](ImageTitle* folder) { return qobject_cast<ui::View*>(folder->parentWidget())->frame().x(); };
        ImageTitle* sizes = ThumbWithIdentifier(screen->scrollView()->contentView(), L("Sizes"));
        ImageTitle* about = ThumbWithIdentifier(screen->scrollView()->contentView(), L("About"));
        QVERIFY(sizes && about);
        // Each item's x and width, in strip order, are checked against the matching row of
        // expected.
        const struct {
            const char* item;
            double x, width;
        } items[] = {
            {"No Effects", screen->originalButton()->frame().x(), screen->originalButton()->frame().width()},
            {"Presets folder", holderX(screen->presetsFolder()), screen->presetsFolder()->frame().width()},
            {"Presets panel", screen->presetsPanel()->frame().x(), screen->presetsPanel()->frame().width()},
            {"Background folder", holderX(screen->backgroundFolder()), 60},
            {"Background panel", screen->backgroundPanel()->frame().x(), screen->backgroundPanel()->frame().width()},
            {"Foreground folder", holderX(screen->foregroundFolder()), 60},
            {"Foreground panel", screen->foregroundPanel()->frame().x(), screen->foregroundPanel()->frame().width()},
            {"Sharpness panel", screen->sharpnessPanel()->frame().x(), screen->sharpnessPanel()->frame().width()},
            {"Sizes", sizes->frame().x(), sizes->frame().width()},
            {"About", about->frame().x(), about->frame().width()},
        };
        // Each item follows the one before with a fixed gap. No Effects covers 0 to 60, then a gap
        // of 5 to the Presets holder at 65. The panel sits at 125 with 22 × 76 = 1672, so the
        // Background holder is at 1797. Then 1857 + 508 = 2365, and 2425 + 695 = 3120. A gap of 10
        // brings Sharpness to 3130 (3 × 80 = 240), Sizes to 3380 after 3370, and About to 3450
        // after 3440.
        const double expected[][2] = {{0, 60},    {65, 60},   {125, 1672}, {1797, 60}, {1857, 508},
                                      {2365, 60}, {2425, 695}, {3130, 240}, {3380, 60}, {3450, 60}};
        for (size_t i = 0; i < std::size(items); ++i) {
            QVERIFY2(items[i].x == expected[i][0] && items[i].width == expected[i][1], items[i].item);
        }
        // About's 3450 + 60 gives the content width of 3510; the height is the strip's 84.
        QCOMPARE(screen->scrollView()->contentSize(), QSizeF(3510, 84));
        // No Effects carries the identifier new_preset00, the preset that
        // foldersOpenAndCloseTheirPanels expects it to render.
        QCOMPARE(screen->originalButton()->identifier(), QString("new_preset00"));
        // State 1 is an open panel; foldersOpenAndCloseTheirPanels sees 0 once a folder shows
        // FolderClose.
        for (PanelExpand* panel :
             {screen->presetsPanel(), screen->backgroundPanel(), screen->foregroundPanel(), screen->sharpnessPanel()})
            QCOMPARE(panel->state(), 1);

        // The Presets panel: 22 thumbs 76 apart, identified by their preset files.
        const QList<ImageTitle*> presets = Thumbs(screen->presetsPanel()->innerPanel());
        // Thumb i sits at 76 × i, so the last, thumb 21, ends at 1672, the panel's width. Each is
        // checkable, and none starts checked.
        QCOMPARE(presets.size(), 22);
        for (int i = 0; i < 22; ++i) {
            QCOMPARE(presets[i]->frame(), QRectF(76 * i, 0, 76, 80));
            QCOMPARE(presets[i]->identifier(), QString(PanelPresets()[size_t(i)].file));
            QVERIFY(presets[i]->isCheckable() && !presets[i]->isChecked());
        }
        // Thumb 9 is the one thumbsChangeTheChoicesAndRender taps through presetThumb(9).
        QCOMPARE(presets[9]->identifier(), QString("new_pentaon01"));

        // Foreground thumbs from x 260 (after the pickers), size thumbs at 95, 157, 219 and 281.
        const struct {
            PanelExpand* panel;
            const char* key;
            QRectF frame;
        } thumbs[] = {
            {screen->foregroundPanel(), "2 layers", {260, 0, 70, 80}},
            {screen->foregroundPanel(), "5 layers", {330, 0, 70, 80}},
            {screen->foregroundPanel(), "10 layers", {400, 0, 70, 80}},
            {screen->foregroundPanel(), "R = 0.5", {480, 0, 60, 80}},
            {screen->foregroundPanel(), "R = 1.0", {540, 0, 70, 80}},
            {screen->foregroundPanel(), "R = 1.5", {610, 0, 70, 80}},
            {screen->backgroundPanel(), "Small", {95, 0, 60, 80}},
            {screen->backgroundPanel(), "Medium", {157, 0, 60, 80}},
            {screen->backgroundPanel(), "Large", {219, 0, 60, 80}},
            {screen->backgroundPanel(), "Giant", {281, 0, 60, 80}},
        };
        // Layer thumbs are 70 apart, and R = 0.5 starts at 480, a gap of 10 after the 400 + 70 of
        // 10 layers. A thumb that is not found fails with its key before its frame is compared.
        for (const auto& t : thumbs) {
            ImageTitle* thumb = ThumbWithIdentifier(t.panel->innerPanel(), L(t.key));
            QVERIFY2(thumb, t.key);
            QVERIFY2(thumb->frame() == t.frame, t.key);
        }
        const QList<ImageTitle*> sharpness = Thumbs(screen->sharpnessPanel()->innerPanel());
        // Three sharpness thumbs, 80 wide from x 0, fill the 240-wide panel; their identifiers are
        // the raw strings, not localized ones.
        QCOMPARE(sharpness.size(), 3);
        const char* sharpnessValues[] = {"Sharp", "Normal", "Smooth"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(sharpness[i]->frame(), QRectF(80 * i, 0, 80, 80));
            QCOMPARE(sharpness[i]->identifier(), QString(sharpnessValues[i]));
        }
        // The builders return the first free x of their panels.
        QCOMPARE(screen->setupPickersBackgeound(7), 535);
        QCOMPARE(screen->setupPickersForeground(7), 267);

        // The screen's own strip follows the same rules with its thumb size.
        auto normal = makeScreen(false);
        QVERIFY(normal);
        // The constants add up the fixed parts. 1677 = 5 + 1672 before three W-wide thumbs (No
        // Effects and two folders). 2890 = 1677 + 508 + 695 + 10, with a fourth folder. 3150 =
        // 2890 + 240 + 10 + 10, with Sizes and About. For W = 60 they give the 1857, 3130 and 3510
        // above.
        const double W = normal->thumbWidth(), H = normal->thumbHeight();
        // The thumbs are 4 lower than the strip, as 84 gave 80.
        QCOMPARE(H, ViewController::kStripHeight - 4);
        QCOMPARE(normal->backgroundPanel()->frame().x(), 3 * W + 1677);
        QCOMPARE(normal->sharpnessPanel()->frame().x(), 4 * W + 2890);
        QCOMPARE(normal->scrollView()->contentSize().width(), 6 * W + 3150);
    }

    void checkBarsLieUnderTheirTitles() {
        // Two-line titles such as "No Effects" get a font that leaves the bar below them.
        for (double stripHeight : {84.0, double(ViewController::kStripHeight)}) {
            auto screen = makeScreen(false, stripHeight);
            QVERIFY(screen);
            int checked = 0;
            for (ImageTitle* thumb : screen->scrollView()->contentView()->findChildren<ImageTitle*>()) {
                // Only checkable thumbs with a title label are measured; the others are skipped
                // and not counted.
                if (!thumb->isCheckable() || !thumb->titleLabel()) continue;
                // The bar is measured with the thumb checked; this screen is discarded after each
                // height.
                thumb->setIsChecked(true);
                const QRectF bar = thumb->checkMark()->frame(), title = thumb->titleLabel()->frame();
                // The bar must start at or below the title's bottom and end inside the thumb; the
                // message gives both edges.
                QVERIFY2(bar.top() >= title.bottom() && bar.bottom() <= thumb->bounds().height(),
                         qPrintable(QString("%1: title to %2, bar from %3").arg(thumb->title()).arg(title.bottom()).arg(bar.top())));
                QVERIFY2(title.width() <= thumb->bounds().width(), qPrintable(thumb->title()));
                ++checked;
            }
            // More than 30 thumbs measured at each height, so a strip with few labelled thumbs
            // fails rather than passing on almost nothing.
            QVERIFY(checked > 30);
        }
    }

    void stripShiftMovesTheViewsFromTheRightBound() {
        auto screen = makeScreen(false);
        QVERIFY(screen);
        ui::View* strip = screen->scrollView()->contentView();
        // Views placed the way the strip's own are: made inside the strip, then added.
        auto* atBound = new ui::View(QRectF(300, 0, 50, 80), strip);
        strip->addSubview(atBound);
        // Half a point left of the bound, so the check below shows that a view short of the bound
        // stays in place.
        auto* leftOfBound = new ui::View(QRectF(299.5, 0, 50, 80), strip);
        strip->addSubview(leftOfBound);
        // Content width before any shift, the base for each step's expected width.
        const double width = screen->scrollView()->contentSize().width();
        struct Step {
            float moveWidth, rightBound;
            double atBoundX, contentWidth;
        } steps[] = {{100, 300, 400, width + 100}, {-100, 400, 300, width}};
        for (const Step& step : steps) {
            screen->moveRightViews(nullptr, 0, step.moveWidth, step.rightBound, 0);
            // QTRY_COMPARE polls, so a view that reaches its place after the call returns still
            // passes.
            QTRY_COMPARE(atBound->frame().x(), step.atBoundX);
            QCOMPARE(leftOfBound->frame().x(), 299.5);
            QCOMPARE(screen->scrollView()->contentSize().width(), step.contentWidth);
        }
    }

    void pressesBeforeAPhoto() {
        auto screen = makeScreen(false);
        QVERIFY(screen);
        QSignalSpy finished(screen.get(), &ViewController::renderFinished);
        // The first preset thumb, whose file new_flat01 appears in the log checked below.
        ImageTitle* flat = Thumbs(screen->presetsPanel()->innerPanel()).value(0);
        // Without a photo, the press renders nothing and only leaves the three messages checked
        // below.
        const QString log = CaptureLog([&] { screen->pressPreset(flat); });
        QVERIFY(log.contains("Preset with identifier=new_flat01"));
        QVERIFY(log.contains("no image was choosen yet!"));
        QVERIFY(log.contains("Unknown case!"));
        screen->pressBackground(ThumbWithIdentifier(screen->backgroundPanel()->innerPanel(), L("Large")));
        // nLayers is read between the two presses, so the foreground press alone is judged; the
        // slot must still hold preset01 and Medium afterwards.
        const int32_t layers = _CurrentParams->nLayers;
        screen->pressForeground(ThumbWithIdentifier(screen->foregroundPanel()->innerPanel(), L("2 layers")));
        const ModelParams& slot = *screen->model()[MODEL_CURRENT];
        QCOMPARE(slot.preset().value_or(""), std::string("preset01"));
        QCOMPARE(slot.size(), std::string("Medium"));
        QCOMPARE(_CurrentParams->nLayers, layers);
        QVERIFY(CheckedIdentifiers(screen->presetsPanel()->innerPanel()).isEmpty());

        // A sharpness press keeps the choice for the slot shown and moves the check mark.
        screen->pressSharpness(ThumbWithIdentifier(screen->sharpnessPanel()->innerPanel(), "Smooth"));
        QCOMPARE(screen->curSharpness(), QString("Smooth"));
        QCOMPARE(slot.sharpness(), std::string("Smooth"));
        QCOMPARE(CheckedIdentifiers(screen->sharpnessPanel()->innerPanel()), QStringList{"Smooth"});

        // Senders that are not thumbs, and a slot number out of range.
        QObject plain;
        // A QObject sender that is not an ImageTitle is refused with a log entry.
        QVERIFY(CaptureLog([&] { screen->pressPreset(&plain); }).contains("press a Preset: wrong class"));
        const QString slotLog = CaptureLog([&] { screen->setupCurModel(3); });
        // Slot 3 is out of range; the log carries both the request and the error.
        QVERIFY(slotLog.contains("setupCurModel Curview is 3") && slotLog.contains("ERROR! curView=3"));
        // Nothing reached the rendered slot, and after the queue drains no render has finished.
        QVERIFY(!screen->model()[MODEL_RENDERED]->preset());
        platform::DrainMainQueue(200);
        QVERIFY(finished.isEmpty());
    }

    // The wheel that scrolls the strip keeps scrolling it when a picker comes under the
    // pointer: no picker turns on the way. After a pause the wheel turns the picker it is over.
    void wheelScrollingTheStripPassesOverPickers() {
        auto screen = makeScreen(true);
        QVERIFY(screen);
        ui::ScrollView* strip = screen->scrollView();
        // Tag 3 is a background picker; pickerRowsRenderAndWaitForARunningRender shows it writes
        // backBrightness.
        ui::PickerView* picker = screen->pickerWithTag(3);
        ImageTitle* small = ThumbWithIdentifier(screen->backgroundPanel()->innerPanel(), L("Small"));
        QVERIFY(picker && picker->isVisible() && small);
        // The wheel stays at a point near the strip's right end, over the Small thumb to begin
        // with; the pickers lie further right and the scrolling strip brings them there.
        const QPoint at(strip->width() - 30, strip->height() / 2);
        // Scrolls so that the Small thumb's centre sits at the wheel point: the thumb's strip x
        // minus the point's x becomes the offset.
        strip->setContentOffset(QPointF(small->mapTo(strip->contentView(), small->rect().center()).x() - at.x(), 0));
        QCOMPARE(strip->childAt(at), static_cast<QWidget*>(small));
        // The picker begins right of the point, so it reaches the point only as the content moves
        // left beneath it.
        QVERIFY(picker->mapTo(strip, QPoint(0, 0)).x() > at.x());
        // As the window system hands it in: to the widget under the point, passed on to its
        // parents while refused.
        auto wheel = [&](int notches) {
            // The event goes to the deepest child under the point first, then up the parents; the
            // loop ends at the first widget that accepts it, or at the strip itself.
            QWidget* under = strip->childAt(at);
            for (QWidget* w = under ? under : strip; w; w = w->parentWidget()) {
                const QPointF local = w->mapFrom(strip, at);
                // 120 is one wheel notch in angle delta, given on y; notches sets its sign and
                // count.
                QWheelEvent event(local, w->mapToGlobal(local), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(w, &event);
                if (event.isAccepted() || w == strip) break;
            }
        };
        // True while the picker's rectangle, mapped into strip coordinates, contains the wheel
        // point.
        auto pickerUnder = [&] { return QRect(picker->mapTo(strip, QPoint(0, 0)), picker->size()).contains(at); };
        auto rows = [&] {
            QList<long> all;
            // The selected row of every picker on the screen, so any picker that turns shows up,
            // not only tag 3.
            for (ui::PickerView* p : screen->findChildren<ui::PickerView*>()) all.push_back(p->selectedRowInComponent(0));
            return all;
        };
        const QList<long> before = rows();
        bool passed = false;
        // Up to 60 notches, 20 ms apart, ending once the picker has come under the point and then
        // left it; every step checks that no picker's row moved.
        for (int i = 0; i < 60 && !(passed && !pickerUnder()); ++i) {
            wheel(-1);
            QTest::qWait(20);
            passed |= pickerUnder();
            QCOMPARE(rows(), before);
        }
        QVERIFY2(passed, "the strip brought the picker under the wheel");
        // Back onto the picker, a pause, and the wheel turns it.
        for (int i = 0; i < 40 && !pickerUnder(); ++i) wheel(1);
        QVERIFY(pickerUnder());
        QCOMPARE(rows(), before);
        QTest::qWait(600);
        const long row = picker->selectedRowInComponent(0);
        const QPointF offset = strip->contentOffset();
        // The direction is chosen from the current row, so at row 0 the notch goes the other way.
        // QTRY_VERIFY waits for any change of row, while the strip offset must stay put.
        wheel(row > 0 ? 1 : -1);
        QTRY_VERIFY(picker->selectedRowInComponent(0) != row);
        QCOMPARE(strip->contentOffset(), offset);
        // The row turned starts a render; the test waits for the idle state before the screen is
        // destroyed at the end of the scope.
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
    }

    // With the mouse as with a finger: a drag along the strip scrolls it, wherever it begins, and
    // its release taps nothing; a drag across a picker turns the picker; a click still taps.
    void dragsScrollTheStripAndTurnThePickers() {
        auto screen = makeScreen(true);
        QVERIFY(screen);
        QWindow* window = screen->windowHandle();
        ui::ScrollView* strip = screen->scrollView();
        // A reference to the current slot, so the checks after each drag see its live preset.
        const ModelParams& slot = *screen->model()[MODEL_CURRENT];
        const std::optional<std::string> preset = slot.preset();
        QWidget* presets = screen->presetsPanel()->innerPanel();
        const QStringList checked = CheckedIdentifiers(presets);
        QSignalSpy renders(screen.get(), &ViewController::renderFinished);
        auto at = [&](QWidget* w, QPoint local) { return w->mapTo(screen.get(), local); };
        // Presses at from, makes ten moves of a tenth of by each, stepMs apart, then releases at
        // from + by. Ten steps of 80 ms make the second case 800 ms long.
        auto drag = [&](QPoint from, QPoint by, int stepMs = 10) {
            QTest::mousePress(window, Qt::LeftButton, {}, from);
            for (int step = 1; step <= 10; ++step) QTest::mouseMove(window, from + by * step / 10, stepMs);
            QTest::mouseRelease(window, Qt::LeftButton, {}, from + by);
        };
        auto rows = [&] {
            QList<long> all;
            for (ui::PickerView* p : screen->findChildren<ui::PickerView*>()) all.push_back(p->selectedRowInComponent(0));
            return all;
        };

        struct Case {
            const char* name;
            int thumb;  // the preset thumb the drag begins on
            int dx, stepMs;
        } cases[] = {{"leftwards", 1, -200, 10}, {"back, for longer than a long press", 4, 150, 80}};
        qreal offset = strip->contentOffset().x();
        for (const Case& c : cases) {
            const QList<long> before = rows();
            ImageTitle* thumb = Thumbs(presets).value(c.thumb);
            drag(at(thumb, thumb->rect().center()), QPoint(c.dx, 0), c.stepMs);
            // Dragging left by 200 raises the offset by 200; hence offset -= dx.
            offset -= c.dx;
            QVERIFY2(qAbs(strip->contentOffset().x() - offset) < 0.5, c.name);
            QTest::qWait(700);  // longer than a long press
            platform::DrainMainQueue(100);
            // Nothing a tap or a long press would change may differ: no render, idle state, the
            // same preset and check marks, no preview image and no picker row moved.
            QVERIFY2(renders.isEmpty(), c.name);
            QVERIFY2(_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_NONE, c.name);
            QVERIFY2(slot.preset() == preset, c.name);
            QVERIFY2(CheckedIdentifiers(presets) == checked, c.name);
            QVERIFY2(screen->mainViewController()->previewImage().isNull(), c.name);
            QVERIFY2(rows() == before, c.name);
        }

        // On a picker: along the strip it scrolls the strip; across, it turns the picker.
        ui::PickerView* picker = screen->pickerWithTag(3);
        // The picker is put 100 points from the strip's visible left edge, so the drags below
        // start on it.
        strip->setContentOffset(QPointF(picker->mapTo(strip->contentView(), QPoint(0, 0)).x() - 100, 0));
        const QPoint onPicker = at(picker, picker->rect().center());
        const long row = picker->selectedRowInComponent(0);
        const qreal pickerOffset = strip->contentOffset().x();
        // Mostly along the strip (60 along, 4 across): the strip scrolls by the full 60, and the
        // row stays.
        drag(onPicker, QPoint(-60, 4));
        QCOMPARE(strip->contentOffset().x(), pickerOffset + 60);
        QCOMPARE(picker->selectedRowInComponent(0), row);
        QTest::qWait(300);
        QVERIFY(renders.isEmpty());
        const QPoint moved = at(picker, picker->rect().center());
        // up is -1 while a row after the current one exists: a drag of 70 upward then selects row
        // + 1, which is the row - up checked below. At the last row, it drags down to row - 1.
        const int up = row + 1 < picker->numberOfRowsInComponent(0) ? -1 : 1;
        // Starts from the picker's centre after the scroll; the drag is nearly vertical, 3 along
        // and 70 across, and leaves the strip offset unchanged.
        drag(moved, QPoint(3, up * 70));
        QCOMPARE(strip->contentOffset().x(), pickerOffset + 60);
        QVERIFY(renders.wait(30000));  // the row chosen renders
        QCOMPARE(picker->selectedRowInComponent(0), row - up);

        // A click on a thumb taps it.
        ImageTitle* thumb = ThumbWithIdentifier(screen->backgroundPanel()->innerPanel(), L("Giant"));
        // The Giant thumb is placed 100 into the visible strip, so the click's point falls on it.
        strip->setContentOffset(QPointF(thumb->mapTo(strip->contentView(), QPoint(0, 0)).x() - 100, 0));
        renders.clear();
        QTest::mouseClick(window, Qt::LeftButton, {}, at(thumb, thumb->rect().center()));
        QVERIFY(renders.wait(30000));
        // The click tapped Giant, so the slot's size changed.
        QCOMPARE(slot.size(), std::string("Giant"));
    }

    void thumbsChangeTheChoicesAndRender() {
        // Fills the shared editor; the slots after this one continue from the state it leaves.
        editor = makeScreen(true);
        QVERIFY(editor);
        ModelParams& slot = *editor->model()[MODEL_CURRENT];
        QWidget* presets = editor->presetsPanel()->innerPanel();

        // A preset thumb renders its file and becomes the one checked thumb.
        QVERIFY(tapAndRender(presetThumb(9)));
        QCOMPARE(slot.preset().value_or(""), std::string("new_pentaon01"));
        QCOMPARE(editor->curPreset(), QString("new_pentaon01"));
        QCOMPARE(CheckedIdentifiers(presets), QStringList{"new_pentaon01"});
        QVERIFY(!editor->originalButton()->isChecked());
        QVERIFY(!slot.wasChanged());  // the engine rendered the new background

        // A size: the slot keeps the rendered parameters (no preset) at the new size; once only.
        QVERIFY(tapAndRender(thumbIn(editor->backgroundPanel(), "Large")));
        QVERIFY(!slot.preset());
        QCOMPARE(slot.size(), std::string("Large"));
        QCOMPARE(editor->curSize(), QString("Large"));
        QCOMPARE(CheckedIdentifiers(editor->backgroundPanel()->innerPanel()), QStringList{L("Large")});
        // A second tap on the size already checked renders nothing.
        QVERIFY(tapWithoutRender(thumbIn(editor->backgroundPanel(), "Large")));

        // Sharpness: a render for a new value, none for the current one.
        ImageTitle* sharp = ThumbWithIdentifier(editor->sharpnessPanel()->innerPanel(), "Sharp");
        QVERIFY(tapAndRender(sharp));
        QCOMPARE(slot.sharpness(), std::string("Sharp"));
        // Likewise for the sharpness already chosen.
        QVERIFY(tapWithoutRender(sharp));
        QCOMPARE(CheckedIdentifiers(editor->sharpnessPanel()->innerPanel()), QStringList{"Sharp"});

        // Layer count and radius: written into the parameters, rendered on the cached background.
        const struct {
            const char* key;
            bool layers;  // else the radius
            float value;
        } foreground[] = {{"5 layers", true, 5}, {"R = 1.5", false, 75}, {"2 layers", true, 2}, {"R = 0.5", false, 30}};
        const QStringList layerKeys = {L("2 layers"), L("5 layers"), L("10 layers")};
        const QStringList radiusKeys = {L("R = 0.5"), L("R = 1.0"), L("R = 1.5")};
        for (const auto& f : foreground) {
            const int32_t layersBefore = _CurrentParams->nLayers;
            const float sigmaBefore = _CurrentParams->foreSigma;
            QSignalSpy finished(editor.get(), &ViewController::renderFinished);
            Tap(thumbIn(editor->foregroundPanel(), f.key));
            // wasChanged is read right after the tap, before the render finishes.
            QVERIFY2(!slot.wasChanged(), f.key);
            QVERIFY(finished.wait(30000));
            QCOMPARE(_CurrentParams->nLayers, f.layers ? int32_t(f.value) : layersBefore);
            QCOMPARE(_CurrentParams->foreSigma, f.layers ? sigmaBefore : f.value);
            // Only the checked thumbs of the tapped group are kept, since the other group keeps
            // its own mark; exactly the tapped thumb must remain.
            QStringList group;
            for (const QString& id : CheckedIdentifiers(editor->foregroundPanel()->innerPanel()))
                if ((f.layers ? layerKeys : radiusKeys).contains(id)) group.push_back(id);
            QCOMPARE(group, QStringList{L(f.key)});
        }

        // A tap while a render runs changes nothing.
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        const QString refused = CaptureLog([&] {
            Tap(presetThumb(3));
            Tap(thumbIn(editor->backgroundPanel(), "Giant"));
            Tap(thumbIn(editor->foregroundPanel(), "10 layers"));
            Tap(ThumbWithIdentifier(editor->sharpnessPanel()->innerPanel(), "Smooth"));
            Tap(editor->presetsFolder());
        });
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        // One refusal per tap, the Presets folder tap included.
        QCOMPARE(refused.count("already in rendering process"), 5);
        // Every value from the earlier taps stands, the Presets panel stays open, and the refused
        // preset tap checked nothing.
        QVERIFY(!slot.preset());
        QCOMPARE(slot.size(), std::string("Large"));
        QCOMPARE(slot.sharpness(), std::string("Sharp"));
        QCOMPARE(_CurrentParams->nLayers, 2);
        QCOMPARE(editor->presetsPanel()->state(), 1);
        QVERIFY(CheckedIdentifiers(presets).isEmpty());
    }

    void foldersOpenAndCloseTheirPanels() {
        // Continues on the screen left by thumbsChangeTheChoicesAndRender.
        QVERIFY(editor);
        // Closed, the Presets panel leaves "No Effects" working: it renders "new_preset00".
        QVERIFY(tapWithoutRender(editor->presetsFolder()));
        QTRY_COMPARE(editor->presetsPanel()->state(), 0);
        QCOMPARE(editor->presetsFolder()->imageFileName(), QString("FolderClose"));
        QVERIFY(tapWithoutRender(presetThumb(2)));  // hidden in the closed panel
        QVERIFY(tapAndRender(editor->originalButton()));
        QCOMPARE(editor->model()[MODEL_CURRENT]->preset().value_or(""), std::string("new_preset00"));
        QVERIFY(editor->originalButton()->isChecked());
        QVERIFY(CheckedIdentifiers(editor->presetsPanel()->innerPanel()).isEmpty());
        QTest::qWait(500);  // the panel takes one change per half second
        QVERIFY(tapWithoutRender(editor->presetsFolder()));
        QTRY_COMPARE(editor->presetsPanel()->state(), 1);
        QCOMPARE(editor->presetsFolder()->imageFileName(), QString("FolderOpen"));

        // The Background and Foreground folders close and reopen the same way, with the
        // half-second wait between the two taps.
        for (auto [folder, panel] : {std::pair{editor->backgroundFolder(), editor->backgroundPanel()},
                                     std::pair{editor->foregroundFolder(), editor->foregroundPanel()}}) {
            QVERIFY(tapWithoutRender(folder));
            QTRY_COMPARE(panel->state(), 0);
            QCOMPARE(folder->imageFileName(), QString("FolderClose"));
            QTest::qWait(500);
            QVERIFY(tapWithoutRender(folder));
            QTRY_COMPARE(panel->state(), 1);
        }
    }

    void reSyncFollowsTheParameters() {
        QVERIFY(editor);
        ModelParams& slot = *editor->model()[MODEL_CURRENT];
        // Each case writes nLayers and foreSigma directly and re-syncs. The layer mark follows 2,
        // 5 or 10, with none for 3. For the radius mark, 20 and 30 check R = 0.5, 55 checks R =
        // 1.0, and 75 and 90 check R = 1.5, while 40 and 54.9 check none.
        const struct {
            int32_t layers;
            float sigma;
            QStringList checked;
        } cases[] = {
            {10, 55, {L("10 layers"), L("R = 1.0")}}, {5, 30, {L("5 layers"), L("R = 0.5")}},
            {2, 20, {L("2 layers"), L("R = 0.5")}},   {3, 75, {L("R = 1.5")}},
            {10, 90, {L("10 layers"), L("R = 1.5")}}, {10, 40, {L("10 layers")}},
            {10, 54.9f, {L("10 layers")}},
        };
        for (const auto& c : cases) {
            _CurrentParams->nLayers = c.layers;
            _CurrentParams->foreSigma = c.sigma;
            // No thumb is tapped; the check marks come from the parameters alone.
            editor->setupScrollRadioButtons();
            QCOMPARE(CheckedIdentifiers(editor->foregroundPanel()->innerPanel()), c.checked);
        }
        // The presets, sharpness and the current choices follow the slot the container shows.
        slot.setPreset("new_rainbow01");
        slot.setSharpness("Smooth");
        slot.setSize("Small");
        // foreAlpha 150 is what the alpha slider must show after the re-sync.
        _CurrentParams->foreAlpha = 150;
        editor->setupScrollRadioButtons();
        QCOMPARE(CheckedIdentifiers(editor->presetsPanel()->innerPanel()), QStringList{"new_rainbow01"});
        QVERIFY(CheckedIdentifiers(editor->sharpnessPanel()->innerPanel()).contains("Smooth"));
        QCOMPARE(CheckedIdentifiers(editor->backgroundPanel()->innerPanel()), QStringList{L("Small")});
        QCOMPARE(editor->curPreset(), QString("new_rainbow01"));
        QCOMPARE(editor->curSize(), QString("Small"));
        QCOMPARE(editor->alphaSlider()->value(), 150.0f);
        // With no preset, the Presets panel shows nothing checked and curPreset is a null QString.
        slot.setPreset(std::nullopt);
        editor->setupScrollRadioButtons();
        QVERIFY(CheckedIdentifiers(editor->presetsPanel()->innerPanel()).isEmpty());
        QVERIFY(editor->curPreset().isNull());
    }

    void pickerRowsRenderAndWaitForARunningRender() {
        QVERIFY(editor);
        // A row the user's wheel settles on is written into the parameters and rendered.
        const struct {
            int tag;
            long row;
            // Reads, as a float, the one parameter that the row's picker writes, so a single table
            // covers every picker.
            float (*field)(const EffectParams&);
            float value;
        } rows[] = {
            {3, 1, [](const EffectParams& p) { return p.backBrightness; }, -25},
            {3, 3, [](const EffectParams& p) { return p.backBrightness; }, 25},
            {4, 0, [](const EffectParams& p) { return p.backSaturation; }, 0},
            {4, 2, [](const EffectParams& p) { return p.backSaturation; }, 100},
            {5, 2, [](const EffectParams& p) { return float(p.useCurves); }, 2},
            {6, 2, [](const EffectParams& p) { return p.foreBrightness; }, 25},
            {6, 3, [](const EffectParams& p) { return p.foreBrightness; }, 75},
            {7, 3, [](const EffectParams& p) { return p.foreSaturation; }, 140},
        };
        for (const auto& r : rows) {
            const QByteArray what = QByteArray("picker ") + QByteArray::number(r.tag) + " row " + QByteArray::number(r.row);
            ui::PickerView* picker = editor->pickerWithTag(r.tag);
            // Starts one row before the target in the step's direction: for row 0 the step is -1
            // and the start is row 1. A single userWheel(step) then lands on r.row.
            const int step = r.row > 0 ? 1 : -1;
            picker->selectRow(r.row - step, 0, false);
            QSignalSpy finished(editor.get(), &ViewController::renderFinished);
            picker->userWheel(step);
            QVERIFY2(finished.wait(30000), what);
            // Exact float equality against the value the row stands for.
            QVERIFY2(r.field(*_CurrentParams) == r.value, what);
            QVERIFY2(picker->selectedRowInComponent(0) == r.row, what);
        }

        // While a render runs, a row settling changes nothing and renders nothing; the re-sync
        // puts the picker back on the parameters' row.
        ui::PickerView* bright = editor->pickerWithTag(3);
        const float before = _CurrentParams->backBrightness;
        const long shown = bright->selectedRowInComponent(0);
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        const QString log = CaptureLog([&] {
            // One step away from the row shown, toward row 0 unless already there; the 700 ms wait
            // keeps the settling inside the capture.
            bright->userWheel(shown > 0 ? -1 : 1);
            QTest::qWait(700);
        });
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        QVERIFY(log.contains("already in rendering process"));
        QCOMPARE(_CurrentParams->backBrightness, before);
        platform::DrainMainQueue(200);
        QVERIFY(finished.isEmpty());
        editor->setupScrollRadioButtons();
        QCOMPARE(bright->selectedRowInComponent(0), shown);
    }

    void everyPresetThumbRendersSomethingNew() {
        QVERIFY(editor);
        // The baseline comes from No Effects, so the first preset is compared with it.
        QVERIFY(tapAndRender(editor->originalButton()));
        // clone makes a deep copy, so previous keeps its own pixels whatever happens to the shown
        // image later.
        cv::Mat previous = Pixels(editor->mainViewController()->centerImage()).clone();
        for (int i = 0; i < 22; ++i) {
            QVERIFY(tapAndRender(presetThumb(i)));
            const cv::Mat render = Pixels(editor->mainViewController()->centerImage()).clone();
            QCOMPARE(render.size(), previous.size());
            // The mean per-channel difference from the preceding render must exceed 0.5; the
            // failing preset's file is the message.
            QVERIFY2(MeanDifference(render, previous) > 0.5, PanelPresets()[size_t(i)].file);
            QCOMPARE(editor->model()[MODEL_CURRENT]->preset().value_or(""), std::string(PanelPresets()[size_t(i)].file));
            // Each preset is compared with the one before it, not with the baseline.
            previous = render;
        }
    }

    // Destroys the shared screen once the last slot has run, before the test object goes.
    void cleanupTestCase() { editor.reset(); }
};

QTEST_MAIN(ThumbStripTest)
#include "thumb_strip_test.moc"
