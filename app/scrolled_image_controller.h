#pragma once
// One picture in a zoomable, scrollable pane: fitted when loaded, zoomable between that fit and
// the picture's own size, centred while smaller than the pane.
#include "platform/image/platform_image.h"
#include "platform/ui/controls.h"
#include "platform/ui/scroll_view.h"

#include <QPointer>

class ScrolledImageController : public ui::View {
    Q_OBJECT
public:
    explicit ScrolledImageController(QWidget* parent = nullptr);

    void setImage(const platform::PlatformImage& image);
    void setImageOnly(const platform::PlatformImage& image);
    void centerScrollViewContents();
    // Minimum zoom = the scale at which the whole picture fits the pane; the zoom goes there.
    void fitImage();

    ui::View* viewForZoomingInScrollView(ui::ScrollView* scrollView);
    void scrollViewDidZoom(ui::ScrollView* scrollView);
    void scrollViewDidEndZooming(ui::ScrollView* scrollView, ui::View* view, double atScale);
    // The platform's moved-to-parent notification.
    virtual void didMoveToParentViewController(QObject* parent);

    ui::ScrollView* scrollView() const { return scrollView_; }
    ui::ImageView* imageView() const { return imageView_; }
    const platform::PlatformImage& image() const { return image_; }
    QObject* owner() const { return owner_; }
    void setOwner(QObject* owner) { owner_ = owner; }

protected:
    void layoutSubviews() override;
    // A transform scale resizes the pane but not its bounds: the picture follows the pane.
    void resizeEvent(QResizeEvent* event) override;

private:
    ui::ScrollView* scrollView_;
    QPointer<ui::ImageView> imageView_;
    platform::PlatformImage image_;
    QPointer<QObject> owner_;
};
