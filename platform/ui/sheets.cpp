/*
 * Builds sheets that slide over a view, along with the saving and copying they offer. SheetOverlay
 * is a dimmed View that covers its host and places one panel at the bottom centre or beside an
 * anchor rectangle. ActionSheet fills that panel with buttons that report their index to a
 * delegate; ActivityViewController fills it with a preview and one button for each activity that
 * can act on its items. SaveImageWithDialog gets a path from a dialog or a test override, writes
 * PNG or JPEG depending on the suffix, and reports the result with a passing note or an alert.
 */
#include "platform/ui/sheets.h"

#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/image/image_file.h"
#include "platform/ui/presentation.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace ui {

namespace {

// Every sheet button shares this flat style, with a rule above it; the bold form marks the cancel
// button.
QPushButton* SheetButton(const QString& text, QWidget* parent, bool bold = false) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(40);
    button->setStyleSheet(QString("QPushButton { color: rgb(0, 122, 255); border: none; border-top: 1px solid "
                                  "rgba(128, 128, 128, 60); font-size: 16px; %1 }"
                                  "QPushButton:hover { background: rgba(0, 122, 255, 25); }")
                              .arg(bold ? "font-weight: bold;" : ""));
    return button;
}

std::vector<std::function<std::shared_ptr<Activity>()>>& SystemActivityMakers() {
    // Built on first use and kept for the rest of the program; RegisterSystemActivity adds to it
    // and ClearRegisteredSystemActivities empties it.
    static std::vector<std::function<std::shared_ptr<Activity>()>> makers;
    return makers;
}

// When set, SaveImageWithDialog writes to this path without showing a dialog.
std::optional<QString> g_savePathForTesting;

class SaveToFileActivity : public Activity {
public:
    QString activityType() const override { return ActivityTypeSaveToFile; }
    QString activityTitle() const override { return platform::LocalizedString("Save to File"); }
    // Offered only when the items hold a non-null image; the first such image is the one saved.
    bool canPerformWithActivityItems(const ActivityItems& items) const override { return !FirstImage(items).isNull(); }
    void performWithActivityItems(const ActivityItems& items, QWidget* parent) override {
        SaveImageWithDialog(parent, FirstImage(items), "Lumetto.jpg");
    }
};

class CopyActivity : public Activity {
public:
    QString activityType() const override { return ActivityTypeCopyToPasteboard; }
    QString activityTitle() const override { return platform::LocalizedString("Copy"); }
    bool canPerformWithActivityItems(const ActivityItems& items) const override { return !items.empty(); }
    // One QMimeData carries every item: a later text replaces an earlier one, the last non-null
    // image wins, and the clipboard takes ownership of the data.
    void performWithActivityItems(const ActivityItems& items, QWidget*) override {
        auto* data = new QMimeData();
        for (const ActivityItem& item : items) {
            if (const auto* text = std::get_if<QString>(&item)) data->setText(*text);
            if (const auto* image = std::get_if<platform::PlatformImage>(&item); image && !image->isNull())
                data->setImageData(image->uprightBitmap());
        }
        QApplication::clipboard()->setMimeData(data);
    }
};

}  // namespace

const char* const ActivityTypeSaveToFile = "lumetto.activity.save-to-file";
const char* const ActivityTypeCopyToPasteboard = "lumetto.activity.copy-to-pasteboard";

// Hidden until presentIn; the layout's top margin of 8 sits above the panel's first row.
SheetOverlay::SheetOverlay(QWidget* parent) : View(parent), panel_(new QWidget(this)), layout_(new QVBoxLayout(panel_)) {
    setObjectName("sheet");
    panel_->setObjectName("sheetPanel");
    panel_->setAutoFillBackground(true);
    layout_->setContentsMargins(0, 8, 0, 0);
    layout_->setSpacing(0);
    hide();
}

void SheetOverlay::presentIn(QWidget* view, std::optional<QRectF> anchor) {
    if (!view) return;
    anchor_ = anchor;
    // Reparented to the target view and sized to cover all of it, so the overlay receives every
    // press that lands outside the panel.
    setParent(view);
    setFrame(QRectF(QPointF(0, 0), QSizeF(view->size())));
    layoutSubviews();
    show();
    raise();
}

void SheetOverlay::close() {
    hide();
    deleteLater();
}

