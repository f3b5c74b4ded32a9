#pragma once
// Presentation of screens over others: modal, popover (tablet) and semi-modal sheet (phone),
// and one-button alerts whose texts go through the localization table.
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

namespace ui {

// Shows the screen over the whole parent window until it is dismissed.
void PresentModal(QWidget* parent, QWidget* screen);
// Shows the screen in a small window pointing at the anchor rectangle of the parent; one larger
// than three quarters of the parent window either way is centred over that window.
void PresentPopover(QWidget* parent, QWidget* screen, const QRectF& anchor);
// Slides the screen up from the bottom of the parent, over half of it.
void PresentSemiModal(QWidget* parent, QWidget* screen);
// Dismisses a presented screen (deletes it later).
void DismissPresented(QWidget* screen);
// Makes a dialog no wider than the parent's window, so that it opens inside it.
void FitToParentWindow(QWidget* dialog, const QWidget* parent);

struct AlertRecord {
    QString title, message, button;
    QStringList buttons;  // every button, in order
};
// A one-button alert; the texts are keys of the localization table. done runs after the tap.
void ShowAlert(QWidget* parent, const QString& title, const QString& message, const QString& button,
               std::function<void()> done = {});
struct AlertAction {
    QString title;  // a key of the localization table
    bool cancel = false;
    std::function<void()> handler;
};
// An alert with several buttons; the tapped button's handler runs after the alert closed.
void ShowAlert(QWidget* parent, const QString& title, const QString& message, const std::vector<AlertAction>& actions);
// Opens the system's settings where the program's camera access is granted.
void OpenApplicationSettings();
// Tests: what OpenApplicationSettings does instead (empty restores it).
void SetApplicationSettingsOpener(std::function<void()> opener);

// The last alert shown, with its texts as displayed (tests).
AlertRecord LastAlert();
void ClearLastAlert();

}  // namespace ui
