/*
 * MainViewController hosts up to three storyboard image panes. The centre pane fills the view. The
 * left pane is made on first request from leftImage_. The right pane shows the preview, anchored
 * by its bottom edge at _centerBottom. Each pane is kept as a child, tagged 1 to 3, and given pan,
 * tap and double-tap recognisers that lead to movePanel, tapPanel and tapDoublePanel. The working
 * size is taken on the first appearance and on upright relayouts, and the right pane's derived
 * fields are recomputed whenever its size changes. Orientation notifications are connected only
 * while the view is shown.
 */
#include "app/main_view_controller.h"

#include "engine/image_drawing.h"
#include "engine/render_state.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/storyboard.h"

#include <algorithm>
#include <cmath>

// This is the share of the working size that the preview box takes; viewDidLoad sets it to 0.5 or
// 0.33.
float _PreviewBoxFactor = 0.5f;

void RegisterImagePaneScenes() {
    // All three scene names build a ScrolledImageController, so makePane can cast any of them.
    for (const char* scene : {"CenterView", "LeftView", "RightView"})
        ui::Storyboard::registerScene(scene, [] { return new ScrolledImageController(); });
}

MainViewController::MainViewController(QWidget* parent) : ui::View(parent) {
    setObjectName("mainViewController");
    RegisterImagePaneScenes();
    viewDidLoad();
}

void MainViewController::viewDidLoad() {
    isFirstNotification = true;
    // Example: a phone at screen scale 3 is above its threshold of 2 and gets 0.33, a phone at
    // scale 2 keeps 0.5, and any other device at scale 2 gets 0.33.
    const double threshold = ui::CurrentIdiom() == ui::Idiom::Phone ? 2.0 : 1.0;
    _PreviewBoxFactor = platform::MainScreenScale() > threshold ? 0.33f : 0.5f;
    setupView();
}

ScrolledImageController* MainViewController::makePane(const QString& scene, int tag) {
    // No pane is made if the scene builds another type or nothing.
    auto* pane = qobject_cast<ScrolledImageController*>(ui::Storyboard::instantiate(scene));
    if (!pane) return nullptr;
    pane->setOwner(this);
    pane->setTag(tag);
    pane->setObjectName(scene);
    addSubview(pane);
    childControllers_.emplace_back(pane);
    pane->didMoveToParentViewController(this);
    return pane;
}

void MainViewController::setupView() {
    centerViewController_ = makePane("CenterView", 1);
    // Without a centre pane the view stays empty, state_ keeps its old value and no gestures are
    // attached.
    if (!centerViewController_) return;
    centerViewController_->setFrame(QRectF(QPointF(0, 0), frame().size()));
    setupGestures(centerViewController_);
    state_ = STATE_CENTER;
}

void MainViewController::setupGestures(QWidget* view) {
    if (!view) return;
    auto* pan = new ui::PanGestureRecognizer();
    // Only one-finger pans move a panel.
    pan->minimumNumberOfTouches = 1;
    pan->maximumNumberOfTouches = 1;
    pan->delegate = this;
    pan->action = [this](ui::GestureRecognizer& r) { movePanel(static_cast<ui::PanGestureRecognizer&>(r)); };
    pan->attach(view);
    auto* tap = new ui::TapGestureRecognizer();
    tap->numberOfTapsRequired = 1;
    tap->action = [this](ui::GestureRecognizer& r) { tapPanel(static_cast<ui::TapGestureRecognizer&>(r)); };
    tap->attach(view);
    auto* doubleTap = new ui::TapGestureRecognizer();
    doubleTap->numberOfTapsRequired = 2;
    doubleTap->action = [this](ui::GestureRecognizer& r) { tapDoublePanel(static_cast<ui::TapGestureRecognizer&>(r)); };
    doubleTap->attach(view);
    // A single tap waits for the double tap to fail, so a double tap does not also call tapPanel.
    tap->requireGestureRecognizerToFail(doubleTap);
}