void SheetOverlay::layoutSubviews() {
    const QSizeF area = bounds().size();
    // Example: in an 800 by 600 area with a panel whose hint is 200 high, the panel is 420 wide at
    // x 190 and y 392, which leaves 8 below it; the 16 keeps 8 free on each side.
    const qreal width = std::min<qreal>(area.width() - 16, 420);
    const qreal height = std::min<qreal>(panel_->sizeHint().height(), area.height() - 16);
    qreal x = (area.width() - width) / 2, y = area.height() - height - 8;
    if (anchor_) {
        // Beside the anchor: above it when there is room, else below; kept inside the view.
        x = std::clamp(anchor_->center().x() - width / 2, 8.0, std::max<qreal>(area.width() - width - 8, 8));
        y = anchor_->top() - height - 8 >= 8 ? anchor_->top() - height - 8 : anchor_->bottom() + 8;
        y = std::clamp(y, 8.0, std::max<qreal>(area.height() - height - 8, 8));
    }
    panel_->setGeometry(int(x), int(y), int(width), int(height));
}

void SheetOverlay::mousePressEvent(QMouseEvent* event) {
    // A press outside the panel calls outsideClicked; every press is accepted, so none of them
    // passes on to the overlay's parent.
    if (!panel_->geometry().contains(event->position().toPoint())) outsideClicked();
    event->accept();
}

void SheetOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Dims the whole covered view; the panel fills its own background over the dimming.
    painter.fillRect(rect(), QColor(0, 0, 0, 90));
}

ActionSheet::ActionSheet(const QString& title, ActionSheetDelegate* delegate, const QString& cancelButtonTitle,
                         const QString& destructiveButtonTitle, const QStringList& otherButtonTitles)
    : title_(title), delegate_(delegate) {
    setObjectName("actionSheet");
    if (!title.isEmpty()) {
        auto* label = new QLabel(title, panel());
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setStyleSheet("color: gray; font-size: 13px; padding: 4px 12px 10px 12px;");
        panelLayout()->addWidget(label);
    }
    // Buttons run destructive first, then the others, then cancel, and a button's position in
    // buttons_ is the index reported to the delegate; cancelIndex_ records where cancel landed.
    if (!destructiveButtonTitle.isEmpty()) buttons_ << destructiveButtonTitle;
    buttons_ << otherButtonTitles;
    if (!cancelButtonTitle.isEmpty()) {
        cancelIndex_ = long(buttons_.size());
        buttons_ << cancelButtonTitle;
    }
    for (long i = 0; i < long(buttons_.size()); ++i) {
        QPushButton* button = SheetButton(buttons_[int(i)], panel(), i == cancelIndex_);
        button->setObjectName(QString("sheetButton%1").arg(i));
        if (i == 0 && !destructiveButtonTitle.isEmpty()) button->setStyleSheet(button->styleSheet() + "QPushButton { color: red; }");
        connect(button, &QPushButton::clicked, this, [this, i] { dismissWithClickedButtonIndex(i, true); });
        panelLayout()->addWidget(button);
    }
}

QString ActionSheet::buttonTitleAtIndex(long index) const {
    return index >= 0 && index < long(buttons_.size()) ? buttons_[int(index)] : QString();
}

void ActionSheet::showInView(QWidget* view) { presentIn(view, std::nullopt); }

void ActionSheet::showFromRect(const QRectF& rect, QWidget* inView, bool) { presentIn(inView, rect); }

void ActionSheet::dismissWithClickedButtonIndex(long index, bool) {
    // The flag stops a second click, or a call made after a click, from notifying the delegate
    // again or closing twice.
    if (dismissed_) return;
    dismissed_ = true;
    // The delegate runs before close; close only hides the sheet and schedules its deletion, so
    // the sheet is still valid during the callback.
    if (delegate_) delegate_->actionSheet(this, index);
    close();
}

void RegisterSystemActivity(std::function<std::shared_ptr<Activity>()> maker) {
    SystemActivityMakers().push_back(std::move(maker));
}

void ClearRegisteredSystemActivities() { SystemActivityMakers().clear(); }

platform::PlatformImage FirstImage(const ActivityItems& items) {
    for (const ActivityItem& item : items)
        if (const auto* image = std::get_if<platform::PlatformImage>(&item); image && !image->isNull()) return *image;
    return {};
}

void SetSavePathForTesting(std::optional<QString> path) { g_savePathForTesting = std::move(path); }

namespace {

QString g_currentPhotoFile;
QString g_lastSaveNote;

// A one-line note at the top of the window that goes by itself.
void ShowSaveNote(QWidget* parent, const QString& text) {
    g_lastSaveNote = text;
    QWidget* window = parent ? parent->window() : nullptr;
    if (!window) return;
    // Only one note shows at a time: a previous note still on the window is deleted first.
    delete window->findChild<QLabel*>("saveNote", Qt::FindDirectChildrenOnly);
    auto* note = new QLabel(text, window);
    note->setObjectName("saveNote");
    note->setAttribute(Qt::WA_TransparentForMouseEvents);
    note->setStyleSheet("QLabel { background: rgba(30, 30, 30, 220); color: white; border-radius: 6px; "
                        "padding: 6px 12px; font-size: 13px; }");
    note->setMaximumWidth(std::max(120, window->width() - 32));
    note->adjustSize();
    // Sized to its text, at most 32 narrower than the window but allowed to be 120 wide, then
    // centred horizontally.
    note->move((window->width() - note->width()) / 2, 16);  // over the picture, clear of the bars
    note->show();
    note->raise();
    // Because the timer's context is the note, deleting the note earlier cancels the timer;
    // otherwise the note is deleted after six seconds.
    QTimer::singleShot(6000, note, &QObject::deleteLater);
}

}  // namespace

