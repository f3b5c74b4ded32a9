#include "platform/ui/view.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace ui {

QEvent::Type PressCancelledEvent::eventType() {
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

bool IsLeftPress(const QEvent* event) {
    return (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
           static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
}

View::View(QWidget* parent) : QWidget(parent) {}

View::View(const QRectF& frame, QWidget* parent) : QWidget(parent) { setFrame(frame); }

QRectF View::frame() const {
    QSizeF size = boundsSize_ * scale_;
    if (rotation_ != 0) {
        const qreal c = std::abs(std::cos(rotation_)), s = std::abs(std::sin(rotation_));
        size = QSizeF(c * size.width() + s * size.height(), s * size.width() + c * size.height());
    }
    return QRectF(center_.x() - size.width() / 2, center_.y() - size.height() / 2, size.width(), size.height());
}

void View::setFrame(const QRectF& frame) {
    // With a transform the frame sets the centre and the bounds whose turned box it is.
    QSizeF size = frame.size();
    if (rotation_ != 0) {
        const qreal c = std::abs(std::cos(rotation_)), s = std::abs(std::sin(rotation_));
        const qreal det = c * c - s * s;
        if (std::abs(det) > 1e-6)
            size = QSizeF((c * size.width() - s * size.height()) / det, (c * size.height() - s * size.width()) / det);
        else
            size = boundsSize_ * scale_;  // a turn of 45 degrees: the box does not tell the bounds
    }
    boundsSize_ = scale_ != 0 ? size / scale_ : size;
    center_ = frame.center();
    applyGeometry();
}

void View::setBoundsSize(const QSizeF& size) {
    boundsSize_ = size;
    applyGeometry();
}

void View::setCenter(const QPointF& center) {
    center_ = center;
    applyGeometry();
}

void View::setTransformScale(qreal scale) {
    scale_ = scale;
    applyGeometry();
}

void View::setTransformRotation(qreal radians) {
    rotation_ = radians;
    applyGeometry();
}

void View::setTransformIdentity() {
    scale_ = 1.0;
    rotation_ = 0.0;
    applyGeometry();
}

void View::setAlpha(qreal alpha) {
    alpha_ = std::clamp<qreal>(alpha, 0.0, 1.0);
    if (alpha_ >= 1.0) {
        if (opacity_) {
            setGraphicsEffect(nullptr);  // deletes the effect
            opacity_ = nullptr;
        }
        return;
    }
    if (!opacity_) {
        opacity_ = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(opacity_);
    }
    opacity_->setOpacity(alpha_);
}

void View::setUserInteractionEnabled(bool enabled) {
    userInteraction_ = enabled;
    setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
}

void View::setBackgroundColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::Window, color);
    setPalette(p);
    setAutoFillBackground(color.alpha() > 0);
}

void View::addSubview(QWidget* view) {
    if (!view) return;
    view->setParent(this);
    view->raise();
    view->show();
}

void View::bringSubviewToFront(QWidget* view) {
    if (view && view->parentWidget() == this) view->raise();
}

void View::sendSubviewToBack(QWidget* view) {
    if (view && view->parentWidget() == this) view->lower();
}

namespace {
// Widgets sit on whole pixels; the view keeps its exact float frame.
QRect PlacedRect(const QRectF& f) {
    return QRect(int(std::lround(f.x())), int(std::lround(f.y())), int(std::lround(f.width())),
                 int(std::lround(f.height())));
}
}  // namespace

void View::applyGeometry() {
    applying_ = true;
    setGeometry(PlacedRect(frame()));
    applying_ = false;
    if (boundsSize_ != laidOutSize_) {
        laidOutSize_ = boundsSize_;
        layoutSubviews();
    }
}

void View::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (applying_) return;
    // A hidden view's resize event arrives late, at its show: the geometry placed from the
    // frame is no new frame.
    const QRect g = geometry();
    if (g == PlacedRect(frame())) return;
    // Resized by a layout or the window system: the new geometry becomes the frame.
    boundsSize_ = QSizeF(g.width(), g.height()) / (scale_ != 0 ? scale_ : 1.0);
    center_ = QRectF(g).center();
    if (boundsSize_ != laidOutSize_) {
        laidOutSize_ = boundsSize_;
        layoutSubviews();
    }
}

}  // namespace ui
