/*
 * Lets a person choose the source photo from the library, the camera, the pasteboard or a portrait
 * camera screen. The chosen photo goes to the delegate's imageWasChosen, reduced to the working
 * size. Each path keeps a full-size copy in _StoredSourceImage and, where one exists and fits, a
 * portrait matte in _StoredPortraitMatte; GetStored and GetPortraitMatte hand these out again
 * later. Picker results are prepared off the main queue under a busy overlay and then taken on the
 * main queue. A finished or cancelled choice ends in dismissChooser, which acts only once.
 */
#include "app/source_view_controller.h"

#include "app/image_title.h"
#include "app/source_limitation.h"
#include "engine/image_drawing.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"
#include "platform/photos/pasteboard.h"
#include "platform/ui/controls.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/sheets.h"
#include "platform/ui/storyboard.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>
#include <cmath>

// Both are read by the rest of the program. They change only when a new photo is taken, so a photo
// that fails leaves the current source in place.
platform::PlatformImage _StoredSourceImage;
platform::PlatformImage _StoredPortraitMatte;

namespace {

// Layout sizes in points: four 80x44 thumbs in a row, 10-point gaps, and a cancel button 32 high
// beneath the row.
constexpr double kThumbWidth = 80, kThumbHeight = 44, kGap = 10, kCancelHeight = 32;

void SetThumbTitle(ImageTitle* thumb, const QString& key) {
    thumb->setTitle(platform::LocalizedString(key));
    // Title-only thumbs: the title sits in the middle of the thumb.
    if (ui::Label* label = thumb->titleLabel())
        thumb->setTopMargin(std::max(0.0, (thumb->bounds().height() - label->bounds().height()) / 2 - 1));
    thumb->AdjustFrames();
}

// A matte can belong to the photo only when it has its shape and some pixels on each side.
bool MatteFitsPhoto(const platform::PlatformImage& matte, const platform::PlatformImage& photo) {
    return platform::MatteFitsPhoto(matte.size(), photo.size());
}

// The full-size copy the chooser keeps (Copy: of the image extension): the image redrawn upright
// at scale 1. A photo already upright at scale 1 redraws to its own pixels, and a photo is never
// changed in place, so those pixels are shared rather than doubled; a turned photo is turned once.
platform::PlatformImage StoredCopyOf(const platform::PlatformImage& image) {
    if (image.isNull() || image.scale() != 1.0) return Drawing::Copy(image);
    if (image.orientation() == platform::ImageOrientation::Up) return image;
    platform::PlatformImage upright(image.uprightBitmap());
    // If the upright bitmap cannot be made, the redraw through Drawing::Copy is tried instead.
    return upright.isNull() ? Drawing::Copy(image) : upright;
}

// Why a photo did not open, in plain words and without folder or file names (the log has those).
QString ReasonForAlert(const photos::PickerInfo& info) {
    // The picker's size flag is checked before the reader's failure, so a photo it marks too large
    // gets that sentence whatever the reader said.
    if (info.tooLarge) return "The photo is larger than 100 megapixels.";
    switch (info.failure) {
    case platform::ImageReadFailure::TooLarge: return "The photo is too large to open.";
    case platform::ImageReadFailure::Damaged: return "The photo file is incomplete or damaged.";
    case platform::ImageReadFailure::Unreadable: return "The photo file cannot be read.";
    // NotAPicture and None share the closing sentence.
    case platform::ImageReadFailure::NotAPicture:
    case platform::ImageReadFailure::None: break;
    }
    return "This file is not a picture.";
}

}  // namespace

void RegisterSourceScenes() {
    // Both scene names build the same chooser.
    for (const char* scene : {"sourceView", "sourseView_iPad"})
        ui::Storyboard::registerScene(scene, [] { return new SourceViewController(); });
}

namespace {
// The scenes exist as soon as the chooser is part of the program, as a storyboard's do.
const bool kSourceScenesRegistered = (RegisterSourceScenes(), true);
}  // namespace

void ApplySourceLimitationIndex() {
    const int32_t index = _SourceLimitationIndex.load();
    // Clamps an out-of-range index to the nearest end of the six-entry table and keeps the side
    // equal to that entry. Example: -1 gives index 0 and side 640; 9 gives index 5 and side 3584.
    if (index < 0) {
        _SourceLimitationIndex = 0;
        _SourceLimitationSide = 640;
    } else if (index >= 6) {
        _SourceLimitationIndex = 5;
        _SourceLimitationSide = 3584;
    } else {
        _SourceLimitationSide = kSourceLimitationSides[index];
    }
}

