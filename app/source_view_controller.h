#pragma once
// The source chooser: picks the photo to work on from the photo library (with the portrait
// effects matte stored in its data), the clipboard or a camera, keeps a full-size copy and
// hands the photo, limited to the working size, to its delegate.
#include "app/camera_view_controller.h"
#include "platform/image/platform_image.h"
#include "platform/photos/image_picker.h"
#include "platform/ui/view.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>

class ImageTitle;
class QPushButton;

class SourceViewDelegate {
public:
    virtual ~SourceViewDelegate() = default;
    // The limited photo, or nil.
    virtual void imageWasChosen(const platform::PlatformImage& image) = 0;
};

// Full-size copy of the last chosen photo, before limiting, and its portrait effects matte
// (nil when it has none). Main thread only.
extern platform::PlatformImage _StoredSourceImage;
extern platform::PlatformImage _StoredPortraitMatte;

// Registers the scenes "sourceView" (phone) and "sourseView_iPad" (tablet).
void RegisterSourceScenes();
// Clamps _SourceLimitationIndex into 0..5 and sets _SourceLimitationSide to its side.
void ApplySourceLimitationIndex();
// Whether the default camera can deliver portrait effects mattes.
bool IsPortraitMatteCaptureSupported();
// Reads the portrait effects matte in a photo's file data into _StoredPortraitMatte (left
// alone when the data holds none or it cannot be read).
void AssetDataMatteHandler(const QByteArray& imageData);
// The portrait effects matte in a photo's file data, or nil (any thread).
platform::PlatformImage AssetDataMatte(const QByteArray& imageData);

// A picked photo made ready to take, off the main thread: the full-size copy, the photo limited
// to the working size and, from the library, the portrait matte of the file when it fits.
struct PreparedPhoto {
    photos::PickerInfo info;
    platform::PlatformImage copy, limited, matte;
    bool usable() const { return !copy.isNull() && !limited.isNull(); }
};

class SourceViewController : public ui::View, public photos::ImagePickerControllerDelegate, public AVCamDelegate {
    Q_OBJECT
public:
    explicit SourceViewController(QWidget* parent = nullptr);
    ~SourceViewController() override;

    // The image limited to _SourceLimitationSide and drawn upright.
    static platform::PlatformImage ProcessLimitation(const platform::PlatformImage& image);
    // The stored full-size photo limited anew; nil (logged) without one.
    static platform::PlatformImage GetStored();
    // A copy of the stored portrait effects matte, or nil.
    static platform::PlatformImage GetPortraitMatte();
    // Takes a picked photo as the library road does: keeps the full-size copy (and, from the
    // library, the portrait matte in the file's data) and hands the photo limited to the
    // working size to the delegate. A photo that cannot be used leaves everything as it was
    // and says so in an alert over alertParent. True when the photo was handed over.
    static bool TakePickedPhoto(const photos::PickerInfo& info, bool fromLibrary, SourceViewDelegate* delegate,
                                QWidget* alertParent);
    // TakePickedPhoto in its two halves: the work on the pictures (any thread) and the hand-over
    // (main thread).
    static PreparedPhoto PreparePickedPhoto(const photos::PickerInfo& info, bool fromLibrary);
    static bool TakePreparedPhoto(const PreparedPhoto& photo, SourceViewDelegate* delegate, QWidget* alertParent);
    // PreparePickedPhoto on a queue of its own while a busy cover lies over the cover widget's
    // window, so that the windows keep painting; done gets the result on the main queue.
    static void PreparePickedPhotoAsync(const photos::PickerInfo& info, bool fromLibrary, QWidget* cover,
                                        std::function<void(const PreparedPhoto&)> done);

    SourceViewDelegate* delegate() const { return delegate_; }
    void setDelegate(SourceViewDelegate* delegate) { delegate_ = delegate; }
    // The popover the chooser sits in on a tablet; set by the presenter.
    QWidget* popoverController() const { return popoverController_; }
    void setPopoverController(QWidget* popover) { popoverController_ = popover; }

    ImageTitle* LibraryButton() const { return LibraryButton_; }
    ImageTitle* CameraButton() const { return CameraButton_; }
    ImageTitle* PasteButton() const { return PasteButton_; }
    ImageTitle* PortraitButton() const { return PortraitButton_; }
    QPushButton* CancelButton() const { return CancelButton_; }
    // The library picker while it is shown.
    photos::ImagePickerController* picker() const { return picker_; }

    // Titles and enabling; runs every time the chooser is shown. The "Portrait" row is asked
    // for off the main thread (the camera may read its photos to answer) and is enabled when
    // the answer says so.
    void viewWillAppear();
    void viewDidUnload();
    bool shouldAutorotate() const { return false; }

    void pressLibrary();
    void pressCamera();
    void pressPaste();
    void pressPortrait();
    void closeView();

    // The portrait effects matte stored with the image file at that path inside the bundle (an
    // absolute path is taken as it is); nil when there is none.
    platform::PlatformImage portraitEffectsMatteImageAtPath(const QString& path) const;

    // ImagePickerControllerDelegate
    void imagePickerController(photos::ImagePickerController* picker, const photos::PickerInfo& info) override;
    void imagePickerControllerDidCancel(photos::ImagePickerController* picker) override;
    // AVCamDelegate
    void imageMade(const platform::PlatformImage& image, const platform::PlatformImage& portraitMask) override;
    void cancelPressed() override;

    QSize sizeHint() const override;

signals:
    // The answer of IsPortraitMatteCaptureSupported has set the "Portrait" row.
    void portraitRowAnswered(bool supported);

protected:
    void layoutSubviews() override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void dismissChooser();
    // The window that pickers and alerts are shown over (never a popup).
    QWidget* hostWindow() const;

    SourceViewDelegate* delegate_ = nullptr;
    QPointer<QWidget> popoverController_;
    ImageTitle* LibraryButton_ = nullptr;
    ImageTitle* CameraButton_ = nullptr;
    ImageTitle* PasteButton_ = nullptr;
    ImageTitle* PortraitButton_ = nullptr;
    QPushButton* CancelButton_ = nullptr;
    QPointer<photos::ImagePickerController> picker_;
    bool dismissed_ = false;
    int portraitQuestion_ = 0;  // only the answer to the latest question sets the row
};
