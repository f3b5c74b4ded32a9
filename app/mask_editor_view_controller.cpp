/*
 * Runs the mask editor screen: a navigation bar with Back and Reset, a zoomable drawing area where
 * the mask is painted over the background picture, and a strip of thumbs that pick the tool and
 * the brush size. The constructor builds the fixed widgets. Each layout places them and calls
 * viewDidLayoutSubviews, which builds the drawing views through SetDrawingSize on the first layout
 * that finds a mask, so SetImages must come before that layout. The first show queues
 * viewDidAppear, which records the area's geometry as the base for device rotations and starts
 * orientation notifications. Back, or closing the enclosing dialog, hands the mask back through
 * viewWillDisappear, at most once.
 */
#include "app/mask_editor_view_controller.h"

#include "app/image_title.h"
#include "app/view_controller.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/appearance.h"
#include "platform/ui/controls.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"

#include <QDialog>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <numbers>

// Starting widths before any mask is set; SetDrawingSize replaces them for each mask and uses
// these same numbers as floors.
float _BrushSizes[3] = {15, 30, 60};
// Shared by every editor instance, so only the first editor opened in a run shows the hint.
bool _MaskHintShown = false;

void RegisterMaskEditorScene() {
    ui::Storyboard::registerScene("MaskEditor", [] { return new MaskEditorViewController(); });
}

namespace {
// Registers the scene during static initialisation of this file, so instantiate("MaskEditor") can
// find it; the constructor reads the flag so the variable is used.
const bool kMaskEditorSceneRegistered = (RegisterMaskEditorScene(), true);

// A flat text button styled like a bar item, with a greyed look while disabled.
QPushButton* BarButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { color: rgb(0, 122, 255); border: none; font-size: 16px; padding: 0 8px; }"
                          "QPushButton:disabled { color: rgba(128, 128, 128, 120); }");
    return button;
}
}  // namespace

// The toolbar's mask-edit button: the segue to the mask editor.
void ViewController::openMaskEditor() {
    QWidget* editor = ui::Storyboard::instantiate("MaskEditor");
    // If no editor is made, the screen stays as it is.
    if (!editor) return;
    // The editor goes through prepareForSegue before it is presented, so it can be set up before
    // its first layout and showEvent.
    prepareForSegue(editor);
    ui::PresentModal(this, editor);
}

MaskEditorViewController::MaskEditorViewController(QWidget* parent) : ui::View(parent) {
    (void)kMaskEditorSceneRegistered;
    setObjectName("maskEditor");
    navigationBar_ = new ui::View(this);
    navigationBar_->setObjectName("navigationBar");
    backButton_ = BarButton(QString::fromUtf8("\u2039 ") + platform::LocalizedString("Back"), navigationBar_);
    backButton_->setObjectName("backButton");
    resetButton_ = BarButton(platform::LocalizedString("Reset"), navigationBar_);
    resetButton_->setObjectName("resetButton");
    // Reset stays disabled until NotifyAboutChanges reports a stroke; resetPressed disables it
    // again.
    resetButton_->setEnabled(false);
    titleLabel_ = new ui::Label(QRectF(), navigationBar_);
    titleLabel_->setAlignment(Qt::AlignCenter);
    QFont font = titleLabel_->font();
    font.setBold(true);
    font.setPointSizeF(13);
    titleLabel_->setFont(font);
    scrollView_ = new MaskDrawingArea(QRectF(), this);
    scrollView_->setObjectName("drawingArea");
    scrollView_->didZoom = [this] { scrollViewDidZoom(scrollView_); };
    scrollView_->didEndZooming = [this](qreal scale) { scrollViewDidEndZooming(scrollView_, innerView_, scale); };
    lineView_ = new ui::View(this);
    lineView_->setObjectName("lineView");
    lineView_->setBackgroundColor(QColor(170, 170, 170));
    scrollViewBottom_ = new ui::ScrollView(QRectF(), this);
    scrollViewBottom_->setObjectName("toolStrip");
    // Pinch is off, so the tool strip only scrolls.
    scrollViewBottom_->setPinchEnabled(false);
    connect(backButton_, &QPushButton::clicked, this, [this] { backPressed(); });
    connect(resetButton_, &QPushButton::clicked, this, [this] { resetPressed(); });
    // Called last, once lineView_ exists, because setupLineView recolours it.
    viewDidLoad();
}

