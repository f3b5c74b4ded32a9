/*
 * Shows a message in a rounded coloured box laid across its container below a target view, then
 * fades it out and deletes it. presentPointingAtView measures and places the box and, when
 * tap-anywhere is set, watches every application event. A press, the auto-dismiss timer or a
 * direct call all end in dismissAnimated, which deletes the bubble, so each bubble is shown once.
 */
#include "platform/ui/tip_bubble.h"

#include "platform/ui/animation.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <algorithm>

namespace ui {

TipBubble::TipBubble(const QString& message, QWidget* parent) : Label(QRectF(), parent) {
    setObjectName("tipBubble");
    setText(message);
    setTextColor(Qt::black);
    setAlignment(Qt::AlignCenter);
    // Zero lines lets the text wrap as far as it needs, so sizeToFit below finds its full height.
    setNumberOfLines(0);
    hide();
}

void TipBubble::autoDismissAnimated(bool animated, double seconds) {
    if (!autoDismiss_) {
        autoDismiss_ = new QTimer(this);
        autoDismiss_->setSingleShot(true);
    }
    // Dropping the old connection lets a later call replace the delay and the animated flag
    // instead of adding a second dismissal.
    autoDismiss_->disconnect();
    connect(autoDismiss_, &QTimer::timeout, this, [this, animated] { dismissAnimated(animated); });
    autoDismiss_->start(int(seconds * 1000));
}

void TipBubble::presentPointingAtView(QWidget* target, QWidget* container, bool animated) {
    if (!container) return;
    if (parentWidget() != container) setParent(container);
    const QRect area = target ? QRect(target->mapTo(container, QPoint(0, 0)), target->size()) : container->rect();
    // With a container 400 wide and padding 50 the box is 300 wide, never under 80. The text is
    // measured 24 narrower and the box is 24 taller than it, leaving 12 on each side.
    const qreal width = std::max<qreal>(container->width() - 2 * sidePadding_, 80);
    setFrame(QRectF(0, 0, width - 24, 10));
    sizeToFit();
    const QSizeF text = bounds().size();
    const QSizeF box(width, text.height() + 24);
    // The clamp keeps the box inside the container's height; a box taller than the container sits
    // at the top.
    const qreal y = std::clamp<qreal>(area.bottom() + topMargin_, 0, std::max<qreal>(container->height() - box.height(), 0));
    setFrame(QRectF(sidePadding_, y, box.width(), box.height()));
    presented_ = true;
    if (dismissTapAnywhere_) qApp->installEventFilter(this);
    show();
    raise();
    if (animated) {
        setAlpha(0);
        Animate(0.25, {{this, "alpha", 1.0}});
    }
}

void TipBubble::dismissAnimated(bool animated) {
    if (!presented_) return;
    presented_ = false;
    qApp->removeEventFilter(this);
    if (autoDismiss_) autoDismiss_->stop();
    if (!animated) {
        hide();
        deleteLater();
        return;
    }
    // The fade may outlive the bubble, so the callback checks that it still exists.
    QPointer<TipBubble> self(this);
    Animate(0.25, {{this, "alpha", 0.0}}, [self](bool) {
        if (!self) return;
        self->hide();
        self->deleteLater();
    });
}

void TipBubble::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background_);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
    painter.end();
    Label::paintEvent(event);
}

bool TipBubble::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the application, the filter sees presses on any widget and always lets the
    // event go on.
    if (presented_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin)) {
        dismissAnimated(true);
        if (delegate_) delegate_->popTipViewWasDismissedByUser(this);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace ui
