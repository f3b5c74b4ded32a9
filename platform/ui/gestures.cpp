/*
 * Turns the mouse events of an attached view into gesture states through event filters, and each
 * recognizer reports to its action through fire. The pan tracks positions in the parent's
 * coordinates and works out its velocity from the time between moves. The tap counts releases that
 * land near their press within the double-click interval, and the long press starts a timer at the
 * press. A single tap tied to a multi-tap by requireGestureRecognizerToFail holds its recognition
 * on a timer for one interval. It drops the tap if the multi-tap marks the same press as failed in
 * the meantime.
 */
#include "platform/ui/gestures.h"

#include "platform/ui/view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

namespace ui {

namespace {
// Tap and pan use the same threshold, so the move that begins a pan also stops the press from
// counting as a tap.
constexpr qreal kPanStartDistance = kDragStartDistance;
// Presses driven by the tests' simulate calls, told apart from the window system's.
ulong SimulatedPressStamp() {
    // Counts up from half the range, so each simulated press gets a stamp that no earlier
    // simulated press had.
    static ulong next = ~0UL / 2;
    return ++next;
}
}  // namespace

void GestureRecognizer::attach(QWidget* view) {
    view_ = view;
    // Parenting to the view ties the recognizer's lifetime to the view's.
    setParent(view);
    view->installEventFilter(this);
}

void GestureRecognizer::fire(GestureState state) {
    state_ = state;
    // The action sees the new state; an end, cancel or failure then returns to Possible, so
    // state() after the action reads Possible and the next press can start over.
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
    // Moves the start so that the translation now reads the given value: with last (50,20) and
    // translation (0,0), start becomes (50,20), and a move to (55,20) then reads (5,0).
    start_ = last_ - translation;
}

QPointF PanGestureRecognizer::velocityInView(QWidget* in) const {
    Q_UNUSED(in);
    return velocity_;
}

void PanGestureRecognizer::simulate(GestureState state, const QPointF& position, const QPointF& velocity) {
    // Only Began resets the start, so later simulated Changed calls report their translation from
    // the Began position.
    if (state == GestureState::Began) start_ = position;
    last_ = position;
    velocity_ = velocity;
    fire(state);
}

bool PanGestureRecognizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (!IsLeftPress(event)) return false;
        auto* e = static_cast<QMouseEvent*>(event);
        pressed_ = true;
        // Parent coordinates keep the measured travel right even when the pan moves the view under
        // the pointer.
        start_ = last_ = view_->mapToParent(e->position());
        velocity_ = {};
        clock_.start();
        return false;
    }
    case QEvent::MouseMove: {
        if (!pressed_) return false;
        auto* e = static_cast<QMouseEvent*>(event);
        const QPointF at = view_->mapToParent(e->position());
        // At least 1 ms, so two moves in the same millisecond do not divide by zero: 6 points in 4
        // ms gives 1500 points per second.
        const qint64 ms = std::max<qint64>(clock_.restart(), 1);
        velocity_ = (at - last_) * (1000.0 / double(ms));
        last_ = at;
        if (state_ == GestureState::Possible) {
            // Below the threshold the move goes on to the view; from Began onward every move is
            // consumed.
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
        // Only a pan that began ends here and swallows the release; a press that never travelled
        // far enough passes its release on as a click.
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

void TapGestureRecognizer::simulateTap() { tapped(SimulatedPressStamp()); }

bool TapGestureRecognizer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_) return false;
    // Screen positions: a view that follows the pointer (a dragged pane) sees none of the move.
    // The second press of a double click comes as a double-click event: a press all the same.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (!IsLeftPress(event)) break;
        pressAt_ = static_cast<QMouseEvent*>(event)->globalPosition();
        pressStamp_ = static_cast<QMouseEvent*>(event)->timestamp();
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
        // A tap needs both: no move ever beyond the threshold, and a release within it.
        if (!moved_ && (at - pressAt_).manhattanLength() < kPanStartDistance) tapped(pressStamp_);
        break;
    }
    default:
        // A cancelled press is dropped, so its release is no tap.
        if (event->type() == PressCancelledEvent::eventType()) pressed_ = false;
        break;
    }
    return false;
}

void TapGestureRecognizer::tapped(ulong pressStamp) {
    const int interval = QApplication::doubleClickInterval();
    // Taps further apart than the double-click interval start the count again.
    if (!lastTap_.isValid() || lastTap_.elapsed() > interval) taps_ = 0;
    lastTap_.start();
    ++taps_;
    if (taps_ < numberOfTapsRequired) return;
    // Resets after each recognition, so a triple click counts as one double tap and then starts a
    // new count at one.
    taps_ = 0;
    if (waiting_) {
        // A multi-tap recognized: the single tap waiting for it fails, also for this last tap
        // when the single tap hears of it after this recognizer.
        if (waiting_->timer_) waiting_->timer_->stop();
        waiting_->failedPress_ = pressStamp;
    }
    if (mustFail_) {
        // The multi-tap already recognized on this very press, so the single tap drops it at once.
        if (failedPress_ == pressStamp) return;
        if (!timer_) {
            timer_ = new QTimer(this);
            timer_->setSingleShot(true);
            connect(timer_, &QTimer::timeout, this, [this] {
                if (failedPress_ != pendingPress_) recognized();
            });
        }
        // Each new pending tap replaces the earlier one and restarts the one-interval wait; at
        // timeout the tap fires unless the multi-tap has marked that same press as failed.
        pendingPress_ = pressStamp;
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
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (!IsLeftPress(event)) return false;
        auto* e = static_cast<QMouseEvent*>(event);
        pressAt_ = e->position();
        state_ = GestureState::Possible;
        // Seconds are rounded to milliseconds: 0.5 gives 500.
        timer_->start(int(minimumPressDuration * 1000.0 + 0.5));
        return false;
    }
    case QEvent::MouseMove:
        // Moving beyond the allowed distance before the timer fires means no long press; once
        // Began has fired, movement no longer matters.
        if (timer_->isActive() &&
            (static_cast<QMouseEvent*>(event)->position() - pressAt_).manhattanLength() > allowableMovement)
            timer_->stop();
        return false;
    case QEvent::MouseButtonRelease:
        // Stopping the timer here means a press released too early never begins.
        timer_->stop();
        if (state_ == GestureState::Began) {
            fire(GestureState::Ended);
            return true;  // the long press is not also a click
        }
        return false;
    default:
        if (event->type() == PressCancelledEvent::eventType()) {
            timer_->stop();
            // Only a long press that already began reports Cancelled; a pending one is simply
            // dropped.
            if (state_ == GestureState::Began) fire(GestureState::Cancelled);
        }
        return false;
    }
}

}  // namespace ui
