/*
 * Runs the editing screen: it builds the views and lays them out upward from the toolbar, takes a
 * new photo down one of two roads to a subject mask, and starts and finishes every render.
 * setSourceImage stores the photo and locks the screen. Then matteRoad builds the mask from a
 * portrait matte at once, or detectionRoad detects objects on a new queue and Time01Proc runs
 * GrabCut on the main queue. startRenderStep renders a copy of the effect parameters on a new
 * queue. finishRender or requestFailedWith then runs on the main queue, unlocks the screen and
 * calls renderEnded. The source and mask live in images_, which the queues share under its mutex.
 */
#include "app/view_controller.h"

#include "app/bundle_images.h"
#include "app/image_title.h"
#include "app/panel_expand.h"
#include "app/progress.h"
#include "app/source_limitation.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/image_drawing.h"
#include "engine/preset_renderer.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/appearance.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"
#include "segmentation/object_detection.h"
#include "segmentation/segmentation_driver.h"

#include <QApplication>
#include <QPainter>

// Written on the detection queue by detectionRoad, then read and replaced on the main queue by
// Time01Proc; the hop to the main queue between them orders the two.
cv::Mat _SegmentationMat;
// Invalid until applyAppearanceColors first runs, so ProgressBandColor falls back to white before
// then.
QColor _EditorBackgroundColor;

namespace {

// The toolbar: its pattern picture tiled behind the buttons.
class Toolbar : public ui::View {
public:
    explicit Toolbar(QWidget* parent) : ui::View(parent) { setObjectName("toolbar"); }
    // A null pattern clears the tile and paintEvent falls back to the palette's window colour; the
    // tile is drawn at its point size, so a picture whose size() is 100×50 repeats every 100
    // pixels across however many bitmap pixels it has.
    void setPattern(const platform::PlatformImage& pattern) {
        // The tile is scaled to its size in points once, not at every paint.
        const QSizeF points = pattern.size();
        tile_ = pattern.isNull() ? QImage()
                                 : pattern.uprightBitmap().scaled(QSize(int(points.width()), int(points.height())),
                                                                  Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        update();
    }

protected:
    // The brush tiles from the widget's origin; a one-pixel line at 40 of 255 alpha then marks the
    // toolbar's top edge against the strip.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (tile_.isNull())
            painter.fillRect(rect(), palette().color(QPalette::Window));
        else
            painter.fillRect(rect(), QBrush(tile_));
        painter.setPen(QColor(0, 0, 0, 40));
        painter.drawLine(0, 0, width(), 0);
    }

private:
    QImage tile_;
};

// Looks a UTF-8 key up in the platform's localized strings.
QString Localized(const char* key) { return platform::LocalizedString(QString::fromUtf8(key)); }

// Behind the progress text and bar, so that both read over the strip and the busy cover.
QColor ProgressBandColor() {
    QColor color = _EditorBackgroundColor.isValid() ? _EditorBackgroundColor : QColor(255, 255, 255);
    // 235 of 255 leaves the band nearly opaque, so the strip and the busy cover barely show
    // through the text.
    color.setAlpha(235);
    return color;
}

}  // namespace

// Fixed 44×44 frame; the icon's name is also the object name.
ToolbarButton::ToolbarButton(const QString& icon, QWidget* parent)
    : ui::Control(QRectF(0, 0, 44, 44), parent), icon_(BundleImageNamed(icon)) {
    setObjectName(icon);
    setCursor(Qt::PointingHandCursor);
}

// A null picture keeps the current icon.
void ToolbarButton::setTemplateImage(const platform::PlatformImage& image, const QColor& tint) {
    if (image.isNull()) return;
    // The premultiplied ARGB copy gives the painter an alpha channel to composite into.
    QImage shape = image.uprightBitmap().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&shape);
    // SourceIn keeps each pixel's alpha and replaces its colour with the tint, so a pixel at alpha
    // 128 becomes the tint at alpha 128.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), tint);
    painter.end();
    // The original scale is kept, so the tinted icon keeps the same point size.
    icon_ = platform::PlatformImage(shape, image.scale());
    update();
}

void ToolbarButton::setEnabled(bool enabled) {
    setAlpha(enabled ? 1.0 : 0.4);
    ui::Control::setEnabled(enabled);
}

