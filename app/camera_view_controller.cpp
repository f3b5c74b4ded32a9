/*
 * Holds the camera screen's widgets and its controller: a preview area that reports taps, painted
 * buttons, a spinning activity indicator, and the controller that owns a capture session. The
 * constructor builds the view tree and calls viewDidLoad at once; that checks camera permission
 * and queues configureSession on the serial session queue, and the show and hide events later
 * start and stop the session on that queue. State the session queue writes and the main thread
 * reads goes through mutexes or atomics. Widget updates are posted to the main thread behind a
 * QPointer, so they are dropped once the screen is gone.
 */
#include "app/camera_view_controller.h"

#include "app/photo_capture_delegate.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"

#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QTimer>
#include <cmath>
#include <future>

namespace {

void RegisterCameraScene() {
    // Registers a factory under the scene name, so the storyboard can create this controller by
    // that name.
    ui::Storyboard::registerScene("AVCamViewController", [] { return new AVCamCameraViewController(); });
}
// The comma expression runs the registration while this file's statics are initialized; the
// constructor names the flag so it counts as used.
const bool kCameraSceneRegistered = (RegisterCameraScene(), true);

// Height of the control bar under the preview; layoutSubviews gives the preview all the height
// above it.
constexpr double kBarHeight = 110;

}  // namespace

// ---- AVCamPreviewView ----

AVCamPreviewView::AVCamPreviewView(QWidget* parent) : ui::View(parent), layer_(new capture::VideoPreviewLayer(this)) {
    // Object names make the preview and its layer findable with findChild.
    setObjectName("previewView");
    layer_->setObjectName("videoPreviewLayer");
    // The layer lets mouse events through, so presses reach this view and can become tapped.
    layer_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Keeps the preview layer covering the whole view on every layout.
void AVCamPreviewView::layoutSubviews() { layer_->setGeometry(rect()); }

void AVCamPreviewView::mousePressEvent(QMouseEvent* event) {
    // Only a left press arms a tap; a press with any other button disarms it.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void AVCamPreviewView::mouseReleaseEvent(QMouseEvent* event) {
    // A tap is emitted only when an armed press is released inside the view, so dragging out
    // cancels it; the point is in this view's coordinates.
    if (pressed_ && rect().contains(event->position().toPoint())) emit tapped(event->position());
    pressed_ = false;
    event->accept();
}

// ---- AVCamButton ----

AVCamButton::AVCamButton(const QString& title, QWidget* parent) : ui::Control(QRectF(), parent), title_(title) {}

// Repaints because paintEvent draws the title.
void AVCamButton::setTitle(const QString& title) {
    title_ = title;
    update();
}

// Repaints because paintEvent dims a disabled button to 40% opacity.
void AVCamButton::setEnabled(bool enabled) {
    ui::Control::setEnabled(enabled);
    update();
}

void AVCamButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.4);
    // The 1.5 inset keeps the 3-pixel ring stroke, which is centred on the path, inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    // Round buttons draw a white ring with a filled disc inset by 6 more, and no title.
    if (round_) {
        painter.setPen(QPen(Qt::white, 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(r);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(r.adjusted(6, 6, -6, -6));
        return;
    }
    // Other buttons draw a translucent rounded box (alpha 40 of 255) with the title centred in
    // 12-point white.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 40));
    painter.drawRoundedRect(r, 8, 8);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPointSizeF(12);
    painter.setFont(font);
    painter.drawText(r, Qt::AlignCenter, title_);
}

// ---- ActivityIndicatorView ----

ActivityIndicatorView::ActivityIndicatorView(QWidget* parent) : ui::View(QRectF(0, 0, 37, 37), parent), timer_(new QTimer(this)) {
    // The indicator is 37 by 37, lets taps through to the preview beneath, and starts hidden.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_->setInterval(80);
    // Each 80 ms tick moves step_ one place through 0..11, so a full turn of the 12 spokes takes
    // 960 ms.
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    setVisible(false);
}

void ActivityIndicatorView::startAnimating() {
    // Starting always shows the indicator and raises it over its siblings, but stopping hides it
    // only when hidesWhenStopped_ is set.
    timer_->start();
    setVisible(true);
    raise();
}

void ActivityIndicatorView::stopAnimating() {
    timer_->stop();
    if (hidesWhenStopped_) setVisible(false);
}

// Read from the timer, so it follows startAnimating and stopAnimating.
bool ActivityIndicatorView::isAnimating() const { return timer_->isActive(); }

void ActivityIndicatorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = rect().center();
    // Radius is half the smaller side (18.5 at 37 pixels); each spoke runs from 45% to 90% of it.
    const double outer = std::min(width(), height()) / 2.0, inner = outer * 0.45;
    for (int i = 0; i < 12; ++i) {
        QColor color = color_;
        // (i - step_ + 12) % 12 is 0..11, giving alpha 0.25..1.0: with step_ 3, spoke 3 gets 0.25
        // and spoke 2 gets 1.0, so the brightest spoke sits just behind step_.
        color.setAlphaF(0.25 + 0.75 * double((i - step_ + 12) % 12) / 11.0);
        painter.setPen(QPen(color, outer * 0.22, Qt::SolidLine, Qt::RoundCap));
        // 30 degrees per spoke; spoke 0 points along +x.
        const double a = M_PI / 6 * i;
        painter.drawLine(c + QPointF(std::cos(a), std::sin(a)) * inner, c + QPointF(std::cos(a), std::sin(a)) * outer * 0.9);
    }
}

