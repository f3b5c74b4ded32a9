/*
 * Builds the share sheet for the centre image. pressShare packs the share text and the image as
 * items, adds a square-crop activity, and presents a CustomActivityController. That controller
 * drops two platform activity types from the list its base class offers. A missing result, or any
 * std::exception raised while the sheet is being built, is logged and turned into a plain alert.
 */
#include "app/share_sheet.h"

#include "app/view_controller.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"

#include <stdexcept>

const char* const kShareText = "Processed with #Quorvane Lumetto.app";

CustomActivityController::CustomActivityController(ui::ActivityItems items,
                                                   std::vector<std::shared_ptr<ui::Activity>> applicationActivities)
    : ui::ActivityViewController(std::move(items), std::move(applicationActivities)) {
    platform::Log("initWithActivityItems");
}

std::vector<std::shared_ptr<ui::Activity>> CustomActivityController::_availableActivitiesForItems(
    const ui::ActivityItems& items) {
    platform::Log("_availableActivitiesForItems>>>");
    std::vector<std::shared_ptr<ui::Activity>> kept;
    // Filters the base class's list rather than building a new one, so the remaining activities
    // keep their order.
    for (auto& activity : ui::ActivityViewController::_availableActivitiesForItems(items)) {
        const QString type = activity->activityType();
        if (type == "com.apple.UIKit.activity.OpenInIBooks" || type == "com.apple.mobilenotes.SharingExtension") continue;
        kept.push_back(activity);
    }
    return kept;
}

void CustomActivityController::viewWillAppear() {
    platform::Log("viewWillAppear>>>>>>>>>>>>>>>>>>");
    ui::ActivityViewController::viewWillAppear();
}

QString SquareCropActivity::activityType() const { return "lumetto.activity.square-crop"; }

QString SquareCropActivity::activityTitle() const { return platform::LocalizedString("Save Square Crop"); }

bool SquareCropActivity::canPerformWithActivityItems(const ui::ActivityItems& items) const {
    // The activity is offered only when FirstImage finds a non-null image among the items.
    return !ui::FirstImage(items).isNull();
}

platform::PlatformImage SquareCropActivity::SquareCrop(const platform::PlatformImage& image) {
    if (image.isNull()) return {};
    const QImage upright = image.uprightBitmap();
    // Crops the shorter side from the centre of the upright bitmap. Example: 4000x3000 gives side
    // 3000 and the square at (500, 0). The image's scale is carried over to the crop.
    const int side = std::min(upright.width(), upright.height());
    return platform::PlatformImage(
        upright.copy((upright.width() - side) / 2, (upright.height() - side) / 2, side, side), image.scale());
}

void SquareCropActivity::performWithActivityItems(const ui::ActivityItems& items, QWidget* parent) {
    ui::SaveImageWithDialog(parent, SquareCrop(ui::FirstImage(items)), "Lumetto-square.jpg");
}

void ShowDebugAlert(QWidget* parent, const QString& text) {
    platform::Log("DebugAlert: " + text.toStdString());
    ui::ShowAlert(parent, "", text, "Ok");
}

void ViewController::pressShare() {
    platform::Log("pressShare>>>");
    try {
        const platform::PlatformImage result = mainViewController_->centerImage();
        // Throwing sends the empty case down the same path as any other failure: a log line and
        // the alert.
        if (result.isNull()) throw std::runtime_error("there is no result to share");
        ui::ActivityItems items = {QString(kShareText), result};
        std::vector<std::shared_ptr<ui::Activity>> activities = {std::make_shared<SquareCropActivity>()};
        platform::Log("before alloc CustomActivityController");
        auto* sheet = new CustomActivityController(std::move(items), std::move(activities));
        // On the pad idiom the sheet is anchored to the toolbar as a popover.
        if (ui::CurrentIdiom() == ui::Idiom::Pad) sheet->setPopoverSourceView(toolbar_);
        sheet->present(this);
    } catch (const std::exception& e) {
        // The log keeps the reason; the user gets a plain sentence, not the exception's text.
        platform::WarnF("pressShare Exception: %s", e.what());
        ShowDebugAlert(this, platform::LocalizedString("The picture cannot be shared."));
    }
}
