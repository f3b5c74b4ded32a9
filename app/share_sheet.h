#pragma once
// Sharing the result: the share sheet without the two system activities that make no sense for
// a photo, the square-crop export, and the one-button message for what went wrong.
#include "platform/ui/sheets.h"

#include <QString>

class QWidget;

// The text shared beside the picture.
extern const char* const kShareText;

class CustomActivityController : public ui::ActivityViewController {
    Q_OBJECT
public:
    CustomActivityController(ui::ActivityItems items, std::vector<std::shared_ptr<ui::Activity>> applicationActivities);
    // The platform's activities in their order, without opening in books and adding to notes.
    std::vector<std::shared_ptr<ui::Activity>> _availableActivitiesForItems(const ui::ActivityItems& items) override;
    void viewWillAppear() override;
};

// Saves the centred square crop of the picture to a file, for services that take square photos.
class SquareCropActivity : public ui::Activity {
public:
    QString activityType() const override;
    QString activityTitle() const override;
    bool canPerformWithActivityItems(const ui::ActivityItems& items) const override;
    void performWithActivityItems(const ui::ActivityItems& items, QWidget* parent) override;
    // The centred square of the picture's shorter side.
    static platform::PlatformImage SquareCrop(const platform::PlatformImage& image);
};

// Logs the text and shows it in a one-button alert ("Ok") without a title over the parent.
void ShowDebugAlert(QWidget* parent, const QString& text);
