/*
 * A camera dialog that checks or asks for camera permission, sets up a capture session on its own
 * serial queue, and on Take Photo captures one photo, decodes it with ReadPhotoData and passes it
 * to onPhoto; Cancel calls onCancel instead. Session work runs on queue_, while widgets change
 * only on the main thread, reached through DispatchAsyncMain and a QPointer so a callback arriving
 * after the dialog is gone does nothing. done_ lets onPhoto or onCancel fire at most once between
 * them, and pending_ owns the single capture delegate while the output gets only a weak reference.
 * The destructor drains the queue and waits for captures before tearing the session down.
 */
#include "platform/photos/camera_picker.h"

#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace photos {

namespace {

// Keeps the photo's data and hands it over when the capture is finished.
class PickerPhotoDelegate : public capture::PhotoCaptureDelegate {
public:
    explicit PickerPhotoDelegate(std::function<void(const QByteArray&, const std::string&)> done) : done_(std::move(done)) {}
    // Keeps this photo's data and error until didFinishCapture hands them over.
    void didFinishProcessingPhoto(const capture::CapturePhoto* photo, const capture::CaptureError* error) override {
        if (photo) data_ = photo->fileDataRepresentation();
        if (error) error_ = error->message;
    }
    void didFinishCapture(const capture::ResolvedPhotoSettings&, const capture::CaptureError* error) override {
        // An error from processing the photo wins over the capture's own.
        if (error && error_.empty()) error_ = error->message;
        // Called with empty data too; photoTaken treats that as no photo.
        done_(data_, error_);
    }

private:
    std::function<void(const QByteArray&, const std::string&)> done_;
    QByteArray data_;
    std::string error_;
};

}  // namespace

CameraCaptureDialog::CameraCaptureDialog(QWidget* parent)
    : QDialog(parent), preview_(new capture::VideoPreviewLayer(this)), message_(new QLabel(this)),
      take_(new QPushButton(platform::LocalizedString("Take Photo"), this)),
      cancel_(new QPushButton(platform::LocalizedString("Cancel"), this)), session_(std::make_unique<capture::Session>()),
      queue_(std::make_unique<platform::SerialQueue>("camera picker"))
{
    setObjectName("cameraPickerDialog");
    setWindowTitle(platform::LocalizedString("Camera"));
    take_->setObjectName("takePhotoButton");
    cancel_->setObjectName("cancelButton");
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(preview_, 1);
    layout->addWidget(message_);
    auto* row = new QHBoxLayout();
    row->addWidget(cancel_);
    row->addStretch(1);
    row->addWidget(take_);
    layout->addLayout(row);
    resize(480, 640);
    // Take Photo stays off until configure reports the session running.
    take_->setEnabled(false);
    preview_->setSession(session_.get());
    connect(take_, &QPushButton::clicked, this, [this] { takePhoto(); });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (done_) return;
        done_ = true;
        if (onCancel) onCancel();
    });

    switch (capture::AuthorizationStatusForVideo()) {
    case capture::AuthorizationStatus::Authorized:
        configure();
        break;
    case capture::AuthorizationStatus::NotDetermined: {
        QPointer<CameraCaptureDialog> self(this);
        // The answer may come on any thread, so it hops to the main thread and checks the dialog
        // still exists.
        capture::RequestAccessForVideo([self](bool granted) {
            platform::DispatchAsyncMain([self, granted] {
                if (!self) return;
                if (granted) {
                    self->configure();
                } else {
                    self->message_->setText(platform::LocalizedString(
                        "Application doesn't have permission to use the camera, please change privacy settings"));
                    self->message_->show();
                }
            });
        });
        break;
    }
    default:
        message_->setText(platform::LocalizedString(
            "Application doesn't have permission to use the camera, please change privacy settings"));
        message_->show();
        break;
    }
}

CameraCaptureDialog::~CameraCaptureDialog() {
    // Set first, so a photo or cancel arriving during teardown is ignored.
    done_ = true;
    // An empty sync waits for queued work already on the queue, such as configure or a capture
    // request.
    queue_->sync([] {});
    // Waits for captures in flight, so their delegates finish before the output goes.
    if (output_) output_->waitForCaptures();
    queue_->sync([this] { session_->stopRunning(); });
    // The preview lets go of the session before the session is destroyed.
    preview_->setSession(nullptr);
    session_.reset();
    output_.reset();
    queue_.reset();
}

void CameraCaptureDialog::configure() {
    QPointer<CameraCaptureDialog> self(this);
    // `this` is used on the queue, which the destructor drains before the members go; `self`
    // guards the hop back to the main thread.
    queue_->async([this, self] {
        std::string error;
        const capture::DeviceInputPtr input = capture::DeviceInput::deviceInputWithDevice(capture::DefaultPhotoCamera(), &error);
        auto output = std::make_unique<capture::PhotoOutput>();
        // Input and output are added only when both can be; otherwise the session is left
        // unconfigured.
        if (input && session_->canAddInput(input) && session_->canAddOutput(output.get())) {
            session_->beginConfiguration();
            session_->setSessionPreset(capture::kSessionPresetPhoto);
            session_->addInput(input);
            session_->addOutput(output.get());
            session_->commitConfiguration();
            // Set only once the output is in the session; takePhoto reads output_ on the same
            // queue.
            output_ = std::move(output);
            session_->startRunning();
        } else if (error.empty()) {
            error = "the camera cannot be used";
        }
        // Decided from the session itself, so a startRunning that did nothing still disables Take
        // Photo.
        const bool running = session_->isRunning();
        if (!running && error.empty()) error = "the camera does not start";
        platform::DispatchAsyncMain([self, running, error] {
            if (!self) return;
            self->take_->setEnabled(running);
            if (!running) {
                platform::Warn("camera picker: " + error);
                self->message_->setText(platform::LocalizedString("Unable to capture media"));
                self->message_->show();
            }
        });
    });
}

void CameraCaptureDialog::takePhoto() {
    // One capture at a time: pending_ is cleared only in photoTaken.
    if (done_ || pending_) return;
    take_->setEnabled(false);
    QPointer<CameraCaptureDialog> self(this);
    pending_ = std::make_shared<PickerPhotoDelegate>([self](const QByteArray& data, const std::string& error) {
        platform::DispatchAsyncMain([self, data, error] {
            if (self) self->photoTaken(data, error);
        });
    });
    // The output gets a weak pointer; pending_ keeps the delegate alive until photoTaken resets
    // it.
    std::weak_ptr<capture::PhotoCaptureDelegate> delegate = pending_;
    queue_->async([this, delegate] {
        if (output_) output_->capturePhotoWithSettings(capture::PhotoSettings::photoSettings(), delegate);
    });
}

void CameraCaptureDialog::photoTaken(const QByteArray& data, const std::string& error) {
    // Cleared first, so another photo can be taken after a failed one.
    pending_.reset();
    if (done_) return;
    if (data.isEmpty()) {
        platform::Warn("camera picker: no photo: " + error);
        // Re-enabled only if the session is still running.
        take_->setEnabled(session_->isRunning());
        return;
    }
    PickerInfo info;
    // ReadPhotoData puts any transparency on white; its failure details are passed on unchanged in
    // info.
    const platform::ImageReadResult read = platform::ReadPhotoData(data);
    info.originalImage = read.image;
    info.error = read.error;
    info.tooLarge = read.tooLarge;
    info.failure = read.failure;
    // Set before onPhoto, so a second photo or Cancel during or after the callback is ignored.
    done_ = true;
    if (onPhoto) onPhoto(info);
}

}  // namespace photos
