#pragma once
// The mask editor: the subject mask at half opacity over a grey picture of the source with the
// detection boxes, in a zoomable area; a brush paints the person (black) or the background
// (red); a strip of thumbs picks the tool and the brush size; Reset returns to the mask as it
// was handed in; leaving hands the mask back to the editing screen once.
#include "app/drawing_view.h"
#include "app/mask_editor_link.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/tip_bubble.h"

#include <QMetaObject>
#include <QPointer>
#include <QSizeF>
#include <cstdint>

class ImageTitle;
class QPushButton;
namespace ui {
class Control;
class Label;
}  // namespace ui

// Brush widths of Small, Normal and Big in points of the mask; recomputed for every mask.
extern float _BrushSizes[3];
// The hint has been shown in this run of the program.
extern bool _MaskHintShown;

// The drawing area: a scroll view that also carries the angle it is turned by.
class MaskDrawingArea : public ui::ScrollView {
    Q_OBJECT
    Q_PROPERTY(qreal rotation READ rotation WRITE setRotation)
public:
    using ui::ScrollView::ScrollView;
    qreal rotation() const { return rotation_; }
    void setRotation(qreal radians) { rotation_ = radians; }

private:
    qreal rotation_ = 0;
};

class MaskEditorViewController : public ui::View,
                                 public MaskEditorScreen,
                                 public drawingViewDelegate,
                                 public ui::TipBubbleDelegate {
    Q_OBJECT
public:
    explicit MaskEditorViewController(QWidget* parent = nullptr);
    ~MaskEditorViewController() override;

    // MaskEditorScreen
    void SetImages(const platform::PlatformImage& mask, const platform::PlatformImage& BackgroundImage) override;
    void setDelegate(maskEditorDelegate* delegate) override { delegate_ = delegate; }
    maskEditorDelegate* delegate() const { return delegate_; }

    // Builds or resizes the drawing area for a mask of that size.
    void SetDrawingSize(const QSizeF& size);
    void pressTool(ui::Control* sender);
    void setupScrollArea();
    void setupScrollRadioButtons();
    ImageTitle* addOneThumb(QWidget* parent, void (MaskEditorViewController::*action)(ui::Control*), double x,
                            const QString& imageName, const QString& title, const QString& directory);
    void resetPressed();
    // drawingViewDelegate
    void NotifyAboutChanges() override;
    // TipBubbleDelegate: nothing to do.
    void popTipViewWasDismissedByUser(ui::TipBubble*) override {}
    void centerScrollViewContents();
    void setupLineView();
    void orientationDidChangeNotificationReceived(int orientation);
    ui::View* viewForZoomingInScrollView(ui::ScrollView* scrollView);
    void scrollViewDidZoom(ui::ScrollView* scrollView);
    void scrollViewDidEndZooming(ui::ScrollView* scrollView, ui::View* view, double atScale);

    void viewDidLoad();
    void viewDidLayoutSubviews();
    void viewWillAppear();
    void viewDidAppear();
    // Hands the mask back to the delegate; only the first call of a visit does.
    void viewWillDisappear();
    // The Back button: hands the mask back and closes the editor.
    void backPressed();
    bool shouldAutorotate() const { return false; }
    bool prefersHomeIndicatorAutoHidden() const { return true; }

    MaskDrawingArea* scrollView() const { return scrollView_; }
    ui::ScrollView* scrollViewBottom() const { return scrollViewBottom_; }
    ui::View* lineView() const { return lineView_; }
    QPushButton* resetButton() const { return resetButton_; }
    QPushButton* backButton() const { return backButton_; }
    QString title() const;
    const platform::PlatformImage& maskImage() const { return maskImage_; }
    const platform::PlatformImage& backgroundImage() const { return backgroundImage_; }
    ui::View* innerView() const { return innerView_; }
    DrawingView* backgroundView() const { return backgroundView_; }
    DrawingView* drawingView() const { return drawingView_; }
    ImageTitle* paintTool() const { return _paintTool; }
    ImageTitle* clearTool() const { return _clearTool; }
    ImageTitle* sizeTool(int index) const;
    int curTool() const { return _curTool; }
    int curSize() const { return _curSize; }
    int thumbWidth() const { return _thumb_width; }
    int thumbHeight() const { return _thumb_height; }
    float totalWidth() const { return totalWidth_; }
    float totalHeight() const { return totalHeight_; }
    ui::TipBubble* hintBubble() const { return hintBubble_; }

    static constexpr double kNavigationBarHeight = 44;
    static constexpr double kToolStripHeight = 84;

protected:
    void layoutSubviews() override;
    void showEvent(QShowEvent* event) override;

private:
    // Fits the mask into the drawing area of the given size and centres it.
    void fitZoom(float width, float height);
    // The drawing views follow the inner view's zoom (their own coordinates stay the mask's).
    void syncDrawingScale();

    MaskDrawingArea* scrollView_ = nullptr;
    ui::ScrollView* scrollViewBottom_ = nullptr;
    ui::View* lineView_ = nullptr;
    ui::View* navigationBar_ = nullptr;
    ui::Label* titleLabel_ = nullptr;
    QPushButton* resetButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    maskEditorDelegate* delegate_ = nullptr;
    platform::PlatformImage maskImage_, backgroundImage_;
    ui::View* innerView_ = nullptr;
    DrawingView* backgroundView_ = nullptr;
    DrawingView* drawingView_ = nullptr;

    QSizeF _drawingSize;
    int32_t _thumb_width = 0, _thumb_height = 0, _thumb_top = 0;
    bool _isInited = false;
    ImageTitle *_paintTool = nullptr, *_clearTool = nullptr;
    ImageTitle *_sizeTool0 = nullptr, *_sizeTool1 = nullptr, *_sizeTool2 = nullptr;
    int32_t _curTool = 2;
    int32_t _curSize = 1;
    float initialTop = 0, initialWidth = 0, initialHeight = 0;
    float totalWidth_ = 0, totalHeight_ = 0;
    int64_t initialInterfaceOrientation = 0, lastInterfaceOrientation = 0;
    bool isFirstNotification = true;
    QPointer<ui::TipBubble> hintBubble_;

    QSizeF fittedAreaSize_;
    bool appeared_ = false;
    bool handedBack_ = false;
    bool observingOrientation_ = false;
    QMetaObject::Connection orientationConnection_;
};

// Registers the scene "MaskEditor".
void RegisterMaskEditorScene();
