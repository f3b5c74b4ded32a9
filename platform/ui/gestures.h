#pragma once
// Gesture recognizers over mouse and touch input: a one-finger pan with translation and
// velocity, and taps of a given count, where a single tap may wait for a double tap to fail.
#include <QElapsedTimer>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <functional>

class QTimer;

namespace ui {

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

class GestureRecognizer : public QObject {
    Q_OBJECT
public:
    explicit GestureRecognizer(QObject* parent = nullptr) : QObject(parent) {}
    // Watches the view's input; the view owns the recognizer from then on.
    void attach(QWidget* view);
    QWidget* view() const { return view_; }
    GestureState state() const { return state_; }
    std::function<void(GestureRecognizer&)> action;
    QObject* delegate = nullptr;

protected:
    void fire(GestureState state);
    QPointer<QWidget> view_;
    GestureState state_ = GestureState::Possible;
};

class PanGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    using GestureRecognizer::GestureRecognizer;
    int minimumNumberOfTouches = 1;
    int maximumNumberOfTouches = 1;
    // Translation since the pan began, in the coordinates of the given view.
    QPointF translationInView(QWidget* in) const;
    void setTranslation(const QPointF& translation, QWidget* in);
    // Points per second in the given view's coordinates.
    QPointF velocityInView(QWidget* in) const;

    // Drives the recognizer directly (tests): positions in the attached view's coordinates.
    void simulate(GestureState state, const QPointF& position, const QPointF& velocity);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointF start_, last_, velocity_;
    QElapsedTimer clock_;
    bool pressed_ = false;
};

class TapGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    using GestureRecognizer::GestureRecognizer;
    int numberOfTapsRequired = 1;
    // This recognizer fires only once the other has failed to recognize.
    void requireGestureRecognizerToFail(TapGestureRecognizer* other);
    // Drives one tap directly (tests).
    void simulateTap();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // pressStamp: the time stamp of the tap's press, which every recognizer of the view sees.
    void tapped(ulong pressStamp);
    void recognized();
    QPointer<TapGestureRecognizer> mustFail_;
    QPointer<TapGestureRecognizer> waiting_;
    QTimer* timer_ = nullptr;
    int taps_ = 0;
    QElapsedTimer lastTap_;
    QPointF pressAt_;
    ulong pressStamp_ = 0;
    ulong pendingPress_ = 0;          // the press of the tap waiting for the multi-tap to fail
    ulong failedPress_ = ~0UL;        // the last press of a multi-tap that recognized
    bool pressed_ = false;
    bool moved_ = false;  // a press that travelled is a drag, never a tap
};

// A press held in place: Began once it has lasted the minimum duration, Ended at the release,
// which then is no click for the view.
class LongPressGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    explicit LongPressGestureRecognizer(QObject* parent = nullptr);
    double minimumPressDuration = 0.5;  // seconds
    qreal allowableMovement = 10;       // points
    // Drives one long press directly (tests).
    void simulateLongPress();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTimer* timer_;
    QPointF pressAt_;
};

}  // namespace ui
