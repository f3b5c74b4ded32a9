#pragma once
// The brush view: shows an image and lets one finger (the mouse) paint smooth strokes into it.
// Strokes are smoothed into chains of cubic segments while the finger moves, drawn live over the
// image and burnt into the image when the finger lifts.
#include "platform/image/platform_image.h"
#include "platform/ui/view.h"

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <cstdint>
#include <optional>

class drawingViewDelegate {
public:
    virtual ~drawingViewDelegate() = default;
    // A stroke has ended.
    virtual void NotifyAboutChanges() = 0;
};

class DrawingView : public ui::View {
    Q_OBJECT
public:
    explicit DrawingView(const QRectF& frame = {}, QWidget* parent = nullptr);

    void Construct();
    // The line width of the whole path, the part of the current stroke already drawn included.
    void setBrushSize(float size);
    float brushSize() const { return lineWidth_; }
    void setBrushColor(const QColor& color) { color_ = color; }
    std::optional<QColor> brushColor() const { return color_; }

    // The stroke, with locations in the view's own coordinates (the points of its image).
    void touchesBegan(const QPointF& location);
    void touchesMoved(const QPointF& location);
    void touchesEnded(const QPointF& location);
    void touchesCancelled(const QPointF& location);

    // Burns the current path into incrementalImage.
    void drawBitmap();

    const QPainterPath& path() const { return path_; }
    const platform::PlatformImage& incrementalImage() const { return incrementalImage_; }
    void setIncrementalImage(const platform::PlatformImage& image);
    bool interactive() const { return interactive_; }
    void setInteractive(bool interactive) { interactive_ = interactive; }
    bool wasChanged() const { return wasChanged_; }
    void setWasChanged(bool changed) { wasChanged_ = changed; }
    drawingViewDelegate* delegate() const { return delegate_; }
    void setDelegate(drawingViewDelegate* delegate) { delegate_ = delegate; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void strokePath(QPainter& painter) const;
    // A widget position in the view's own coordinates (the widget is the bounds times the scale).
    QPointF ownLocation(const QPointF& widgetPosition) const;

    QPainterPath path_;
    float lineWidth_ = 20;
    QPointF pts[5];
    uint32_t ctr = 0;
    std::optional<QColor> color_;
    bool interactive_ = true;
    bool wasChanged_ = false;
    bool tracking_ = false;
    platform::PlatformImage incrementalImage_;
    drawingViewDelegate* delegate_ = nullptr;
    QPixmap display_;  // incrementalImage_ at the widget's size
    qint64 displayKey_ = 0;
};