// ---- AVCamCameraViewController ----

AVCamCameraViewController::AVCamCameraViewController(QWidget* parent) : ui::View(parent) {
    (void)kCameraSceneRegistered;
    setObjectName("AVCamViewController");
    setBackgroundColor(Qt::black);
    // Created first so it is lowest among the siblings; the buttons and label made later draw over
    // it.
    previewView_ = new AVCamPreviewView(this);
    // Taps on the preview become tap-to-focus.
    connect(previewView_, &AVCamPreviewView::tapped, this, [this](QPointF at) { focusAndExposeTap(at); });
    auto makeButton = [this](const char* name, const char* title) {
        auto* button = new AVCamButton(platform::LocalizedString(title), this);
        button->setObjectName(name);
        return button;
    };
    cameraButton_ = makeButton("cameraButton", "Switch");
    photoButton_ = makeButton("photoButton", "Photo");
    // The photo button alone is drawn round.
    photoButton_->setRound(true);
    doneButton_ = makeButton("doneButton", "Done");
    resumeButton_ = makeButton("resumeButton", "Tap to resume");
    cameraUnavailableLabel_ = new ui::Label(QRectF(), this);
    cameraUnavailableLabel_->setObjectName("cameraUnavailableLabel");
    cameraUnavailableLabel_->setText(platform::LocalizedString("Camera Unavailable"));
    cameraUnavailableLabel_->setTextColor(QColor(255, 214, 10));
    cameraUnavailableLabel_->setAlignment(Qt::AlignCenter);
    // Both stay hidden until an interruption or runtime error shows them.
    resumeButton_->setVisible(false);
    cameraUnavailableLabel_->setVisible(false);
    connect(cameraButton_, &ui::Control::touchUpInside, this, [this] { changeCamera(); });
    connect(photoButton_, &ui::Control::touchUpInside, this, [this] { capturePhoto(); });
    connect(doneButton_, &ui::Control::touchUpInside, this, [this] { doneButtonPressed(); });
    connect(resumeButton_, &ui::Control::touchUpInside, this, [this] { resumeInterruptedSession(); });
    // A default frame before viewDidLoad; layoutSubviews places the children from the bounds.
    setFrame(QRectF(0, 0, 390, 760));
    // Runs in the constructor, so permission handling and configuration are queued before the
    // screen is ever shown.
    viewDidLoad();
}

