// Thumbs, sliding panels and the jumping slider.
#include "app/image_title.h"
#include "app/my_slider.h"
#include "app/panel_expand.h"
#include "platform/foundation/bundle.h"

#include <QImage>
#include <QTest>
#include <QTemporaryDir>
#include <thread>

namespace {

// Records every delegate call in arrival order, so a test can check how many moves and state
// changes the panel reported and with what values.
struct RecordingDelegate : PanelExpandDelegate {
    struct Move {
        int state;
        float width, bound, duration;
    };
    std::vector<Move> moves;
    std::vector<int> changes;
    void moveRightViews(PanelExpand*, int newState, float moveWidth, float rightBound, float duration) override {
        moves.push_back({newState, moveWidth, rightBound, duration});
    }
    void stateWasChanged(PanelExpand*, int newState) override { changes.push_back(newState); }
};

// Turns seconds into milliseconds (0.55 gives 550); qWait keeps processing events meanwhile, so
// the panel's timers and animations still advance.
void WaitSeconds(double seconds) {
    QTest::qWait(int(seconds * 1000));
}

}  // namespace

class ControlsTest : public QObject {
    Q_OBJECT

private:
    // The temporary folder that serves as the resource root; QTemporaryDir deletes it when the
    // test object is destroyed.
    QTemporaryDir bundle;

private slots:
    // Runs once before the tests: puts a 40x30 red picture at the root and a 20x10 copy under
    // Presets, then makes the folder the resource root so picture names resolve to these files.
    void initTestCase() {
        QImage picture(40, 30, QImage::Format_RGBA8888);
        picture.fill(Qt::red);
        QDir(bundle.path()).mkpath("Presets");
        picture.save(bundle.path() + "/top.png");
        picture.scaled(20, 10).save(bundle.path() + "/Presets/inside.png");
        platform::Bundle::SetResourceRoot(bundle.path().toStdString());
    }

    // The default point size is 12, and set sizes are clamped to the range 1 to 30: 0.5 becomes 1
    // and 45 becomes 30.
    void textSizeIsClamped() {
        ImageTitle thumb(QRectF(0, 0, 70, 90));
        QCOMPARE(thumb.textFont()->pointSizeF(), 12.0);
        thumb.setTextSize(0.5);
        QCOMPARE(thumb.textFont()->pointSizeF(), 1.0);
        thumb.setTextSize(45);
        QCOMPARE(thumb.textFont()->pointSizeF(), 30.0);
    }

    void picturesAreFoundInTheirFolderOnly() {
        ImageTitle top(QRectF(0, 0, 70, 90));
        top.setImageFileName("top");
        QCOMPARE(top.imageView()->image().size(), QSizeF(40, 30));
        // Centred in the 70-wide thumb: (70 - 40) / 2 = 15.
        QCOMPARE(top.imageView()->frame(), QRectF(15, 1, 40, 30));  // centred, one point down

        ImageTitle wrongFolder(QRectF(0, 0, 70, 90));
        wrongFolder.setDirectory("Presets");
        wrongFolder.setImageFileName("top");
        // Under Presets, the root's "top" is not found, so the view's image is null.
        QVERIFY(wrongFolder.imageView()->image().isNull());  // an empty picture view
        wrongFolder.setImageFileName("inside");
        QCOMPARE(wrongFolder.imageView()->image().size(), QSizeF(20, 10));
    }

    void checkingNeedsCheckableAndShowsTheBar() {
        ImageTitle thumb(QRectF(0, 0, 70, 90));
        thumb.SetImageAndTitle("top", "Title", "id");
        // Checking before the thumb is made checkable is ignored and creates no check mark.
        thumb.setIsChecked(true);
        QVERIFY(!thumb.isChecked());
        QVERIFY(!thumb.checkMark());
        thumb.setIsCheckable(true);
        thumb.setIsChecked(true);
        QVERIFY(thumb.isChecked());
        ui::View* bar = thumb.checkMark();
        QVERIFY(bar);
        const QRectF label = thumb.titleLabel()->frame();
        // The bar spans the title label's x and width, is 3 high, and sits at y = 90 - 7 = 83.
        QCOMPARE(bar->frame(), QRectF(label.x(), 90 - 7, label.width(), 3));
        QVERIFY(!bar->isHidden());
        thumb.setIsChecked(false);
        QVERIFY(bar->isHidden());
        thumb.setIsChecked(true);
        // Checking again reuses the same bar and only shows it again.
        QCOMPARE(thumb.checkMark(), bar);
        QVERIFY(!bar->isHidden());
    }

    void radioGroupOperations() {
        ui::View container(QRectF(0, 0, 300, 90));
        auto* a = new ImageTitle(QRectF(0, 0, 70, 90), &container);
        auto* b = new ImageTitle(QRectF(70, 0, 70, 90), &container);
        auto* c = new ImageTitle(QRectF(140, 0, 70, 90), &container);
        // A plain view, not an ImageTitle, must still be dimmed and lose interaction.
        auto* plain = new ui::View(QRectF(210, 0, 70, 90), &container);
        a->setIdentifier("same");
        b->setIdentifier("same");
        c->setIdentifier("other");
        ImageTitle::makeAllSubviewCheckable(&container, true, false);
        // Every thumb whose identifier matches is checked, so two thumbs can be checked at once.
        ImageTitle::checkSubviewWithIdentifier(&container, true, "same");
        QVERIFY(a->isChecked() && b->isChecked());
        QVERIFY(!c->isChecked());

        ImageTitle::makeAllSubviewEnabled(&container, false);
        QCOMPARE(a->alpha(), 0.5);
        QVERIFY(!a->isEnabled());
        QCOMPARE(plain->alpha(), 0.5);
        QVERIFY(!plain->userInteractionEnabled());
        ImageTitle::makeAllSubviewEnabled(&container, true);
        QCOMPARE(a->alpha(), 1.0);
        QVERIFY(plain->userInteractionEnabled());
    }

