// The brush view and the mask editor: stroke smoothing, burning strokes into the image, the tool
// strip, brush sizes, reset, the hint, turning with the device and the hand-back.
#include "app/drawing_view.h"
#include "app/image_title.h"
#include "app/mask_editor_view_controller.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"
#include "tests/support/running_animation.h"

#include <QDialog>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <numbers>

namespace {

// Implements both delegates so one object can stand in for the view's delegate and the editor's
// delegate. It counts change notifications and keeps every hand-back in arrival order as a (mask,
// changed) pair, so tests can check both how many hand-backs came and what each one carried.
struct Recorder : drawingViewDelegate, maskEditorDelegate {
    int notified = 0;
    std::vector<std::pair<platform::PlatformImage, bool>> handedBack;
    void NotifyAboutChanges() override { ++notified; }
    void assignMask(const platform::PlatformImage& mask, bool WasChanged) override {
        handedBack.emplace_back(mask, WasChanged);
    }
};

// A mask of the given size: subject (0) on the left half, background (255) on the right.
platform::PlatformImage HalfMask(int w, int h) {
    // RGB32 has no alpha channel, so every pixel is opaque. White is painted first and then the
    // left w/2 columns black; for an odd width such as 5, columns 0 and 1 turn black.
    QImage mask(w, h, QImage::Format_RGB32);
    mask.fill(QColor(255, 255, 255));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) mask.setPixelColor(x, y, QColor(0, 0, 0));
    return platform::PlatformImage(mask);
}

// A flat mid-grey photo of the mask's size, so the editor has a picture behind the mask without
// any content that could affect pixel checks.
platform::PlatformImage GreyPicture(int w, int h) {
    QImage grey(w, h, QImage::Format_RGB32);
    grey.fill(QColor(128, 128, 128));
    return platform::PlatformImage(grey);
}

// Reads the bitmap in its own pixels, so the coordinates are mask pixels whatever the screen
// scale.
QColor PixelAt(const platform::PlatformImage& image, int x, int y) { return image.bitmap().pixelColor(x, y); }

// A stroke along a horizontal line at y from x0 to x1 in n moves.
void Stroke(DrawingView& view, double y, double x0, double x1, int moves) {
    // The moves are evenly spaced and the last one lands on x1. For example, 0 to 100 in 7 moves
    // steps about 14.29 at a time; touchesEnded then repeats x1.
    view.touchesBegan(QPointF(x0, y));
    for (int i = 1; i <= moves; ++i) view.touchesMoved(QPointF(x0 + (x1 - x0) * i / moves, y));
    view.touchesEnded(QPointF(x1, y));
}

struct Curve {
    QPointF from, c1, c2, to;
};
// Collects the cubic segments of a path. Qt stores a cubic as a CurveTo element followed by two
// data elements (second control point, end), so both are read and then skipped with i += 2. Each
// curve starts where the previous one ended, or at the last MoveTo; LineTo elements are ignored.
std::vector<Curve> Curves(const QPainterPath& path) {
    std::vector<Curve> curves;
    QPointF at;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) at = e;
        if (e.isCurveTo()) {
            const QPointF c2 = path.elementAt(i + 1), to = path.elementAt(i + 2);
            curves.push_back({at, e, c2, to});
            at = to;
            i += 2;
        }
    }
    return curves;
}

// Makes an editor with the mask, shown in a window of the given size, after its first appearance.
MaskEditorViewController* ShowEditor(const platform::PlatformImage& mask, Recorder* delegate, QSize window = {480, 720}) {
    // Returns nullptr when the storyboard entry is not a mask editor, so callers check the result.
    // A null mask gets a null picture. Draining the main queue lets queued layout work run before
    // the test reads sizes. The caller owns the editor and deletes it.
    auto* editor = qobject_cast<MaskEditorViewController*>(ui::Storyboard::instantiate("MaskEditor"));
    if (!editor) return nullptr;
    editor->SetImages(mask, mask.isNull() ? platform::PlatformImage() : GreyPicture(int(mask.width()), int(mask.height())));
    editor->setDelegate(delegate);
    editor->setFrame(QRectF(QPointF(0, 0), QSizeF(window)));
    editor->show();
    platform::DrainMainQueue(50);
    return editor;
}

}  // namespace

class MaskEditorTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The resource root has to be set before the table is reloaded, so that localized strings
        // such as the tool titles and the hint text are read from the source tree's resources.
        platform::Bundle::SetResourceRoot(QString(LUMETTO_SOURCE_DIR "/resources").toStdString());
        platform::ReloadLocalizationTable();
    }

    // With touch-down (0,0), the first curve ends at ((20,3)+(40,10))/2 = (30,6.5). After that,
    // every three further moves add one segment: the second segment uses m[3] and m[4] as control
    // points and ends at ((60,21)+(70,28))/2 = (65,24.5).
    void smoothingMakesCubicSegments() {
        DrawingView view(QRectF(0, 0, 100, 100));
        const QPointF down(0, 0), m[7] = {{10, 1}, {20, 3}, {30, 6}, {40, 10}, {50, 15}, {60, 21}, {70, 28}};
        view.touchesBegan(down);
        for (int i = 0; i < 3; ++i) view.touchesMoved(m[i]);
        QVERIFY(view.path().isEmpty());  // the first segment needs four moves
        view.touchesMoved(m[3]);
        std::vector<Curve> curves = Curves(view.path());
        QCOMPARE(curves.size(), size_t(1));
        // From the touch-down point to the midpoint of the second and fourth moves, the first and
        // second moves as control points; the third move is not used.
        const QPointF end1 = (m[1] + m[3]) / 2;
        QCOMPARE(curves[0].from, down);
        QCOMPARE(curves[0].c1, m[0]);
        QCOMPARE(curves[0].c2, m[1]);
        QCOMPARE(curves[0].to, end1);
        for (int i = 4; i < 6; ++i) view.touchesMoved(m[i]);
        curves = Curves(view.path());
        QCOMPARE(curves.size(), size_t(1));  // six moves: the path still ends at the first curve's end
        QCOMPARE(curves.back().to, end1);
        view.touchesMoved(m[6]);
        curves = Curves(view.path());
        QCOMPARE(curves.size(), size_t(2));
        QCOMPARE(curves[1].from, end1);
        QCOMPARE(curves[1].c1, m[3]);
        QCOMPARE(curves[1].c2, m[4]);
        QCOMPARE(curves[1].to, (m[4] + m[6]) / 2);
    }

    void strokesAreBurntIntoTheImageAtItsOwnScale() {
        // The screen scale is set back to 1 at the end of this test.
        platform::SetMainScreenScale(2);  // the mask stays at the photo's size whatever the screen
        Recorder recorder;
        DrawingView view(QRectF(0, 0, 200, 80));
        view.setDelegate(&recorder);
        // A tap: a change, told to the delegate, burnt onto white, nothing drawn.
        view.touchesBegan(QPointF(60, 40));
        view.touchesEnded(QPointF(60, 40));
        QVERIFY(view.wasChanged());
        QCOMPARE(recorder.notified, 1);
        // A tap makes an image of the view's own 200 by 80 size at scale 1, even though the screen
        // scale is 2.
        QCOMPARE(view.incrementalImage().bitmap().size(), QSize(200, 80));
        QCOMPARE(view.incrementalImage().scale(), 1.0);
        QCOMPARE(PixelAt(view.incrementalImage(), 60, 40), QColor(Qt::white));

        // A red stroke 10 wide widened to 30 mid-stroke: the whole stroke is 30 wide.
        view.setBrushColor(QColor(255, 0, 0));
        view.setBrushSize(10);
        view.touchesBegan(QPointF(10, 40));
        // The moves go to x = 35, 60, 85 and 110 with size 10, then to 135, 160 and 185 with size
        // 30. The first curve ends at (60+110)/2 = 85 and the second at (135+185)/2 = 160.
        for (int i = 1; i <= 4; ++i) view.touchesMoved(QPointF(10 + 25 * i, 40));
        view.setBrushSize(30);
        for (int i = 5; i <= 7; ++i) view.touchesMoved(QPointF(10 + 25 * i, 40));
        view.touchesEnded(QPointF(185, 40));
        // Ending the stroke moves it out of the live path and into the image.
        QVERIFY(view.path().isEmpty());
        QCOMPARE(recorder.notified, 2);
        const platform::PlatformImage burnt = view.incrementalImage();
        QCOMPARE(PixelAt(burnt, 30, 40), QColor(255, 0, 0));
        // Row 52 is 12 from the line. That is inside half of 30, but it would be outside half of
        // 10, so the later size applies to the whole stroke.
        QCOMPARE(PixelAt(burnt, 30, 52), QColor(255, 0, 0));    // inside 15 of the line
        QCOMPARE(PixelAt(burnt, 30, 60), QColor(Qt::white));    // outside
        QCOMPARE(PixelAt(burnt, 170, 40), QColor(255, 0, 0));   // the last complete segment ends at 160
        QCOMPARE(PixelAt(burnt, 190, 40), QColor(Qt::white));   // the moves after it are dropped
        // The stroke is burnt onto opaque white, so the image carries no alpha.
        QVERIFY(!burnt.bitmap().hasAlphaChannel());

        // Burning keeps what was there: the next stroke draws over the last image.
        view.setBrushColor(QColor(0, 0, 0));
        // The brush is still 30 wide. In 7 moves the first curve already ends near x = 42.9, so x
        // = 30 on row 10 is covered, while the red line at row 40 is 30 away and keeps its colour.
        Stroke(view, 10, 0, 100, 7);
        QCOMPARE(PixelAt(view.incrementalImage(), 30, 40), QColor(255, 0, 0));
        QCOMPARE(PixelAt(view.incrementalImage(), 30, 10), QColor(0, 0, 0));
        platform::SetMainScreenScale(1);
    }

    void aViewThatIsNotInteractiveIgnoresTouches() {
        Recorder recorder;
        DrawingView view(QRectF(0, 0, 50, 50));
        view.setDelegate(&recorder);
        // When the view is not interactive, touches change nothing: no notification, and no image
        // is created.
        view.setInteractive(false);
        Stroke(view, 25, 0, 50, 8);
        QVERIFY(!view.wasChanged());
        QCOMPARE(recorder.notified, 0);
        QVERIFY(view.incrementalImage().isNull());
    }

    void mouseStrokesLandInMaskPointsAtAnyZoom() {
        Recorder recorder;
        // A 1000 by 1200 mask is larger than the 480 by 720 window, so the editor starts zoomed
        // out, below 1.
        MaskEditorViewController* editor = ShowEditor(HalfMask(1000, 1200), &recorder);
        QVERIFY(editor);
        DrawingView* drawing = editor->drawingView();
        QVERIFY(drawing);
        const qreal zoom = editor->scrollView()->zoomScale();
        QVERIFY(zoom < 1);
        QCOMPARE(drawing->size(), QSize(qRound(1000 * zoom), qRound(1200 * zoom)));
        // Press and drag across the background half at mask row 600, in widget pixels.
        auto send = [&](QEvent::Type type, QPointF maskPoint, Qt::MouseButtons buttons) {
            const QPointF at = maskPoint * zoom;
            QMouseEvent event(type, at, drawing->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(drawing, &event);
        };
        // Paint selects the black brush. The drag runs across the white right half along row 600,
        // from x = 550 to 950 in steps of 40.
        editor->pressTool(editor->paintTool());
        send(QEvent::MouseButtonPress, {550, 600}, Qt::LeftButton);
        for (int i = 1; i <= 10; ++i) send(QEvent::MouseMove, {550.0 + 40 * i, 600}, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, {950, 600}, Qt::NoButton);
        const platform::PlatformImage mask = drawing->incrementalImage();
        QCOMPARE(mask.size(), QSizeF(1000, 1200));
        QCOMPARE(PixelAt(mask, 700, 600), QColor(0, 0, 0));       // painted person
        QCOMPARE(PixelAt(mask, 700, 700), QColor(255, 255, 255));  // untouched background
        // Any stroke makes Reset available.
        QVERIFY(editor->resetButton()->isEnabled());
        delete editor;
    }

    void ctrlWheelZoomsAroundThePointer() {
        Recorder recorder;
        MaskEditorViewController* editor = ShowEditor(HalfMask(800, 600), &recorder, QSize(480, 720));
        QVERIFY(editor);
        MaskDrawingArea* area = editor->scrollView();
        DrawingView* drawing = editor->drawingView();
        // The mask point under a point of the drawing area.
        auto maskPointAt = [&](QPointF at) {
            return QPointF(drawing->mapFrom(area, at.toPoint())) / area->zoomScale();
        };
        // Each step is one Ctrl+wheel notch of ±120. Four notches up give 1.1^4 ≈ 1.4641, above
        // the 1.4 checked; two notches back give 1.21.
        auto wheel = [&](QPointF at, int steps) {
            for (int i = 0; i < std::abs(steps); ++i) {
                QWheelEvent event(at, area->mapToGlobal(at), QPoint(), QPoint(0, steps > 0 ? 120 : -120), Qt::NoButton,
                                  Qt::ControlModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(area, &event);
            }
        };
        // From the mask's own size, larger than the area both ways, the content scrolls under
        // these points at every step.
        const QPointF points[] = {{360, 300}, {150, 350}, {240, 250}};
        for (const QPointF at : points) {
            // Zoom and offset are reset for each point, so every point starts from the same
            // scrolled position.
            area->setZoomScale(1.0);
            area->setContentOffset(QPointF(160, 5));
            const QPointF before = maskPointAt(at);
            wheel(at, 4);
            QVERIFY(area->zoomScale() > 1.4);
            const QPointF after = maskPointAt(at);
            QVERIFY2(QLineF(before, after).length() < 2.5,
                     qPrintable(QString("(%1, %2) moved to (%3, %4)").arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
            wheel(at, -2);  // and back out around the same point
            QVERIFY2(QLineF(before, maskPointAt(at)).length() < 2.5, "zooming out");
        }
        delete editor;
    }

    void ctrlWheelZoomFollowsTheDelta() {
        // A notch zooms by a tenth either way, a fine wheel's eighth of a notch by an eighth of
        // that, and a wheel event without a vertical turn does not zoom.
        Recorder recorder;
        MaskEditorViewController* editor = ShowEditor(HalfMask(800, 600), &recorder, QSize(480, 720));
        QVERIFY(editor);
        MaskDrawingArea* area = editor->scrollView();
        struct Case {
            QPoint delta;
            double factor;
        } cases[] = {{{0, 120}, 1.1}, {{0, -120}, 1 / 1.1}, {{0, 15}, std::pow(1.1, 0.125)}, {{0, -15}, std::pow(1.1, -0.125)},
                     {{0, 0}, 1.0}, {{120, 0}, 1.0}, {{0, 240}, 1.21}};
        for (const Case& c : cases) {
            // Starting each case at zoom 1 makes the resulting zoom equal to the factor itself.
            area->setZoomScale(1.0);
            const QPointF at(240, 300);
            QWheelEvent event(at, area->mapToGlobal(at), QPoint(), c.delta, Qt::NoButton, Qt::ControlModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(area, &event);
            QVERIFY2(qAbs(area->zoomScale() - c.factor) < 1e-9,
                     qPrintable(QString("delta %1: zoom %2, not %3").arg(c.delta.y()).arg(area->zoomScale()).arg(c.factor)));
        }
        delete editor;
    }

    void strokesStayInsideThePhoto() {
        // A Big stroke along the photo's lower edge, in the window: nothing of it shows on the
        // area around the photo, while it is drawn or after.
        Recorder recorder;
        MaskEditorViewController* editor = ShowEditor(HalfMask(800, 600), &recorder, QSize(480, 720));
        QVERIFY(editor);
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        DrawingView* drawing = editor->drawingView();
        editor->pressTool(editor->paintTool());
        // The Big size, along row 595 of a 600-high mask, gives a brush that would reach past the
        // photo's lower edge.
        editor->pressTool(editor->sizeTool(2));
        // The photo's rectangle in editor coordinates, taken from the drawing view's origin and
        // size.
        const QRect photo(drawing->mapTo(editor, QPoint(0, 0)), drawing->size());
        const QRect below(photo.left(), photo.bottom() + 1, photo.width(), 40);
        // The band must lie inside the drawing area, so the grab shows the area around the photo
        // and not the tool strip.
        QVERIFY(editor->scrollView()->geometry().contains(below));
        const QImage before = editor->grab(below).toImage();
        const qreal zoom = editor->scrollView()->zoomScale();
        auto send = [&](QEvent::Type type, QPointF maskPoint, Qt::MouseButtons buttons) {
            const QPointF at = maskPoint * zoom;
            QMouseEvent event(type, at, drawing->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(drawing, &event);
        };
        send(QEvent::MouseButtonPress, {100, 595}, Qt::LeftButton);
        for (int i = 1; i <= 12; ++i) send(QEvent::MouseMove, {100.0 + 50 * i, 595}, Qt::LeftButton);
        // Grabbed before the release, so a stroke still being drawn is checked as well as the
        // burnt one.
        const QImage during = editor->grab(below).toImage();
        send(QEvent::MouseButtonRelease, {700, 595}, Qt::NoButton);
        const QImage after = editor->grab(below).toImage();
        QCOMPARE(during, before);
        QCOMPARE(after, before);
        // The stroke did land inside the photo near its edge, so identical grabs mean it was kept
        // inside and not that it was missed.
        QCOMPARE(PixelAt(drawing->incrementalImage(), 400, 590), QColor(0, 0, 0));  // the stroke did land
        delete editor;
    }

    void toolStripAndBrushSizes() {
        Recorder recorder;
        // 2048 wide: 20.48, 40.96, 102.4; then 640 wide: back to 15, 30, 60.
        struct Case {
            int width;
            float sizes[3];
        } cases[] = {{2048, {20.48f, 40.96f, 102.4f}}, {640, {15, 30, 60}}, {1000, {15, 30, 60}}};
        for (const Case& c : cases) {
            MaskEditorViewController* editor = ShowEditor(HalfMask(c.width, 300), &recorder);
            // The global size table is filled again for each editor, so a narrow mask after a wide
            // one restores the small values.
            for (int i = 0; i < 3; ++i) QCOMPARE(_BrushSizes[i], c.sizes[i]);
            // A new editor starts on tool 2 and size 1 (Normal), with a black brush.
            QCOMPARE(editor->curTool(), 2);
            QCOMPARE(editor->curSize(), 1);
            QCOMPARE(editor->drawingView()->brushSize(), c.sizes[1]);
            QCOMPARE(editor->drawingView()->brushColor().value_or(Qt::white), QColor(0, 0, 0));
            delete editor;
        }
        // A strip 84 high: thumbs 80 high and 60 wide at 5, 70, 145, 210, 275; content 335 wide.
        MaskEditorViewController* editor = ShowEditor(HalfMask(1000, 300), &recorder);
        // The thumb steps are 65 (60 wide plus a 5 gap), except 75 between Clear and Small. The
        // content width is 275 + 60 = 335.
        QCOMPARE(editor->scrollViewBottom()->frame().height(), 84.0);
        QCOMPARE(editor->thumbHeight(), 80);
        QCOMPARE(editor->thumbWidth(), 60);
        ImageTitle* thumbs[] = {editor->paintTool(), editor->clearTool(), editor->sizeTool(0), editor->sizeTool(1),
                                editor->sizeTool(2)};
        const double xs[] = {5, 70, 145, 210, 275};
        const char* titles[] = {"Paint", "Clear", "Small", "Normal", "Big"};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(thumbs[i]->frame(), QRectF(xs[i], 0, 60, 80));
            QCOMPARE(thumbs[i]->title(), platform::LocalizedString(titles[i]));
            QCOMPARE(thumbs[i]->directory(), QString("UI_ICONS"));
        }
        QCOMPARE(editor->scrollViewBottom()->contentSize(), QSizeF(335, 80));
        // Clear, then Big: Clear and Big checked, a red brush 60 wide.
        editor->pressTool(editor->clearTool());
        editor->pressTool(editor->sizeTool(2));
        const bool checked[] = {false, true, false, false, true};
        for (int i = 0; i < 5; ++i) QCOMPARE(thumbs[i]->isChecked(), checked[i]);
        QCOMPARE(editor->drawingView()->brushColor().value_or(Qt::white), QColor(255, 0, 0));
        QCOMPARE(editor->drawingView()->brushSize(), 60.0f);
        editor->pressTool(nullptr);  // any other sender changes nothing
        QCOMPARE(editor->curTool(), 1);
        QCOMPARE(editor->curSize(), 2);
        QCOMPARE(editor->title(), QString("Mask Editor"));
        delete editor;
    }

    void resetAndTheHandBack() {
        const platform::PlatformImage mask = HalfMask(400, 300);
        {
            // Leaving without a stroke: the mask as handed in, NO; once, however it is left.
            Recorder recorder;
            MaskEditorViewController* editor = ShowEditor(mask, &recorder);
            QVERIFY(!editor->resetButton()->isEnabled());
            editor->viewWillDisappear();
            editor->viewWillDisappear();
            QCOMPARE(recorder.handedBack.size(), size_t(1));
            // An equal cache key means the very image data handed in comes back, and not a redrawn
            // copy.
            QCOMPARE(recorder.handedBack[0].first.bitmap().cacheKey(), mask.bitmap().cacheKey());
            QVERIFY(!recorder.handedBack[0].second);
            delete editor;
        }
        {
            // A stroke, Reset, Back: the mask as handed in comes back with YES.
            Recorder recorder;
            MaskEditorViewController* editor = ShowEditor(mask, &recorder);
            // Paints black across the white right half along row 150, from x = 250 to 390, with
            // the default black brush.
            Stroke(*editor->drawingView(), 150, 250, 390, 10);
            QVERIFY(editor->resetButton()->isEnabled());
            QCOMPARE(PixelAt(editor->drawingView()->incrementalImage(), 300, 150), QColor(0, 0, 0));
            editor->resetButton()->click();
            QVERIFY(!editor->resetButton()->isEnabled());
            QCOMPARE(PixelAt(editor->drawingView()->incrementalImage(), 300, 150), QColor(255, 255, 255));
            // Watches the editor, because Back deletes it later and not during the click.
            QPointer<MaskEditorViewController> alive(editor);
            editor->backButton()->click();
            QCOMPARE(recorder.handedBack.size(), size_t(1));
            // The changed flag stays true after Reset, since a stroke was made, even though the
            // pixels match the mask handed in.
            QVERIFY(recorder.handedBack[0].second);
            // Both sides are converted to RGB32 so that only pixels are compared, not storage
            // formats.
            const QImage back = recorder.handedBack[0].first.bitmap().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(back, mask.bitmap().convertToFormat(QImage::Format_RGB32));
            QTRY_VERIFY(!alive);  // Back closes the editor
        }
        {
            // Presented in a window: closing it leaves the editor and hands back once.
            Recorder recorder;
            QWidget host;
            host.resize(480, 720);
            host.show();
            auto* editor = qobject_cast<MaskEditorViewController*>(ui::Storyboard::instantiate("MaskEditor"));
            editor->SetImages(mask, GreyPicture(400, 300));
            editor->setDelegate(&recorder);
            // The editor is shown in a modal dialog over a host window, so the window, and not the
            // test, closes it.
            ui::PresentModal(&host, editor);
            platform::DrainMainQueue(50);
            Stroke(*editor->drawingView(), 150, 250, 390, 10);
            auto* dialog = qobject_cast<QDialog*>(editor->window());
            QVERIFY(dialog);
            dialog->hide();  // covered or hidden: not left
            dialog->show();
            QCOMPARE(recorder.handedBack.size(), size_t(0));
            // Rejecting the dialog is what counts as leaving. The hand-back keeps the stroke: row
            // 150 at x = 300 is black.
            dialog->reject();
            QCOMPARE(recorder.handedBack.size(), size_t(1));
            QVERIFY(recorder.handedBack[0].second);
            QCOMPARE(PixelAt(recorder.handedBack[0].first, 300, 150), QColor(0, 0, 0));
        }
        {
            // No mask: no drawing area, the strip still appears, no image back with NO.
            Recorder recorder;
            // Without a mask, the editor still builds the tool strip but makes no drawing view,
            // and it hands back a null image marked unchanged.
            MaskEditorViewController* editor = ShowEditor(platform::PlatformImage(), &recorder);
            QVERIFY(!editor->drawingView());
            QVERIFY(editor->paintTool());
            editor->viewWillDisappear();
            QCOMPARE(recorder.handedBack.size(), size_t(1));
            QVERIFY(recorder.handedBack[0].first.isNull());
            QVERIFY(!recorder.handedBack[0].second);
            delete editor;
        }
    }

    void theHintShowsOncePerRun() {
        // The once-per-run flag is cleared so the outcome does not depend on which tests ran
        // earlier.
        _MaskHintShown = false;
        Recorder recorder;
        MaskEditorViewController* first = ShowEditor(HalfMask(200, 200), &recorder);
        QVERIFY(first->hintBubble());
        QVERIFY(first->hintBubble()->isVisible());
        QCOMPARE(first->hintBubble()->text(), platform::LocalizedString("Popup Message"));
        // The text must be the localized string, not the untranslated key.
        QVERIFY(first->hintBubble()->text() != QString("Popup Message"));
        QVERIFY(first->scrollView()->geometry().intersects(first->hintBubble()->geometry()));
        // A tap anywhere dismisses it.
        QTest::mouseClick(first->scrollView(), Qt::LeftButton);
        // Dismissal may happen after the click returns, so the check waits for it.
        QTRY_VERIFY(!first->hintBubble());
        delete first;
        MaskEditorViewController* second = ShowEditor(HalfMask(200, 200), &recorder);
        // The flag set by the first editor keeps the hint from showing in the second editor of the
        // same run.
        QVERIFY(!second->hintBubble());
        delete second;
    }

    void everyTurnHasItsAngleAndSize() {
        const float quarter = std::numbers::pi_v<float> / 2, half = std::numbers::pi_v<float>;
        // For each orientation, the expected turn angle and whether width and height swap, which
        // happens for quarter turns only.
        const struct {
            ui::DeviceOrientation orientation;
            float angle;
            bool exchanged;
        } cases[] = {
            {ui::DeviceOrientationLandscapeLeft, quarter, true},
            {ui::DeviceOrientationLandscapeRight, -quarter, true},
            {ui::DeviceOrientationPortraitUpsideDown, half, false},
        };
        auto& device = ui::OrientationSource::instance();
        for (const auto& c : cases) {
            const QByteArray what = QByteArray::number(int(c.orientation));
            // Set before the editor is built, so it starts in portrait.
            device.setOrientation(ui::DeviceOrientationPortrait);
            Recorder recorder;
            MaskEditorViewController* editor = ShowEditor(HalfMask(600, 400), &recorder, QSize(500, 728));
            const QRectF area = editor->scrollView()->frame();
            device.setOrientation(ui::DeviceOrientationPortrait);  // the first notification matches the start
            device.setOrientation(c.orientation);
            // The rotation must be animated over 200 ms.
            QVERIFY2(testing_support::RunningAnimationMs(editor->scrollView(), "rotation") == 200, what);  // 0.2 s
            QTRY_COMPARE(editor->scrollView()->rotation(), double(c.angle));
            const float w = float(c.exchanged ? area.height() : area.width());
            const float h = float(c.exchanged ? area.width() : area.height());
            QVERIFY2(editor->totalWidth() == w && editor->totalHeight() == h, what);
            // The mask is fitted into the turned area, limited by whichever side is smaller
            // relative to 600 by 400.
            QTRY_COMPARE(float(editor->scrollView()->zoomScale()), std::min(w / 600, h / 400));
            QVERIFY2(editor->scrollView()->frame() == area, what);
            delete editor;
        }
        device.setOrientation(ui::DeviceOrientationPortrait);
    }

    void theDrawingAreaTurnsWithTheDevice() {
        auto& device = ui::OrientationSource::instance();
        device.setOrientation(ui::DeviceOrientationPortrait);
        Recorder recorder;
        MaskEditorViewController* editor = ShowEditor(HalfMask(600, 400), &recorder, QSize(500, 728));
        const QRectF area = editor->scrollView()->frame();
        // 728 minus 44 above, minus the 84-high strip, minus 1 leaves 599. The fit is min(500/600,
        // 599/400) ≈ 0.8333.
        QCOMPARE(area, QRectF(0, 44, 500, 728 - 44 - 84 - 1));
        const float fit = float(std::min(area.width() / 600, area.height() / 400));
        QCOMPARE(float(editor->scrollView()->zoomScale()), fit);

        device.setOrientation(ui::DeviceOrientationPortrait);  // the first notification matches the start
        QCOMPARE(editor->scrollView()->rotation(), 0.0);
        device.setOrientation(ui::DeviceOrientationLandscapeLeft);
        QTRY_COMPARE(editor->scrollView()->rotation(), double(std::numbers::pi_v<float> / 2));
        QCOMPARE(editor->totalWidth(), float(area.height()));
        QCOMPARE(editor->totalHeight(), float(area.width()));
        // Turned, the fit is min(599/600, 500/400) ≈ 0.9983.
        const float turnedFit = float(std::min(area.height() / 600, area.width() / 400));
        QTRY_COMPARE(float(editor->scrollView()->zoomScale()), turnedFit);
        QCOMPARE(editor->scrollView()->frame(), area);  // it covers the same place

        device.setOrientation(ui::DeviceOrientationFaceUp);  // flat on the table: nothing changes
        // 300 ms is longer than the 200 ms turn, so a turn started by mistake would have finished
        // and shown here.
        platform::DrainMainQueue(300);
        QCOMPARE(editor->scrollView()->rotation(), double(std::numbers::pi_v<float> / 2));
        QCOMPARE(editor->totalWidth(), float(area.height()));

        device.setOrientation(ui::DeviceOrientationPortrait);
        QTRY_COMPARE(editor->scrollView()->rotation(), 0.0);
        QTRY_COMPARE(float(editor->scrollView()->zoomScale()), fit);
        delete editor;
        // The orientation source is a singleton, so it is returned to portrait and its state does
        // not carry into other tests.
        device.setOrientation(ui::DeviceOrientationPortrait);
    }
};

QTEST_MAIN(MaskEditorTest)
#include "mask_editor_test.moc"