AVCamCameraViewController::~AVCamCameraViewController() {
    // The photos under way finish without a hand-back; nothing queued outlives the screen.
    closing_ = true;
    // The empty sync waits for every block already on the session queue, such as a configuration
    // or camera change, before captures are awaited.
    sessionQueue_->sync([] {});
    // photoOutput_ is set only if configuration got as far as adding the output.
    if (photoOutput_) photoOutput_->waitForCaptures();
    // Stopping and removing observers on the queue keeps session work in one order; after this, no
    // notification handler calls back into the screen.
    sessionQueue_->sync([this] {
        if (session_->isRunning()) session_->stopRunning();
        removeObservers();
    });
    // The layer holds the raw session pointer, so it is detached before session_ is destroyed.
    previewView_->setSession(nullptr);
    session_.reset();
    photoOutput_.reset();
    sessionQueue_.reset();
}

// The session queue replaces videoDeviceInput_ during configuration and camera switches, so
// readers copy the handle under inputMutex_.
capture::DeviceInputPtr AVCamCameraViewController::videoDeviceInput() const {
    std::lock_guard<std::mutex> lock(inputMutex_);
    return videoDeviceInput_;
}

size_t AVCamCameraViewController::inProgressPhotoCaptureDelegatesCount() const {
    // Counted under the same lock the session queue writes under.
    std::lock_guard<std::mutex> lock(inProgressMutex_);
    return inProgressPhotoCaptureDelegates_.size();
}

// For 390 by 760 bounds: the preview is 390 by 650, barY is 650 + 22 = 672, and the photo button
// is at x 162. Switch and Done are 84 by 44 at y 683, x 16 and x 290. The resume button is at
// (105, 303) and the label at y 310.
void AVCamCameraViewController::layoutSubviews() {
    const QRectF b = bounds();
    // The max keeps the preview height at zero or more when the view is shorter than the bar.
    const double previewHeight = std::max(0.0, b.height() - kBarHeight);
    previewView_->setFrame(QRectF(0, 0, b.width(), previewHeight));
    const double barY = previewHeight + (kBarHeight - 66) / 2;
    photoButton_->setFrame(QRectF((b.width() - 66) / 2, barY, 66, 66));
    cameraButton_->setFrame(QRectF(16, barY + 11, 84, 44));
    doneButton_->setFrame(QRectF(b.width() - 100, barY + 11, 84, 44));
    resumeButton_->setFrame(QRectF((b.width() - 180) / 2, (previewHeight - 44) / 2, 180, 44));
    cameraUnavailableLabel_->setFrame(QRectF(0, (previewHeight - 30) / 2, b.width(), 30));
    // The spinner may not exist yet, since viewDidLoad creates it in a posted main-thread task.
    if (spinner_) spinner_->setCenter(QPointF(previewView_->frame().width() / 2, previewView_->frame().height() / 2));
    // Only after the screen has appeared does a relayout update the preview connection's
    // orientation.
    if (appeared_) viewWillTransitionToSize(b.size());
}

void AVCamCameraViewController::showEvent(QShowEvent* event) {
    ui::View::showEvent(event);
    // Window-system show events and repeated shows are ignored, so viewWillAppear, which queues
    // the session start, runs once per show.
    if (event->spontaneous() || appeared_) return;
    appeared_ = true;
    viewWillAppear();
    QPointer<AVCamCameraViewController> self(this);
    // Posted so viewDidAppear runs after the show event has finished.
    platform::DispatchAsyncMain([self] {
        if (self) self->viewDidAppear();
    });
}

void AVCamCameraViewController::hideEvent(QHideEvent* event) {
    ui::View::hideEvent(event);
    // Mirrors showEvent: only a real hide of an appeared screen queues the session stop.
    if (event->spontaneous() || !appeared_) return;
    appeared_ = false;
    viewDidDisappear();
}

