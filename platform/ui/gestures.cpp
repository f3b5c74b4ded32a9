#include "platform/ui/gestures.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

namespace ui {

namespace {
constexpr qreal kPanStartDistance = 8.0;
}

void GestureRecognizer::attach(QWidget* view) {
    view_ = view;
    setParent(view);
    view->installEventFilter(this);
}

void GestureRecognizer::fire(GestureState state) {
    state_ = state;
    if (action) action(*this);
    if (state == GestureState::Ended || state == GestureState::Cancelled || state == GestureState::Failed)
        state_ = GestureState::Possible;
}

QPointF PanGestureRecognizer::translationInView(QWidget* in) const {
    Q_UNUSED(in);  // the views of the screens share one scale
    return last_ - start_;
}

void PanGestureRecognizer::setTranslation(const QPointF& translation, QWidget* in) {
    Q_UNUSED(in);
    start_ = last_ - translation;
}

QPointF PanGestureRecognizer::velocityInView(QWidget* in) const {
    Q_UNUSED(in);
    return velocity_;
}

void PanGestureRecognizer::simulate(GestureState state, const QPointF& position, const QPointF& velocity) {
    if (state == GestureState::Began) start_ = position;
    last_ = position;
    velocity_ = velocity;
    fire(state);
}

bool PanGestureRecognizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        pressed_ = true;
        start_ = last_ = view_->mapToParent(e->position());
        velocity_ = {};
        clock_.start();
        return false;
    }
    case QEvent::MouseMove: {
        if (!pressed_) return false;
        auto* e = static_cast<QMouseEvent*>(event);
        const QPointF at = view_->mapToParent(e->position());
        const qint64 ms = std::max<qint64>(clock_.restart(), 1);
        velocity_ = (at - last_) * (1000.0 / double(ms));
        last_ = at;
        if (state_ == GestureState::Possible) {
            if ((at - start_).manhattanLength() < kPanStartDistance) return false;
            fire(GestureState::Began);
        } else {
            fire(GestureState::Changed);
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (!pressed_) return false;
        pressed_ = false;
        if (state_ == GestureState::Began || state_ == GestureState::Changed) {
            fire(GestureState::Ended);
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void TapGestureRecognizer::requireGestureRecognizerToFail(TapGestureRecognizer* other) {
    mustFail_ = other;
    if (other) other->waiting_ = this;
}

void TapGestureRecognizer::simulateTap() { tapped(); }

bool TapGestureRecognizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_) return false;
    // Screen positions: a view that follows the pointer (a dragged pane) sees none of the move.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        pressAt_ = static_cast<QMouseEvent*>(event)->globalPosition();
        pressed_ = true;
        moved_ = false;
        break;
    case QEvent::MouseMove:
        if (pressed_ && (static_cast<QMouseEvent*>(event)->globalPosition() - pressAt_).manhattanLength() >= kPanStartDistance)
            moved_ = true;
        break;
    case QEvent::MouseButtonRelease: {
        if (!pressed_) break;
        pressed_ = false;
        const QPointF at = static_cast<QMouseEvent*>(event)->globalPosition();
        if (!moved_ && (at - pressAt_).manhattanLength() < kPanStartDistance) tapped();
        break;
    }
    default:
        break;
    }
    return false;
}

void TapGestureRecognizer::tapped() {
    const int interval = QApplication::doubleClickInterval();
    if (!lastTap_.isValid() || lastTap_.elapsed() > interval) taps_ = 0;
    lastTap_.start();
    ++taps_;
    if (taps_ < numberOfTapsRequired) return;
    taps_ = 0;
    if (waiting_ && waiting_->timer_) {
        // A multi-tap recognized: the single tap waiting for it fails.
        waiting_->timer_->stop();
    }
    if (mustFail_) {
        if (!timer_) {
            timer_ = new QTimer(this);
            timer_->setSingleShot(true);
            connect(timer_, &QTimer::timeout, this, &TapGestureRecognizer::recognized);
        }
        timer_->start(interval);
        return;
    }
    recognized();
}

void TapGestureRecognizer::recognized() { fire(GestureState::Ended); }

LongPressGestureRecognizer::LongPressGestureRecognizer(QObject* parent)
    : GestureRecognizer(parent), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { fire(GestureState::Began); });
}

void LongPressGestureRecognizer::simulateLongPress() {
    fire(GestureState::Began);
    fire(GestureState::Ended);
}

bool LongPressGestureRecognizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        pressAt_ = e->position();
        state_ = GestureState::Possible;
        timer_->start(int(minimumPressDuration * 1000.0 + 0.5));
        return false;
    }
    case QEvent::MouseMove:
        if (timer_->isActive() &&
            (static_cast<QMouseEvent*>(event)->position() - pressAt_).manhattanLength() > allowableMovement)
            timer_->stop();
        return false;
    case QEvent::MouseButtonRelease:
        timer_->stop();
        if (state_ == GestureState::Began) {
            fire(GestureState::Ended);
            return true;  // the long press is not also a click
        }
        return false;
    default:
        return false;
    }
}

}  // namespace ui
