#pragma once
// The video preview layer: shows a session's newest frame, fitted into its bounds (the default
// gravity, aspect fit), at an opacity of its own, and converts a point of the layer into the
// camera's point of interest.
#include "platform/capture/capture_session.h"

#include <QPointF>
#include <QWidget>

class QTimer;

namespace capture {

class VideoPreviewLayer : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
public:
    explicit VideoPreviewLayer(QWidget* parent = nullptr);

    Session* session() const { return session_; }
    void setSession(Session* session);
    // The layer's connection to the session (its video orientation); null without a session.
    Connection* connection() { return session_ ? &connection_ : nullptr; }

    qreal opacity() const { return opacity_; }
    void setOpacity(qreal opacity);

    // The camera's point (each axis 0 to 1, in the camera's landscape frame) under the point of
    // the layer, by the connection's video orientation.
    QPointF captureDevicePointOfInterestForPoint(QPointF point) const;
    // Where the frame is drawn.
    QRectF frameRect() const;
    // The frame shown (tests, screenshots).
    const QImage& shownFrame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void poll();

    Session* session_ = nullptr;
    Connection connection_;
    qreal opacity_ = 1.0;
    QImage frame_;
    uint64_t shownNumber_ = 0;
    QTimer* timer_;
};

}  // namespace capture