void AVCamCameraViewController::viewDidLoad() {
    // Switch and Photo stay disabled until the running observer enables them; Done is usable at
    // once.
    cameraButton_->setEnabled(false);
    photoButton_->setEnabled(false);
    doneButton_->setEnabled(true);

    session_ = std::make_unique<capture::Session>();
    // Discovers the three camera types at any position; ChangeCameraOnSessionQueue chooses from
    // this list.
    videoDeviceDiscoverySession_ = capture::DiscoverySession::discoverySessionWithDeviceTypes(
        {capture::DeviceType::BuiltInWideAngleCamera, capture::DeviceType::BuiltInDualCamera,
         capture::DeviceType::BuiltInTrueDepthCamera},
        capture::Position::Unspecified);
    previewView_->setSession(session_.get());
    sessionQueue_ = std::make_unique<platform::SerialQueue>("session queue");
    // Starts as success; the permission check below can only lower it.
    setupResult_ = SETUPRESULT_SUCCESS;

    switch (capture::AuthorizationStatusForVideo()) {
    case capture::AuthorizationStatus::Authorized:
        break;
    case capture::AuthorizationStatus::NotDetermined: {
        // The session queue waits for the answer: the configuration and the start see it.
        auto answered = std::make_shared<std::promise<void>>();
        std::shared_future<void> answer = answered->get_future().share();
        // This block holds the serial queue until the answer arrives, so configureSession, queued
        // after it, reads setupResult_ with the answer applied.
        sessionQueue_->async([answer] { answer.wait(); });
        // The callback holds the promise alive and writes NOT_AUTHORIZED before releasing the
        // queue.
        capture::RequestAccessForVideo([this, answered](bool granted) {
            if (!granted) setupResult_ = SETUPRESULT_NOT_AUTHORIZED;
            answered->set_value();
        });
        break;
    }
    default:
        // Any other status counts as not authorized; configureSession then returns at once.
        setupResult_ = SETUPRESULT_NOT_AUTHORIZED;
        break;
    }

    // Queued behind any permission wait, so configuration runs once the answer is in.
    sessionQueue_->async([this] { configureSession(); });

    QPointer<AVCamCameraViewController> self(this);
    // The spinner is made later on the main thread as a child of the preview; layoutSubviews
    // centres it once it exists.
    platform::DispatchAsyncMain([self] {
        if (!self) return;
        self->spinner_ = new ActivityIndicatorView(self->previewView_);
        self->spinner_->setObjectName("spinner");
        self->spinner_->setColor(Qt::yellow);
    });
}

void AVCamCameraViewController::configureSession() {
    // Runs on the session queue. Each failure below commits the configuration it began, so begin
    // and commit stay paired.
    if (setupResult_ != SETUPRESULT_SUCCESS) return;
    session_->beginConfiguration();
    session_->setSessionPreset(capture::kSessionPresetPhoto);

    const capture::DevicePtr videoDevice = capture::DefaultPhotoCamera();

    std::string error;
    capture::DeviceInputPtr input = capture::DeviceInput::deviceInputWithDevice(videoDevice, &error);
    if (!input) {
        platform::Warn("Could not create video device input: " + error);
        setupResult_ = SETUPRESULT_CONFIGURATION_FAILED;
        session_->commitConfiguration();
        return;
    }
    if (!session_->canAddInput(input)) {
        platform::Warn("Could not add video device input to the session");
        setupResult_ = SETUPRESULT_CONFIGURATION_FAILED;
        session_->commitConfiguration();
        return;
    }
    session_->addInput(input);
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        // Published under inputMutex_ because the main thread reads it through videoDeviceInput().
        videoDeviceInput_ = input;
    }
    QPointer<AVCamCameraViewController> self(this);
    // The preview connection's orientation is set on the main thread; an orientation of 0 falls
    // back to 1.
    platform::DispatchAsyncMain([self] {
        if (!self) return;
        int orientation = self->windowOrientation();
        if (orientation == 0) orientation = 1;
        if (capture::Connection* connection = self->previewView_->videoPreviewLayer()->connection())
            connection->setVideoOrientation(orientation);
    });

    // The output stays local until the session accepts it, so a non-null photoOutput_ is always
    // one that was added.
    auto output = std::make_unique<capture::PhotoOutput>();
    if (!session_->canAddOutput(output.get())) {
        platform::Warn("Could not add photo output to the session");
        setupResult_ = SETUPRESULT_CONFIGURATION_FAILED;
        session_->commitConfiguration();
        return;
    }
    session_->addOutput(output.get());
    photoOutput_ = std::move(output);
    photoOutput_->setHighResolutionCaptureEnabled(true);
    // Depth and matte delivery are turned on only where the output reports support;
    // ChangeCameraOnSessionQueue repeats this for the new camera.
    photoOutput_->setDepthDataDeliveryEnabled(photoOutput_->isDepthDataDeliverySupported());
    photoOutput_->setPortraitEffectsMatteDeliveryEnabled(photoOutput_->isPortraitEffectsMatteDeliverySupported());
    photoOutput_->setMaxPhotoQualityPrioritization(capture::QualityPrioritization::Quality);
    {
        std::lock_guard<std::mutex> lock(inProgressMutex_);
        // Any record of photos under way is cleared under the lock the counter reads with.
        inProgressPhotoCaptureDelegates_.clear();
    }
    session_->commitConfiguration();
}

