#pragma once
// The portrait camera screen: a live preview of the camera, the switch between the back and the
// front camera, tap to focus and expose, the photo button and Done. All session work runs on the
// screen's serial queue "session queue", all view work on the main thread. Each finished photo is
// redrawn upright with its portrait effects matte and handed to the delegate, and the screen goes.
#include "platform/capture/capture.h"
#include "platform/dispatch/dispatch.h"
#include "platform/image/platform_image.h"
#include "platform/ui/controls.h"
#include "platform/ui/view.h"

#include <QPointer>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class AVCamPhotoCaptureDelegate;
class QTimer;

// What the camera screen tells its owner; both on the main thread.
class AVCamDelegate {
public:
    virtual ~AVCamDelegate() = default;
    // The photo (upright, scale 1, full capture size, or nil) and its matte (upright, or nil).
    virtual void imageMade(const platform::PlatformImage& image, const platform::PlatformImage& portraitMask) = 0;
    virtual void cancelPressed() = 0;
};

// The preview area: a view whose layer is the session's video preview layer.
class AVCamPreviewView : public ui::View {
    Q_OBJECT
public:
    explicit AVCamPreviewView(QWidget* parent = nullptr);
    capture::VideoPreviewLayer* videoPreviewLayer() const { return layer_; }
    capture::Session* session() const { return layer_->session(); }
    void setSession(capture::Session* session) { layer_->setSession(session); }

signals:
    void tapped(QPointF location);

protected:
    void layoutSubviews() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    capture::VideoPreviewLayer* layer_;
    bool pressed_ = false;
};

// A titled button of the camera screen (a control, so that it fades like a view).
class AVCamButton : public ui::Control {
    Q_OBJECT
public:
    AVCamButton(const QString& title, QWidget* parent);
    QString title() const { return title_; }
    void setTitle(const QString& title);
    void setRound(bool round) { round_ = round; }
    void setEnabled(bool enabled) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    bool round_ = false;
};

// The large activity indicator over the preview while a photo is processed.
class ActivityIndicatorView : public ui::View {
    Q_OBJECT
public:
    explicit ActivityIndicatorView(QWidget* parent = nullptr);
    void setColor(const QColor& color) { color_ = color; }
    QColor color() const { return color_; }
    void setHidesWhenStopped(bool hides) { hidesWhenStopped_ = hides; }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* timer_;
    QColor color_ = Qt::white;
    bool hidesWhenStopped_ = true;
    int step_ = 0;
};

class AVCamCameraViewController : public ui::View {
    Q_OBJECT
public:
    enum SetupResult : int64_t {
        SETUPRESULT_SUCCESS = 0,
        SETUPRESULT_NOT_AUTHORIZED = 1,
        SETUPRESULT_CONFIGURATION_FAILED = 2,
    };

    // Loads the screen (viewDidLoad) at once.
    explicit AVCamCameraViewController(QWidget* parent = nullptr);
    // Stops the session and lets the photos under way go without a hand-back.
    ~AVCamCameraViewController() override;

    AVCamPreviewView* previewView() const { return previewView_; }
    int64_t setupResult() const { return setupResult_; }
    platform::SerialQueue& sessionQueue() const { return *sessionQueue_; }
    capture::Session* session() const { return session_.get(); }
    bool isSessionRunning() const { return sessionRunning_; }
    capture::DeviceInputPtr videoDeviceInput() const;
    AVCamButton* cameraButton() const { return cameraButton_; }
    ui::Label* cameraUnavailableLabel() const { return cameraUnavailableLabel_; }
    capture::DiscoverySession* videoDeviceDiscoverySession() const { return videoDeviceDiscoverySession_.get(); }
    AVCamButton* photoButton() const { return photoButton_; }
    capture::PhotoOutput* photoOutput() const { return photoOutput_.get(); }
    // The number of photos under way.
    size_t inProgressPhotoCaptureDelegatesCount() const;
    AVCamButton* doneButton() const { return doneButton_; }
    AVCamButton* resumeButton() const { return resumeButton_; }
    ActivityIndicatorView* spinner() const { return spinner_; }
    AVCamDelegate* delegate() const { return delegate_; }
    void setDelegate(AVCamDelegate* delegate) { delegate_ = delegate; }
    int64_t initialInterfaceOrientation() const { return initialInterfaceOrientation_; }