// The icon is centred at its point size, not stretched: a 24-point icon in the 44-point button is
// drawn from x = (44 − 24) / 2 = 10.
void ToolbarButton::paintEvent(QPaintEvent*) {
    if (icon_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF size = icon_.size();
    painter.drawImage(QRectF((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()),
                      icon_.uprightBitmap());
}

// viewDidLoad runs inside the constructor, so every subview exists before the first layout or show
// event.
ViewController::ViewController(QWidget* parent) : ui::View(parent) {
    setObjectName("editingScreen");
    viewDidLoad();
}

// Clears the shared editor pointer only if it still points at this screen; a screen registered
// later keeps its registration.
ViewController::~ViewController() {
    EditorLink* self = this;
    _EditorInstance.compare_exchange_strong(self, nullptr);
}

// The views come first because applyAppearanceColors, assignToolbarImage and the final
// layoutSubviews all reach into them.
void ViewController::viewDidLoad() {
    // The scene's views: the panel container, the detail slider, the thumb strip, the toolbar.
    mainViewController_ = new MainViewController(this);
    alphaSlider_ = new MySlider(QRectF(), this);
    alphaSlider_->setObjectName("alphaSlider");
    // 100 turns the detail filter off; above 170 the subject breaks up into posterized speckle.
    alphaSlider_->setMinimumValue(100);
    alphaSlider_->setMaximumValue(kDetailSliderMaximum);
    // The slider acts only when editing ends, so a drag starts one render on release, not one per
    // step.
    connect(alphaSlider_, &MySlider::editingEnded, this, [this] { alphaSliderChanged(alphaSlider_); });
    scrollView_ = new ui::ScrollView(QRectF(), this);
    scrollView_->setObjectName("thumbStrip");
    scrollView_->setScrollsByDrag(true);  // a swipe along the strip moves it
    toolbar_ = new Toolbar(this);
    sourceButton_ = new ToolbarButton("acquire_camera", toolbar_);
    editmaskButton_ = new ToolbarButton("editmask", toolbar_);
    shareButton_ = new ToolbarButton("export", toolbar_);
    connect(sourceButton_, &ui::Control::touchUpInside, this, [this] { showSource(); });
    connect(editmaskButton_, &ui::Control::touchUpInside, this, [this] { openMaskEditor(); });
    connect(shareButton_, &ui::Control::touchUpInside, this, [this] { pressShare(); });
    lockView_ = new ui::BusyOverlay(this);

    // 2. Background colour: the system background of the appearance.
    applyAppearanceColors();
    // 3. Toolbar.
    assignToolbarImage();
    // 4. The stored working size.
    if (platform::Defaults::HasKey("SOURCELIMITATION")) {
        // The stored index is applied only when the key exists; otherwise the default working size
        // stays.
        _SourceLimitationIndex = platform::Defaults::ObjectForKey("SOURCELIMITATION").toInt();
        ApplySourceLimitationIndex();
    }
    // 5-8.
    _EditorInstance = this;
    // Both flags start false, so the first viewWillAppear builds the strip and its thumb sizes
    // exactly once.
    _isInited = false;
    _wasInited = false;
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    SetDefaultEffectParams();
    // 9-11. Model slots and the first choices.
    model_ = ModelParams::CreateModel();
    _curSharpness = "Normal";
    // Goes through the size mutex, the same one the preset loader uses when it sets the size from
    // the render queue.
    setCurSize("Medium");
    _curPreset = "preset01";
    setupCurModel(MODEL_CURRENT);
    // 12-13.
    platform::Log("[self.childViewControllers objectAtIndex:0] is MainViewController");
    mainViewController_->setDelegate(this);
    layoutSubviews();
}

// Stacks upward from the bottom edge. With h = 800 and a 94-point strip, the toolbar sits at y
// 750, the strip at 656 and the slider at 622, and the panel container gets the top 622 points.
// Heights clamp at 0 in a window too short for the fixed parts.
void ViewController::layoutSubviews() {
    const qreal w = bounds().width(), h = bounds().height();
    const qreal sliderHeight = 34;
    toolbar_->setFrame(QRectF(0, h - kToolbarHeight, w, kToolbarHeight));
    scrollView_->setFrame(QRectF(0, h - kToolbarHeight - stripHeight_, w, stripHeight_));
    // Inset 16 points on each side; the width clamps at 0 when the window is narrower than 32.
    alphaSlider_->setFrame(QRectF(16, h - kToolbarHeight - stripHeight_ - sliderHeight, std::max<qreal>(w - 32, 0), sliderHeight));
    mainViewController_->setFrame(QRectF(0, 0, w, std::max<qreal>(h - kToolbarHeight - stripHeight_ - sliderHeight, 0)));
    // 44-point buttons 3 points down the 50-point bar: one 8 points from the left, one centred,
    // one 8 points from the right (w − 52).
    sourceButton_->setFrame(QRectF(8, 3, 44, 44));
    editmaskButton_->setFrame(QRectF((w - 44) / 2, 3, 44, 44));
    shareButton_->setFrame(QRectF(w - 52, 3, 44, 44));
    // The busy cover is placed over the new bounds only while it shows.
    if (lockView_->isVisible()) lockView_->showOver();
    layoutProgress();
}

// Lays out at once, but the thumb size is read from the strip's frame only at the first
// viewWillAppear, so a later change leaves existing thumbs at their size.
void ViewController::setStripHeight(double height) {
    stripHeight_ = height;
    layoutSubviews();
}

// appeared_ limits the appear sequence to the first show; viewDidAppear is posted so it runs after
// this event returns, and the QPointer drops it if the screen is deleted first.
void ViewController::showEvent(QShowEvent* event) {
    ui::View::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    viewWillAppear();
    QPointer<ViewController> self(this);
    platform::DispatchAsyncMain([self] {
        if (self) self->viewDidAppear();
    });
}

void ViewController::viewWillAppear() {
    if (!_isInited) {
        _isInited = true;
        _thumb_height = int(scrollView_->frame().height() - 4);
        // With the default strip height of 94, the thumb is 90 high and int(90 × 3 × 0.25) =
        // int(67.5) = 67 wide.
        _thumb_width = int(float(_thumb_height) * 3 * 0.25f);
        _thumb_top = 0;
        platform::Log("####### viewWillAppear #######");
        setupScrollArea();
        setButtonsVisible(true);
    }
    // Runs at every appearance to bring the strip's checked thumbs back in line with the current
    // choices.
    setupScrollRadioButtons();
}

void ViewController::viewDidAppear() {
    platform::Log("viewDidAppear>>>");
    if (!_wasInited) _wasInited = true;
}

void ViewController::assignToolbarImage() {
    const bool dark = ui::InterfaceStyleOf(this) == ui::InterfaceStyleDark;
    platform::PlatformImage pattern = BundleImageNamed(dark ? "toolbar_dark" : "toolbar");
    // toolbar_ is always created as a Toolbar in viewDidLoad; a missing pattern picture keeps the
    // tile already set.
    if (!pattern.isNull()) static_cast<Toolbar*>(toolbar_)->setPattern(pattern);
    // One blue tint for all three button icons, in light and dark styles alike.
    const QColor tint = QColor::fromRgbF(0, 0.5, 1, 1);
    sourceButton_->setTemplateImage(BundleImageNamed("acquire_camera"), tint);
    editmaskButton_->setTemplateImage(BundleImageNamed("editmask"), tint);
    shareButton_->setTemplateImage(BundleImageNamed("export"), tint);
}

void ViewController::applyAppearanceColors() {
    const QColor background = ui::SystemBackgroundColorOf(this);
    // Nothing is repainted when both the stored colour and the window colour already equal the
    // system background.
    if (background == _EditorBackgroundColor && palette().color(QPalette::Window) == background) return;
    _EditorBackgroundColor = background;
    setBackgroundColor(_EditorBackgroundColor);
    if (progressView_) progressView_->setBackgroundColor(ProgressBandColor());
    if (progressText_) progressText_->setBackgroundColor(ProgressBandColor());
}

// Follows a palette change: background, toolbar pattern and icons, and the pickers' row pictures,
// in that order.
void ViewController::traitCollectionDidChange() {
    applyAppearanceColors();
    assignToolbarImage();
    recolorPickerRows();
}

void ViewController::changeEvent(QEvent* event) {
    ui::View::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) traitCollectionDidChange();
}

void ViewController::showLockView() { lockView_->showOver(); }

void ViewController::hideLockView() { lockView_->hideOverlay(); }

// Share, mask editing and the slider need both a loaded source and v; the panels' contents follow
// only whether a source exists; the source button follows only v, so a first photo can always be
// chosen.
void ViewController::setButtonsVisible(bool v) {
    buttonsEnabled_ = v;
    const bool hasSource = !sourceImage().isNull();
    shareButton_->setEnabled(hasSource && v);
    editmaskButton_->setEnabled(hasSource && v);
    alphaSlider_->setEnabled(hasSource && v);
    for (PanelExpand* panel : {presetsPanel_.data(), _backgroundPanel.data(), _foregroundPanel.data()})
        if (panel) ImageTitle::makeAllSubviewEnabled(panel->innerPanel(), hasSource);
    sourceButton_->setEnabled(v);
    platform::Log("setButtonsVisible<<<");
}

// On a tablet the chooser is a popover anchored to the toolbar's left 100 points, where the source
// button sits; otherwise it is presented semi-modally. A storyboard entry that is not a
// SourceViewController shows nothing.
void ViewController::showSource() {
    const bool tablet = ui::CurrentIdiom() == ui::Idiom::Pad;
    auto* chooser = qobject_cast<SourceViewController*>(
        ui::Storyboard::instantiate(tablet ? "sourseView_iPad" : "sourceView"));
    if (!chooser) return;
    chooser->setDelegate(this);
    if (tablet) {
        const QRectF bar = toolbar_->frame();
        const QRectF anchor(bar.x(), bar.y(), 100, bar.height());
        platform::LogF("rect=%f %f %f %f", anchor.x(), anchor.y(), anchor.width(), anchor.height());
        ui::PresentPopover(this, chooser, anchor);
    } else {
        ui::PresentSemiModal(this, chooser);
    }
}

// The centre view returns even when nothing was chosen.
void ViewController::imageWasChosen(const platform::PlatformImage& image) {
    platform::Log("imageWasChosen");
    mainViewController_->ReturnCenterView();
    if (image.isNull()) {
        platform::Log("no image was choosen");
        return;
    }
    // The null call clears the stored source, the previous slot's preset and the left pane and
    // returns early; the second call stores the photo and starts its road.
    setSourceImage(platform::PlatformImage());
    setSourceImage(image);
}

// Both getters copy under the mutex, so a render queue reading the pair never sees a half-made
// assignment.
platform::PlatformImage ViewController::SharedImages::sourceImage() const {
    std::lock_guard<std::mutex> lock(mutex);
    return source;
}

platform::PlatformImage ViewController::SharedImages::maskImage() const {
    std::lock_guard<std::mutex> lock(mutex);
    return mask;
}

platform::PlatformImage ViewController::sourceImage() const { return images_->sourceImage(); }

platform::PlatformImage ViewController::maskImage() const { return images_->maskImage(); }

void ViewController::setMaskImage(const platform::PlatformImage& mask) {
    std::lock_guard<std::mutex> lock(images_->mutex);
    images_->mask = mask;
}

// A null image clears the source, the reduced preview, the previous slot's preset and the left
// pane, then stops: no progress or lock appears. Any other image is shown in the centre pane
// before its mask exists, with progress at 0 of 100, and then goes down the matte road when the
// chooser left a portrait matte, or the detection road otherwise.
void ViewController::setSourceImage(const platform::PlatformImage& S) {
    {
        std::lock_guard<std::mutex> lock(images_->mutex);
        images_->source = S;
        previewImage_ = platform::PlatformImage();  // the reduced source of the photo before
    }
    // The previous slot's preset and the left pane belonged to the photo before, so both are
    // cleared.
    model_[MODEL_PREVIOUS]->setPreset(std::nullopt);
    mainViewController_->setLeftImage(platform::PlatformImage());
    if (S.isNull()) return;

    platform::Log("setSourceImage");
    model_[MODEL_CURRENT]->setWasChanged(true);
    showLockView();
    ShowProgress();
    UpdateProgressWithText(progressHandle(), nullptr, Localized("Processing..."), 0, 100);
    mainViewController_->setCenterImage(S);

    platform::PlatformImage matte = SourceViewController::GetPortraitMatte();
    if (!matte.isNull())
        matteRoad(matte);
    else
        detectionRoad();
}

// An orientation mismatch re-tags the matte: a 4000×3000 source with a 768×1024 matte counts as a
// mismatch and gets orientation Right at scale 1. A square image counts as neither, so it is never
// re-tagged.
void ViewController::matteRoad(platform::PlatformImage matte) {
    const platform::PlatformImage source = sourceImage();
    const bool sourceLandscape = source.width() > source.height();
    const bool sourcePortrait = source.width() < source.height();
    const bool matteLandscape = matte.width() > matte.height();
    const bool mattePortrait = matte.width() < matte.height();
    if ((sourceLandscape && mattePortrait) || (sourcePortrait && matteLandscape)) {
        platform::Log("mask and source image has different orientation!");
        matte = platform::PlatformImage(matte.bitmap(), 1.0, platform::ImageOrientation::Right);
    }
    // The matte is scaled to fill the source's size, then inverted with red contrast 1.5 to make
    // the mask.
    const platform::PlatformImage filled = Drawing::imageWithImage(matte, Drawing::ScaledToFillToSize{source.size()});
    setMaskImage(Drawing::negativeImageRedContrast(filled, 1.5f));
    // No detection measured the photo, so the brightness is fixed at mid-scale.
    _MeanBrightness = 128.0f;
    const platform::PlatformImage mask = maskImage();
    const double w = mask.width(), h = mask.height();
    // One box over the middle 66% from a 17% margin: a 1000×800 mask gives the box (170, 136, 660,
    // 528) and the effect centre (500, 400).
    SetSingleBox(float(0.17 * w), float(0.17 * h), float(0.66 * w), float(0.66 * h));
    _EffectCenterX = float(w * 0.5);
    _EffectCenterY = float(h * 0.5);
    ProcessPresetOnly();
}

namespace {

// Rethrows to look at the type: bad_alloc, or an OpenCV error with code StsNoMem, counts as out of
// memory; a null pointer or any other type does not.
bool IsOutOfMemory(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const cv::Exception& e) {
        return e.code == cv::Error::StsNoMem;
    } catch (...) {
    }
    return false;
}

// A mask that makes all of the photo subject: the render shows no background effect until the
// user paints a mask.
cv::Mat WholePhotoSubjectMask(const platform::PlatformImage& source) {
    return cv::Mat(int(source.height()), int(source.width()), CV_8UC3, cv::Scalar(0, 0, 0));
}

// A null error is the finishRender case of a render that returned no picture; std::exception gives
// its what() text.
std::string Describe(std::exception_ptr error) {
    if (!error) return "the render gave no picture";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "an unknown failure";
}

}  // namespace

