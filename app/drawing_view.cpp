/*
 * Lets the mouse paint smooth strokes into an image. Press, move and release become touchesBegan,
 * touchesMoved and touchesEnded, with positions mapped into the view's own coordinates. Moves are
 * gathered in five points, and every fourth new point closes one cubic segment in path_, which
 * paintEvent draws live over a cached pixmap of the image. On release, drawBitmap burns the path
 * into incrementalImage_, the path is cleared and the delegate is told. paintEvent rebuilds
 * display_ only when the image's cache key or the widget size changes.
 */
#include "app/drawing_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

DrawingView::DrawingView(const QRectF& frame, QWidget* parent) : ui::View(frame, parent) { Construct(); }

void DrawingView::Construct() {
    wasChanged_ = false;
    interactive_ = true;
    path_ = QPainterPath();
    lineWidth_ = 20;
    setBackgroundColor(Qt::white);
    setAttribute(Qt::WA_AcceptTouchEvents, false);  // one touch at a time: the mouse's
}

void DrawingView::setBrushSize(float size) {
    lineWidth_ = size;
    update();
}

void DrawingView::setIncrementalImage(const platform::PlatformImage& image) {
    incrementalImage_ = image;
    update();
}

void DrawingView::touchesBegan(const QPointF& location) {
    if (!interactive_) return;
    // ctr counts the points gathered after pts[0]; starting at zero puts the first move in pts[1].
    ctr = 0;
    pts[0] = location;
}

void DrawingView::touchesMoved(const QPointF& location) {
    if (!interactive_) return;
    // Example: after a press, four moves fill pts[1] to pts[4]. At ctr 4, pts[3] becomes the
    // midpoint of pts[2] and pts[4], so the joins stay smooth. pts[0] and pts[1] then carry the
    // end and pts[4] over, so three more moves close the next segment.
    ++ctr;
    pts[ctr] = location;
    if (ctr == 4) {
        // The segment ends halfway between its second control point and the next segment's first.
        pts[3] = (pts[2] + pts[4]) / 2.0;
        // Each segment starts its own subpath at the previous segment's end, so consecutive
        // segments meet end to start.
        path_.moveTo(pts[0]);
        path_.cubicTo(pts[1], pts[2], pts[3]);
        update();
        pts[0] = pts[3];
        pts[1] = pts[4];
        ctr = 1;
    }
}

void DrawingView::touchesEnded(const QPointF&) {
    if (!interactive_) return;
    // A stroke with fewer than four moves added no segment, so nothing is painted; wasChanged_ is
    // still set and the delegate is still told. drawBitmap must run before path_ is cleared.
    wasChanged_ = true;
    drawBitmap();
    update();
    path_.clear();
    ctr = 0;
    if (delegate_) delegate_->NotifyAboutChanges();
}

// A cancelled stroke is kept, as if it had ended.
void DrawingView::touchesCancelled(const QPointF& location) { touchesEnded(location); }

void DrawingView::strokePath(QPainter& painter) const {
    if (path_.isEmpty()) return;
    // Without a set colour the pen is black; round caps give the ends of each segment a round
    // finish.
    QPen pen(color_.value_or(Qt::black), lineWidth_, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path_);
}

void DrawingView::drawBitmap() {
    // The bitmap keeps the image's own scale (1 for masks), never the screen's: a mask stays the
    // size of the photo it belongs to, however the screen is scaled.
    const double scale = incrementalImage_.isNull() ? 1.0 : incrementalImage_.scale();
    // Pixels are points times the image scale, rounded; for example, bounds of 300×200 at scale 2
    // give 600×400.
    const QSizeF points = bounds().size();
    const QSize pixels(int(std::lround(points.width() * scale)), int(std::lround(points.height() * scale)));
    // With empty bounds the image stays as it was; touchesEnded still clears the path afterwards.
    if (pixels.isEmpty()) return;
    QImage context(pixels, QImage::Format_RGB32);  // opaque
    context.fill(Qt::white);
    {
        // The painter lives in its own block so it finishes with the image before the image is
        // moved out below.
        QPainter painter(&context);
        painter.setRenderHint(QPainter::Antialiasing);
        // Scaling the painter lets both the old image and the path be drawn in points.
        painter.scale(scale, scale);
        if (!incrementalImage_.isNull())
            painter.drawImage(QRectF(QPointF(0, 0), incrementalImage_.size()), incrementalImage_.uprightBitmap());
        strokePath(painter);
    }
    // The new image has a new cache key, which makes paintEvent rebuild display_.
    incrementalImage_ = platform::PlatformImage(std::move(context), scale);
}

void DrawingView::paintEvent(QPaintEvent*) {
    const QRectF own = bounds();
    // Empty bounds would divide by zero in the scale below.
    if (own.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The image scaled to the widget once per image and zoom, not at every live segment.
    if (!incrementalImage_.isNull()) {
        const qint64 key = incrementalImage_.bitmap().cacheKey();
        if (key != displayKey_ || display_.size() != size()) {
            display_ = QPixmap::fromImage(
                incrementalImage_.uprightBitmap().scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            displayKey_ = key;
        }
        painter.drawPixmap(0, 0, display_);
    }
    // Maps own coordinates to widget pixels; for example, bounds 400 wide in a widget 200 wide
    // give 0.5.
    painter.scale(width() / own.width(), height() / own.height());
    strokePath(painter);
}

QPointF DrawingView::ownLocation(const QPointF& widgetPosition) const {
    const QRectF own = bounds();
    // A widget of zero size returns the position unchanged rather than dividing by zero.
    if (width() <= 0 || height() <= 0) return widgetPosition;
    // This is the inverse of paintEvent's scale; for example, widget x 100 with own width 400 and
    // widget width 200 gives 200.
    return QPointF(widgetPosition.x() * own.width() / width(), widgetPosition.y() * own.height() / height());
}

void DrawingView::mousePressEvent(QMouseEvent* event) {
    // Only the left button starts a stroke, and a second press during a stroke is ignored.
    if (event->button() != Qt::LeftButton || tracking_) return;
    tracking_ = true;
    touchesBegan(ownLocation(event->position()));
    event->accept();
}

void DrawingView::mouseMoveEvent(QMouseEvent* event) {
    // Moves with no stroke under way, such as hovering, are ignored.
    if (!tracking_) return;
    touchesMoved(ownLocation(event->position()));
    event->accept();
}

void DrawingView::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing any other button does not end the stroke.
    if (event->button() != Qt::LeftButton || !tracking_) return;
    tracking_ = false;
    touchesEnded(ownLocation(event->position()));
    event->accept();
}
