#include "app/scrolled_image_controller.h"

#include "platform/foundation/log.h"

#include <algorithm>

ScrolledImageController::ScrolledImageController(QWidget* parent)
    : ui::View(parent), scrollView_(new ui::ScrollView(QRectF(), this)) {
    scrollView_->setObjectName("scrollView");
    scrollView_->didZoom = [this] { scrollViewDidZoom(scrollView_); };
    scrollView_->didEndZooming = [this](qreal scale) { scrollViewDidEndZooming(scrollView_, imageView_, scale); };
    scrollView_->show();
}

void ScrolledImageController::setImage(const platform::PlatformImage& image) {
    image_ = image;
    platform::LogF("self.scrollView.frame=%f self.view.frame=%f", scrollView_->frame().width(), frame().width());
    scrollView_->setFrame(QRectF(QPointF(0, 0), frame().size()));
    if (imageView_) {
        imageView_->hide();
        imageView_->deleteLater();
        imageView_ = nullptr;
    }
    if (image.isNull()) return;
    const QSizeF size = image.size();
    imageView_ = new ui::ImageView(image);
    imageView_->setObjectName("imageView");
    imageView_->setFrame(QRectF(QPointF(0, 0), size));
    scrollView_->setZoomView(imageView_);
    scrollView_->setContentSize(size);
    fitImage();
    centerScrollViewContents();
}

void ScrolledImageController::fitImage() {
    const QSizeF pane = scrollView_->frame().size();
    const QSizeF picture = imageView_ ? imageView_->bounds().size() : QSizeF();
    if (pane.isEmpty() || picture.isEmpty()) return;
    const qreal minimum = std::min(pane.width() / picture.width(), pane.height() / picture.height());
    scrollView_->setMinimumZoomScale(minimum);
    scrollView_->setMaximumZoomScale(1.0);
    // A picture smaller than the pane gets a minimum above the maximum; it is then shown
    // enlarged to fit, like every other picture.
    scrollView_->setZoomScaleValue(minimum);
}

void ScrolledImageController::setImageOnly(const platform::PlatformImage& image) {
    if (!imageView_) {
        setImage(image);
        return;
    }
    image_ = image;
    imageView_->setImage(image);
}

void ScrolledImageController::centerScrollViewContents() {
    const QSizeF B = scrollView_->bounds().size();
    const QSizeF F = imageView_ ? imageView_->frame().size() : QSizeF();
    const qreal vertical = F.height() < B.height() ? (B.height() - F.height()) / 2 : 0;
    const qreal horizontal = F.width() < B.width() ? (B.width() - F.width()) / 2 : 0;
    scrollView_->setContentInset(QMarginsF(horizontal, vertical, horizontal, vertical));
}

ui::View* ScrolledImageController::viewForZoomingInScrollView(ui::ScrollView*) { return imageView_; }

void ScrolledImageController::scrollViewDidZoom(ui::ScrollView*) { centerScrollViewContents(); }

void ScrolledImageController::scrollViewDidEndZooming(ui::ScrollView* scrollView, ui::View*, double atScale) {
    if (atScale != scrollView->minimumZoomScale()) return;
    platform::Log("didMoveToParentViewController");
    centerScrollViewContents();
    if (owner_) didMoveToParentViewController(owner_);
    if (imageView_) imageView_->setUserInteractionEnabled(true);
    setUserInteractionEnabled(true);
}

void ScrolledImageController::didMoveToParentViewController(QObject*) {}

void ScrolledImageController::layoutSubviews() {
    // The pane as it stands, its transform scale included: Qt draws no scaled children, so the
    // picture is fitted to the scaled pane in the transform's place.
    scrollView_->setFrame(QRectF(QPointF(0, 0), QSizeF(size())));
    // A pane of a new size fits its picture anew, the zoom's minimum with it, so that a
    // resized window never leaves the picture cropped.
    fitImage();
    centerScrollViewContents();
}

void ScrolledImageController::resizeEvent(QResizeEvent* event) {
    ui::View::resizeEvent(event);
    if (scrollView_->frame().size() != QSizeF(size())) layoutSubviews();
}
