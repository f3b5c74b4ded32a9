#pragma once
// A slider that jumps to the touched value instead of waiting for a drag of its thumb.
#include "platform/ui/controls.h"

class MySlider : public ui::Control {
    Q_OBJECT
    Q_PROPERTY(float value READ value WRITE setValueDirect)
public:
    explicit MySlider(const QRectF& frame = {}, QWidget* parent = nullptr);

    float value() const { return value_; }
    // Keeps the value within the range; animated moves the thumb over a short time.
    void setValue(float value, bool animated);
    void setValueDirect(float value);
    float minimumValue() const { return min_; }
    void setMinimumValue(float value) { min_ = value; }
    float maximumValue() const { return max_; }
    void setMaximumValue(float value) { max_ = value; }
    // Width of the thumb's picture (0 without one).
    float thumbImageWidth() const { return thumbWidth_; }
    void setThumbImageWidth(float width) { thumbWidth_ = width; }

    // The touch began at x in the slider's own coordinates; returns true to go on tracking.
    bool beginTracking(float x);

signals:
    void valueChanged(float value);
    void editingEnded(float value);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    float valueAt(float x) const;
    float value_ = 0, min_ = 0, max_ = 1, thumbWidth_ = 28;
    bool tracking_ = false;
};