    void viewDidLoad();
    void viewWillAppear();
    void viewDidAppear();
    void viewDidDisappear();
    bool shouldAutorotate() const { return true; }
    int windowOrientation() const { return 1; }
    int supportedInterfaceOrientations() const { return 2; }
    void viewWillTransitionToSize(const QSizeF& size);

    void configureSession();
    void resumeInterruptedSession();
    void changeCamera();
    void focusAndExposeTap(QPointF locationInPreview);
    void focusWithMode(capture::FocusMode focusMode, capture::ExposureMode exposureMode, QPointF devicePoint,
                       bool monitorSubjectAreaChange);
    void capturePhoto();
    void addObservers();
    void removeObservers();
    void subjectAreaDidChange(const capture::Notification& notification);
    void sessionRuntimeError(const capture::Notification& notification);
    void sessionWasInterrupted(const capture::Notification& notification);
    void sessionInterruptionEnded(const capture::Notification& notification);
    void setRecommendedFrameRateRangeForPressureState(int) {}
    void doneButtonPressed();

    // An image redrawn upright: orientation up, scale 1, the size it is shown at.
    static platform::PlatformImage ImageWithNormalizedOrientation(const platform::PlatformImage& image);
    // The orientation a decoded photo (or matte) is given at the end of a capture, from the
    // device orientation and the camera position.
    static platform::ImageOrientation OrientationForCapturedImage(int deviceOrientation, capture::Position position,
                                                                  bool matte, platform::ImageOrientation decoded);

signals:
    // A photo was handed to the delegate (tests, screenshots).
    void photoDelivered();

protected:
    void layoutSubviews() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void CapturePhotoOnSessionQueue(int videoOrientation);
    void PhotoCaptureCompletion(AVCamPhotoCaptureDelegate* photoCaptureDelegate);
    void FinishPhotoOnSessionQueue(AVCamPhotoCaptureDelegate* photoCaptureDelegate, int deviceOrientation);
    void DeliverPhotoToDelegate(const platform::PlatformImage& photo, const platform::PlatformImage& matte);
    void StartSessionBlock();
    void ChangeCameraOnSessionQueue();
    void showAlert(const QString& title, const QString& message, bool withSettings);
    void fadeIn(ui::View* view);
    void fadeOut(ui::View* view);
    void dismissScreen();

    AVCamPreviewView* previewView_ = nullptr;
    std::atomic<int64_t> setupResult_{SETUPRESULT_SUCCESS};
    std::unique_ptr<capture::Session> session_;
    std::atomic<bool> sessionRunning_{false};
    mutable std::mutex inputMutex_;
    capture::DeviceInputPtr videoDeviceInput_;
    AVCamButton* cameraButton_ = nullptr;
    ui::Label* cameraUnavailableLabel_ = nullptr;
    std::unique_ptr<capture::DiscoverySession> videoDeviceDiscoverySession_;
    AVCamButton* photoButton_ = nullptr;
    std::unique_ptr<capture::PhotoOutput> photoOutput_;
    // Written on the session queue only; the lock lets the main thread count.
    mutable std::mutex inProgressMutex_;
    std::map<int64_t, std::shared_ptr<AVCamPhotoCaptureDelegate>> inProgressPhotoCaptureDelegates_;
    AVCamButton* doneButton_ = nullptr;
    AVCamButton* resumeButton_ = nullptr;
    ActivityIndicatorView* spinner_ = nullptr;
    std::atomic<AVCamDelegate*> delegate_{nullptr};
    std::atomic<int64_t> initialInterfaceOrientation_{0};
    // Set once a photo was handed back or Done was tapped: later photos are not handed back.
    bool dismissed_ = false;
    std::atomic<bool> closing_{false};
    bool appeared_ = false;
    // Last, so that it goes first: its queued work still sees the rest of the screen.
    std::unique_ptr<platform::SerialQueue> sessionQueue_;
};