MaskEditorViewController::~MaskEditorViewController() {
    QObject::disconnect(orientationConnection_);
    // Ends the notifications only if viewDidAppear began them, keeping the begin and end calls
    // paired.
    if (observingOrientation_) ui::OrientationSource::instance().endGeneratingNotifications();
}

void MaskEditorViewController::viewDidLoad() {
    // One finger draws; the wheel (two fingers on a touchpad) pans and a pinch zooms.
    _curTool = 2;
    _curSize = 1;
    isFirstNotification = true;
    setAutoFillBackground(true);  // the palette's window colour, light or dark as it changes
    setupLineView();
}

// Only stores the images; the drawing views take them in SetDrawingSize during layout.
void MaskEditorViewController::SetImages(const platform::PlatformImage& mask,
                                         const platform::PlatformImage& BackgroundImage) {
    maskImage_ = mask;
    backgroundImage_ = BackgroundImage;
}

QString MaskEditorViewController::title() const { return titleLabel_->text(); }

ImageTitle* MaskEditorViewController::sizeTool(int index) const {
    switch (index) {
    case 0: return _sizeTool0;
    case 1: return _sizeTool1;
    case 2: return _sizeTool2;
    default: return nullptr;
    }
}

// The bar takes the top 44 points, the strip the bottom 84, and a one-point line sits above the
// strip. For h = 600 the area is 600 − 44 − 84 − 1 = 471 high, the line sits at y 515 and the
// strip at 516.
void MaskEditorViewController::layoutSubviews() {
    const qreal w = bounds().width(), h = bounds().height();
    // Skips layouts that come before the view has a size.
    if (w <= 0 || h <= 0) return;
    navigationBar_->setFrame(QRectF(0, 0, w, kNavigationBarHeight));
    backButton_->setGeometry(4, 0, 90, int(kNavigationBarHeight));
    // Reset mirrors Back, 4 points from the right edge; the title fills the space between, with
    // 100-point margins.
    resetButton_->setGeometry(int(w) - 94, 0, 90, int(kNavigationBarHeight));
    titleLabel_->setFrame(QRectF(100, 0, std::max<qreal>(w - 200, 0), kNavigationBarHeight));
    const qreal areaHeight = std::max<qreal>(h - kNavigationBarHeight - kToolStripHeight - 1, 0);
    // A turned drawing area keeps its place on the screen; only its own bounds turn.
    scrollView_->setFrame(QRectF(0, kNavigationBarHeight, w, areaHeight));
    lineView_->setFrame(QRectF(0, kNavigationBarHeight + areaHeight, w, 1));
    scrollViewBottom_->setFrame(QRectF(0, h - kToolStripHeight, w, kToolStripHeight));
    viewDidLayoutSubviews();
}

void MaskEditorViewController::viewDidLayoutSubviews() {
    // The first layout that has a mask builds the drawing views; differing widths of the mask and
    // the picture are only logged.
    if (!innerView_ && !maskImage_.isNull()) {
        if (maskImage_.width() != backgroundImage_.width()) platform::Log("Warning! size1!=size");
        SetDrawingSize(maskImage_.size());
    } else if (innerView_ && scrollView_->frame().size() != fittedAreaSize_ && scrollView_->rotation() == 0) {
        // The window was resized: the area's own size follows and the mask is fitted again.
        const QRectF area = scrollView_->frame();
        totalWidth_ = float(area.width());
        totalHeight_ = float(area.height());
        // initialWidth is set only from viewDidAppear on; before that the base geometry is left
        // for viewDidAppear to record, and after it the base follows the new size so later
        // rotations fit into it.
        if (initialWidth > 0) {
            initialTop = float(area.y());
            initialWidth = totalWidth_;
            initialHeight = totalHeight_;
        }
        fitZoom(totalWidth_, totalHeight_);
    }
    // The thumbs are built once and sized from the strip: a strip 84 high gives thumbs 80 high and
    // int(80 × 3 × 0.25) = 60 wide.
    if (!_isInited) {
        _isInited = true;
        _thumb_height = int32_t(scrollViewBottom_->frame().height() - 4);
        _thumb_width = int32_t(float(_thumb_height) * 3 * 0.25f);
        _thumb_top = 0;
        platform::Log("####### viewWillAppear #######");
        setupScrollArea();
    }
    // The check marks and brush are refreshed on every layout.
    setupScrollRadioButtons();
}

