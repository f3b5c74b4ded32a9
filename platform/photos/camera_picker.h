#pragma once
// The image picker's camera source: a simple capture dialog with the default camera's live
// preview, "Take Photo" and "Cancel". The photo taken is decoded as stored (its orientation
// kept), without a matte.
#include "platform/capture/capture.h"
#include "platform/dispatch/dispatch.h"
#include "platform/photos/image_picker.h"

#include <QDialog>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace photos {

class CameraCaptureDialog : public QDialog {
    Q_OBJECT
public:
    explicit CameraCaptureDialog(QWidget* parent = nullptr);
    // Stops the camera; a photo under way is not handed over.
    ~CameraCaptureDialog() override;

    // Called once, on the main thread: the photo taken, or the cancel.
    std::function<void(const PickerInfo& info)> onPhoto;
    std::function<void()> onCancel;

    QPushButton* takeButton() const { return take_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* messageLabel() const { return message_; }
    capture::VideoPreviewLayer* previewLayer() const { return preview_; }

    void takePhoto();

private:
    void configure();
    void photoTaken(const QByteArray& data, const std::string& error);

    capture::VideoPreviewLayer* preview_;
    QLabel* message_;
    QPushButton* take_;
    QPushButton* cancel_;
    std::unique_ptr<capture::Session> session_;
    std::unique_ptr<capture::PhotoOutput> output_;
    std::shared_ptr<capture::PhotoCaptureDelegate> pending_;
    bool done_ = false;
    // Last, so that it goes first.
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace photos
