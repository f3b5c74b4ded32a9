/*
 * ImageTitle stacks a picture view over a title label. Each of the two is rebuilt whenever the
 * picture or title is set, and AdjustFrames centres them horizontally, going down from the top
 * margin. The picture is loaded by name from the current directory; for a glyph folder it is
 * recoloured to the title colour on each display, so setTextColor and palette changes refresh it.
 * Checking shows a grey bar, made on the first check. The static helpers walk a container's direct
 * child widgets to enable, make checkable or check the thumbs among them. The directory must be
 * set before the file name, since loading reads it then.
 */
#include "app/image_title.h"

#include "app/bundle_images.h"
#include "platform/foundation/log.h"

#include <QApplication>
#include <algorithm>

namespace {
QFont SystemFont(double points) {
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    return font;
}
}  // namespace

ImageTitle::ImageTitle(const QRectF& frame, QWidget* parent) : ui::Control(frame, parent) {
    textColor_ = QColor();  // the label colour: the palette's, light or dark
    setTextSize(12);
    isCheckable_ = false;
    isChecked_ = false;
}

void ImageTitle::setImageFileName(const QString& name) {
    platform::Log("setImageFileName");
    imageFileName_ = name;
    // picture_ keeps the bundle's own colours; any recolouring happens only in shownPicture.
    picture_ = BundleImageNamed(name, directory_);
    // A second call replaces the old view: the old one is hidden now and deleted later by the
    // event loop.
    if (ImageView) {
        platform::Log("Warning! ImageView is not nil! 1");
        ImageView->hide();
        ImageView->deleteLater();
        ImageView = nullptr;
    }
    ImageView = new ui::ImageView(shownPicture(), this);
    ImageView->setContentMode(ui::ContentMode::AspectFit);
    ImageView->setUserInteractionEnabled(false);
    // AdjustFrames places the new view under the top margin and moves an existing label below it.
    AdjustFrames();
    addSubview(ImageView);
}

void ImageTitle::setTitle(const QString& title) {
    platform::Log("setTitle");
    title_ = title;
    if (titleLabel_) {
        platform::Log("Warning! titleLabel is not nil!");
        titleLabel_->hide();
        titleLabel_->deleteLater();
        titleLabel_ = nullptr;
    }
    const QRectF b = bounds();
    // The label starts as a 40-point strip along the bottom; sizeToFit then fits it to the text,
    // and AdjustFrames moves it under the picture.
    titleLabel_ = new ui::Label(QRectF(0, b.height() - 40, b.width(), 40), this);
    titleLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    titleLabel_->setTextColor(textColor_);
    // Without a stored font, the label keeps its own default.
    if (textFont_) titleLabel_->setFont(*textFont_);
    titleLabel_->setText(title);
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setUserInteractionEnabled(false);
    titleLabel_->sizeToFit();
    AdjustFrames();
    addSubview(titleLabel_);
}

void ImageTitle::SetImageAndTitle(const QString& imageName, const QString& Title, const QString& Identifier) {
    setImageFileName(imageName);
    setTitle(Title);
    setIdentifier(Identifier);
}

void ImageTitle::setTextFont(const std::optional<QFont>& font) {
    textFont_ = font;
    // Clearing the font leaves the label's current font on screen.
    if (!font) return;
    if (titleLabel_) {
        titleLabel_->setFont(*font);
        titleLabel_->sizeToFit();
    }
    AdjustFrames();
}

void ImageTitle::setTextSize(double size) {
    // Example: 40 becomes 30, and 0 becomes 1.
    textSize_ = std::clamp(size, 1.0, 30.0);
    setTextFont(std::nullopt);
    setTextFont(SystemFont(textSize_));
}

QColor ImageTitle::textColor() const {
    return textColor_.isValid() ? textColor_ : palette().color(QPalette::WindowText);
}

void ImageTitle::setTextColor(const QColor& color) {
    textColor_ = color;
    if (titleLabel_) titleLabel_->setTextColor(color);
    if (ImageView) ImageView->setImage(shownPicture());
}

platform::PlatformImage ImageTitle::shownPicture() const {
    return IsGlyphFolder(directory_) ? GlyphInColor(picture_, textColor()) : picture_;
}

