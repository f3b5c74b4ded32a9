#pragma once
// Action sheets and the share (activity) sheet. Both are panels laid over their parent view,
// which is dimmed behind them: at the bottom of the parent, or on a tablet next to an anchor
// rectangle. A click outside the panel cancels.
#include "platform/image/platform_image.h"
#include "platform/ui/view.h"

#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QVBoxLayout;

namespace ui {

// The dimmed cover with its panel.
class SheetOverlay : public View {
    Q_OBJECT
public:
    explicit SheetOverlay(QWidget* parent = nullptr);
    QWidget* panel() const { return panel_; }
    // Lays the sheet over the view, its panel at the bottom or beside the anchor (view coordinates).
    void presentIn(QWidget* view, std::optional<QRectF> anchor);
    void close();

protected:
    virtual void outsideClicked() { close(); }
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void layoutSubviews() override;
    QVBoxLayout* panelLayout() const { return layout_; }

private:
    QWidget* panel_;
    QVBoxLayout* layout_;
    std::optional<QRectF> anchor_;
};

class ActionSheet;

class ActionSheetDelegate {
public:
    virtual ~ActionSheetDelegate() = default;
    virtual void actionSheet(ActionSheet* sheet, long clickedButtonAtIndex) = 0;
};

// A title and a column of buttons: the destructive one (if any), the others in order, then the
// cancel button.
class ActionSheet : public SheetOverlay {
    Q_OBJECT
public:
    ActionSheet(const QString& title, ActionSheetDelegate* delegate, const QString& cancelButtonTitle,
                const QString& destructiveButtonTitle, const QStringList& otherButtonTitles);
    QString title() const { return title_; }
    long numberOfButtons() const { return long(buttons_.size()); }
    QString buttonTitleAtIndex(long index) const;
    long cancelButtonIndex() const { return cancelIndex_; }
    void showInView(QWidget* view);
    void showFromRect(const QRectF& rect, QWidget* inView, bool animated);
    // Tells the delegate, then closes the sheet.
    void dismissWithClickedButtonIndex(long index, bool animated);

protected:
    void outsideClicked() override { dismissWithClickedButtonIndex(cancelIndex_, true); }

private:
    QString title_;
    ActionSheetDelegate* delegate_;
    QStringList buttons_;
    long cancelIndex_ = -1;
    bool dismissed_ = false;
};

// What is shared: a text or a picture.
using ActivityItem = std::variant<QString, platform::PlatformImage>;
using ActivityItems = std::vector<ActivityItem>;

// One thing the share sheet can do with the items.
class Activity {
public:
    virtual ~Activity() = default;
    virtual QString activityType() const = 0;
    virtual QString activityTitle() const = 0;
    virtual bool canPerformWithActivityItems(const ActivityItems& items) const = 0;
    // Does it; parent is the view the sheet was shown over (for dialogs and alerts).
    virtual void performWithActivityItems(const ActivityItems& items, QWidget* parent) = 0;
};

// The system's activities on the desktop.
extern const char* const ActivityTypeSaveToFile;
extern const char* const ActivityTypeCopyToPasteboard;

// Adds a system activity of the desktop (an installed share extension); tests use it too.
void RegisterSystemActivity(std::function<std::shared_ptr<Activity>()> maker);
void ClearRegisteredSystemActivities();

// The first picture among the items, or nil.
platform::PlatformImage FirstImage(const ActivityItems& items);
// Asks where to save the picture (JPEG or PNG, by the chosen type or the name's ending; Qt's own
// question before a file is replaced, about the file that will be written) and saves it, all or
// nothing; a note over the window says in one line where the file went, an alert tells a
// failure (nothing was saved). False when cancelled or failed.
bool SaveImageWithDialog(QWidget* parent, const platform::PlatformImage& image, const QString& suggestedName);
// The photo file the current picture comes from (empty: none, as for a pasted picture); the
// save dialog names the file after it.
void SetCurrentPhotoFile(const QString& path);
QString CurrentPhotoFile();
// Where the save dialog starts: in the user's pictures folder, else the current photo's folder,
// else the home folder (never the working folder), with a name made from the photo's
// ("portrait.jpg" and "Lumetto.jpg" give "portrait-lumetto.jpg").
QString SuggestedSavePath(const QString& suggestedName);
// The one-line note of the last save (tests).
QString LastSaveNote();
// Tests: the path the next save dialogs answer (an empty string cancels); nullopt restores them.
void SetSavePathForTesting(std::optional<QString> path);

class ActivityViewController : public SheetOverlay {
    Q_OBJECT
public:
    ActivityViewController(ActivityItems items, std::vector<std::shared_ptr<Activity>> applicationActivities);

    // The system's activities that can perform with the items, then the application's.
    virtual std::vector<std::shared_ptr<Activity>> _availableActivitiesForItems(const ActivityItems& items);
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}

    const ActivityItems& activityItems() const { return items_; }
    // The activities offered, once the sheet was shown.
    const std::vector<std::shared_ptr<Activity>>& activities() const { return shown_; }
    // On a tablet the sheet stands beside this view.
    void setPopoverSourceView(QWidget* view) { sourceView_ = view; }
    QWidget* popoverSourceView() const { return sourceView_; }
    void present(QWidget* over);
    // Runs the activity with the items and closes the sheet.
    void perform(const std::shared_ptr<Activity>& activity);

private:
    ActivityItems items_;
    std::vector<std::shared_ptr<Activity>> applicationActivities_, shown_;
    QPointer<QWidget> sourceView_;
    QPointer<QWidget> over_;
};

}  // namespace ui