void AVCamCameraViewController::viewWillAppear() {
    // Queued after configureSession, so the start sees the final setupResult_.
    sessionQueue_->async([this] { StartSessionBlock(); });
}

void AVCamCameraViewController::StartSessionBlock() {
    QPointer<AVCamCameraViewController> self(this);
    switch (setupResult_.load()) {
    case SETUPRESULT_SUCCESS:
        // Observers are added before the start, so the running observer sees the first running
        // change and enables the buttons.
        addObservers();
        session_->startRunning();
        // Records whether the start worked; runtime-error recovery restarts only a session that
        // was running.
        sessionRunning_ = session_->isRunning();
        break;
    case SETUPRESULT_NOT_AUTHORIZED:
        platform::DispatchAsyncMain([self] {
            if (self)
                self->showAlert({}, "Application doesn't have permission to use the camera, please change privacy settings",
                                true);
        });
        break;
    case SETUPRESULT_CONFIGURATION_FAILED:
        platform::DispatchAsyncMain([self] {
            if (self) self->showAlert({}, "Unable to capture media", false);
        });
        break;
    }
}

void AVCamCameraViewController::showAlert(const QString& title, const QString& message, bool withSettings) {
    // OK always appears; Settings is added only for the permission case.
    std::vector<ui::AlertAction> actions{{"OK", true, {}}};
    if (withSettings) actions.push_back({"Settings", false, [] { ui::OpenApplicationSettings(); }});
    ui::ShowAlert(this, title, message, actions);
}

void AVCamCameraViewController::viewDidAppear() {
    // Other status-bar values leave the value unchanged, which stays 0 if nothing matched before.
    switch (ui::OrientationSource::instance().statusBarOrientation()) {
    case 0:
    case 1: initialInterfaceOrientation_ = ui::DeviceOrientationPortrait; break;
    case 4: initialInterfaceOrientation_ = ui::DeviceOrientationLandscapeLeft; break;
    case 3: initialInterfaceOrientation_ = ui::DeviceOrientationLandscapeRight; break;
    default: break;  // upside down leaves it
    }
}

// Queued behind any pending session work. The session was started and observers added only on
// successful setup, so only then are they undone.
void AVCamCameraViewController::viewDidDisappear() {
    sessionQueue_->async([this] {
        if (setupResult_ == SETUPRESULT_SUCCESS) {
            session_->stopRunning();
            removeObservers();
        }
    });
}

