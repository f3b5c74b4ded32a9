/*
 * Maps a horizontal press or drag to a value between the minimum and the maximum, and draws a
 * track, a filled part up to the thumb and a round thumb. A press sets the value at once and
 * starts tracking. Each move while tracking sets the value again and emits valueChanged. The
 * release emits editingEnded once with the final value. valueAt and paintEvent leave half the
 * thumb's width free at each end, so a value maps to the same x in both.
 */
#include "app/my_slider.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

MySlider::MySlider(const QRectF& frame, QWidget* parent) : ui::Control(frame, parent) {}

void MySlider::setValue(float value, bool) {
    // Clamping between the lower and the higher of the two bounds still works when the minimum is
    // set above the maximum. The animated flag is ignored, and valueChanged is emitted even when
    // the value does not change.
    value_ = std::clamp(value, std::min(min_, max_), std::max(min_, max_));
    update();
    emit valueChanged(value_);
}

void MySlider::setEnabled(bool enabled) {
    setAlpha(enabled ? 1.0 : 0.5);
    ui::Control::setEnabled(enabled);
    update();
}

float MySlider::valueAt(float x) const {
    const float w = float(frame().width());
    const float t = thumbWidth_;
    // A slider no wider than its thumb has no track to map onto: it takes the minimum.
    if (w - t <= 0.0f) return min_;
    // With width 228 and thumb 28, x = 14 gives the minimum and x = 214 gives the maximum; on a 0
    // to 1 range, x = 114 gives (114 - 14) / 200 = 0.5. Points beyond the ends map outside the
    // range, and setValue clamps them.
    return min_ + (max_ - min_) * (x - t / 2) / (w - t);
}

bool MySlider::beginTracking(float x) {
    setValue(valueAt(x), true);
    return true;
}

void MySlider::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled()) return;
    tracking_ = beginTracking(float(event->position().x()));
    event->accept();
}

void MySlider::mouseMoveEvent(QMouseEvent* event) {
    if (tracking_) setValue(valueAt(float(event->position().x())), false);
    event->accept();
}

void MySlider::mouseReleaseEvent(QMouseEvent* event) {
    if (tracking_) emit editingEnded(value_);
    tracking_ = false;
    event->accept();
}

void MySlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal t = thumbWidth_, w = width(), h = height();
    const qreal range = max_ - min_;
    const qreal f = range != 0 ? (value_ - min_) / range : 0;
    // The thumb centre runs from t/2 at the minimum to w - t/2 at the maximum, the inverse of
    // valueAt. An empty range draws the thumb at the minimum.
    const qreal cx = t / 2 + f * std::max<qreal>(w - t, 0);
    const bool enabled = isEnabled();
    painter.setPen(Qt::NoPen);
    painter.setBrush(enabled ? QColor(200, 200, 205) : QColor(222, 222, 224));
    painter.drawRoundedRect(QRectF(t / 2, h / 2 - 2, std::max<qreal>(w - t, 0), 4), 2, 2);
    painter.setBrush(enabled ? QColor(0, 122, 255) : QColor(170, 170, 175));
    painter.drawRoundedRect(QRectF(t / 2, h / 2 - 2, cx - t / 2, 4), 2, 2);
    painter.setBrush(enabled ? QColor(Qt::white) : QColor(240, 240, 242));
    painter.setPen(QPen(QColor(0, 0, 0, enabled ? 60 : 30), 1));
    painter.drawEllipse(QPointF(cx, h / 2), t / 2 - 1, t / 2 - 1);
}
