#pragma once
// A tip bubble: a short message in a coloured box shown over a view, pointing at a target
// view inside it. A tap anywhere dismisses it; it can dismiss itself after a delay.
#include "platform/ui/controls.h"

#include <QColor>
#include <QPointer>
#include <QString>

class QTimer;

namespace ui {

class TipBubble;

class TipBubbleDelegate {
public:
    virtual ~TipBubbleDelegate() = default;
    // The user dismissed the bubble with a tap.
    virtual void popTipViewWasDismissedByUser(TipBubble* bubble) = 0;
};

class TipBubble : public Label {
    Q_OBJECT
public:
    explicit TipBubble(const QString& message, QWidget* parent = nullptr);

    TipBubbleDelegate* delegate() const { return delegate_; }
    void setDelegate(TipBubbleDelegate* delegate) { delegate_ = delegate; }
    void setBackgroundColor(const QColor& color) { background_ = color; }
    QColor backgroundColor() const { return background_; }
    // Space kept free on the left and right of the container.
    void setSidePadding(double padding) { sidePadding_ = padding; }
    // Shift of the bubble from its place below the target (negative: up).
    void setTopMargin(double margin) { topMargin_ = margin; }
    void setDismissTapAnywhere(bool value) { dismissTapAnywhere_ = value; }
    // Starts the timer that dismisses the bubble after the seconds.
    void autoDismissAnimated(bool animated, double seconds);

    // Shows the bubble inside the container, below the target (a view inside the container).
    void presentPointingAtView(QWidget* target, QWidget* container, bool animated);
    void dismissAnimated(bool animated);
    bool isPresented() const { return presented_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TipBubbleDelegate* delegate_ = nullptr;
    QColor background_ = QColor(255, 255, 0);
    double sidePadding_ = 50, topMargin_ = 0;
    bool dismissTapAnywhere_ = false;
    bool presented_ = false;
    QTimer* autoDismiss_ = nullptr;
};

}  // namespace ui