// Brush widths follow the mask's width with floors: a width of 3000 gives 30, 60 and 150; a width
// of 1000 gives 10, 20 and 50, raised to 15, 30 and 60.
void MaskEditorViewController::SetDrawingSize(const QSizeF& size) {
    const double w = size.width(), h = size.height();
    _drawingSize = size;
    scrollView_->setContentSize(size);
    if (float(w) > 0) {
        const float fw = float(w);
        _BrushSizes[0] = std::max(fw / 100, 15.0f);
        _BrushSizes[1] = std::max(fw / 50, 30.0f);
        _BrushSizes[2] = std::max(fw / 20, 60.0f);
    }
    // Built once. innerView_ is what the area zooms; the drawing view is a child of the background
    // view, so both move and scale together, with the mask at half opacity over the picture.
    if (!innerView_) {
        innerView_ = new ui::View(QRectF(0, 0, w, h));
        innerView_->setObjectName("innerView");
        scrollView_->setZoomView(innerView_);
        backgroundView_ = new DrawingView(QRectF(0, 0, w, h), innerView_);
        backgroundView_->setObjectName("backgroundView");
        backgroundView_->setInteractive(false);
        innerView_->addSubview(backgroundView_);
        drawingView_ = new DrawingView(QRectF(0, 0, w, h), backgroundView_);
        drawingView_->setObjectName("drawingView");
        drawingView_->setDelegate(this);
        drawingView_->setAlpha(0.5);
        backgroundView_->addSubview(drawingView_);
    }
    // Later calls only give the three views the new size.
    for (ui::View* view : {static_cast<ui::View*>(innerView_), static_cast<ui::View*>(backgroundView_),
                           static_cast<ui::View*>(drawingView_)}) {
        view->setUserInteractionEnabled(true);
        view->setBoundsSize(size);
    }
    // Puts the handed-in mask and picture into the views, replacing any strokes made so far.
    drawingView_->setIncrementalImage(maskImage_);
    backgroundView_->setIncrementalImage(backgroundImage_);
    fitZoom(float(scrollView_->frame().width()), float(scrollView_->frame().height()));
}

// The smaller of the two ratios fits the whole mask: an area of 375 × 471 and a mask of 1500 ×
// 2000 give 0.25 and 0.2355, so 0.2355. Zoom can go up to 2. The area size is recorded so
// viewDidLayoutSubviews refits only when that size changes.
void MaskEditorViewController::fitZoom(float width, float height) {
    if (!innerView_ || _drawingSize.isEmpty()) return;
    fittedAreaSize_ = scrollView_->frame().size();
    const float s = std::min(float(width / _drawingSize.width()), float(height / _drawingSize.height()));
    scrollView_->setMinimumZoomScale(s);
    scrollView_->setMaximumZoomScale(2);
    scrollView_->setContentOffset(QPointF(0, 0));
    scrollView_->setZoomScale(s);
    centerScrollViewContents();
}

// Gives both drawing views the inner view's scale and centres them on the zoomed size: a 1000 ×
// 800 mask at 0.5 is centred at (250, 200).
void MaskEditorViewController::syncDrawingScale() {
    if (!innerView_) return;
    const qreal s = innerView_->transformScale();
    const QSizeF zoomed = _drawingSize * s;
    const QPointF middle(zoomed.width() / 2, zoomed.height() / 2);
    for (DrawingView* view : {backgroundView_, drawingView_}) {
        view->setTransformScale(s);
        view->setCenter(middle);
    }
}

