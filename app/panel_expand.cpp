/*
 * Holds an inner view the size of the panel and slides it to show or hide the panel's contents.
 * setState turns down a request for the current state and any change within half a second of the
 * last accepted one. It then tells the delegate how far the views to the right should move, and
 * animates. From state 0 the panel opens to its full width. From any other state it closes to a
 * 2-point sliver. state_ and the delegate's stateWasChanged follow only when the slide finishes.
 * The open width and height are fixed from the frame given to the constructor.
 */
#include "app/panel_expand.h"

#include "platform/foundation/log.h"
#include "platform/ui/animation.h"

PanelExpand::PanelExpand(const QRectF& frame, QWidget* parent)
    : ui::View(frame, parent), width_(float(frame.width())), height_(float(frame.height())) {
    setAttribute(Qt::WA_NoSystemBackground);
    innerPanel_ = new ui::View(QRectF(0, 0, width_, height_), this);
    innerPanel_->setObjectName("innerPanel");
    addSubview(innerPanel_);
    // Subviews are clipped to the panel's bounds: a QWidget never draws outside its parent.
}

void PanelExpand::setState(int newState, bool Animated) {
    const int current = state_;
    if (newState == current) {
        platform::Log("collapsedPanel:the same state");
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (timeElasped) {
        const double seconds = std::chrono::duration<double>(now - *timeElasped).count();
        platform::LogF("tiem from last click=%f", seconds);
        if (seconds < 0.5) {
            platform::Log("too frequently clicks");
            return;
        }
    }
    // The time is stored only for changes that pass both checks, so a rejected click does not
    // lengthen the wait.
    timeElasped = now;
    // Any animation still on the inner view is removed before the new one is added.
    ui::RemoveAllAnimations(innerPanel_);
    const float duration = Animated ? 0.4f : 0.0f;
    const QRectF f = frame();
    if (delegate_) {
        // When the current state is 1, moveWidth is negative: width 200 gives -198, the width less
        // the 2-point sliver. From any other state it is +198. rightBound is the panel's right
        // edge before this change.
        const float moveWidth = (width_ - 2) * (current == 1 ? -1.0f : 1.0f);
        delegate_->moveRightViews(this, newState, moveWidth, float(f.x() + f.width()), duration);
    }
    // The completion blocks hold a guarded pointer, so a panel destroyed mid-slide is not touched.
    // An animation that did not finish leaves state_ and the delegate untouched.
    QPointer<PanelExpand> self(this);
    if (current == 0) {
        innerPanel_->setAlpha(1);
        // The panel regains its full width and the inner view becomes visible before the slide, so
        // the contents are seen sliding in.
        setFrame(QRectF(f.x(), f.y(), width_, f.height()));
        ui::Animate(duration, {{innerPanel_, "center", QPointF(width_ / 2, height_ / 2)}}, [self, newState](bool finished) {
            if (!self || !finished) return;
            self->state_ = newState;
            if (self->delegate_) self->delegate_->stateWasChanged(self, newState);
        });
    } else {
        // The inner view slides left until only its last 2 points show. The panel shrinks to 2
        // points and the inner view turns transparent only after that, so the slide stays visible
        // while it runs.
        ui::Animate(duration, {{innerPanel_, "center", QPointF(width_ / 2 - (width_ - 2), height_ / 2)}},
                    [self, newState](bool finished) {
                        if (!self || !finished) return;
                        const QRectF now = self->frame();
                        self->setFrame(QRectF(now.x(), now.y(), 2, now.height()));
                        self->innerPanel_->setAlpha(0);
                        self->state_ = newState;
                        if (self->delegate_) self->delegate_->stateWasChanged(self, newState);
                    });
    }
}