void AVCamCameraViewController::viewWillTransitionToSize(const QSizeF&) {
    // The size is not used. Only orientations from portrait through landscape right are applied;
    // any other value leaves the connection as it is.
    const int orientation = ui::OrientationSource::instance().orientation();
    if (orientation >= ui::DeviceOrientationPortrait && orientation <= ui::DeviceOrientationLandscapeRight)
        if (capture::Connection* connection = previewView_->videoPreviewLayer()->connection())
            connection->setVideoOrientation(orientation);
}

void AVCamCameraViewController::changeCamera() {
    // All three buttons stay disabled until the block posted at the end of the switch enables them
    // again.
    cameraButton_->setEnabled(false);
    doneButton_->setEnabled(false);
    photoButton_->setEnabled(false);
    sessionQueue_->async([this] { ChangeCameraOnSessionQueue(); });
}

// From the back camera it prefers the front TrueDepth camera; from any other position it prefers
// the back dual camera. A device of another type at the preferred position is the fallback.
void AVCamCameraViewController::ChangeCameraOnSessionQueue() {
    using capture::DeviceType;
    using capture::Position;
    const capture::DeviceInputPtr current = videoDeviceInput();
    if (current) {
        const capture::DevicePtr currentDevice = current->device();
        Position preferredPosition = Position::Back;
        DeviceType preferredType = DeviceType::BuiltInDualCamera;
        if (currentDevice->position() == Position::Back) {
            preferredPosition = Position::Front;
            preferredType = DeviceType::BuiltInTrueDepthCamera;
        }
        const std::vector<capture::DevicePtr> devices = videoDeviceDiscoverySession_->devices();
        capture::DevicePtr newDevice;
        for (const capture::DevicePtr& device : devices)
            if (device->position() == preferredPosition && device->deviceType() == preferredType) {
                newDevice = device;
                break;
            }
        if (!newDevice)
            for (const capture::DevicePtr& device : devices)
                if (device->position() == preferredPosition) {
                    newDevice = device;
                    break;
                }
        if (newDevice) {
            capture::DeviceInputPtr input = capture::DeviceInput::deviceInputWithDevice(newDevice, nullptr);
            session_->beginConfiguration();
            // The current input is removed before canAddInput, so the new one is judged without
            // it; if the new one is refused, the old one goes back.
            session_->removeInput(current);
            if (session_->canAddInput(input)) {
                auto& center = capture::NotificationCenter::defaultCenter();
                // The subject-area observer moves from the old device to the new one.
                center.removeObserver(this, capture::kSubjectAreaDidChangeNotification, currentDevice.get());
                center.addObserver(this, capture::kSubjectAreaDidChangeNotification, newDevice.get(),
                                   [this](const capture::Notification& n) { subjectAreaDidChange(n); });
                session_->addInput(input);
                std::lock_guard<std::mutex> lock(inputMutex_);
                videoDeviceInput_ = input;
            } else {
                session_->addInput(current);
            }
            // Depth and matte support is queried again with the new input in place.
            if (photoOutput_) {
                photoOutput_->setDepthDataDeliveryEnabled(photoOutput_->isDepthDataDeliverySupported());
                photoOutput_->setPortraitEffectsMatteDeliveryEnabled(photoOutput_->isPortraitEffectsMatteDeliverySupported());
                photoOutput_->setMaxPhotoQualityPrioritization(capture::QualityPrioritization::Quality);
            }
            session_->commitConfiguration();
        }
    }
    // The buttons come back even when no device was found or the switch was refused.
    QPointer<AVCamCameraViewController> self(this);
    platform::DispatchAsyncMain([self] {
        if (!self) return;
        self->cameraButton_->setEnabled(true);
        self->doneButton_->setEnabled(true);
        self->photoButton_->setEnabled(true);
    });
}

void AVCamCameraViewController::focusAndExposeTap(QPointF locationInPreview) {
    // Converts the tap from preview coordinates to the device's point-of-interest space, then runs
    // a one-shot focus and exposure there. It also turns on subject-area monitoring, so a later
    // scene change triggers subjectAreaDidChange.
    const QPointF devicePoint = previewView_->videoPreviewLayer()->captureDevicePointOfInterestForPoint(locationInPreview);
    focusWithMode(capture::FocusMode::AutoFocus, capture::ExposureMode::AutoExpose, devicePoint, true);
}