bool IsPortraitMatteCaptureSupported() {
    if (!photos::ImagePickerController::isSourceTypeAvailable(photos::SourceType::Camera)) return false;
    // Builds a throwaway photo session with the default camera only to ask its output whether
    // portrait mattes can be delivered. viewWillAppear runs this on a new queue.
    capture::Session session;
    session.beginConfiguration();
    session.setSessionPreset(capture::kSessionPresetPhoto);
    const capture::DeviceInputPtr input =
        capture::DeviceInput::deviceInputWithDevice(capture::DefaultPhotoCamera(), nullptr);
    if (!input) {
        platform::Log("!videoDeviceInput");
        // The configuration begun above is committed on this early exit as well as on the normal
        // one.
        session.commitConfiguration();
        return false;
    }
    if (session.canAddInput(input)) session.addInput(input);
    capture::PhotoOutput output;
    if (session.canAddOutput(&output)) session.addOutput(&output);
    const bool supported = output.isPortraitEffectsMatteDeliverySupported();
    session.commitConfiguration();
    return supported;
}

platform::PlatformImage AssetDataMatte(const QByteArray& imageData) {
    if (imageData.isEmpty()) return {};
    const platform::MatteReadResult read = platform::ReadPortraitEffectsMatte(imageData);
    if (read.matte.isNull()) {
        // A photo without a matte is logged only when the reader gave a reason.
        if (!read.error.empty()) platform::Log("no portrait matte: " + read.error);
        return {};
    }
    platform::Log("auxiliaryInfoDict!");
    return read.matte;
}

void AssetDataMatteHandler(const QByteArray& imageData) {
    platform::PlatformImage matte = AssetDataMatte(imageData);
    // When the data holds no matte, the stored matte is kept rather than cleared.
    if (!matte.isNull()) _StoredPortraitMatte = matte;
}

SourceViewController::SourceViewController(QWidget* parent) : ui::View(parent) {
    (void)kSourceScenesRegistered;
    setObjectName("sourceView");
    setAutoFillBackground(true);  // the palette's window colour, light or dark as it changes
    // Each thumb is a child ImageTitle of one size; layoutSubviews sets their final frames.
    auto makeThumb = [this](const char* name) {
        auto* thumb = new ImageTitle(QRectF(0, 0, kThumbWidth, kThumbHeight), this);
        thumb->setObjectName(name);
        thumb->setTextFont(std::nullopt);  // the label's own font and colour
        addSubview(thumb);
        return thumb;
    };
    LibraryButton_ = makeThumb("LibraryButton");
    CameraButton_ = makeThumb("CameraButton");
    PasteButton_ = makeThumb("PasteButton");
    PortraitButton_ = makeThumb("PortraitButton");
    CancelButton_ = new QPushButton(this);
    CancelButton_->setObjectName("CancelButton");
    connect(LibraryButton_, &ui::Control::touchUpInside, this, [this] { pressLibrary(); });
    connect(CameraButton_, &ui::Control::touchUpInside, this, [this] { pressCamera(); });
    connect(PasteButton_, &ui::Control::touchUpInside, this, [this] { pressPaste(); });
    connect(PortraitButton_, &ui::Control::touchUpInside, this, [this] { pressPortrait(); });
    connect(CancelButton_, &QPushButton::clicked, this, [this] { closeView(); });
    // The view starts at its size hint: 4·80 + 5·10 = 370 wide and 44 + 32 + 3·10 = 106 high.
    const QSize hint = sizeHint();
    setFrame(QRectF(0, 0, hint.width(), hint.height()));
}

SourceViewController::~SourceViewController() = default;

QSize SourceViewController::sizeHint() const {
    return QSize(int(4 * kThumbWidth + 5 * kGap), int(kThumbHeight + kCancelHeight + 3 * kGap));
}