    void panelMovesAndDebounce() {
        PanelExpand panel(QRectF(10, 0, 300, 90));
        RecordingDelegate delegate;
        panel.setDelegate(&delegate);
        // The plain setter changes the state without calling the delegate, so the next call asks
        // for the state the panel already has.
        panel.setState(1);  // the owner's plain setter
        panel.setState(1, true);  // same state: refused
        QVERIFY(delegate.moves.empty());

        panel.setState(0, false);  // close
        QCOMPARE(delegate.moves.size(), size_t(1));
        // Closing leaves 2 points of the 300: the move is 2 - 300 = -298, and the bound is the old
        // right edge, 10 + 300 = 310; a call without animation has duration 0.
        QCOMPARE(delegate.moves[0].width, -298.0f);
        QCOMPARE(delegate.moves[0].bound, 310.0f);
        QCOMPARE(delegate.moves[0].duration, 0.0f);
        // A second request within half a second is refused, and the state still reads 1 because
        // the change lands later.
        panel.setState(0, false);  // within half a second, and the state is still 1: refused
        QCOMPARE(delegate.moves.size(), size_t(1));
        QTRY_COMPARE(panel.state(), 0);
        QCOMPARE(panel.frame().width(), 2.0);
        QCOMPARE(panel.innerPanel()->alpha(), 0.0);
        QCOMPARE(delegate.changes, std::vector<int>{0});

        // 0.55 s is past the half-second window, so the next request is taken.
        WaitSeconds(0.55);
        panel.setState(1, true);  // open again, animated
        QCOMPARE(delegate.moves.size(), size_t(2));
        QCOMPARE(delegate.moves[1].width, 298.0f);
        // The bound is the closed panel's right edge, 10 + 2 = 12; the animated call reports 0.4
        // s.
        QCOMPARE(delegate.moves[1].bound, 12.0f);
        QCOMPARE(delegate.moves[1].duration, 0.4f);
        QCOMPARE(panel.frame().width(), 300.0);
        QTRY_COMPARE(panel.state(), 1);
        // The centre of the reopened 300x90 panel in its own coordinates.
        QCOMPARE(panel.innerPanel()->center(), QPointF(150, 45));
    }

    // A 200-wide slider with a 30-wide thumb has a track from 15 to 185, 170 long: x = 100 gives
    // (100 - 15) / 170 = 0.5; points before 15 or past 185 clamp to 0 or 1.
    void sliderJumpsToTheTouchedValue() {
        struct Case {
            float x, expected;
        } cases[] = {{100, 0.5f}, {5, 0.0f}, {15, 0.0f}, {185, 1.0f}, {300, 1.0f}};
        for (const Case& c : cases) {
            MySlider slider(QRectF(0, 0, 200, 30));
            slider.setThumbImageWidth(30);
            QVERIFY(slider.beginTracking(c.x));
            QTRY_COMPARE(slider.value(), c.expected);
        }
        // Thumb and slider are both 30 wide, so the track has length 0; the expected value is 0.
        MySlider narrow(QRectF(0, 0, 30, 30));  // no track: no division by zero
        narrow.setThumbImageWidth(30);
        narrow.setValue(0.7f, false);
        QVERIFY(narrow.beginTracking(10));
        QTRY_COMPARE(narrow.value(), 0.0f);
    }

    void sliderClickEndsWithTheClickedValue() {
        // A press and release at once: the value handed on is the one the thumb shows.
        MySlider slider(QRectF(0, 0, 200, 30));
        slider.setThumbImageWidth(30);
        slider.setMinimumValue(100);
        slider.setMaximumValue(200);
        slider.setValue(160, false);
        slider.show();
        std::vector<float> ended;
        QObject::connect(&slider, &MySlider::editingEnded, [&](float v) { ended.push_back(v); });
        // x = 66 gives (66 - 15) / 170 = 0.3 of the 100 to 200 range, which is 130.
        QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(66, 15));
        QCOMPARE(ended.size(), size_t(1));
        QCOMPARE(ended[0], 130.0f);
        QCOMPARE(slider.value(), 130.0f);
    }

    void disabledSliderLooksDisabledAndTakesNoClick() {
        MySlider slider(QRectF(0, 0, 200, 30));
        slider.setValue(0.8f, false);
        slider.show();
        const QImage enabled = slider.grab().toImage();
        slider.setEnabled(false);
        QCOMPARE(slider.alpha(), 0.5);
        const QImage disabled = slider.grab().toImage();
        QVERIFY(enabled != disabled);
        // The filled track loses its blue.
        const QColor fill = disabled.pixelColor(40, 15);
        // Pixel (40, 15) lies on the filled track; when disabled, its blue may exceed its red by
        // less than 20.
        QVERIFY2(fill.blue() - fill.red() < 20, qPrintable(fill.name()));
        QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(20, 15));
        // A disabled slider ignores the click and keeps 0.8.
        QCOMPARE(slider.value(), 0.8f);
        slider.setEnabled(true);
        QCOMPARE(slider.alpha(), 1.0);
        // Enabling again restores exactly the enabled rendering.
        QCOMPARE(slider.grab().toImage(), enabled);
    }
};

// QTEST_MAIN builds main, which creates the application and runs every private slot of
// ControlsTest.
QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