void AVCamCameraViewController::subjectAreaDidChange(const capture::Notification&) {
    // A subject change returns focus and exposure to continuous at the centre and turns monitoring
    // off.
    focusWithMode(capture::FocusMode::ContinuousAutoFocus, capture::ExposureMode::ContinuousAutoExposure,
                  QPointF(0.5, 0.5), false);
}

void AVCamCameraViewController::focusWithMode(capture::FocusMode focusMode, capture::ExposureMode exposureMode,
                                              QPointF devicePoint, bool monitorSubjectAreaChange) {
    // Runs on the session queue. With no input it does nothing; if the lock fails, the device
    // keeps its settings. Focus and exposure are each set only where both the point and the mode
    // are supported, point before mode.
    sessionQueue_->async([this, focusMode, exposureMode, devicePoint, monitorSubjectAreaChange] {
        const capture::DeviceInputPtr input = videoDeviceInput();
        if (!input) return;
        const capture::DevicePtr& device = input->device();
        std::string error;
        if (!device->lockForConfiguration(&error)) {
            platform::Log("Could not lock device for configuration: " + error);
            return;
        }
        if (device->isFocusPointOfInterestSupported() && device->isFocusModeSupported(focusMode)) {
            device->setFocusPointOfInterest(devicePoint);
            device->setFocusMode(focusMode);
        }
        if (device->isExposurePointOfInterestSupported() && device->isExposureModeSupported(exposureMode)) {
            device->setExposurePointOfInterest(devicePoint);
            device->setExposureMode(exposureMode);
        }
        device->setSubjectAreaChangeMonitoringEnabled(monitorSubjectAreaChange);
        device->unlockForConfiguration();
    });
}

void AVCamCameraViewController::addObservers() {
    QPointer<AVCamCameraViewController> self(this);
    // Runs on an unknown thread, so it posts. Switch is enabled only while running with more than
    // one distinct camera position; Photo follows running; Done stays enabled.
    session_->addRunningObserver(this, [self](bool running) {
        platform::DispatchAsyncMain([self, running] {
            if (!self) return;
            self->cameraButton_->setEnabled(running &&
                                            self->videoDeviceDiscoverySession_->uniqueDevicePositionsCount() > 1);
            self->doneButton_->setEnabled(true);
            self->photoButton_->setEnabled(running);
        });
    });
    // No camera here reports a system pressure state, so the pressure observation has nothing
    // to watch; setRecommendedFrameRateRangeForPressureState would change nothing anyway.
    auto& center = capture::NotificationCenter::defaultCenter();
    // The subject-area observer is added only when an input exists.
    if (const capture::DeviceInputPtr input = videoDeviceInput())
        center.addObserver(this, capture::kSubjectAreaDidChangeNotification, input->device().get(),
                           [this](const capture::Notification& n) { subjectAreaDidChange(n); });
    center.addObserver(this, capture::kSessionRuntimeErrorNotification, session_.get(),
                       [this](const capture::Notification& n) { sessionRuntimeError(n); });
    center.addObserver(this, capture::kSessionWasInterruptedNotification, session_.get(),
                       [this](const capture::Notification& n) { sessionWasInterrupted(n); });
    center.addObserver(this, capture::kSessionInterruptionEndedNotification, session_.get(),
                       [this](const capture::Notification& n) { sessionInterruptionEnded(n); });
}

void AVCamCameraViewController::removeObservers() {
    // Drops every notification registration for this screen, then the running observer.
    capture::NotificationCenter::defaultCenter().removeObserver(this);
    session_->removeRunningObserver(this);
}

void AVCamCameraViewController::fadeIn(ui::View* view) {
    // Alpha goes to 0 before showing, so the view fades in from transparent over the preview.
    view->setAlpha(0);
    view->setVisible(true);
    view->raise();
    ui::Animate(0.25, {{view, "alpha", 1.0}});
}

