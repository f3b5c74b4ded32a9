#pragma once
// The image area of the editing screen: the current result in a zoomable centre pane, and two
// side panes, the previous result on the left and a preview on the right.
#include "app/scrolled_image_controller.h"
#include "platform/ui/gestures.h"
#include "platform/ui/view.h"

#include <QPointer>
#include <QString>

constexpr int STATE_LEFT = 0;
constexpr int STATE_CENTER = 1;
constexpr int STATE_PREVIEW = 2;

// The share of the container's size that the preview box takes.
extern float _PreviewBoxFactor;

class MainViewController;

class MainViewDelegate {
public:
    virtual ~MainViewDelegate() = default;
    virtual void mainViewWasChanged(MainViewController* container, int newState) = 0;
    virtual void mainViewWasTap(MainViewController* container, long Tap) = 0;
};

class MainViewController : public ui::View {
    Q_OBJECT
public:
    explicit MainViewController(QWidget* parent = nullptr);

    void viewDidLoad();
    void setupView();
    void setupGestures(QWidget* view);
    void viewDidAppear();
    void viewDidDisappear();
    bool shouldAutorotate();

    void setCenterImage(const platform::PlatformImage& image);
    void setCenterImageOnly(const platform::PlatformImage& image);
    void setImageOnly(const platform::PlatformImage& image, bool Animated);
    void setLeftImage(const platform::PlatformImage& image) { leftImage_ = image; }
    void setPreviewImage(const platform::PlatformImage& image);
    platform::PlatformImage MakePreviewImage(const platform::PlatformImage& source, const QString& PreviewSize);
    QWidget* getLeftView();
    QWidget* getRightView();

    // Gesture handlers.
    virtual void movePanel(ui::PanGestureRecognizer& recognizer);
    virtual void tapPanel(ui::TapGestureRecognizer& recognizer);
    virtual void tapDoublePanel(ui::TapGestureRecognizer& recognizer);
    // Turns the container with the device; the rest of the editing screen stays upright.
    virtual void orientationDidChangeNotificationReceived(int orientation);

    // Animated moves between the panes.
    // Brings the container back to its centre pane.
    void ReturnCenterView();
    // Slides the right pane in with the preview (from the left pane, the two results change places).
    void ShowPreview();
    void movePanelLeft();
    // Slides the right pane in; NoCenter leaves the centre pane unscaled.
    void movePanelLeftNoCenter(bool NoCenter);
    // Slides the left pane in.
    void movePanelRight();
    // Pulls the preview into the centre and asks the delegate to render it there (tap 3).
    void movePanelPreview();
    void movePanelToOriginalPosition();
    // Returns to the centre at once.
    void showCenterView();
    // Drops the side panes and reports STATE_CENTER.
    void resetMainView();
    // Takes the right pane out while the left pane stays.
    void removePreviewFromLeft();

    ScrolledImageController* centerViewController() const { return centerViewController_; }
    ScrolledImageController* leftViewController() const { return leftViewController_; }
    ScrolledImageController* rightViewController() const { return rightViewController_; }
    bool showingLeftPanel() const { return showingLeftPanel_; }
    bool showingRightPanel() const { return showingRightPanel_; }
    bool showPanel() const { return showPanel_; }
    void setShowPanel(bool value) { showPanel_ = value; }
    bool showPreview() const { return showPreview_; }
    void setShowPreview(bool value) { showPreview_ = value; }
    QPointF preVelocity() const { return preVelocity_; }
    void setPreVelocity(const QPointF& value) { preVelocity_ = value; }
    float previewScaleF() const { return previewScaleF_; }
    int state() const { return state_; }
    void setState(int state) { state_ = state; }
    const platform::PlatformImage& centerImage() const { return centerImage_; }
    const platform::PlatformImage& leftImage() const { return leftImage_; }
    const platform::PlatformImage& previewImage() const { return previewImage_; }
    MainViewDelegate* delegate() const { return delegate_; }
    void setDelegate(MainViewDelegate* delegate) { delegate_ = delegate; }

    float totalWidth() const { return _totalWidth; }
    float totalHeight() const { return _totalHeight; }
    float initialWidth() const { return initialWidth_; }
    float initialHeight() const { return initialHeight_; }
    void setInitialSize(float width, float height) {
        initialWidth_ = width;
        initialHeight_ = height;
    }
    long long initialInterfaceOrientation() const { return initialInterfaceOrientation_; }
    long long lastInterfaceOrientation() const { return lastInterfaceOrientation_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void layoutSubviews() override;

    // Working-area geometry, shared with the moves between the panes.
    float _totalWidth = 0, _totalHeight = 0;
    float _rightWidth = 0, _rightHeight = 0;
    float _leftLimit = 0, difCenter = 0, difCenterY = 0, SCALE_Preview = 1, _centerBottom = 0;
    float initialWidth_ = 0, initialHeight_ = 0;
    long long initialInterfaceOrientation_ = 0;
    long long lastInterfaceOrientation_ = 0;
    bool isFirstNotification = true;

private:
    ScrolledImageController* makePane(const QString& scene, int tag);
    void removePane(QPointer<ScrolledImageController>& pane);
    void deriveRightPaneFields();
    float centerBottomNow() const;
    void dragChanged(qreal translation, const QPointF& velocity);
    void rotationFinished();

    QPointer<ScrolledImageController> centerViewController_;
    QPointer<ScrolledImageController> leftViewController_;
    QPointer<ScrolledImageController> rightViewController_;
    std::vector<QPointer<ScrolledImageController>> childControllers_;
    bool showPanel_ = false, showPreview_ = false;
    bool showingLeftPanel_ = false, showingRightPanel_ = false;
    QPointF preVelocity_;
    float previewScaleF_ = 1.0f;
    int state_ = STATE_CENTER;
    platform::PlatformImage centerImage_, leftImage_, previewImage_;
    MainViewDelegate* delegate_ = nullptr;
    QMetaObject::Connection orientationConnection_;
    bool appeared_ = false;
};

// Registers the scenes "CenterView", "LeftView" and "RightView".
void RegisterImagePaneScenes();
