// The panel container's drags, flicks, taps, moves and rotation, driven by synthetic gestures.
#include "app/main_view_controller.h"
#include "engine/render_state.h"
#include "platform/ui/controls.h"
#include "platform/ui/device.h"
#include "tests/support/running_animation.h"

#include <QApplication>
#include <QTest>
#include <QWindow>
#include <numbers>

namespace {

platform::PlatformImage Picture(int w, int h, double scale = 1.0, QColor colour = Qt::darkCyan) {
    QImage bitmap(w, h, QImage::Format_RGBA8888);
    bitmap.fill(colour);
    return platform::PlatformImage(bitmap, scale);
}

// Gives the tests the working-area fields.
class Container : public MainViewController {
public:
    float leftLimit() const { return _leftLimit; }
    float centre() const { return difCenter; }
    float centreY() const { return difCenterY; }
    float previewScale() const { return SCALE_Preview; }
    float centerBottom() const { return _centerBottom; }
};

struct Delegate : MainViewDelegate {
    std::vector<std::pair<char, long>> heard;  // 'c' changed, 't' tap
    void mainViewWasChanged(MainViewController*, int newState) override { heard.push_back({'c', newState}); }
    void mainViewWasTap(MainViewController*, long Tap) override { heard.push_back({'t', Tap}); }
};

using Heard = std::vector<std::pair<char, long>>;

ui::PanGestureRecognizer* PanOf(QWidget* pane) { return pane->findChild<ui::PanGestureRecognizer*>(); }

ui::TapGestureRecognizer* TapOf(QWidget* pane, int taps) {
    for (auto* r : pane->findChildren<ui::TapGestureRecognizer*>())
        if (r->numberOfTapsRequired == taps) return r;
    return nullptr;
}

// Longer than a move (0.25 s) and a rotation (0.2 s), with their completions.
void Settle() { QTest::qWait(400); }

// A drag on the view as the recognizer reports it: positions in the container, one velocity.
struct Drag {
    ui::PanGestureRecognizer* pan;
    QPointF at;
    void begin(QPointF velocity) { pan->simulate(ui::GestureState::Began, at, velocity); }
    void by(qreal dx, QPointF velocity) {
        at += QPointF(dx, 0);
        pan->simulate(ui::GestureState::Changed, at, velocity);
    }
    void end(ui::GestureState state = ui::GestureState::Ended) { pan->simulate(state, at, {}); }
};

}  // namespace

class PanelGesturesTest : public QObject {
    Q_OBJECT

    // A 375 x 600 container whose centre picture fits at 0.5 with its bottom at 500.
    std::unique_ptr<Container> container;
    Delegate delegate;

    ScrolledImageController* centrePane() { return container->centerViewController(); }

private slots:
    void init() {
        container = std::make_unique<Container>();
        container->setFrame(QRectF(0, 0, 375, 600));
        container->viewDidAppear();
        container->setCenterImage(Picture(750, 1000));
        delegate.heard.clear();
        container->setDelegate(&delegate);
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    }

    void cleanup() {
        container.reset();
        Settle();
    }

