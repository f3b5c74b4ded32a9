#pragma once
// The image picker: a file dialog stands in for the photo library. The picked file is decoded
// into the original image and, with library access, handed over as an asset whose image data
// (the file's own bytes) can be requested. The camera source is a simple capture dialog over
// the default camera.
#include "platform/image/image_file.h"
#include "platform/image/platform_image.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include <QFileDialog>
class QWidget;

namespace photos {

enum class SourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

// Photo-library authorization with the platform's numbering.
enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
// Authorized on the desktop unless a test says otherwise.
AuthorizationStatus PhotoLibraryAuthorizationStatus();
void SetPhotoLibraryAuthorizationStatus(AuthorizationStatus status);
// Asks for access; the answer comes on the main queue (the desktop grants it).
void RequestPhotoLibraryAuthorization(std::function<void(AuthorizationStatus)> answer);

// A picked photo of the library.
class Asset {
public:
    explicit Asset(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }
    // The photo's data as stored (what its readers use, see ReadPhotoFileData), read
    // synchronously; empty when it cannot be read.
    QByteArray requestImageData() const;

private:
    QString path_;
};

struct PickerInfo {
    platform::PlatformImage originalImage;  // nil when the file is not a picture that opens
    std::string error;                      // why, when originalImage is nil
    bool tooLarge = false;                  // refused for its pixel count
    platform::ImageReadFailure failure = platform::ImageReadFailure::None;  // why, in a person's words
    std::optional<Asset> asset;             // only with library access
    QString path;                           // the picked file (empty from a camera)
};

class ImagePickerController;

class ImagePickerControllerDelegate {
public:
    virtual ~ImagePickerControllerDelegate() = default;
    virtual void imagePickerController(ImagePickerController* picker, const PickerInfo& info) = 0;
    virtual void imagePickerControllerDidCancel(ImagePickerController* picker) = 0;
};

class ImagePickerController : public QObject {
    Q_OBJECT
public:
    explicit ImagePickerController(QObject* parent = nullptr);
    ~ImagePickerController() override;

    static bool isSourceTypeAvailable(SourceType type);

    SourceType sourceType() const { return sourceType_; }
    void setSourceType(SourceType type) { sourceType_ = type; }
    bool allowsEditing() const { return allowsEditing_; }
    void setAllowsEditing(bool allows) { allowsEditing_ = allows; }
    // 1 keeps the picture in its stored format; the file is always handed over as stored here.
    int imageExportPreset() const { return exportPreset_; }
    void setImageExportPreset(int preset) { exportPreset_ = preset; }
    ImagePickerControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(ImagePickerControllerDelegate* delegate) { delegate_ = delegate; }

    // Shows the library (a non-native file dialog over the parent window). With a path set by
    // SetPickedPathForTesting the dialog is skipped and that file is picked on the main queue.
    void present(QWidget* parent);
    // Closes the dialog; the picker deletes itself later.
    void dismiss();
    // The dialog while it is shown, else null.
    QFileDialog* dialog() const { return dialog_; }
    // The camera's capture dialog while it is shown, else null.
    QDialog* cameraDialog() const { return cameraDialog_; }

    // The info a pick of that file gives (decoded image, asset with library access).
    static PickerInfo InfoForFile(const QString& path);
    // InfoForFile on a queue of its own, so that the windows keep painting while a large photo
    // decodes; done gets the info on the main queue. With a cover, the window under it shows a
    // busy overlay meanwhile.
    static void InfoForFileAsync(const QString& path, std::function<void(const PickerInfo&)> done,
                                 QWidget* cover = nullptr);

    // Tests: the file the next presented pickers pick (an empty string cancels); nullopt
    // restores the dialog.
    static void SetPickedPathForTesting(std::optional<QString> path);
    // The folder the dialog opens in: $LUMETTO_PHOTO_LIBRARY, else the user's pictures folder.
    static QString LibraryFolder();

private:
    // A picked file (empty: cancelled).
    void finish(const QString& path);
    // The picked photo, or nullopt when cancelled.
    void finish(const std::optional<PickerInfo>& picked);

    SourceType sourceType_ = SourceType::PhotoLibrary;
    bool allowsEditing_ = false;
    int exportPreset_ = 0;
    ImagePickerControllerDelegate* delegate_ = nullptr;
    QPointer<QFileDialog> dialog_;
    QPointer<QDialog> cameraDialog_;
    QPointer<QWidget> parent_;
    bool finished_ = false;
};

}  // namespace photos