// Tasks can throw on any queue; the handler hops to the main queue and drops the failure if the
// screen has been deleted by then.
std::function<void(std::exception_ptr)> ViewController::failureHandler() {
    QPointer<ViewController> self(this);
    return [self](std::exception_ptr error) {
        platform::DispatchAsyncMain([self, error] {
            if (self) self->requestFailedWith(error);
        });
    };
}

void ViewController::detectionRoad() {
    QPointer<ViewController> self(this);
    // The source is copied now, so a photo chosen while detection runs does not change this run's
    // input.
    const platform::PlatformImage source = sourceImage();
    platform::DispatchAsyncOnNewQueue(
        "objet detection",
        [self, source, sink = progressHandle()] {
            _SegmentationMat = DetectObjects(source);
            // A cv::Mat copy shares the pixel buffer, so CalcMeanBrightness reads the same
            // detection result without copying it.
            cv::Mat header = _SegmentationMat;
            CalcMeanBrightness(header);
            const platform::PlatformImage boxed = DrawBoxesOnImage(_SegmentationMat);
            // The boxed picture goes through the captured sink at 5 of 100 while the task is still
            // off the main queue.
            UpdateProgressWithImage(sink, boxed, Localized("Masking..."), 5, 100);
            platform::DispatchAsyncMain([self] {
                if (!self) return;
                // Masking starts 0.3 seconds after the task's hop to the main queue; both hops
                // check that the screen still exists.
                platform::DispatchAfterMain(0.3, [self] {
                    if (self) self->Time01Proc();
                });
            });
        },
        failureHandler());
}