    void rightPaneDragMaths() {
        container->setPreviewImage(Picture(300, 200, 2.0));  // 150 x 100 points
        Drag drag{PanOf(centrePane()), QPointF(300, 300)};
        drag.begin(QPointF(-50, 0));
        ScrolledImageController* right = container->rightViewController();
        QVERIFY(right);
        QCOMPARE(container->centerBottom(), 510.0f);
        QCOMPARE(container->leftLimit(), 300.0f);
        QCOMPARE(container->centre(), 112.5f);
        QCOMPARE(container->centreY(), -160.0f);
        QCOMPARE(container->previewScale(), 2.5f);
        QCOMPARE(right->center(), QPointF(450, 460));  // outside the right edge, bottom on 510

        struct Case {
            qreal x;  // where the drag takes the pane's centre
            QPointF centre;
            qreal scale, centreScale;
            bool showPreview;
        } cases[] = {
            {320, {320, 460}, 1.0, 0.95667, false},       // not yet at the limit: rests at its height
            {260, {260, 403.11}, 1.5333, 0.93667, false},   // k 0.356
            {230, {230, 360.44}, 1.9333, 0.92667, true},  // k 0.622
            {187.5, {187.5, 300}, 2.5, 0.9125, true},     // k 1: the middle
            {120, {187.5, 300}, 2.5, 0.9125, true},       // no further than the middle
        };
        for (const Case& c : cases) {
            drag.by(c.x - right->center().x(), QPointF(-100, 0));
            QVERIFY2(qAbs(right->center().x() - c.centre.x()) < 0.01, qPrintable(QString::number(c.x)));
            QVERIFY2(qAbs(right->center().y() - c.centre.y()) < 0.01, qPrintable(QString::number(c.x)));
            QVERIFY2(qAbs(right->transformScale() - c.scale) < 1e-3, qPrintable(QString::number(c.x)));
            QVERIFY2(qAbs(centrePane()->transformScale() - c.centreScale) < 1e-3, qPrintable(QString::number(c.x)));
            QCOMPARE(container->showPreview(), c.showPreview);
        }
        QVERIFY(container->showPanel());  // the pane has come into the container
        QCOMPARE(container->state(), STATE_CENTER);

        // Released past the promotion mark: the preview is pulled into the centre.
        drag.end();
        QCOMPARE(container->state(), STATE_CENTER);
        QVERIFY(delegate.heard.empty());  // nothing until the move has ended
        Settle();
        QCOMPARE(delegate.heard, (Heard{{'c', 1}, {'t', 3}}));
        QVERIFY(container->previewImage().isNull());
        QVERIFY(!container->rightViewController());
        QVERIFY(!container->showingRightPanel());
        QCOMPARE(centrePane()->transformScale(), 1.0);
        QCOMPARE(centrePane()->frame(), QRectF(0, 0, 375, 600));
    }

    void rightPaneReleasedBeforeTheMarkRestsAtTheEdge() {
        container->setPreviewImage(Picture(300, 200, 2.0));
        Drag drag{PanOf(centrePane()), QPointF(300, 300)};
        drag.begin(QPointF(-50, 0));
        drag.by(-140, QPointF(-100, 0));  // to 310
        drag.by(0, QPointF(-100, 0));
        drag.end();
        Settle();
        QCOMPARE(container->state(), STATE_PREVIEW);
        QCOMPARE(delegate.heard, (Heard{{'c', 2}}));
        QCOMPARE(container->rightViewController()->frame(), QRectF(225, 410, 150, 100));
        QVERIFY(qAbs(centrePane()->transformScale() - 0.95) < 1e-6);

        // In the preview state a fast leftward flick promotes though the pane is not past the mark.
        Drag flick{PanOf(container->rightViewController()), QPointF(300, 450)};
        flick.begin(QPointF(-400, 0));
        flick.by(-5, QPointF(-400, 0));
        QVERIFY(container->showPreview());
        flick.end();
        Settle();
        QCOMPARE(delegate.heard, (Heard{{'c', 2}, {'c', 1}, {'t', 3}}));
    }

    void flickRules() {
        struct Case {
            int state;
            bool displaced;  // the centre pane lies more than half a width from home
            qreal vx;
            bool showPanel;
        } cases[] = {
            {STATE_CENTER, false, 100, false}, {STATE_CENTER, false, 151, true},   {STATE_CENTER, false, -200, true},
            {STATE_LEFT, true, -200, false},   {STATE_LEFT, true, -100, true},     {STATE_LEFT, true, 200, true},
            {STATE_PREVIEW, true, 200, false}, {STATE_PREVIEW, false, 200, false}, {STATE_PREVIEW, true, -200, true},
        };
        for (const Case& c : cases) {
            container->setState(c.state);
            centrePane()->setCenter(QPointF(c.displaced ? 562.5 : 187.5, 300));
            Drag drag{PanOf(centrePane()), QPointF(100, 100)};
            drag.begin(QPointF(c.vx, 0));
            drag.by(10, QPointF(c.vx, 0));
            QVERIFY2(container->showPanel() == c.showPanel,
                     qPrintable(QString("state %1 vx %2").arg(c.state).arg(c.vx)));
            drag.end(ui::GestureState::Cancelled);
        }
    }

