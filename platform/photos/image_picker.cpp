/*
 * Implements the picker. present takes one of three routes: the camera capture dialog, the path
 * set by SetPickedPathForTesting, or a non-native file dialog opened in LibraryFolder. Each route
 * ends in finish. The path form of finish decodes the file off the main thread through
 * InfoForFileAsync, with a busy overlay over the parent's window. It then calls the PickerInfo
 * form, which reports once to the delegate, or dismisses the picker when there is none. The
 * authorization status is one process-wide value, and it decides whether a pick carries an Asset.
 */
#include "platform/photos/image_picker.h"

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/capture/capture_device.h"
#include "platform/image/image_file.h"
#include "platform/ui/controls.h"
#include "platform/ui/presentation.h"
#include "platform/photos/camera_picker.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QStandardPaths>

namespace photos {

namespace {
// Shared by every picker; starts Authorized, and only SetPhotoLibraryAuthorizationStatus or a
// request from NotDetermined changes it.
AuthorizationStatus g_status = AuthorizationStatus::Authorized;
// While set, present skips both dialogs for every non-camera source.
std::optional<QString> g_pickedPath;
}  // namespace

AuthorizationStatus PhotoLibraryAuthorizationStatus() { return g_status; }
void SetPhotoLibraryAuthorizationStatus(AuthorizationStatus status) { g_status = status; }

void RequestPhotoLibraryAuthorization(std::function<void(AuthorizationStatus)> answer) {
    // Only NotDetermined is turned into a grant; Restricted and Denied are answered as they are.
    // The status is read before the hop, so a later Set call does not change this answer.
    if (g_status == AuthorizationStatus::NotDetermined) g_status = AuthorizationStatus::Authorized;
    const AuthorizationStatus status = g_status;
    platform::DispatchAsyncMain([answer = std::move(answer), status] {
        if (answer) answer(status);
    });
}

QByteArray Asset::requestImageData() const { return platform::ReadPhotoFileData(path_); }

ImagePickerController::ImagePickerController(QObject* parent) : QObject(parent) {}

// The dialogs are parented to the widget given to present, not to this object, so they are deleted
// here; a null QPointer means one is already gone.
ImagePickerController::~ImagePickerController() {
    if (dialog_) delete dialog_.data();
    if (cameraDialog_) delete cameraDialog_.data();
}

bool ImagePickerController::isSourceTypeAvailable(SourceType type) {
    // Only the camera depends on hardware: available when at least one capture device is listed.
    // The library and saved album are always true.
    return type != SourceType::Camera || !capture::AllDevices().empty();
}

void ImagePickerController::SetPickedPathForTesting(std::optional<QString> path) { g_pickedPath = std::move(path); }

QString ImagePickerController::LibraryFolder() {
    const QString fromEnv = qEnvironmentVariable("LUMETTO_PHOTO_LIBRARY");
    // The environment folder is used only when it exists; otherwise the pictures location, or the
    // home folder when that does not exist either.
    if (!fromEnv.isEmpty() && QDir(fromEnv).exists()) return fromEnv;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QDir(pictures).exists() ? pictures : QDir::homePath();
}

PickerInfo ImagePickerController::InfoForFile(const QString& path) {
    PickerInfo info;
    info.path = path;
    platform::ImageReadResult read = platform::ReadPhotoFile(path);
    info.originalImage = read.image;
    info.error = read.error;
    info.tooLarge = read.tooLarge;
    info.failure = read.failure;
    // A failed decode keeps the error fields and never gets an asset.
    if (read.image.isNull()) return info;
    if (PhotoLibraryAuthorizationStatus() == AuthorizationStatus::Authorized) info.asset = Asset(path);
    return info;
}

void ImagePickerController::InfoForFileAsync(const QString& path, std::function<void(const PickerInfo&)> done,
                                             QWidget* cover) {
    // A QPointer, so that if the cover's window deletes the overlay during the decode, the
    // main-queue step skips it.
    QPointer<ui::BusyOverlay> overlay;
    if (cover) {
        overlay = new ui::BusyOverlay(cover);
        overlay->showOver();
    }
    platform::DispatchAsyncOnNewQueueOrHere("photo import", [path, done = std::move(done), overlay] {
        const PickerInfo info = InfoForFile(path);
        platform::DispatchAsyncMain([info, done, overlay] {
            if (overlay) {
                overlay->hideOverlay();
                overlay->deleteLater();
            }
            done(info);
        });
    });
}

void ImagePickerController::present(QWidget* parent) {
    // Reset so that a picker presented again can report again.
    finished_ = false;
    parent_ = parent;
    if (sourceType_ == SourceType::Camera) {
        auto* camera = new CameraCaptureDialog(parent);
        camera->setModal(true);
        cameraDialog_ = camera;
        // The camera hands over a finished PickerInfo, so no file decode follows; its cancel
        // passes an empty path, which becomes the cancel.
        camera->onPhoto = [this](const PickerInfo& info) { finish(std::optional<PickerInfo>(info)); };
        camera->onCancel = [this] { finish(QString()); };
        camera->open();
        return;
    }
    if (g_pickedPath) {
        const QString path = *g_pickedPath;
        QPointer<ImagePickerController> self(this);
        // Through the main queue, so that the pick never comes back inside present; the QPointer
        // skips a controller deleted meanwhile.
        platform::DispatchAsyncMain([self, path] {
            if (self) self->finish(path);
        });
        return;
    }
    auto* dialog = new QFileDialog(parent, tr("Photos"), LibraryFolder(),
                                   tr("Photos (*.jpg *.jpeg *.JPG *.JPEG *.png *.PNG *.heic *.HEIC *.heif *.HEIF);;All files (*)"));
    dialog->setObjectName("photoLibraryDialog");
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setModal(true);
    ui::FitToParentWindow(dialog, parent);
    dialog_ = dialog;
    // A selection goes through decoding; a rejection is the cancel.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { finish(path); });
    connect(dialog, &QFileDialog::rejected, this, [this] { finish(QString()); });
    dialog->open();
}

void ImagePickerController::dismiss() {
    // The cast gives the initializer list a single element type, QDialog*.
    for (QDialog* dialog : {static_cast<QDialog*>(dialog_.data()), cameraDialog_.data()}) {
        if (!dialog) continue;
        dialog->hide();
        dialog->deleteLater();
    }
    deleteLater();
}

void ImagePickerController::finish(const QString& path) {
    if (path.isEmpty()) {
        finish(std::optional<PickerInfo>());
        return;
    }
    // Logged even when a pick was already reported.
    platform::LogF("picked %s", QDir::toNativeSeparators(path).toUtf8().constData());
    // A second pick after the first is reported is dropped before any decoding starts.
    if (finished_) return;
    QPointer<ImagePickerController> self(this);
    InfoForFileAsync(
        path,
        [self](const PickerInfo& info) {
            if (self) self->finish(std::optional<PickerInfo>(info));
        },
        parent_ ? parent_->window() : nullptr);
}

void ImagePickerController::finish(const std::optional<PickerInfo>& picked) {
    // finished_ makes the delegate hear at most once per present, so later picks and cancels are
    // dropped.
    if (finished_) return;
    finished_ = true;
    if (!delegate_) {
        // Without a delegate the picker closes and deletes itself; with one, nothing is dismissed
        // here.
        dismiss();
        return;
    }
    if (picked)
        delegate_->imagePickerController(this, *picked);
    else
        delegate_->imagePickerControllerDidCancel(this);
}

}  // namespace photos