// GrabCut and edge smoothing run on the main queue. An OpenCV data error falls back to an
// all-subject mask and the render still starts. Out of memory or any other failure ends the
// request before rendering.
void ViewController::Time01Proc() {
    try {
        try {
            // A test hook: when testing asks masking to fail, it throws bad_alloc, which reaches
            // the outer catch.
            if (platform::TaskMadeToFailForTesting("masking")) throw std::bad_alloc();
            _SegmentationMat = SegmentByGrabCut(_SegmentationMat);
            SmoothMaskEdges(_SegmentationMat);
        } catch (const cv::Exception& e) {
            // An OpenCV StsNoMem error is rethrown to the outer catch, so it ends the request like
            // bad_alloc.
            if (IsOutOfMemory(std::current_exception())) throw;
            // OpenCV's error in the data must not end the program: the photo stays, all of it
            // subject. Anything else (memory, a thread that cannot start) ends the request below.
            platform::Warn(std::string("cannot make the subject mask: ") + e.what());
            _SegmentationMat = WholePhotoSubjectMask(sourceImage());
        }
        setMaskImage(UIImageFromMat(_SegmentationMat));
    } catch (...) {
        // Out of memory, or a failure of no known kind: the request ends, the photo and the mask
        // the screen had stay.
        platform::Warn("cannot make the subject mask: " + Describe(std::current_exception()));
        requestFailedWith(std::current_exception());
        return;
    }
    // The masking steps used the first 25 of 100, and _ProgressBase keeps that figure.
    UpdateProgressWithText(progressHandle(), nullptr, Localized("Apply effect..."), 25, 100);
    _ProgressBase = 25.0f;
    platform::Log("Time01Proc");
    std::shared_ptr<ModelParams> slot = model_[MODEL_CURRENT];
    slot->setWasChanged(true);
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    // firstRender true makes finishRender set the centre image with setCenterImage instead of
    // setCenterImageOnly.
    startRenderStep(slot, true);
}