void ImageTitle::changeEvent(QEvent* event) {
    ui::Control::changeEvent(event);
    // The picture is redrawn on a palette change only when no colour is set, since only then does
    // the palette decide a glyph's colour. The label's colour is not touched here.
    if (event->type() == QEvent::PaletteChange && ImageView && !textColor_.isValid())
        ImageView->setImage(shownPicture());
}

void ImageTitle::setIsChecked(bool checked) {
    // On a thumb that is not checkable nothing changes, isChecked_ included.
    if (!isCheckable_) return;
    isChecked_ = checked;
    if (checked) {
        if (!checkMark_) {
            // The bar takes the label's left edge and width at the first check, sits 7 points
            // above the bottom and is 3 high. With no label it has zero width, and AdjustFrames
            // never moves it.
            const QRectF label = titleLabel_ ? titleLabel_->frame() : QRectF();
            checkMark_ = new ui::View(QRectF(label.x(), bounds().height() - 7, label.width(), 3), this);
            checkMark_->setObjectName("checkMark");
            checkMark_->setBackgroundColor(QColor(128, 128, 128));
            checkMark_->setUserInteractionEnabled(false);
            addSubview(checkMark_);
        }
        checkMark_->show();
    } else if (checkMark_) {
        checkMark_->hide();
    }
}

void ImageTitle::setEnabled(bool enabled) {
    // A disabled thumb is drawn at half opacity.
    setAlpha(enabled ? 1.0 : 0.5);
    ui::Control::setEnabled(enabled);
}

void ImageTitle::AdjustFrames() {
    const QRectF b = bounds();
    // Example: with bounds top 0, width 100, margin 0 and a picture 60×40, the picture goes to x
    // 20, y 1, and the label starts at y 41.
    qreal top = b.y() + topMargin_ + 1;
    if (ImageView) {
        const QRectF f = ImageView->frame();
        ImageView->setFrame(QRectF((b.width() - f.width()) / 2, top, f.width(), f.height()));
        ImageView->update();
        top += f.height();
    }
    if (titleLabel_) {
        const QRectF f = titleLabel_->frame();
        titleLabel_->setFrame(QRectF((b.width() - f.width()) / 2, top, f.width(), f.height()));
        titleLabel_->update();
    }
}

namespace {
template <typename Visit>
void ForEachDirectSubview(QWidget* container, Visit visit) {
    if (!container) return;
    // Only direct children that are widgets are visited; deeper descendants are not.
    for (QObject* child : container->children())
        if (auto* widget = qobject_cast<QWidget*>(child)) visit(widget);
}
}  // namespace

void ImageTitle::makeAllSubviewEnabled(QWidget* container, bool isEnabled) {
    ForEachDirectSubview(container, [&](QWidget* view) {
        // Thumbs use their own setEnabled, other ui views lose interaction and fade, and any other
        // widget ignores the mouse and gets a window opacity.
        if (auto* thumb = qobject_cast<ImageTitle*>(view)) {
            thumb->setEnabled(isEnabled);
        } else if (auto* plain = qobject_cast<ui::View*>(view)) {
            plain->setUserInteractionEnabled(isEnabled);
            plain->setAlpha(isEnabled ? 1.0 : 0.5);
        } else {
            view->setAttribute(Qt::WA_TransparentForMouseEvents, !isEnabled);
            view->setWindowOpacity(isEnabled ? 1.0 : 0.5);
        }
    });
}

void ImageTitle::makeAllSubviewCheckable(QWidget* container, bool isCheckable, bool isChecked) {
    ForEachDirectSubview(container, [&](QWidget* view) {
        if (auto* thumb = qobject_cast<ImageTitle*>(view)) {
            // When isCheckable is false, the setIsChecked that follows returns early, so each
            // thumb keeps its old checked state and bar.
            thumb->setIsCheckable(isCheckable);
            thumb->setIsChecked(isChecked);
        }
    });
}

void ImageTitle::checkSubviewWithIdentifier(QWidget* container, bool isChecked, const QString& Identifier) {
    ForEachDirectSubview(container, [&](QWidget* view) {
        if (auto* thumb = qobject_cast<ImageTitle*>(view))
            if (thumb->identifier() == Identifier && thumb->isCheckable()) thumb->setIsChecked(isChecked);
    });
}