void SetCurrentPhotoFile(const QString& path) { g_currentPhotoFile = path; }
QString CurrentPhotoFile() { return g_currentPhotoFile; }
QString LastSaveNote() { return g_lastSaveNote; }

QString SuggestedSavePath(const QString& suggestedName) {
    const QFileInfo photo(g_currentPhotoFile);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QString folder = QDir::homePath();
    // The folder is the user's pictures folder when that exists, else the current photo's folder,
    // else the home folder.
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        folder = pictures;
    else if (!g_currentPhotoFile.isEmpty() && photo.absoluteDir().exists())
        folder = photo.absolutePath();
    QString name = suggestedName;
    // With the current photo "/home/a/beach.jpg" and the suggested name "Edit.jpg", the name
    // becomes "beach-edit.jpg"; a suggested name without a suffix gives a name ending in a dot,
    // which PicturePath completes later.
    if (!g_currentPhotoFile.isEmpty() && !photo.completeBaseName().isEmpty()) {
        const QFileInfo suggested(suggestedName);
        name = photo.completeBaseName() + "-" + suggested.completeBaseName().toLower() + "." + suggested.suffix();
    }
    return QDir(folder).filePath(name);
}

namespace {

const QString kJpegFilter = "JPEG (*.jpg *.jpeg)";
const QString kPngFilter = "PNG (*.png)";

bool HasPictureSuffix(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == "png" || suffix == "jpg" || suffix == "jpeg";
}

// The file a save writes: the path as given when it ends in a picture's suffix, else with the
// chosen type's suffix added ("holiday.v2" saved as JPEG is "holiday.v2.jpg").
QString PicturePath(const QString& path, const QString& typeSuffix) {
    if (HasPictureSuffix(path)) return path;
    // A path that ends in a dot gets only the suffix, so "shot." becomes "shot.jpg", not
    // "shot..jpg".
    return (path.endsWith('.') ? path : path + '.') + typeSuffix;
}

// Qt's save dialog asks before it replaces a file; this one asks about the file that will be
// written, whatever was typed: a name without a suffix gets the chosen type's (the default
// suffix), one with another suffix gets it added before Qt looks for the file.
class SavePictureDialog : public QFileDialog {
public:
    SavePictureDialog(QWidget* parent, const QString& suggestedPath)
        : QFileDialog(parent, platform::LocalizedString("Save to File"), suggestedPath) {
        setObjectName("saveToFileDialog");
        setOption(QFileDialog::DontUseNativeDialog, true);
        setAcceptMode(QFileDialog::AcceptSave);
        setNameFilters({kJpegFilter, kPngFilter});
        // Each filter change resets the default suffix, so a typed name without a suffix follows
        // the chosen type.
        connect(this, &QFileDialog::filterSelected, this, [this](const QString& filter) { followFilter(filter); });
        // The PNG filter is preselected only when the suggested path ends in png; otherwise JPEG
        // is.
        const QString start = QFileInfo(suggestedPath).suffix().toLower() == "png" ? kPngFilter : kJpegFilter;
        selectNameFilter(start);
        followFilter(start);
        selectFile(suggestedPath);
    }

    void accept() override {
        const QStringList files = selectedFiles();
        // Only a single selection that is not a folder gets rewritten; for example, "trip" under
        // the PNG filter becomes "trip.png" before Qt's own accept checks whether that file
        // already exists.
        if (files.size() == 1 && !QFileInfo(files.first()).isDir()) {
            const QString target = PicturePath(files.first(), defaultSuffix());
            if (target != files.first()) {
                // selectFile leaves the name field as it is while that has the focus.
                QWidget* focused = focusWidget();
                if (focused) focused->clearFocus();
                selectFile(target);
                if (focused) focused->setFocus();
            }
        }
        QFileDialog::accept();
    }

private:
    void followFilter(const QString& filter) { setDefaultSuffix(filter == kPngFilter ? "png" : "jpg"); }
};

}  // namespace