// Re-renders the current slot with the stored mask, for the matte road, an edited mask or a new
// slider value. Progress starts from 0, and firstRender false makes finishRender keep the zoom and
// re-sync the strip.
void ViewController::ProcessPresetOnly() {
    showLockView();
    ShowProgress();
    _ProgressBase = 0.0f;
    UpdateProgressWithText(progressHandle(), nullptr, Localized("Apply effect..."), 0, 100);
    platform::Log("ProcessPresetOnly");
    std::shared_ptr<ModelParams> slot = model_[MODEL_CURRENT];
    _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
    startRenderStep(slot, false);
}

void ViewController::startRenderStep(std::shared_ptr<ModelParams> slot, bool firstRender) {
    // The render works on a copy of the effect parameters taken now; the screens' block takes
    // the render's values (the preset it loaded) back when it finishes.
    auto params = std::make_shared<EffectParams>(*_CurrentParams);
    QPointer<ViewController> self(this);
    platform::DispatchAsyncOnNewQueue(
        "apply effect",
        [self, images = images_, slot, params, firstRender, sink = progressHandle()] {
            ProgressReporting reporting(sink);
            const platform::PlatformImage result =
                ProcessPreset(images->sourceImage(), images->maskImage(), *slot, *params);
            // The write-back runs before finishRender resets the state to NONE; in the other order
            // a stopped render's parameters would be kept.
            platform::DispatchAsyncMain([self, result, params, firstRender] {
                // A stopped render's parameters are not those of the result that stays.
                if (_ProcessPreviewState.load() != PROCESSPREVIEWSTATE_BREAK) *_CurrentParams = *params;
                if (self) self->finishRender(result, firstRender);
            });
        },
        failureHandler());
}

