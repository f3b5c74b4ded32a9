#pragma once
// Views with the platform's float geometry: a frame made of a centre and a bounds size, a
// scale transform, a tag, an alpha and a user-interaction flag, laid onto QWidget geometry.
#include <QEvent>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace ui {

// How far a press travels before it is a drag (points, Manhattan length).
constexpr qreal kDragStartDistance = 8.0;

// Sent to a pressed view (and each view between it and the scroll view) when an enclosing scroll
// view takes the press over to scroll: the view forgets the press, whose release it will not get.
class PressCancelledEvent : public QEvent {
public:
    PressCancelledEvent() : QEvent(eventType()) {}
    static QEvent::Type eventType();
};

// A press of the left button: a plain press, or the second press of a double click.
bool IsLeftPress(const QEvent* event);

class View : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QPointF center READ center WRITE setCenter)
    Q_PROPERTY(qreal alpha READ alpha WRITE setAlpha)
    Q_PROPERTY(qreal scale READ transformScale WRITE setTransformScale)
    Q_PROPERTY(qreal rotation READ transformRotation WRITE setTransformRotation)
    Q_PROPERTY(QSizeF boundsSize READ boundsSize WRITE setBoundsSize)

public:
    explicit View(QWidget* parent = nullptr);
    View(const QRectF& frame, QWidget* parent = nullptr);

    // The frame in the parent's coordinates: the box around the bounds scaled and turned about
    // the centre.
    QRectF frame() const;
    void setFrame(const QRectF& frame);
    QRectF bounds() const { return QRectF(QPointF(0, 0), boundsSize_); }
    QSizeF boundsSize() const { return boundsSize_; }
    void setBoundsSize(const QSizeF& size);
    QPointF center() const { return center_; }
    void setCenter(const QPointF& center);
    // A uniform scale transform; 1 is the identity.
    qreal transformScale() const { return scale_; }
    void setTransformScale(qreal scale);
    // A rotation about the centre in radians, applied after the scale; 0 is none. The geometry
    // follows it; the widget itself is drawn upright.
    qreal transformRotation() const { return rotation_; }
    void setTransformRotation(qreal radians);
    // Scale 1 and no rotation.
    void setTransformIdentity();

    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    qreal alpha() const { return alpha_; }
    void setAlpha(qreal alpha);
    bool userInteractionEnabled() const { return userInteraction_; }
    void setUserInteractionEnabled(bool enabled);
    void setBackgroundColor(const QColor& color);

    // Adds a subview on top of the others.
    void addSubview(QWidget* view);
    void bringSubviewToFront(QWidget* view);
    void sendSubviewToBack(QWidget* view);

protected:
    // Called whenever the bounds size changes, from a new frame or from a resize by a layout.
    virtual void layoutSubviews() {}
    void applyGeometry();
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointF center_;
    QSizeF boundsSize_;
    qreal scale_ = 1.0;
    qreal rotation_ = 0.0;
    qreal alpha_ = 1.0;
    int tag_ = 0;
    bool userInteraction_ = true;
    bool applying_ = false;
    QSizeF laidOutSize_;
    QGraphicsOpacityEffect* opacity_ = nullptr;
};

}  // namespace ui