void SourceViewController::layoutSubviews() {
    const QRectF b = bounds();
    const double rowWidth = 4 * kThumbWidth + 3 * kGap;
    // Centres the thumb row and cancel button as one block, never closer than one gap to the top
    // or left edge. Example: in a 370x106 view, top = max(10, (106 - 86)/2) = 10 and the row
    // starts at x = max(10, (370 - 350)/2) = 10.
    const double top = std::max(kGap, (b.height() - kThumbHeight - kCancelHeight - kGap) / 2);
    double x = std::max(kGap, (b.width() - rowWidth) / 2);
    for (ImageTitle* thumb : {LibraryButton_, CameraButton_, PasteButton_, PortraitButton_}) {
        thumb->setFrame(QRectF(x, top, kThumbWidth, kThumbHeight));
        x += kThumbWidth + kGap;
    }
    const double cancelWidth = 120;
    // The cancel button is 120 wide, centred, and one gap below the row.
    CancelButton_->setGeometry(int((b.width() - cancelWidth) / 2), int(top + kThumbHeight + kGap), int(cancelWidth),
                               int(kCancelHeight));
    // Repaints so the rounded thumb backgrounds drawn in paintEvent follow the new frames.
    update();
}

void SourceViewController::paintEvent(QPaintEvent* event) {
    ui::View::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (ImageTitle* thumb : {LibraryButton_, CameraButton_, PasteButton_, PortraitButton_}) {
        // Disabled thumbs get their background at half opacity.
        painter.setOpacity(thumb->isEnabled() ? 1.0 : 0.5);
        painter.setPen(palette().color(QPalette::Mid));
        painter.setBrush(palette().color(QPalette::Base));
        // The half-pixel inset keeps the outline's stroke inside the thumb's frame.
        painter.drawRoundedRect(thumb->frame().adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
}

void SourceViewController::showEvent(QShowEvent* event) {
    ui::View::showEvent(event);
    // Shows that come from the window system do not refresh the chooser; only shows the program
    // itself asks for do.
    if (!event->spontaneous()) viewWillAppear();
}

void SourceViewController::viewWillAppear() {
    CancelButton_->setText(platform::LocalizedString("Cancel"));
    SetThumbTitle(LibraryButton_, "Library");
    SetThumbTitle(CameraButton_, "Camera");
    SetThumbTitle(PasteButton_, "Paste");
    SetThumbTitle(PortraitButton_, "Portrait");

    if (photos::ImagePickerController::isSourceTypeAvailable(photos::SourceType::Camera)) {
        platform::Log("support camera");
        CameraButton_->setEnabled(true);
    } else {
        platform::Log("not support camera");
        CameraButton_->setEnabled(false);
    }
    // The portrait thumb stays off until the background answer arrives.
    PortraitButton_->setEnabled(false);
    // The counter lets only the answer to the latest appearance count, so an older, slower answer
    // cannot overwrite a newer one.
    const int question = ++portraitQuestion_;
    QPointer<SourceViewController> self(this);
    platform::DispatchAsyncOnNewQueue("portrait support", [self, question] {
        const bool supported = IsPortraitMatteCaptureSupported();
        platform::DispatchAsyncMain([self, question, supported] {
            // A chooser destroyed in the meantime is caught by the QPointer.
            if (!self || question != self->portraitQuestion_) return;
            self->PortraitButton_->setEnabled(supported);
            emit self->portraitRowAnswered(supported);
        });
    });
    // Paste is offered only if the pasteboard holds an image when the chooser appears.
    if (photos::GeneralPasteboardHasImage()) {
        platform::Log("UIPasteboard image is present");
        PasteButton_->setEnabled(true);
    } else {
        platform::Log("UIPasteboard image = nil");
        PasteButton_->setEnabled(false);
    }
    update();
}

void SourceViewController::viewDidUnload() { platform::Log("viewDidUnload called"); }

platform::PlatformImage SourceViewController::ProcessLimitation(const platform::PlatformImage& image) {
    if (image.isNull()) return {};
    const float m = float(std::max(image.width(), image.height()));
    const float L = _SourceLimitationSide.load();
    // Scales down only when the longest side exceeds the limit. Example: a 4000x3000 image with
    // limit 1024 gives f = 0.256 and a 1024x768 target.
    if (L < m) {
        const float f = L / m;
        const double w = image.width() * double(f), h = image.height() * double(f);
        platform::LogF("Source image will be rescale to %f x%f", w, h);
        // Whole pixels, the longest side exactly L: the float ratio lies a hair above the exact
        // one, and a canvas rounded up from it would be a pixel too large.
        const double side = std::floor(double(L));
        // Each side is at least one pixel, so a very thin image still gets a canvas.
        const QSizeF target(std::clamp(std::round(w), 1.0, side), std::clamp(std::round(h), 1.0, side));
        return Drawing::imageWithImage(image, target, QRectF(QPointF(0, 0), target));
    }
    platform::LogF("source image orientation is %ld", long(image.orientation()));
    // An image already within the limit is redrawn at its own size only when it is not upright; an
    // upright one is returned as it is.
    if (image.orientation() != platform::ImageOrientation::Up) {
        platform::LogF("Source image with size %f x%f", image.width(), image.height());
        return Drawing::imageWithImage(image, Drawing::ScaledToFitToSize{image.size()});
    }
    return image;
}

platform::PlatformImage SourceViewController::GetStored() {
    if (_StoredSourceImage.isNull()) {
        platform::Log("No stored image");
        return {};
    }
    // Applies the limit in force now, which may differ from the limit when the photo was chosen.
    return ProcessLimitation(StoredCopyOf(_StoredSourceImage));
}

platform::PlatformImage SourceViewController::GetPortraitMatte() {
    if (_StoredPortraitMatte.isNull()) return {};
    // Hands out a redraw through Drawing::Copy rather than the stored matte itself.
    return Drawing::Copy(_StoredPortraitMatte);
}

QWidget* SourceViewController::hostWindow() const {
    QWidget* w = window();
    while (w && (w->windowFlags() & Qt::Popup) == Qt::Popup && w->parentWidget()) w = w->parentWidget()->window();
    return w;
}

void SourceViewController::dismissChooser() {
    // Several paths call this, some after another one already has; only the first call acts.
    if (dismissed_) return;
    dismissed_ = true;
    // On the pad idiom an existing popover is closed instead of dismissing a presented view.
    if (ui::CurrentIdiom() == ui::Idiom::Pad && popoverController_) {
        popoverController_->close();
        return;
    }
    ui::DismissPresented(this);
}

void SourceViewController::pressLibrary() {
    platform::Log("Library");
    auto* picker = new photos::ImagePickerController(this);
    picker->setDelegate(this);
    picker->setAllowsEditing(false);
    picker->setSourceType(photos::SourceType::PhotoLibrary);
    picker->setImageExportPreset(1);
    const photos::AuthorizationStatus status = photos::PhotoLibraryAuthorizationStatus();
    platform::LogF("autorization status = %ld", long(status));
    // Only an undetermined status triggers a request. Its answer is logged only when refused, and
    // the picker is presented without waiting for it.
    if (status == photos::AuthorizationStatus::NotDetermined) {
        photos::RequestPhotoLibraryAuthorization([](photos::AuthorizationStatus answer) {
            if (answer != photos::AuthorizationStatus::Authorized) platform::Warn("cannot autorize access");
        });
    }
    picker_ = picker;
    QPointer<SourceViewController> self(this);
    QPointer<photos::ImagePickerController> pending(picker);
    // Presentation is posted to the main queue and runs after this click handler returns. Both
    // pointers are checked because either may be gone by then.
    platform::DispatchAsyncMain([self, pending] {
        if (!self || !pending) return;
        // A popup would close at the first click into the picker: the picker takes its place
        // over the editing screen, and the chooser goes when the picker is done.
        if (self->window() != self->hostWindow()) self->window()->hide();
        pending->present(self->hostWindow());
    });
}

void SourceViewController::pressCamera() {
    platform::Log("Camera");
    // The press checks availability itself rather than relying on the button's state.
    if (!photos::ImagePickerController::isSourceTypeAvailable(photos::SourceType::Camera)) {
        platform::Log("Camera is not supported!");
        return;
    }
    auto* picker = new photos::ImagePickerController(this);
    picker->setDelegate(this);
    picker->setAllowsEditing(false);
    picker->setSourceType(photos::SourceType::Camera);
    picker_ = picker;
    QPointer<SourceViewController> self(this);
    QPointer<photos::ImagePickerController> pending(picker);
    platform::DispatchAsyncMain([self, pending] {
        if (!self || !pending) return;
        // As for the library: a popup would close, and take the picker with it, when the
        // capture dialog opens.
        if (self->window() != self->hostWindow()) self->window()->hide();
        pending->present(self->hostWindow());
    });
}

PreparedPhoto SourceViewController::PreparePickedPhoto(const photos::PickerInfo& info, bool fromLibrary) {
    PreparedPhoto prepared;
    prepared.info = info;
    const platform::PlatformImage& photo = info.originalImage;
    // Without a photo, only the info is set in the result.
    if (photo.isNull()) return prepared;
    // The limited source is made from the upright copy: the same pixels as from the photo,
    // without turning a large photo a second time.
    prepared.copy = StoredCopyOf(photo);
    prepared.limited = ProcessLimitation(prepared.copy);
    // Mattes are looked for only in library assets whose copy and limited image were made.
    if (!prepared.usable() || !fromLibrary || !info.asset) return prepared;
    platform::Log("asset is got");
    // A file that cannot hold a matte (not HEIF) is not read again for one.
    if (!platform::MayHoldPortraitMatte(platform::ReadPhotoFileHead(info.asset->path(), 16))) return prepared;
    // The matte is read from the asset's full file data, not from the decoded photo.
    prepared.matte = AssetDataMatte(info.asset->requestImageData());
    // A matte that does not fit the upright copy is dropped, and the photo itself is still used.
    if (!prepared.matte.isNull() && !MatteFitsPhoto(prepared.matte, prepared.copy)) {
        platform::LogF("the portrait matte (%g x %g) cannot belong to the photo (%g x %g): ignored",
                       prepared.matte.width(), prepared.matte.height(), prepared.copy.width(), prepared.copy.height());
        prepared.matte = {};
    }
    return prepared;
}

bool SourceViewController::TakePreparedPhoto(const PreparedPhoto& photo, SourceViewDelegate* delegate,
                                             QWidget* alertParent) {
    if (!photo.usable()) {
        // Not a photo that opens: the current photo and its stored copies stay. The alert says
        // what a person can act on; the log keeps the details.
        const photos::PickerInfo& info = photo.info;
        platform::Warn("the picked photo cannot be used: " +
                       (info.error.empty() ? std::string("the photo is too large to work on") : info.error));
        ui::ShowAlert(alertParent, "Cannot open the photo", ReasonForAlert(info), "OK");
        return false;
    }
    // Matte and copy are replaced together, the matte with an empty one when the photo has none,
    // so an old matte never pairs with a new photo.
    _StoredPortraitMatte = photo.matte;
    _StoredSourceImage = photo.copy;
    // Records the picked file's path; the paste and camera paths clear it.
    ui::SetCurrentPhotoFile(photo.info.path);
    platform::LogF("new size is %fx%f ", photo.limited.width(), photo.limited.height());
    // The delegate gets the limited image, while the full-size copy stays stored for GetStored.
    if (delegate) delegate->imageWasChosen(photo.limited);
    return true;
}

bool SourceViewController::TakePickedPhoto(const photos::PickerInfo& info, bool fromLibrary,
                                           SourceViewDelegate* delegate, QWidget* alertParent) {
    // The synchronous form: prepare, then take, both on the calling thread.
    return TakePreparedPhoto(PreparePickedPhoto(info, fromLibrary), delegate, alertParent);
}

void SourceViewController::PreparePickedPhotoAsync(const photos::PickerInfo& info, bool fromLibrary, QWidget* cover,
                                                   std::function<void(const PreparedPhoto&)> done) {
    // The overlay is held through a QPointer, so if the window closes during the import the
    // callback finds null instead of a dangling pointer.
    QPointer<ui::BusyOverlay> overlay;
    if (cover) {
        overlay = new ui::BusyOverlay(cover->window());
        overlay->showOver();
    }
    // Prepares on a new queue (or here), then finishes on the main queue, removing the overlay
    // before calling done.
    platform::DispatchAsyncOnNewQueueOrHere("photo import", [info, fromLibrary, done = std::move(done), overlay] {
        const PreparedPhoto prepared = PreparePickedPhoto(info, fromLibrary);
        platform::DispatchAsyncMain([prepared, done, overlay] {
            if (overlay) {
                overlay->hideOverlay();
                overlay->deleteLater();
            }
            done(prepared);
        });
    });
}

void SourceViewController::imagePickerController(photos::ImagePickerController* picker, const photos::PickerInfo& info) {
    QPointer<SourceViewController> self(this);
    QPointer<photos::ImagePickerController> pending(picker);
    // Library picks may carry a matte; camera picks never look for one.
    PreparePickedPhotoAsync(info, picker->sourceType() == photos::SourceType::PhotoLibrary, hostWindow(),
                            [self, pending](const PreparedPhoto& photo) {
                                if (!self) return;
                                // Without a delegate the photo is dropped, but the chooser and the
                                // picker still close.
                                if (self->delegate_) TakePreparedPhoto(photo, self->delegate_, self->hostWindow());
                                self->dismissChooser();
                                // The picker is dismissed only if it still exists when preparation
                                // ends.
                                if (pending) pending->dismiss();
                            });
}

void SourceViewController::imagePickerControllerDidCancel(photos::ImagePickerController* picker) {
    dismissChooser();
    picker->dismiss();
}

void SourceViewController::pressPaste() {
    platform::Log("pressPaste");
    const platform::PlatformImage image = photos::GeneralPasteboardImage();
    if (image.isNull()) {
        // Nothing handed over; the stored photo and matte still belong to the current source.
        platform::Log("chosenImage=nil!!!");
    } else {
        // Uses the same upright copy and limit as a picked photo; if either comes back null, the
        // too-large alert is shown.
        const platform::PlatformImage copy = StoredCopyOf(image);
        const platform::PlatformImage limited = ProcessLimitation(copy);
        if (copy.isNull() || limited.isNull()) {
            platform::Warn("the pasted picture cannot be used");
            ui::ShowAlert(hostWindow(), "Cannot open the photo", "The photo is too large to open.", "OK");
        } else {
            _StoredSourceImage = copy;
            // A pasted picture has no file, so the current photo file is cleared.
            ui::SetCurrentPhotoFile({});
            if (delegate_) {
                // The matte is cleared in the same step that hands the picture to the delegate.
                _StoredPortraitMatte = {};
                delegate_->imageWasChosen(limited);
            }
        }
    }
    // Closes the chooser whether or not the paste worked.
    dismissChooser();
}

void SourceViewController::pressPortrait() {
    platform::Log("Launch AVFounddation camera view controller");
    // The portrait camera screen comes from the storyboard; any other type there leaves the
    // chooser open.
    auto* camera = qobject_cast<AVCamCameraViewController*>(ui::Storyboard::instantiate("AVCamViewController"));
    if (!camera) {
        platform::Log("Error! cannot load viewController!");
        return;
    }
    camera->setDelegate(this);
    // The camera holds this chooser as its delegate. The connection clears that when the chooser
    // is destroyed, so the camera does not call into a deleted object.
    connect(this, &QObject::destroyed, camera, [camera] { camera->setDelegate(nullptr); });
    // A popup would close at the first click into the camera screen: the screen takes its
    // place over the editing screen.
    if (window() != hostWindow()) window()->hide();
    ui::PresentModal(hostWindow(), camera);
}

void SourceViewController::imageMade(const platform::PlatformImage& image, const platform::PlatformImage& portraitMask) {
    platform::Log("AVCam ImageMade");
    if (image.isNull()) {
        // A photo that did not decode replaces nothing: the stored copies still belong to the
        // current source.
        platform::Warn("the camera's photo cannot be used");
    } else {
        // Camera photos are stored as delivered, without StoredCopyOf, and the matte is checked
        // against that image.
        _StoredSourceImage = image;
        _StoredPortraitMatte = portraitMask;
        ui::SetCurrentPhotoFile({});
        if (!portraitMask.isNull() && !MatteFitsPhoto(portraitMask, image)) {
            platform::LogF("the portrait matte (%g x %g) cannot belong to the photo (%g x %g): ignored",
                           portraitMask.width(), portraitMask.height(), image.width(), image.height());
            _StoredPortraitMatte = {};
        }
    }
    // The delegate receives the limited image, and the chooser closes in either case.
    if (delegate_) delegate_->imageWasChosen(ProcessLimitation(image));
    dismissChooser();
}

void SourceViewController::cancelPressed() {
    platform::Log("AVCam cancelPressed");
    dismissChooser();
}

void SourceViewController::closeView() { dismissChooser(); }

platform::PlatformImage SourceViewController::portraitEffectsMatteImageAtPath(const QString& path) const {
    // A relative path is resolved against the bundle's resource root.
    const QString full = QFileInfo(path).isAbsolute()
                             ? path
                             : QDir(QString::fromStdString(platform::Bundle::ResourceRoot())).filePath(path);
    const QByteArray data = platform::ReadPhotoFileData(full);
    // An empty or unreadable file gives a null matte without calling the reader.
    if (data.isEmpty()) return {};
    const platform::MatteReadResult read = platform::ReadPortraitEffectsMatte(data);
    // Unlike AssetDataMatte, the reader's matte is returned whether or not it is null.
    if (!read.error.empty()) platform::Log("no portrait matte: " + read.error);
    return read.matte;
}
