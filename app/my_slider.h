#pragma once
// A slider that jumps to the touched value instead of waiting for a drag of its thumb.
#include "platform/ui/controls.h"

class MySlider : public ui::Control {
    Q_OBJECT
public:
    explicit MySlider(const QRectF& frame = {}, QWidget* parent = nullptr);

    float value() const { return value_; }
    // Keeps the value within the range. The value and the thumb change at once, animated or
    // not, so whoever reads the value right after a touch gets the value the thumb shows.
    void setValue(float value, bool animated);
    // Disabled, the slider is drawn greyed and at half opacity, like the other controls.
    void setEnabled(bool enabled) override;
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