// Thumbs are 5 points apart inside each group, with a wider gap between Clear and the size group;
// the content width 5 × tw + 35 is the right edge of the last thumb, 335 when tw is 60.
void MaskEditorViewController::setupScrollArea() {
    const int tw = _thumb_width;
    QWidget* strip = scrollViewBottom_->contentView();
    auto make = [&](double x, const char* picture, const char* title) {
        return addOneThumb(strip, &MaskEditorViewController::pressTool, x, picture,
                           platform::LocalizedString(title), "UI_ICONS");
    };
    _paintTool = make(5, "Paint", "Paint");
    _clearTool = make(tw + 10, "Clear", "Clear");
    _sizeTool0 = make(2 * tw + 25, "sizeSmall", "Small");
    _sizeTool1 = make(3 * tw + 30, "sizeNorm", "Normal");
    _sizeTool2 = make(4 * tw + 35, "sizeBig", "Big");
    // Checkable, so setupScrollRadioButtons can show the chosen tool and size.
    for (ImageTitle* thumb : {_paintTool, _clearTool, _sizeTool0, _sizeTool1, _sizeTool2}) thumb->setIsCheckable(true);
    scrollViewBottom_->setContentSize(QSizeF(5 * tw + 35, _thumb_height));
}

ImageTitle* MaskEditorViewController::addOneThumb(QWidget* parent, void (MaskEditorViewController::*action)(ui::Control*),
                                                  double x, const QString& imageName, const QString& title,
                                                  const QString& directory) {
    auto* thumb = new ImageTitle(QRectF(x, 0, _thumb_width, _thumb_height), parent);
    thumb->setDirectory(directory);
    thumb->SetImageAndTitle(imageName, title, title);
    // Calls the given member function on this editor with the tapped thumb; every thumb here uses
    // pressTool.
    connect(thumb, &ui::Control::touchUpInside, this, [this, action](ui::Control* sender) { (this->*action)(sender); });
    if (auto* view = qobject_cast<ui::View*>(parent))
        view->addSubview(thumb);
    else
        thumb->show();
    return thumb;
}

void MaskEditorViewController::setupScrollRadioButtons() {
    // All five thumbs are made together in setupScrollArea, so this one check covers all of them
    // before it has run.
    if (_paintTool) {
        _paintTool->setIsChecked(_curTool == 2);
        _clearTool->setIsChecked(_curTool == 1);
        _sizeTool0->setIsChecked(_curSize == 0);
        _sizeTool1->setIsChecked(_curSize == 1);
        _sizeTool2->setIsChecked(_curSize == 2);
    }
    if (!drawingView_) return;
    // Black paints the person (first channel 0), red the background (first channel 255).
    drawingView_->setBrushColor(_curTool == 1 ? QColor(255, 0, 0) : QColor(0, 0, 0));
    // The clamp keeps the index inside the three widths whatever _curSize holds.
    drawingView_->setBrushSize(_BrushSizes[std::clamp(_curSize, 0, 2)]);
}

// A size thumb is found by comparing it with each of the three; an unknown sender changes nothing,
// but the buttons are still refreshed.
void MaskEditorViewController::pressTool(ui::Control* sender) {
    if (!sender) return;
    if (sender == _paintTool) {
        _curTool = 2;
    } else if (sender == _clearTool) {
        _curTool = 1;
    } else {
        for (int i = 0; i < 3; ++i)
            if (sender == sizeTool(i)) {
                _curSize = i;
                if (drawingView_) drawingView_->setBrushSize(_BrushSizes[i]);
            }
    }
    setupScrollRadioButtons();
}

// Restores the mask as it was handed in and redraws; Reset stays off until the next stroke.
void MaskEditorViewController::resetPressed() {
    if (!drawingView_) return;
    drawingView_->setIncrementalImage(maskImage_);
    resetButton_->setEnabled(false);
    drawingView_->drawBitmap();
    drawingView_->update();
}

void MaskEditorViewController::NotifyAboutChanges() { resetButton_->setEnabled(true); }

