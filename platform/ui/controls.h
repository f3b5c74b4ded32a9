#pragma once
// Basic controls and views of the screens: a picture view, a text label, a control with
// target-action taps, a progress bar and a busy overlay that keeps the user out.
#include "platform/image/platform_image.h"
#include "platform/ui/view.h"

#include <QColor>
#include <QFont>
#include <QString>

class QTimer;

namespace ui {

// Top: the picture at its own size, against the top edge, centred sideways.
enum class ContentMode { ScaleToFill, AspectFit, AspectFill, Center, Top };

class ImageView : public View {
    Q_OBJECT
public:
    explicit ImageView(const platform::PlatformImage& image = {}, QWidget* parent = nullptr);
    const platform::PlatformImage& image() const { return image_; }
    void setImage(const platform::PlatformImage& image);
    ContentMode contentMode() const { return mode_; }
    void setContentMode(ContentMode mode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    platform::PlatformImage image_;
    ContentMode mode_ = ContentMode::ScaleToFill;
};

class Label : public View {
    Q_OBJECT
public:
    explicit Label(const QRectF& frame = {}, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QFont font() const { return font_; }
    void setFont(const QFont& font);
    // The colour drawn: the one set, else the palette's label colour.
    QColor textColor() const;
    // An invalid colour (QColor()) follows the palette: light or dark with the desktop.
    void setTextColor(const QColor& color);
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment alignment);
    int numberOfLines() const { return lines_; }
    void setNumberOfLines(int lines) { lines_ = lines; }
    // Shrinks or grows the bounds to the text, wrapped at the present width.
    void sizeToFit();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor color_;  // invalid: the palette's label colour
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    int lines_ = 1;
};

// A control delivering its taps (touch up inside) to its targets.
class Control : public View {
    Q_OBJECT
public:
    explicit Control(const QRectF& frame = {}, QWidget* parent = nullptr);
    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);

signals:
    void touchUpInside(ui::Control* sender);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool enabled_ = true;
    bool pressedInside_ = false;
};

class ProgressView : public View {
    Q_OBJECT
    Q_PROPERTY(qreal progress READ progress WRITE setProgressValue)
public:
    explicit ProgressView(const QRectF& frame = {}, QWidget* parent = nullptr);
    qreal progress() const { return progress_; }
    void setProgress(qreal value, bool animated);
    void setProgressValue(qreal value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal progress_ = 0;
};

// A translucent cover with a spinner over its parent; it takes every click and key.
class BusyOverlay : public View {
    Q_OBJECT
public:
    explicit BusyOverlay(QWidget* parent);
    void showOver();
    void hideOverlay();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTimer* spin_;
    int step_ = 0;
};

// A spinning wheel of twelve spokes: gray, or large and white; hidden while stopped unless asked
// otherwise.
class ActivityIndicatorView : public View {
    Q_OBJECT
public:
    enum class Style { Gray, WhiteLarge };
    ActivityIndicatorView(Style style, QWidget* parent = nullptr);
    Style style() const { return style_; }
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const;
    bool hidesWhenStopped = true;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style style_;
    QTimer* spin_;
    int step_ = 0;
};

}  // namespace ui