    void dragsWithoutSidePictures() {
        // Slow: the centre pane stays, and the release brings it home, reported after the move.
        Drag slow{PanOf(centrePane()), QPointF(100, 100)};
        slow.begin(QPointF(80, 0));
        slow.by(120, QPointF(80, 0));
        QCOMPARE(centrePane()->frame(), QRectF(0, 0, 375, 600));
        QVERIFY(!container->leftViewController());
        slow.end();
        QVERIFY(delegate.heard.empty());
        Settle();
        QCOMPARE(delegate.heard, (Heard{{'c', 1}}));

        // A flick sets showPanel, and with no pane to show its release starts nothing.
        delegate.heard.clear();
        Drag fast{PanOf(centrePane()), QPointF(100, 100)};
        fast.begin(QPointF(-600, 0));
        fast.by(-40, QPointF(-600, 0));
        QVERIFY(container->showPanel());
        fast.end();
        Settle();
        QVERIFY(delegate.heard.empty());
        QCOMPARE(container->state(), STATE_CENTER);
    }

    void leftPaneDragAndReturn() {
        container->setLeftImage(Picture(750, 1000, 1.0, Qt::darkRed));
        Drag drag{PanOf(centrePane()), QPointF(100, 300)};
        drag.begin(QPointF(100, 0));
        ScrolledImageController* left = container->leftViewController();
        QVERIFY(left);
        QCOMPARE(container->children().indexOf(left), container->children().indexOf(centrePane()) - 1);

        drag.by(-50, QPointF(-100, 0));  // no further left than home
        QCOMPARE(centrePane()->center().x(), 187.5);
        QVERIFY(!container->showPanel());
        drag.by(100, QPointF(100, 0));
        QCOMPARE(centrePane()->frame().x(), 100.0);
        QVERIFY(qAbs(left->transformScale() - (0.95 * 275.0 / 375.0 + 100.0 / 375.0)) < 1e-6);
        drag.by(150, QPointF(100, 0));
        drag.by(0, QPointF(100, 0));
        QVERIFY(container->showPanel());
        drag.end();
        QCOMPARE(container->state(), STATE_CENTER);  // the state changes when the move has ended
        Settle();
        QCOMPARE(container->state(), STATE_LEFT);
        QCOMPARE(delegate.heard, (Heard{{'c', 0}}));
        QCOMPARE(centrePane()->frame(), QRectF(375, 0, 375, 600));
        QCOMPARE(left->transformScale(), 1.0);

        // A cancelled drag leaves the panes where its last update put them.
        Drag cancelled{PanOf(left), QPointF(200, 300)};
        cancelled.begin(QPointF(-100, 0));
        cancelled.by(-100, QPointF(-100, 0));
        const QRectF centreFrame = centrePane()->frame();
        const qreal leftScale = left->transformScale();
        cancelled.end(ui::GestureState::Cancelled);
        Settle();
        QCOMPARE(centrePane()->frame(), centreFrame);
        QCOMPARE(left->transformScale(), leftScale);
        QCOMPARE(container->state(), STATE_LEFT);
        QCOMPARE(delegate.heard, (Heard{{'c', 0}}));

        // A single tap on the centre pane brings everything back and asks for tap 1.
        TapOf(centrePane(), 1)->simulateTap();
        QTRY_COMPARE(delegate.heard, (Heard{{'c', 0}, {'t', 1}, {'c', 1}}));
        QCOMPARE(container->state(), STATE_CENTER);
        QVERIFY(!container->leftViewController());
        QCOMPARE(centrePane()->frame(), QRectF(0, 0, 375, 600));
    }