void MainViewController::viewDidAppear() {
    const QSizeF size = frame().size();
    _totalWidth = float(size.width());
    _totalHeight = float(size.height());
    initialWidth_ = _totalWidth;
    initialHeight_ = _totalHeight;
    // The status-bar value is mapped 0 or 1 to 1, 4 to 3 and 3 to 4; any other value keeps the
    // previous one.
    const int statusBar = ui::OrientationSource::instance().statusBarOrientation();
    if (statusBar <= 1)
        initialInterfaceOrientation_ = 1;
    else if (statusBar == 4)
        initialInterfaceOrientation_ = 3;
    else if (statusBar == 3)
        initialInterfaceOrientation_ = 4;
    auto& source = ui::OrientationSource::instance();
    source.beginGeneratingNotifications();
    // Any earlier connection is dropped first, so repeated appearances never connect the slot
    // twice.
    QObject::disconnect(orientationConnection_);
    orientationConnection_ = connect(&source, &ui::OrientationSource::orientationDidChange, this,
                                     &MainViewController::orientationDidChangeNotificationReceived);
}

void MainViewController::viewDidDisappear() {
    ui::OrientationSource::instance().endGeneratingNotifications();
    QObject::disconnect(orientationConnection_);
}

bool MainViewController::shouldAutorotate() {
    platform::Log("shouldAutorotate from MainView");
    return false;
}

void MainViewController::showEvent(QShowEvent* event) {
    ui::View::showEvent(event);
    // appeared_ turns repeated show events into one viewDidAppear until the next hide.
    if (!appeared_) {
        appeared_ = true;
        viewDidAppear();
    }
}

void MainViewController::hideEvent(QHideEvent* event) {
    ui::View::hideEvent(event);
    if (appeared_) {
        appeared_ = false;
        viewDidDisappear();
    }
}

void MainViewController::layoutSubviews() {
    // A window resized while upright gives a new working area, as a new appearance would.
    if (appeared_ && lastInterfaceOrientation_ != ui::DeviceOrientationLandscapeLeft &&
        lastInterfaceOrientation_ != ui::DeviceOrientationLandscapeRight) {
        _totalWidth = initialWidth_ = float(bounds().width());
        _totalHeight = initialHeight_ = float(bounds().height());
    }
    // The centre pane is stretched to fill the view only while it is centred and no side panel
    // shows, so a moved pane is not pulled back by a relayout.
    if (centerViewController_ && state_ == STATE_CENTER && !showingLeftPanel_ && !showingRightPanel_)
        centerViewController_->setFrame(QRectF(QPointF(0, 0), bounds().size()));
}

void MainViewController::setCenterImage(const platform::PlatformImage& image) {
    platform::Log("set centerImage");
    centerImage_ = image;
    if (centerViewController_) centerViewController_->setImage(image);
}

void MainViewController::setCenterImageOnly(const platform::PlatformImage& image) {
    platform::Log("set centerImage Only");
    centerImage_ = image;
    if (!centerViewController_) return;
    // A nil picture empties the pane but keeps its frame and zoom.
    if (image.isNull()) {
        if (auto* view = centerViewController_->imageView()) view->setImage(image);
        return;
    }
    centerViewController_->setImageOnly(image);
}

void MainViewController::setImageOnly(const platform::PlatformImage& image, bool Animated) {
    // A null image or a missing pane does nothing here, unlike setCenterImageOnly, which empties
    // the pane.
    if (image.isNull() || !centerViewController_) return;
    ui::ImageView* view = centerViewController_->imageView();
    if (!view) return;
    // Pending animations are cleared first so a new fade does not stack on an old one.
    ui::RemoveAllAnimations(view);
    if (Animated) ui::AddFadeTransition(view, 0.5);
    view->setImage(image);
}

void MainViewController::setPreviewImage(const platform::PlatformImage& image) {
    platform::PlatformImage picture = image;
    // A picture at scale 1 is given scale 2; a picture at any other scale is used as it is.
    if (!picture.isNull() && picture.scale() == 1.0) picture = Drawing::setScale(picture, 2.0f);
    previewImage_ = picture;
    if (!rightViewController_ || previewImage_.isNull()) return;
    const QSizeF size = previewImage_.size();
    // The pane is refitted only when the preview's size differs from the last one; otherwise only
    // its image is swapped.
    if (float(size.width()) != _rightWidth || float(size.height()) != _rightHeight) {
        _rightWidth = float(size.width());
        _rightHeight = float(size.height());
        // The scale is reset first so the frame below is set unscaled.
        rightViewController_->setTransformScale(1.0);
        // The right edge sits at _totalWidth and the bottom at _centerBottom; getRightView instead
        // places the new pane just past the right edge.
        rightViewController_->setFrame(QRectF(_totalWidth - _rightWidth, _centerBottom - _rightHeight, _rightWidth, _rightHeight));
        deriveRightPaneFields();
    }
    rightViewController_->setImage(previewImage_);
}

