/*
 * Draws and handles input for the small view classes. ImageView places its image by content mode,
 * and Label draws text it keeps itself. Control emits touchUpInside for a left press that is
 * released inside. ProgressView draws a clamped bar that can animate through its "progress"
 * property. BusyOverlay and ActivityIndicatorView both use DrawSpokes and advance a step every 80
 * ms. BusyOverlay covers its parent, swallows input and follows the parent's resizes through an
 * event filter.
 */
#include "platform/ui/controls.h"

#include "platform/ui/animation.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <cmath>

namespace ui {

namespace {
// Twelve spokes around the centre, the newest one at the step fully opaque.
void DrawSpokes(QPainter& painter, QPointF c, qreal inner, qreal outer, QColor colour, int step) {
    for (int i = 0; i < 12; ++i) {
        // The spoke at the step has age 0 and alpha 255; each older spoke loses 18, down to 57 at
        // age 11. For example, with step 3 the spoke i=4 has age (3-4+12)%12 = 11.
        const int age = (step - i + 12) % 12;
        colour.setAlpha(255 - age * 18);
        painter.setPen(QPen(colour, 3.0, Qt::SolidLine, Qt::RoundCap));
        // Spokes are 30 degrees apart, starting to the right; since y grows downward, higher i
        // goes clockwise.
        const qreal a = i * M_PI / 6.0;
        const QPointF d(std::cos(a), std::sin(a));
        painter.drawLine(c + d * inner, c + d * outer);
    }
}
}  // namespace

ImageView::ImageView(const platform::PlatformImage& image, QWidget* parent) : View(parent), image_(image) {
    // The frame takes the image's size at the origin; a null image leaves the frame as View set
    // it.
    if (!image_.isNull()) setFrame(QRectF(QPointF(0, 0), image_.size()));
}

void ImageView::setImage(const platform::PlatformImage& image) {
    image_ = image;
    update();
}

void ImageView::setContentMode(ContentMode mode) {
    mode_ = mode;
    update();
}

void ImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area(0, 0, width(), height());
    const QSizeF size = image_.size();
    QRectF target = area;
    if (mode_ == ContentMode::AspectFit || mode_ == ContentMode::AspectFill || mode_ == ContentMode::Center) {
        qreal s = 1.0;
        // A zero-sized image keeps scale 1 rather than dividing by zero.
        if (size.width() > 0 && size.height() > 0) {
            const qreal sx = area.width() / size.width(), sy = area.height() / size.height();
            // Center keeps scale 1. For an area of 200x100 and an image of 400x100, sx=0.5 and
            // sy=1: AspectFit draws 200x50 at y 25, and AspectFill draws 400x100 at x -100.
            s = mode_ == ContentMode::AspectFit ? std::min(sx, sy) : mode_ == ContentMode::AspectFill ? std::max(sx, sy) : 1.0;
        }
        const QSizeF drawn = size * s;
        target = QRectF(area.center().x() - drawn.width() / 2, area.center().y() - drawn.height() / 2, drawn.width(),
                        drawn.height());
    } else if (mode_ == ContentMode::Top) {
        // Top draws the natural size, centred across and at the top; the other modes stretch the
        // image over the whole area.
        target = QRectF(area.center().x() - size.width() / 2, 0, size.width(), size.height());
    }
    painter.drawImage(target, image_.uprightBitmap());
}

Label::Label(const QRectF& frame, QWidget* parent) : View(frame, parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void Label::setText(const QString& text) {
    text_ = text;
    update();
}

void Label::setFont(const QFont& font) {
    font_ = font;
    update();
}

// An invalid colour means none was set, so the palette's window text is followed.
QColor Label::textColor() const { return color_.isValid() ? color_ : palette().color(QPalette::WindowText); }

void Label::setTextColor(const QColor& color) {
    color_ = color;
    update();
}

void Label::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void Label::sizeToFit() {
    const QFontMetricsF metrics(font_);
    // A zero width counts as unbounded.
    const qreal width = bounds().width() > 0 ? bounds().width() : 1e6;
    const int flags = lines_ == 1 ? Qt::TextSingleLine : Qt::TextWordWrap;
    // A single line is measured without a width limit; otherwise the text wraps at the current
    // width. The frame keeps its top-left, and the size is rounded up.
    const QRectF used = metrics.boundingRect(QRectF(0, 0, lines_ == 1 ? 1e6 : width, 1e6), flags, text_);
    const QRectF f = frame();
    setFrame(QRectF(f.topLeft(), QSizeF(std::ceil(used.width()), std::ceil(used.height()))));
}

void Label::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A translucent widget skips the automatic fill: a background colour is drawn here.
    if (autoFillBackground()) painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setFont(font_);
    painter.setPen(textColor());
    painter.drawText(QRectF(0, 0, width(), height()), int(alignment_) | (lines_ == 1 ? 0 : Qt::TextWordWrap), text_);
}