// A stopped render shows nothing yet still unlocks the screen. A null picture from an unstopped
// render goes to the failure path.
void ViewController::finishRender(const platform::PlatformImage& result, bool firstRender) {
    // A render asked to stop shows nothing: the previous result stays.
    const bool stopped = _ProcessPreviewState.load() == PROCESSPREVIEWSTATE_BREAK;
    // One that gave no picture failed (the renderer logged why): the photo stays in the pane.
    if (!stopped && result.isNull()) {
        requestFailedWith(nullptr);
        return;
    }
    // The first render of a new source resets the zoom; a live render keeps it.
    if (firstRender) {
        if (!stopped) mainViewController_->setCenterImage(result);
    } else {
        setupScrollRadioButtons();
        if (!stopped) mainViewController_->setCenterImageOnly(result);
    }
    // The idle state is set before the unlock, the signal and renderEnded, so steps waiting for
    // the render see no render running.
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    hideLockView();
    HideProgress();
    UpdateProgressWithText(progressHandle(), nullptr, std::nullopt, 0, 100);
    setButtonsVisible(true);
    emit renderFinished();
    renderEnded();
}

// Ends the request with the same teardown as finishRender, plus a fallback mask, an alert and no
// renderFinished signal.
void ViewController::requestFailedWith(std::exception_ptr error) {
    platform::Warn("the work on the photo did not finish: " + Describe(error));
    _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
    // The pane shows what it stored (the photo, or the last result), not a detection preview.
    mainViewController_->setImageOnly(mainViewController_->centerImage(), false);
    if (ScrolledImageController* pane = mainViewController_->centerViewController())
        pane->scrollView()->setPinchEnabled(true);
    // A new photo whose masking did not finish has no mask of its own yet: all of it subject, so
    // the strip can render it again and the mask editor can paint it.
    const platform::PlatformImage source = sourceImage(), mask = maskImage();
    // A missing mask, or a mask of another size, is replaced: a 3000×4000 photo whose masking
    // failed, still holding a 4000×3000 mask from the photo before, gets an all-subject mask of
    // its own size.
    if (!source.isNull() && (mask.isNull() || mask.size() != source.size())) {
        try {
            // A failure to make the fallback mask is only logged, so the teardown below still
            // runs.
            setMaskImage(UIImageFromMat(WholePhotoSubjectMask(source)));
        } catch (const std::exception& e) {
            platform::Warn(std::string("cannot make the subject mask: ") + e.what());
        }
    }
    hideLockView();
    HideProgress();
    UpdateProgressWithText(progressHandle(), nullptr, std::nullopt, 0, 100);
    setButtonsVisible(true);
    alertFailure(error);
    renderEnded();
}

