/*
 * Shows a capture session's newest frame by polling the session every 33 ms and redrawing only
 * when its frame number changes. The frame is drawn aspect-fit and centred on black at the layer's
 * opacity, and frameRect also places the points that are mapped to the camera's point of interest.
 */
#include "platform/capture/preview_layer.h"

#include <QPainter>
#include <QTimer>
#include <algorithm>

namespace capture {

VideoPreviewLayer::VideoPreviewLayer(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    // paintEvent fills the whole widget black before drawing, so Qt can skip erasing the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    timer_->setInterval(33);
    connect(timer_, &QTimer::timeout, this, &VideoPreviewLayer::poll);
}

void VideoPreviewLayer::setSession(Session* session) {
    session_ = session;
    // Clearing the frame and the shown number lets the next poll take the new session's frame, but
    // only once its frame number differs from 0.
    frame_ = QImage();
    shownNumber_ = 0;
    if (session_)
        timer_->start();
    else
        timer_->stop();
    update();
}

void VideoPreviewLayer::setOpacity(qreal opacity) {
    opacity_ = std::clamp(opacity, 0.0, 1.0);
    update();
}

void VideoPreviewLayer::poll() {
    if (!session_ || session_->frameNumber() == shownNumber_) return;
    shownNumber_ = session_->frameNumber();
    frame_ = session_->latestFrame();
    update();
}

QRectF VideoPreviewLayer::frameRect() const {
    const QSizeF bounds = size();
    if (frame_.isNull() || bounds.isEmpty()) return QRectF(QPointF(0, 0), bounds);
    // Example: a 1280 x 720 frame in an 800 x 600 widget fits as 800 x 450 and is placed 75 pixels
    // down.
    const QSizeF fitted = QSizeF(frame_.size()).scaled(bounds, Qt::KeepAspectRatio);
    return QRectF(QPointF((bounds.width() - fitted.width()) / 2, (bounds.height() - fitted.height()) / 2), fitted);
}

QPointF VideoPreviewLayer::captureDevicePointOfInterestForPoint(QPointF point) const {
    const QRectF r = frameRect();
    if (r.isEmpty()) return QPointF(0.5, 0.5);
    // Clamping maps points in the black bars to the nearest edge of the frame.
    const double nx = std::clamp((point.x() - r.x()) / r.width(), 0.0, 1.0);
    const double ny = std::clamp((point.y() - r.y()) / r.height(), 0.0, 1.0);
    // The camera's frame is landscape with its top-left at the top-left of a landscape-right view.
    switch (connection_.videoOrientation()) {
    case 2: return QPointF(1 - ny, nx);      // portrait upside down
    case 3: return QPointF(nx, ny);          // landscape right
    case 4: return QPointF(1 - nx, 1 - ny);  // landscape left
    // Example: in the default portrait case, the top-right corner of the fitted frame gives nx 1
    // and ny 0, so the camera point is (0, 0).
    default: return QPointF(ny, 1 - nx);     // portrait
    }
}

void VideoPreviewLayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (frame_.isNull()) return;
    painter.setOpacity(opacity_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(frameRect(), frame_);
}

}  // namespace capture
