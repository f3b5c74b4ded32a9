#include "platform/ui/scroll_view.h"

#include "platform/ui/animation.h"

#include <QApplication>
#include <QGestureEvent>
#include <QMouseEvent>
#include <QPinchGesture>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace ui {

ScrollView::ScrollView(const QRectF& frame, QWidget* parent) : View(frame, parent), content_(new View(this)) {
    content_->setObjectName("scrollContent");
    grabGesture(Qt::PinchGesture);
    layoutContent();
}

void ScrollView::setZoomView(View* view) {
    zoomView_ = view;
    if (view) content_->addSubview(view);
    layoutContent();
}

void ScrollView::setZoomScale(qreal scale, bool animated) {
    scale = std::clamp(scale, std::min(minZoom_, maxZoom_), std::max(minZoom_, maxZoom_));
    if (animated) {
        Animate(0.3, {{this, "zoomScale", scale}}, [this, scale](bool finished) {
            if (finished && didEndZooming) didEndZooming(scale);
        });
        return;
    }
    setZoomScaleValue(scale);
}

void ScrollView::setZoomScaleValue(qreal scale) {
    zoom_ = scale;
    if (zoomView_) {
        const QSizeF size = zoomView_->bounds().size() * scale;
        zoomView_->setTransformScale(scale);
        zoomView_->setCenter(QPointF(size.width() / 2, size.height() / 2));
        contentSize_ = size;
    }
    layoutContent();
    if (didZoom) didZoom();
    // Content that shrank keeps its offset within reach (the zoom callback may set new insets).
    const QPointF within = clampedOffset(offset_);
    if (within != offset_) setContentOffset(within);
}

void ScrollView::setContentSize(const QSizeF& size) {
    contentSize_ = size;
    layoutContent();
}

void ScrollView::setContentInset(const QMarginsF& inset) {
    inset_ = inset;
    layoutContent();
}

void ScrollView::setContentOffset(const QPointF& offset) {
    offset_ = offset;
    layoutContent();
}

void ScrollView::layoutContent() {
    const QSizeF size(std::max(contentSize_.width(), 1.0), std::max(contentSize_.height(), 1.0));
    content_->setFrame(QRectF(QPointF(inset_.left() - offset_.x(), inset_.top() - offset_.y()), size));
}

// The content lies at (inset - offset): offset 0 shows it at its inset, the largest offset
// shows its far edge at the far inset.
QPointF ScrollView::maximumOffset() const {
    return QPointF(std::max(0.0, contentSize_.width() + inset_.left() + inset_.right() - bounds().width()),
                   std::max(0.0, contentSize_.height() + inset_.top() + inset_.bottom() - bounds().height()));
}

QPointF ScrollView::clampedOffset(const QPointF& offset) const {
    const QPointF most = maximumOffset();
    return QPointF(std::clamp(offset.x(), 0.0, most.x()), std::clamp(offset.y(), 0.0, most.y()));
}

void ScrollView::zoomAround(qreal scale, const QPointF& at) {
    // The point of the content under `at` stays under it, as far as the content can scroll.
    const QPointF topLeft(inset_.left(), inset_.top());
    const QPointF content = (at + offset_ - topLeft) / (zoom_ > 0 ? zoom_ : 1.0);
    setZoomScale(scale);  // the zoom callback may set new insets
    setContentOffset(clampedOffset(content * zoom_ + QPointF(inset_.left(), inset_.top()) - at));
}

void ScrollView::zoomBy(qreal factor, const QPointF& at) {
    zoomAround(zoom_ * factor, at);
    if (didEndZooming) didEndZooming(zoom_);
}

void ScrollView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        // A notch (120) zooms by a tenth; a fine wheel's smaller steps by as much less.
        const int delta = event->angleDelta().y();
        if (pinch_ && delta != 0) zoomBy(std::pow(1.1, delta / 120.0), event->position());
        event->accept();
        return;
    }
    QPointF delta = -QPointF(event->angleDelta()) / 2.0;
    const QPointF most = maximumOffset();
    // Content that only scrolls sideways takes the vertical wheel sideways.
    if (most.y() <= 0 && most.x() > 0 && delta.x() == 0) delta = QPointF(delta.y(), 0);
    setContentOffset(clampedOffset(offset_ + delta));
    lastWheelScroll_ = std::chrono::steady_clock::now();
    event->accept();
}

bool ScrollView::isWheelScrolling() const {
    constexpr std::chrono::milliseconds kWheelPause(400);  // longer than the gap between notches
    return lastWheelScroll_ != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - lastWheelScroll_ < kWheelPause;
}

void ScrollView::setScrollsByDrag(bool enabled) {
    if (enabled == scrollsByDrag_) return;
    scrollsByDrag_ = enabled;
    // The application's filter sees a press before the subview under it takes it.
    if (enabled)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
    drag_ = DragState::None;
}

bool ScrollView::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease)
        return false;
    // Only the window system's delivery: the copies Qt passes on to parents are not spontaneous.
    if (!event->spontaneous() || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        drag_ = DragState::None;
        if (!IsLeftPress(event) || !isVisible() || !isEnabled() || (widget != this && !isAncestorOf(widget)))
            return false;
        drag_ = DragState::Pending;
        dragFrom_ = mouse->globalPosition();
        offsetAtPress_ = offset_;
        pressed_ = widget;
        return false;
    case QEvent::MouseMove: {
        if (drag_ == DragState::None) return false;
        if (!(mouse->buttons() & Qt::LeftButton)) {
            drag_ = DragState::None;
            return false;
        }
        const QPointF moved = mouse->globalPosition() - dragFrom_;
        if (drag_ == DragState::Pending) {
            if (moved.manhattanLength() < kDragStartDistance) return false;
            const QPointF most = maximumOffset();
            const bool along = std::abs(moved.x()) >= std::abs(moved.y()) ? most.x() > 0 : most.y() > 0;
            if (!along) {
                drag_ = DragState::None;
                return false;
            }
            drag_ = DragState::Scrolling;
            cancelPress();
        }
        setContentOffset(clampedOffset(offsetAtPress_ - moved));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        const bool scrolled = drag_ == DragState::Scrolling;
        drag_ = DragState::None;
        return scrolled;  // a scrolling drag's release is no tap of what it ends over
    }
    default:
        return false;
    }
}

void ScrollView::cancelPress() {
    for (QWidget* w = pressed_; w && w != this; w = w->parentWidget()) {
        PressCancelledEvent cancelled;
        QCoreApplication::sendEvent(w, &cancelled);
    }
    pressed_ = nullptr;
}

bool ScrollView::event(QEvent* event) {
    if (event->type() == QEvent::Gesture && pinch_) {
        auto* gesture = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(gesture->gesture(Qt::PinchGesture))) {
            zoomAround(zoom_ * pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
            if (pinch->state() == Qt::GestureFinished && didEndZooming) didEndZooming(zoom_);
            return true;
        }
    }
    return View::event(event);
}

}  // namespace ui