// A null error (a render with no picture) gets the general message; requestFailed is emitted after
// the alert call.
void ViewController::alertFailure(std::exception_ptr error) {
    ui::ShowAlert(this, "Cannot process the photo",
                  IsOutOfMemory(error) ? "There is not enough memory to work on this photo."
                                       : "The work on this photo could not be finished.",
                  "OK");
    emit requestFailed();
}

// Acts only when the destination is a MaskEditorScreen. The editor gets the current mask and a
// grey copy of the source with the boxes, and reports back through assignMask.
void ViewController::prepareForSegue(QWidget* destination) {
    platform::Log("prepareForSegue");
    auto* editor = dynamic_cast<MaskEditorScreen*>(destination);
    if (!editor) return;
    const platform::PlatformImage grey = DrawBoxesOnGrayImage(sourceImage());
    editor->SetImages(maskImage(), grey);
    editor->setDelegate(this);
}

// An unchanged mask starts no render.
void ViewController::assignMask(const platform::PlatformImage& mask, bool WasChanged) {
    if (!WasChanged) return;
    setMaskImage(mask);
    ProcessPresetOnly();
}

// Releasing the slider at the value it already had starts no render. The slider's range is 100 to
// 170.
void ViewController::alphaSliderChanged(MySlider* slider) {
    const float v = slider->value();
    if (v == _CurrentParams->foreAlpha) return;
    // The picture no longer matches the original, so the Original thumb is unchecked.
    if (_OriginalButton) _OriginalButton->setIsChecked(false);
    _CurrentParams->foreAlpha = v;
    ProcessPresetOnly();
}

void ViewController::setupCurModel(int n) {
    platform::LogF("setupCurModel Curview is %d", n);
    // The unsigned cast also rejects negatives (−1 becomes a huge value), so only slots 0, 1 and 2
    // are filled; MODEL_RENDERED (3) is refused too.
    if (static_cast<unsigned>(n) >= 3) {
        platform::LogF("ERROR! curView=%d", n);
        return;
    }
    platform::Log("setupCurModel");
    model_[size_t(n)]->setSharpness(_curSharpness.toStdString());
    model_[size_t(n)]->setSize(curSize().toStdString());
    // A null preset name clears the slot's preset instead of storing an empty name.
    model_[size_t(n)]->setPreset(_curPreset.isNull() ? std::nullopt : std::optional(_curPreset.toStdString()));
}