    void taps() {
        // In the centre state a single tap sends nothing.
        TapOf(centrePane(), 1)->simulateTap();
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QVERIFY(delegate.heard.empty());

        // Double tap: fit to 1.0 and back; ignored while a render runs.
        ui::ScrollView* scroll = centrePane()->scrollView();
        ui::TapGestureRecognizer* twice = TapOf(centrePane(), 2);
        auto doubleTap = [&] {
            twice->simulateTap();
            twice->simulateTap();
        };
        doubleTap();
        QTRY_COMPARE(scroll->zoomScale(), 1.0);
        doubleTap();
        QTRY_COMPARE(scroll->zoomScale(), 0.5);
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        doubleTap();
        QTest::qWait(600);
        QCOMPARE(scroll->zoomScale(), 0.5);
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;

        // A tap on the preview pulls it into the centre.
        container->setPreviewImage(Picture(300, 200, 2.0));
        container->ShowPreview();
        Settle();
        QCOMPARE(container->state(), STATE_PREVIEW);
        TapOf(container->rightViewController(), 1)->simulateTap();
        QTRY_COMPARE(delegate.heard, (Heard{{'c', 2}, {'c', 1}, {'t', 3}}));
        QVERIFY(container->previewImage().isNull());
    }

    void showPreviewFromTheLeftPaneExchangesTheResults() {
        const platform::PlatformImage before = Picture(750, 1000, 1.0, Qt::darkRed);
        const platform::PlatformImage now = container->centerImage();
        container->setLeftImage(before);
        container->movePanelRight();
        Settle();
        QCOMPARE(container->state(), STATE_LEFT);
        container->setPreviewImage(Picture(300, 200, 2.0));
        container->ShowPreview();
        QCOMPARE(container->centerImage().bitmap().cacheKey(), before.bitmap().cacheKey());
        QCOMPARE(container->leftImage().bitmap().cacheKey(), now.bitmap().cacheKey());
        QVERIFY(!container->leftViewController());
        Settle();
        QCOMPARE(container->state(), STATE_PREVIEW);
        QCOMPARE(delegate.heard, (Heard{{'c', 0}, {'c', 1}, {'c', 2}}));
    }

    void mouseInputReachesTheRecognizers() {
        // A drag with the mouse through the window: the left pane slides in.
        container->show();
        QVERIFY(QTest::qWaitForWindowExposed(container.get()));
        container->setLeftImage(Picture(750, 1000, 1.0, Qt::darkRed));
        QWindow* window = container->windowHandle();
        QTest::mousePress(window, Qt::LeftButton, {}, QPoint(100, 300));
        for (int step = 1; step <= 30; ++step) QTest::mouseMove(window, QPoint(100 + step * 10, 300), 5);
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(400, 300));
        QTRY_COMPARE(container->state(), STATE_LEFT);