// Insets centre the zoomed mask while it is smaller than the area, and are zero otherwise so it
// scrolls normally: an area 375 wide and content 300 wide give 37.5 on each side. Before
// viewDidAppear records the area size, the area's bounds are used.
void MaskEditorViewController::centerScrollViewContents() {
    if (!innerView_) return;
    if (totalWidth_ <= 0) {
        totalWidth_ = float(scrollView_->bounds().width());
        totalHeight_ = float(scrollView_->bounds().height());
    }
    const QSizeF zoomed = innerView_->frame().size();
    const qreal x = zoomed.width() < totalWidth_ ? (totalWidth_ - zoomed.width()) / 2 : 0;
    const qreal y = zoomed.height() < totalHeight_ ? (totalHeight_ - zoomed.height()) / 2 : 0;
    scrollView_->setContentInset(QMarginsF(x, y, x, y));
}

// The divider follows the interface style: near black in dark mode, otherwise the grey set in the
// constructor.
void MaskEditorViewController::setupLineView() {
    lineView_->setBackgroundColor(ui::InterfaceStyleOf(this) == ui::InterfaceStyleDark ? QColor::fromRgbF(0.1, 0.1, 0.1)
                                                                                       : QColor(170, 170, 170));
}

// Only the editor's own drawing area zooms, and it zooms innerView_.
ui::View* MaskEditorViewController::viewForZoomingInScrollView(ui::ScrollView* scrollView) {
    return scrollView == scrollView_ ? innerView_ : nullptr;
}

void MaskEditorViewController::scrollViewDidZoom(ui::ScrollView*) {
    syncDrawingScale();
    centerScrollViewContents();
}

void MaskEditorViewController::scrollViewDidEndZooming(ui::ScrollView* scrollView, ui::View*, double atScale) {
    // Only a zoom that ends at the minimum scale re-centres the mask and turns interaction back
    // on.
    if (atScale != scrollView->minimumZoomScale()) return;
    platform::Log("didMoveToParentViewController");
    centerScrollViewContents();
    if (drawingView_) drawingView_->setUserInteractionEnabled(true);
    setUserInteractionEnabled(true);
}

void MaskEditorViewController::showEvent(QShowEvent* event) {
    ui::View::showEvent(event);
    // Appearance work runs once per editor; later shows skip it.
    if (appeared_) return;
    appeared_ = true;
    viewWillAppear();
    // Closing the window the editor sits in (Escape, the window's close button) leaves it too.
    if (auto* dialog = qobject_cast<QDialog*>(window()))
        connect(dialog, &QDialog::finished, this, [this] { viewWillDisappear(); });
    QPointer<MaskEditorViewController> self(this);
    // viewDidAppear runs after this event returns; the QPointer drops the call if the editor is
    // destroyed first.
    QMetaObject::invokeMethod(
        this, [self] {
            if (self) self->viewDidAppear();
        },
        Qt::QueuedConnection);
}

void MaskEditorViewController::viewWillAppear() {
    navigationBar_->show();
    titleLabel_->setText("Mask Editor");
}

void MaskEditorViewController::viewDidAppear() {
    // The area's geometry now becomes the base that rotations turn and fit into.
    const QRectF area = scrollView_->frame();
    totalWidth_ = float(area.width());
    totalHeight_ = float(area.height());
    initialTop = float(area.y());
    initialWidth = totalWidth_;
    initialHeight = totalHeight_;
    const int statusBar = ui::OrientationSource::instance().statusBarOrientation();
    // Status-bar value 1 or below maps to 1, 4 to 3 and 3 to 4; any other value leaves the stored
    // orientation as it was.
    if (statusBar <= 1)
        initialInterfaceOrientation = 1;
    else if (statusBar == 4)
        initialInterfaceOrientation = 3;
    else if (statusBar == 3)
        initialInterfaceOrientation = 4;
    auto& source = ui::OrientationSource::instance();
    // Begins notifications once per editor; the destructor ends them.
    if (!observingOrientation_) {
        observingOrientation_ = true;
        source.beginGeneratingNotifications();
        orientationConnection_ = connect(&source, &ui::OrientationSource::orientationDidChange, this,
                                         &MaskEditorViewController::orientationDidChangeNotificationReceived);
    }
    if (!_MaskHintShown) {
        _MaskHintShown = true;
        // Shown once per run, pointing at the drawing area; it closes on any tap or after 5
        // seconds, and hintBubble_ clears when it is destroyed.
        auto* bubble = new ui::TipBubble(platform::LocalizedString("Popup Message"), this);
        bubble->setDelegate(this);
        bubble->setSidePadding(50);
        bubble->setTopMargin(-150);
        bubble->setBackgroundColor(QColor(255, 255, 0));
        bubble->setTextColor(Qt::black);
        bubble->setDismissTapAnywhere(true);
        bubble->autoDismissAnimated(true, 5);
        bubble->presentPointingAtView(scrollView_, this, true);
        hintBubble_ = bubble;
    }
}