// Uses the container's state as the slot number; without a container nothing happens.
void ViewController::setupCurModel() {
    platform::Log("setupCurModel");
    if (!mainViewController_) {
        platform::Log("ERROR mainViewcontroller = nil!");
        return;
    }
    setupCurModel(mainViewController_->state());
}

// The first call creates the bar and label, lays them out and finishes at once. A later call posts
// the re-show to the main queue, so when it returns the band is not yet shown. Both paths disable
// the buttons.
void ViewController::ShowProgress() {
    if (!progressView_) {
        progressView_ = new ui::ProgressView(QRectF(), this);
        progressView_->setObjectName("progressView");
        progressView_->setBackgroundColor(ProgressBandColor());
        addSubview(progressView_);
        bringSubviewToFront(progressView_);
        progressView_->setProgress(0, false);
        setButtonsVisible(false);
        progressText_ = new ui::Label(QRectF(), this);
        progressText_->setObjectName("progressText");
        progressText_->setBackgroundColor(ProgressBandColor());
        addSubview(progressText_);
        bringSubviewToFront(progressText_);
        progressText_->setAlignment(Qt::AlignCenter);
        progressText_->setTextColor(QColor(0, 0, 255));
        QFont font = QApplication::font();
        font.setPointSizeF(12);
        progressText_->setFont(font);
        progressText_->setText(Localized("Rendering..."));
        layoutProgress();
        return;
    }
    QPointer<ViewController> self(this);
    platform::DispatchAsyncMain([self] {
        if (!self || !self->progressView_) return;
        self->progressView_->show();
        self->bringSubviewToFront(self->progressView_);
        self->progressView_->setProgress(0, false);
        self->setButtonsVisible(false);
        self->progressText_->show();
        self->bringSubviewToFront(self->progressText_);
        self->progressText_->setText(Localized("Rendering..."));
    });
}

// Example: a 375-wide bar at 50 high gives inset min(62.5, 93.75) = 62.5 and a width of 250. The
// band is 35 high, the text takes 25 and the track 10. A 160-wide bar gives inset 40 and width 80.
// The top clamps at 0.
void ViewController::layoutProgress() {
    if (!progressView_ || !progressText_) return;
    // A band right above the toolbar, clear of its buttons and inside the window at any size:
    // the text over the bar, both as wide as the toolbar less 1.25 toolbar heights each side.
    const QRectF bar = toolbar_->frame();
    const qreal H = bar.height();
    const qreal inset = std::min(1.25 * H, bar.width() / 4);
    const qreal width = std::max<qreal>(bar.width() - 2 * inset, 0);
    const qreal band = 0.7 * H, track = 10;
    const qreal top = std::max<qreal>(bar.y() - band, 0);
    progressText_->setFrame(QRectF(bar.x() + inset, top, width, band - track));
    progressView_->setFrame(QRectF(bar.x() + inset, top + band - track, width, track));
    // Over the busy cover, which a new layout raises again: the band must not be dimmed.
    bringSubviewToFront(progressText_);
    bringSubviewToFront(progressView_);
}

// Values of 0 or below remove running animations, so the bar drops to empty without animating
// back; positive values animate. A null text keeps the label's current text.
void ViewController::updateProgressBar(const std::optional<QString>& text, float value) {
    if (!progressView_) return;
    if (value <= 0) ui::RemoveAllAnimations(progressView_);
    progressView_->setProgress(value, value > 0);
    if (text && progressText_) progressText_->setText(*text);
}

// A progress picture, such as the boxed detection image, replaces the centre pane's image for the
// time being.
void ViewController::showProgressPicture(const platform::PlatformImage& image) {
    mainViewController_->setImageOnly(image, true);
}

QSizeF ViewController::progressPreviewArea() const { return mainViewController_->frame().size(); }

// The bar and label are hidden, not deleted, so the next ShowProgress reuses them.
void ViewController::HideProgress() {
    if (!progressView_) return;
    progressView_->hide();
    if (progressText_) progressText_->hide();
}

// The preset loader sets the size from the render queue, so the setter and the getter take the
// same lock, and the getter returns a copy.
void ViewController::setCurSize(const std::string& size) {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    curSize_ = size;
}

QString ViewController::curSize() const {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    return QString::fromStdString(curSize_);
}