        // A long press is no click; a short click is no long press.
        ui::Control thumb(QRectF(0, 0, 60, 80), container.get());
        thumb.show();
        auto* press = new ui::LongPressGestureRecognizer();
        std::vector<ui::GestureState> states;
        press->action = [&](ui::GestureRecognizer& r) { states.push_back(r.state()); };
        press->attach(&thumb);
        int clicks = 0;
        connect(&thumb, &ui::Control::touchUpInside, [&] { ++clicks; });
        QTest::mouseClick(window, Qt::LeftButton, {}, thumb.mapTo(container.get(), QPoint(30, 40)));
        QTest::qWait(700);
        QCOMPARE(clicks, 1);
        QVERIFY(states.empty());
        QTest::mousePress(window, Qt::LeftButton, {}, thumb.mapTo(container.get(), QPoint(30, 40)));
        QTRY_COMPARE(states, (std::vector<ui::GestureState>{ui::GestureState::Began}));
        QTest::mouseRelease(window, Qt::LeftButton, {}, thumb.mapTo(container.get(), QPoint(30, 40)));
        QCOMPARE(states, (std::vector<ui::GestureState>{ui::GestureState::Began, ui::GestureState::Ended}));
        QCOMPARE(clicks, 1);
    }

    void aDragReleasedAfterMovingThePaneIsNoTap() {
        // The centre pane follows the pointer, so the pointer rests on the same point of the
        // pane from press to release; the release must still not count as a tap.
        container->show();
        QVERIFY(QTest::qWaitForWindowExposed(container.get()));
        QWindow* window = container->windowHandle();
        ui::TapGestureRecognizer* tap = TapOf(centrePane(), 1);
        int taps = 0;
        tap->action = [&, handler = tap->action](ui::GestureRecognizer& r) {
            ++taps;
            handler(r);
        };
        struct Case {
            const char* name;
            int steps, stepDelay, holdBeforeRelease;
        } cases[] = {{"fast", 8, 5, 0}, {"slow, held before the release", 30, 20, 600}};
        for (const Case& c : cases) {
            container->setLeftImage(Picture(750, 1000, 1.0, Qt::darkRed));
            delegate.heard.clear();
            QTest::mousePress(window, Qt::LeftButton, {}, QPoint(100, 300));
            for (int step = 1; step <= c.steps; ++step)
                QTest::mouseMove(window, QPoint(100 + step * 240 / c.steps, 300), c.stepDelay);
            QTest::qWait(c.holdBeforeRelease);
            QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(340, 300));
            QTest::qWait(QApplication::doubleClickInterval() + 400);
            QVERIFY2(container->state() == STATE_LEFT, c.name);
            QVERIFY2(delegate.heard == (Heard{{'c', 0}}), c.name);
            QVERIFY2(container->leftViewController(), c.name);
            QCOMPARE(taps, 0);
            container->ReturnCenterView();
            Settle();
        }
        // A click that stays in place still is a tap.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(200, 300));
        QTRY_COMPARE(taps, 1);
    }

    void doubleClicksWithTheMouseZoomAndZoomBack() {
        // The second press of a double click reaches the view as a double-click event.
        container->show();
        QVERIFY(QTest::qWaitForWindowExposed(container.get()));
        QWindow* window = container->windowHandle();
        ui::ScrollView* scroll = centrePane()->scrollView();
        ui::TapGestureRecognizer* tap = TapOf(centrePane(), 1);
        int taps = 0;
        tap->action = [&, handler = tap->action](ui::GestureRecognizer& r) {
            ++taps;
            handler(r);
        };
        QCOMPARE(scroll->zoomScale(), 0.5);
        QTest::mouseDClick(window, Qt::LeftButton, {}, QPoint(200, 300));
        QTRY_COMPARE(scroll->zoomScale(), 1.0);
        // Scrolled while zoomed in (the wheel), the photo comes back whole at the fit.
        scroll->setContentOffset(QPointF(200, 300));
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QTest::mouseDClick(window, Qt::LeftButton, {}, QPoint(200, 300));
        QTRY_COMPARE(scroll->zoomScale(), 0.5);
        QCOMPARE(scroll->contentOffset(), QPointF(0, 0));
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QCOMPARE(taps, 0);  // a double click is no single tap as well

        // With the preview shown, a double click on the result does not return to the centre,
        // which a stray single tap would.
        container->setPreviewImage(Picture(300, 200, 2.0));
        container->ShowPreview();
        Settle();
        QCOMPARE(container->state(), STATE_PREVIEW);
        QTest::mouseDClick(window, Qt::LeftButton, {}, QPoint(60, 100));
        QTest::qWait(QApplication::doubleClickInterval() + 400);
        QCOMPARE(container->state(), STATE_PREVIEW);
        QCOMPARE(taps, 0);
    }

    void movesZoomAndRotationTakeTheirTimes() {
        using testing_support::RunningAnimationMs;
        container->setLeftImage(Picture(750, 1000, 1.0, Qt::darkRed));
        container->movePanelRight();
        QCOMPARE(RunningAnimationMs(centrePane(), "center"), 250);  // the left pane slides in
        Settle();
        container->ReturnCenterView();
        QCOMPARE(RunningAnimationMs(centrePane(), "center"), 250);  // and back to the centre
        Settle();
        container->setPreviewImage(Picture(300, 200, 2.0));
        container->ShowPreview();
        QCOMPARE(RunningAnimationMs(container->rightViewController(), "center"), 250);  // the preview comes in
        Settle();
        container->movePanelPreview();
        QCOMPARE(RunningAnimationMs(container->rightViewController(), "center"), 250);  // and is pulled in
        Settle();
        QCOMPARE(container->state(), STATE_CENTER);

        ui::TapGestureRecognizer* twice = TapOf(centrePane(), 2);
        twice->simulateTap();
        twice->simulateTap();
        QCOMPARE(RunningAnimationMs(centrePane()->scrollView(), "zoomScale"), 500);  // the double tap's zoom
        Settle();

        container->orientationDidChangeNotificationReceived(ui::DeviceOrientationPortrait);  // the initial one
        container->orientationDidChangeNotificationReceived(ui::DeviceOrientationLandscapeLeft);
        QCOMPARE(RunningAnimationMs(container.get(), "rotation"), 200);
        Settle();
    }

    void rotation() {
        const float quarter = float(std::numbers::pi / 2), half = float(std::numbers::pi);
        struct Case {
            int orientation;
            bool applied;
            float width, height, angle;
        } cases[] = {
            {ui::DeviceOrientationPortrait, false, 375, 600, 0},  // the first, equal to the initial one
            {ui::DeviceOrientationLandscapeLeft, true, 600, 375, quarter},
            {ui::DeviceOrientationFaceUp, false, 600, 375, quarter},
            {ui::DeviceOrientationLandscapeLeft, false, 600, 375, quarter},  // a repeat
            {ui::DeviceOrientationFaceDown, false, 600, 375, quarter},
            {ui::DeviceOrientationPortraitUpsideDown, true, 375, 600, half},
            {ui::DeviceOrientationLandscapeRight, true, 600, 375, -quarter},
            {ui::DeviceOrientationUnknown, true, 375, 600, 0},
        };
        container->setImageOnly(Picture(10, 10), false);
        for (const Case& c : cases) {
            container->orientationDidChangeNotificationReceived(c.orientation);
            Settle();
            const QString name = QString::number(c.orientation);
            QVERIFY2(container->totalWidth() == c.width && container->totalHeight() == c.height, qPrintable(name));
            QVERIFY2(container->transformRotation() == double(c.angle), qPrintable(name));
            // The turned container covers the upright area; its working area is its bounds.
            QVERIFY2(qAbs(container->frame().width() - 375) < 1e-3 && qAbs(container->frame().height() - 600) < 1e-3,
                     qPrintable(name));
            QCOMPARE(container->bounds().size(), QSizeF(c.width, c.height));
            QCOMPARE(centrePane()->frame(), QRectF(0, 0, c.width, c.height));
        }
        // Every applied turn reloads the result: the picture set only for show is gone.
        QCOMPARE(centrePane()->imageView()->image().size(), QSizeF(750, 1000));
        QCOMPARE(centrePane()->scrollView()->zoomScale(), centrePane()->scrollView()->minimumZoomScale());
    }
};

QTEST_MAIN(PanelGesturesTest)
#include "panel_gestures_test.moc"