void MaskEditorViewController::orientationDidChangeNotificationReceived(int d) {
    // The first notification only sets the last orientation; if it equals the starting one it is
    // dropped.
    if (isFirstNotification) {
        isFirstNotification = false;
        lastInterfaceOrientation = initialInterfaceOrientation;
        if (d == initialInterfaceOrientation) {
            platform::Log("initial orientations");
            return;
        }
    }
    platform::LogF("orientationDidChangeNotificationReceived interfaceOrientation=%ld", long(d));
    if (d == ui::DeviceOrientationFaceUp || d == ui::DeviceOrientationFaceDown) {
        platform::Log("(interfaceOrientation==UIDeviceOrientationFaceUp), ignore");
        return;
    }
    // Repeats of the current orientation are dropped, so the area is turned only on a real change.
    if (d == lastInterfaceOrientation) {
        platform::Log("interfaceOrientation=lastinterfaceOrientation ignore 1");
        return;
    }
    lastInterfaceOrientation = d;
    const float pi = std::numbers::pi_v<float>;
    float angle = 0;
    // Landscape turns by a quarter in either direction and swaps the fitting size; upside down
    // turns by pi and keeps it; anything else returns to 0 with the base size. For an area of 375
    // × 471, LandscapeLeft turns by +pi/2 and fits into 471 × 375.
    switch (d) {
    case ui::DeviceOrientationLandscapeRight:
        angle = -pi / 2;
        totalWidth_ = initialHeight;
        totalHeight_ = initialWidth;
        break;
    case ui::DeviceOrientationLandscapeLeft:
        angle = pi / 2;
        totalWidth_ = initialHeight;
        totalHeight_ = initialWidth;
        break;
    case ui::DeviceOrientationPortraitUpsideDown:
        angle = pi;
        totalWidth_ = initialWidth;
        totalHeight_ = initialHeight;
        break;
    default:
        totalWidth_ = initialWidth;
        totalHeight_ = initialHeight;
        break;
    }
    // The turn is cleared, running animations are stopped and the frame is restored to the
    // recorded base, so each animation starts from an upright area and only the area's bounds
    // turn.
    scrollView_->setRotation(0);
    ui::RemoveAllAnimations(scrollView_);
    scrollView_->setFrame(QRectF(0, initialTop, initialWidth, initialHeight));
    const QPointF centre = scrollView_->center();
    platform::LogF("center = (%f, %f)", centre.x(), centre.y());
    QPointer<MaskEditorViewController> self(this);
    // The zoom is refitted to the turned size only when the animation finishes and the editor
    // still exists.
    ui::Animate(0.2, {{scrollView_, "rotation", double(angle)}}, [self](bool finished) {
        if (!self || !finished) return;
        self->fitZoom(self->totalWidth_, self->totalHeight_);
    });
}

void MaskEditorViewController::viewWillDisappear() {
    // Only the first call of a visit hands the mask back; the flag is set even when there is no
    // delegate.
    if (handedBack_) return;
    handedBack_ = true;
    if (!delegate_) return;
    // Without drawing views, which happens when no mask was set, an empty image is handed back as
    // unchanged.
    if (drawingView_)
        delegate_->assignMask(drawingView_->incrementalImage(), drawingView_->wasChanged());
    else
        delegate_->assignMask(platform::PlatformImage(), false);
}

void MaskEditorViewController::backPressed() {
    // The mask is handed back before the editor is dismissed.
    viewWillDisappear();
    ui::DismissPresented(this);
}