platform::PlatformImage MainViewController::MakePreviewImage(const platform::PlatformImage& source, const QString&) {
    const float w = float(source.width()), h = float(source.height());
    // M is the longer side of the working area times the factor; for example, 1024×768 at 0.5
    // gives 512.
    const int M = std::max(int(initialWidth_ * _PreviewBoxFactor), int(initialHeight_ * _PreviewBoxFactor));
    int W, H;
    // The box has the source's aspect with its longer side M; for example, a 2000×1000 source with
    // M 512 gives a 512×256 box.
    if (h >= w) {
        W = int((w / h) * float(M));
        H = M;
    } else {
        W = M;
        H = int((h / w) * float(M));
    }
    // A source that already fits the box is copied, with preview scale 1.
    if (h <= float(H) && w <= float(W)) {
        previewScaleF_ = 1.0f;
        _PreviewScale = 1.0f;
        return Drawing::Copy(source);
    }
    previewScaleF_ = 1.5f;
    _PreviewScale = 1.5f;
    // Otherwise the source is scaled to fit twice the box, 1024×512 in the example, and the scale
    // recorded is 1.5.
    return Drawing::imageWithImage(source, Drawing::ScaledToFitToSize{QSizeF(2.0 * W, 2.0 * H)});
}

QWidget* MainViewController::getLeftView() {
    // With no left image there is no pane, and showingLeftPanel_ is left unchanged.
    if (leftImage_.isNull()) {
        platform::Log("No a left image");
        return nullptr;
    }
    if (!leftViewController_) {
        leftViewController_ = makePane("LeftView", 2);
        if (!leftViewController_) return nullptr;
        // The pane is made once, as big as the working area, and shrunk to 95% of its scale. Later
        // calls return the same pane without setting its image again.
        leftViewController_->setFrame(QRectF(0, 0, _totalWidth, _totalHeight));
        leftViewController_->setImage(leftImage_);
        platform::LogF("view.frame.size.width=%f view.bounds.size=%f", leftViewController_->frame().width(),
                       leftViewController_->bounds().width());
        leftViewController_->setTransformScale(leftViewController_->transformScale() * 0.95);
        setupGestures(leftViewController_);
    }
    // This is set on every call, even when the pane already existed.
    showingLeftPanel_ = true;
    return leftViewController_;
}

void MainViewController::deriveRightPaneFields() {
    // The working width, which a turned container's frame does not give.
    _leftLimit = _totalWidth - _rightWidth / 2;
    // Example: with total 1000×800, preview 300×200 and _centerBottom 700, _leftLimit is 850,
    // difCenter is 350, difCenterY is 400−600 = −200, and SCALE_Preview is min(3.33, 3.5) = 3.33.
    difCenter = _leftLimit - _totalWidth / 2;
    difCenterY = _totalHeight / 2 - (_centerBottom - _rightHeight / 2);
    SCALE_Preview = std::min(_totalWidth / _rightWidth, _centerBottom / _rightHeight);
}

float MainViewController::centerBottomNow() const {
    // The result is ten points below the centre image's frame, capped at the working height;
    // without a centre image view it is the working height.
    float imageBottom = _totalHeight;
    if (centerViewController_ && centerViewController_->imageView()) {
        const QRectF f = centerViewController_->imageView()->frame();
        imageBottom = float(f.y() + f.height() + 10);
    }
    return std::min(imageBottom, _totalHeight);
}

QWidget* MainViewController::getRightView() {
    if (previewImage_.isNull()) {
        platform::Log("No a preview image");
        return nullptr;
    }
    if (!rightViewController_) {
        rightViewController_ = makePane("RightView", 3);
        if (!rightViewController_) return nullptr;
        const QSizeF size = previewImage_.size();
        _rightWidth = float(size.width());
        _rightHeight = float(size.height());
        // This is computed only when the pane is made; setPreviewImage reuses the stored value
        // afterwards.
        _centerBottom = centerBottomNow();
        rightViewController_->setTransformScale(1.0);
        rightViewController_->setFrame(QRectF(_totalWidth, _centerBottom - _rightHeight, _rightWidth, _rightHeight));
        deriveRightPaneFields();
        rightViewController_->setImage(previewImage_);
        setupGestures(rightViewController_);
    }
    showingRightPanel_ = true;
    return rightViewController_;
}