void AVCamCameraViewController::fadeOut(ui::View* view) {
    QPointer<ui::View> target(view);
    // The view is hidden only when the animation completes, and only if it still exists.
    ui::Animate(0.25, {{view, "alpha", 0.0}}, [target](bool) {
        if (target) target->setVisible(false);
    });
}

void AVCamCameraViewController::sessionRuntimeError(const capture::Notification& notification) {
    platform::WarnF("Capture session runtime error: %d %s", notification.errorCode, notification.errorMessage.c_str());
    QPointer<AVCamCameraViewController> self(this);
    auto showResume = [self] {
        platform::DispatchAsyncMain([self] {
            if (self) self->resumeButton_->setVisible(true);
        });
    };
    // After a media-services reset, a session that was running is restarted on the queue. Any
    // other error, or a session that was not running, shows the resume button without a fade.
    if (notification.errorCode == capture::kErrorMediaServicesWereReset) {
        sessionQueue_->async([this, showResume] {
            if (sessionRunning_) {
                session_->startRunning();
                sessionRunning_ = session_->isRunning();
            } else {
                showResume();
            }
        });
    } else {
        showResume();
    }
}

void AVCamCameraViewController::sessionWasInterrupted(const capture::Notification& notification) {
    const int reason = notification.reason;
    platform::LogF("Capture session was interrupted with reason %ld", long(reason));
    QPointer<AVCamCameraViewController> self(this);
    // Device in use elsewhere shows the resume button; no camera with several foreground apps
    // shows the unavailable label; system pressure only logs; other reasons do nothing.
    if (reason == capture::InterruptionReasonAudioDeviceInUseByAnotherClient ||
        reason == capture::InterruptionReasonVideoDeviceInUseByAnotherClient) {
        platform::DispatchAsyncMain([self] {
            if (self) self->fadeIn(self->resumeButton_);
        });
    } else if (reason == capture::InterruptionReasonVideoDeviceNotAvailableWithMultipleForegroundApps) {
        platform::DispatchAsyncMain([self] {
            if (self) self->fadeIn(self->cameraUnavailableLabel_);
        });
    } else if (reason == capture::InterruptionReasonVideoDeviceNotAvailableDueToSystemPressure) {
        platform::Log("Session stopped running due to shutdown system pressure level.");
    }
}

void AVCamCameraViewController::sessionInterruptionEnded(const capture::Notification&) {
    platform::Log("Capture session interruption ended");
    QPointer<AVCamCameraViewController> self(this);
    platform::DispatchAsyncMain([self] {
        if (!self) return;
        // Fades out whichever of the two an interruption or error showed.
        if (self->resumeButton_->isVisible()) self->fadeOut(self->resumeButton_);
        if (self->cameraUnavailableLabel_->isVisible()) self->fadeOut(self->cameraUnavailableLabel_);
    });
}

void AVCamCameraViewController::resumeInterruptedSession() {
    sessionQueue_->async([this] {
        session_->startRunning();
        sessionRunning_ = session_->isRunning();
        // The result is copied before posting, so the main-thread block does not read the atomic
        // later.
        const bool running = sessionRunning_;
        QPointer<AVCamCameraViewController> self(this);
        platform::DispatchAsyncMain([self, running] {
            if (!self) return;
            if (running)
                self->resumeButton_->setVisible(false);
            else
                self->showAlert("AVCam", "Unable to resume", false);
        });
    });
}

void AVCamCameraViewController::doneButtonPressed() {
    platform::Log("Done Button Pressed");
    // A second tap does nothing, and a later photo is not handed back.
    if (dismissed_) return;
    dismissed_ = true;
    // The atomic delegate is read once, so the null check and the call use the same pointer.
    if (AVCamDelegate* receiver = delegate_) receiver->cancelPressed();
    dismissScreen();
}

void AVCamCameraViewController::dismissScreen() { ui::DismissPresented(this); }
