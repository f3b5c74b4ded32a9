#pragma once
// A scrolling and zooming area: one zoom view inside a content area, a zoom scale between a
// minimum and a maximum, a content size, content insets and a content offset, with callbacks
// for every zoom step and the end of a zoom. Ctrl+wheel (or a pinch) zooms around the pointer
// (the fingers), the wheel scrolls (sideways when the content is no higher than the view). A
// scroll view that scrolls by drag follows a press dragged along its scrolling direction, over
// its subviews too, as a touch scroll view follows a finger.
#include "platform/ui/view.h"

#include <QMarginsF>
#include <QPointer>
#include <chrono>
#include <functional>

namespace ui {

class ScrollView : public View {
    Q_OBJECT
    Q_PROPERTY(qreal zoomScale READ zoomScale WRITE setZoomScaleValue)

public:
    explicit ScrollView(const QRectF& frame = {}, QWidget* parent = nullptr);

    // The view the scroll view zooms; it is laid at the content origin, scaled by the zoom.
    View* zoomView() const { return zoomView_; }
    void setZoomView(View* view);
    // The area the zoom view lives in (subviews of the scrolled content go here).
    View* contentView() const { return content_; }

    qreal zoomScale() const { return zoom_; }
    void setZoomScale(qreal scale, bool animated = false);
    void setZoomScaleValue(qreal scale);
    qreal minimumZoomScale() const { return minZoom_; }
    void setMinimumZoomScale(qreal scale) { minZoom_ = scale; }
    qreal maximumZoomScale() const { return maxZoom_; }
    void setMaximumZoomScale(qreal scale) { maxZoom_ = scale; }
    bool pinchEnabled() const { return pinch_; }
    void setPinchEnabled(bool enabled) { pinch_ = enabled; }

    QSizeF contentSize() const { return contentSize_; }
    void setContentSize(const QSizeF& size);
    QMarginsF contentInset() const { return inset_; }
    void setContentInset(const QMarginsF& inset);
    QPointF contentOffset() const { return offset_; }
    void setContentOffset(const QPointF& offset);

    // True while a wheel scroll of this view goes on (its last turn a moment ago): the views
    // inside leave the wheel to it, so that a picker brought under the pointer does not turn.
    bool isWheelScrolling() const;

    // A drag that first travels along a direction the content scrolls in scrolls it, wherever it
    // began: the pressed subview gets a PressCancelledEvent and no release. A drag that first
    // travels across stays with the subview.
    bool scrollsByDrag() const { return scrollsByDrag_; }
    void setScrollsByDrag(bool enabled);

    std::function<void()> didZoom;
    std::function<void(qreal scale)> didEndZooming;

protected:
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class DragState { None, Pending, Scrolling };
    void cancelPress();
    void layoutContent();
    QPointF maximumOffset() const;
    QPointF clampedOffset(const QPointF& offset) const;
    // Zooms to the scale keeping the content under the point (in this view) in place.
    void zoomAround(qreal scale, const QPointF& at);
    void zoomBy(qreal factor, const QPointF& at);

    std::chrono::steady_clock::time_point lastWheelScroll_{};
    QPointer<View> zoomView_;
    View* content_;
    qreal zoom_ = 1.0, minZoom_ = 1.0, maxZoom_ = 1.0;
    bool pinch_ = true;
    QSizeF contentSize_;
    QMarginsF inset_;
    QPointF offset_;
    bool scrollsByDrag_ = false;
    DragState drag_ = DragState::None;
    QPointF dragFrom_, offsetAtPress_;
    QPointer<QWidget> pressed_;
};

}  // namespace ui