Control::Control(const QRectF& frame, QWidget* parent) : View(frame, parent) {}

void Control::setEnabled(bool enabled) {
    enabled_ = enabled;
    QWidget::setEnabled(enabled);
}

bool Control::event(QEvent* event) {
    // A cancelled press disarms the control, so its release emits nothing.
    if (event->type() == PressCancelledEvent::eventType()) {
        pressedInside_ = false;  // its release will be no tap
        return true;
    }
    return View::event(event);
}

void Control::mousePressEvent(QMouseEvent* event) {
    // Only a left press on an enabled control arms a tap; accepting it brings the release here.
    pressedInside_ = enabled_ && event->button() == Qt::LeftButton;
    event->accept();
}

void Control::mouseReleaseEvent(QMouseEvent* event) {
    const bool inside = rect().contains(event->position().toPoint());
    // A tap needs the armed press, the pointer still inside and the control still enabled.
    if (pressedInside_ && inside && enabled_) emit touchUpInside(this);
    pressedInside_ = false;
    event->accept();
}

ProgressView::ProgressView(const QRectF& frame, QWidget* parent) : View(frame, parent) {}

void ProgressView::setProgress(qreal value, bool animated) {
    // Clamped first, so the animation ends in range; the animated path changes the "progress"
    // property over 0.2 s from its current value.
    value = std::clamp<qreal>(value, 0.0, 1.0);
    if (animated)
        Animate(0.2, {{this, "progress", value}});
    else
        setProgressValue(value);
}

void ProgressView::setProgressValue(qreal value) {
    progress_ = std::clamp<qreal>(value, 0.0, 1.0);
    update();
}

void ProgressView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track is at most 4 px tall and centred vertically; the fill is track width times
    // progress, for example 200 × 0.25 = 50.
    const qreal h = std::min<qreal>(4.0, height());
    const QRectF track(0, (height() - h) / 2, width(), h);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(200, 200, 205));
    painter.drawRoundedRect(track, h / 2, h / 2);
    painter.setBrush(QColor(0, 122, 255));
    painter.drawRoundedRect(QRectF(track.x(), track.y(), track.width() * progress_, h), h / 2, h / 2);
}

BusyOverlay::BusyOverlay(QWidget* parent) : View(parent), spin_(new QTimer(this)) {
    setObjectName("lockView");
    // Mouse events do not reach the parent, and strong focus lets showOver take the keyboard so
    // that keys come here and are swallowed.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    connect(spin_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    hide();
    if (parent) parent->installEventFilter(this);
}

void BusyOverlay::showOver() {
    // Sized to the parent when shown; later resizes are followed by eventFilter while the overlay
    // is visible.
    if (QWidget* p = parentWidget()) setFrame(QRectF(0, 0, p->width(), p->height()));
    show();
    raise();
    setFocus();
    spin_->start(80);
}

void BusyOverlay::hideOverlay() {
    spin_->stop();
    hide();
}

void BusyOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 70));
    DrawSpokes(painter, QPointF(width() / 2.0, height() / 2.0), 9.0, 17.0, Qt::white, step_);
}

bool BusyOverlay::event(QEvent* event) {
    // Input is accepted and consumed, so the widgets underneath get none of it while the overlay
    // is up.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        event->accept();
        return true;  // swallowed
    default:
        return View::event(event);
    }
}

bool BusyOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        setFrame(QRectF(0, 0, parentWidget()->width(), parentWidget()->height()));
    // False, so the parent still handles its own resize.
    return false;
}

ActivityIndicatorView::ActivityIndicatorView(Style style, QWidget* parent)
    : View(parent), style_(style), spin_(new QTimer(this)) {
    setObjectName("activityIndicator");
    // WhiteLarge is 37 px square; the other style is 20.
    const qreal side = style == Style::WhiteLarge ? 37 : 20;
    setFrame(QRectF(0, 0, side, side));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(spin_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    hide();
}

void ActivityIndicatorView::startAnimating() {
    spin_->start(80);
    show();
    raise();
}

void ActivityIndicatorView::stopAnimating() {
    spin_->stop();
    if (hidesWhenStopped) hide();
}

bool ActivityIndicatorView::isAnimating() const { return spin_->isActive(); }

void ActivityIndicatorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Spokes run from half the radius to 95% of it: for a 37 px side, r is 18.5, so from 9.25 to
    // about 17.6.
    const qreal r = std::min(width(), height()) / 2.0;
    DrawSpokes(painter, QPointF(width() / 2.0, height() / 2.0), r * 0.5, r * 0.95,
               style_ == Style::WhiteLarge ? QColor(Qt::white) : QColor(128, 128, 128), step_);
}

}  // namespace ui
