/*
 * Shows screens over others and records the alerts it shows. A modal or popover screen is wrapped
 * in a QDialog that deletes itself, and a semi-modal screen is placed in a View sheet that slides
 * up over the lower half of the parent. Each kind stores its holder in the screen's "presentedIn"
 * property, and DismissPresented reads that property to close the right object. Both ShowAlert
 * forms localize their texts, keep what they displayed in g_lastAlert, and open a message box that
 * deletes itself.
 */
#include "platform/ui/presentation.h"

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/view.h"

#include <QDialog>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <algorithm>
#include <QMessageBox>
#include <QVBoxLayout>

namespace ui {

namespace {
// Overwritten by each ShowAlert and reset by ClearLastAlert; LastAlert returns a copy.
AlertRecord g_lastAlert;

// The layout reparents the screen into the dialog and has no margins, so the screen fills it;
// closing the dialog deletes the dialog and, with it, the screen.
QDialog* Wrap(QWidget* parent, QWidget* screen, Qt::WindowFlags flags) {
    auto* dialog = new QDialog(parent, flags);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(screen);
    screen->setProperty("presentedIn", QVariant::fromValue<QObject*>(dialog));
    return dialog;
}
}  // namespace

void PresentModal(QWidget* parent, QWidget* screen) {
    if (!screen) return;
    QDialog* dialog = Wrap(parent, screen, Qt::Dialog);
    dialog->setModal(true);
    if (parent) dialog->resize(parent->window()->size());
    dialog->open();
}

void PresentPopover(QWidget* parent, QWidget* screen, const QRectF& anchor) {
    if (!screen) return;
    QDialog* dialog = Wrap(parent, screen, Qt::Popup);
    const QSize size = screen->sizeHint().isValid() ? screen->sizeHint() : QSize(320, 480);
    dialog->resize(size);
    if (parent) {
        const QPoint at = parent->mapToGlobal(anchor.bottomLeft().toPoint());
        // The anchor's bottom-left point, minus the popover's height and the anchor's height, puts
        // the popover's bottom at the anchor's top, so it opens above the anchor; y never goes
        // below zero.
        int x = at.x(), y = std::max(0, at.y() - size.height() - int(anchor.height()));
        const QWidget* window = parent->window();
        const QRect host(window->mapToGlobal(QPoint(0, 0)), window->size());
        // Compared in integers without dividing: an 800-wide popover in a 1000-wide window gives
        // 3200 > 3000, so it is centred 100 from the window's left.
        if (size.width() * 4 > host.width() * 3 || size.height() * 4 > host.height() * 3) {
            // Too large to point at its anchor from beside it: centred over the window.
            x = host.left() + (host.width() - size.width()) / 2;
            y = host.top() + (host.height() - size.height()) / 2;
        }
        // Kept inside the parent's window, as far as it fits.
        x = std::max(host.left(), std::min(x, host.right() + 1 - size.width()));
        y = std::max(host.top(), std::min(y, host.bottom() + 1 - size.height()));
        dialog->setGeometry(QRect(QPoint(x, y), size));  // the content's place, whatever frame it gets
    }
    dialog->show();
}

void PresentSemiModal(QWidget* parent, QWidget* screen) {
    if (!screen) return;
    if (!parent) {
        PresentModal(nullptr, screen);
        return;
    }
    // For an 800 by 600 parent the sheet starts at (0, 600, 800, 300), just below the bottom edge;
    // the animation moves its centre to (400, 450), so its top ends at 300.
    auto* sheet = new View(parent);
    sheet->setObjectName("semiModalSheet");
    sheet->setBackgroundColor(parent->palette().color(QPalette::Window));
    screen->setParent(sheet);
    const qreal w = parent->width(), h = parent->height();
    sheet->setFrame(QRectF(0, h, w, h / 2));
    screen->setGeometry(0, 0, int(w), int(h / 2));
    screen->show();
    sheet->show();
    sheet->raise();
    screen->setProperty("presentedIn", QVariant::fromValue<QObject*>(sheet));
    Animate(0.3, {{sheet, "center", QPointF(w / 2, h * 0.75)}});
}

void DismissPresented(QWidget* screen) {
    if (!screen) return;
    QObject* holder = screen->property("presentedIn").value<QObject*>();
    // A dialog deletes itself and the screen on close; a sheet is deleted later along with its
    // child screen; a screen that was never presented closes and deletes itself.
    if (auto* dialog = qobject_cast<QDialog*>(holder)) {
        dialog->close();
    } else if (holder) {
        holder->deleteLater();
    } else {
        screen->close();
        screen->deleteLater();
    }
}

void FitToParentWindow(QWidget* dialog, const QWidget* parent) {
    // Only the width is capped; without a parent or window nothing is resized.
    if (const QWidget* window = parent ? parent->window() : nullptr)
        dialog->resize(std::min(dialog->sizeHint().width(), window->width()), dialog->sizeHint().height());
}

void ShowAlert(QWidget* parent, const QString& title, const QString& message, const QString& button,
               std::function<void()> done) {
    const QString t = platform::LocalizedString(title);
    const QString m = platform::LocalizedString(message);
    const QString b = platform::LocalizedString(button);
    // The record holds the localized texts; with a single button, button and buttons hold the same
    // text.
    g_lastAlert = {t, m, b, {b}};
    auto* box = new QMessageBox(QMessageBox::NoIcon, t, m, QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(b, QMessageBox::AcceptRole);
    QObject::connect(box, &QMessageBox::finished, box, [done](int) {
        if (done) done();
    });
    box->open();
}

void ShowAlert(QWidget* parent, const QString& title, const QString& message, const std::vector<AlertAction>& actions) {
    const QString t = platform::LocalizedString(title);
    const QString m = platform::LocalizedString(message);
    auto* box = new QMessageBox(QMessageBox::NoIcon, t, m, QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    g_lastAlert = {t, m, {}, {}};
    for (const AlertAction& action : actions) {
        const QString b = platform::LocalizedString(action.title);
        if (g_lastAlert.buttons.isEmpty()) g_lastAlert.button = b;
        g_lastAlert.buttons << b;
        QPushButton* button = box->addButton(b, action.cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        QObject::connect(button, &QPushButton::clicked, box, [handler = action.handler] {
            // Posted to the main loop instead of being called here, so the handler runs after the
            // box has handled the click.
            if (handler) platform::DispatchAsyncMain(handler);
        });
    }
    box->open();
}

namespace {
std::function<void()> g_settingsOpener;
}

void SetApplicationSettingsOpener(std::function<void()> opener) { g_settingsOpener = std::move(opener); }

void OpenApplicationSettings() {
    if (g_settingsOpener) {
        g_settingsOpener();
        return;
    }
    // Camera access on this system is the desktop's privacy panel (or membership of the group
    // that owns the video devices).
    const QString panel = QStandardPaths::findExecutable("gnome-control-center");
    // findExecutable searches PATH; a missing program or a failed start is only logged, and
    // nothing is shown to the user.
    if (panel.isEmpty() || !QProcess::startDetached(panel, {"camera"}))
        platform::Log("no settings program to open; camera access is granted by the video devices' permissions");
}

AlertRecord LastAlert() { return g_lastAlert; }
void ClearLastAlert() { g_lastAlert = {}; }

}  // namespace ui