bool SaveImageWithDialog(QWidget* parent, const platform::PlatformImage& image, const QString& suggestedName) {
    if (image.isNull()) return false;
    QString path;
    if (g_savePathForTesting) {
        path = *g_savePathForTesting;
    } else {
        SavePictureDialog dialog(parent, SuggestedSavePath(suggestedName));
        FitToParentWindow(&dialog, parent);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) path = dialog.selectedFiles().first();
    }
    if (path.isEmpty()) return false;
    // Applied again because the test path, or a name from the dialog, may still lack a picture
    // suffix; any suffix other than png is written as JPEG.
    path = PicturePath(path, "jpg");
    const QString suffix = QFileInfo(path).suffix().toLower();
    const bool written = suffix == "png" ? platform::WritePng(image, path) : platform::WriteJpeg(image, path, 95);
    if (!written) {
        // Written all or nothing: a file that was there is as it was.
        platform::Warn("cannot save the picture to " + path.toStdString());
        ShowAlert(parent, "Cannot save the picture",
                  "Nothing was saved: the picture could not be written there (the disk may be full, or the folder "
                  "read-only).",
                  "OK");
        return false;
    }
    platform::Log("saved the picture to " + path.toStdString());
    // A success is logged and shown as a passing note that names the file with the platform's
    // separators.
    ShowSaveNote(parent, platform::LocalizedString("Saved to %1").arg(QDir::toNativeSeparators(path)));
    return true;
}

ActivityViewController::ActivityViewController(ActivityItems items,
                                               std::vector<std::shared_ptr<Activity>> applicationActivities)
    : items_(std::move(items)), applicationActivities_(std::move(applicationActivities)) {
    setObjectName("activitySheet");
}

std::vector<std::shared_ptr<Activity>> ActivityViewController::_availableActivitiesForItems(const ActivityItems& items) {
    // The candidates are save, copy, each registered maker's result (null results skipped), and
    // then the application's activities; this order becomes the button order, and a candidate
    // stays only if it can act on the items.
    std::vector<std::shared_ptr<Activity>> all = {std::make_shared<SaveToFileActivity>(), std::make_shared<CopyActivity>()};
    for (const auto& make : SystemActivityMakers())
        if (auto activity = make()) all.push_back(std::move(activity));
    all.insert(all.end(), applicationActivities_.begin(), applicationActivities_.end());
    std::vector<std::shared_ptr<Activity>> available;
    for (auto& activity : all)
        if (activity && activity->canPerformWithActivityItems(items)) available.push_back(activity);
    return available;
}

void ActivityViewController::present(QWidget* over) {
    if (!over) return;
    over_ = over;
    // viewDidLoad runs before any widget is added, and viewWillAppear runs after all of them, just
    // before the sheet is shown.
    viewDidLoad();
    shown_ = _availableActivitiesForItems(items_);
    auto* heading = new QLabel(panel());
    heading->setAlignment(Qt::AlignCenter);
    const platform::PlatformImage image = FirstImage(items_);
    if (!image.isNull())
        heading->setPixmap(QPixmap::fromImage(image.uprightBitmap().scaled(160, 120, Qt::KeepAspectRatio,
                                                                            Qt::SmoothTransformation)));
    heading->setStyleSheet("padding: 4px 0 10px 0;");
    panelLayout()->addWidget(heading);
    for (const QString& text : [this] {
             QStringList texts;
             for (const ActivityItem& item : items_)
                 if (const auto* t = std::get_if<QString>(&item)) texts << *t;
             return texts;
         }()) {
        auto* label = new QLabel(text, panel());
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet("color: gray; font-size: 13px; padding-bottom: 8px;");
        panelLayout()->addWidget(label);
    }
    for (const auto& activity : shown_) {
        QPushButton* button = SheetButton(activity->activityTitle(), panel());
        button->setObjectName(activity->activityType());
        connect(button, &QPushButton::clicked, this, [this, activity] { perform(activity); });
        panelLayout()->addWidget(button);
    }
    QPushButton* cancel = SheetButton(platform::LocalizedString("Cancel"), panel(), true);
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    panelLayout()->addWidget(cancel);
    viewWillAppear();
    std::optional<QRectF> anchor;
    // With a source view set, its rectangle in over's coordinates anchors the panel beside it;
    // otherwise the panel sits at the bottom.
    if (sourceView_) anchor = QRectF(sourceView_->mapTo(over, QPoint(0, 0)), QSizeF(sourceView_->size()));
    presentIn(over, anchor);
}

void ActivityViewController::perform(const std::shared_ptr<Activity>& activity) {
    if (!activity) return;
    // Hidden before the activity runs, so a dialog it opens, such as the save dialog, is not
    // covered by the sheet; the sheet is closed only after the activity returns.
    hide();
    const ActivityItems items = items_;
    // The activity's parent is the view the sheet was presented over, or the sheet's parent widget
    // when over_ is null.
    QWidget* parent = over_ ? over_.data() : parentWidget();
    activity->performWithActivityItems(items, parent);
    close();
}

}  // namespace ui
