/*
 * Resolves the appearance from a view's palette, or from the application's when the view is null.
 */
#include "platform/ui/appearance.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace ui {

InterfaceStyle InterfaceStyleOf(const QWidget* view) {
    const QPalette palette = view ? view->palette() : QApplication::palette();
    // Dark below a lightness of 128: a window colour of lightness 30 is dark, and 200 is light.
    // Unspecified is never returned.
    return palette.color(QPalette::Window).lightness() < 128 ? InterfaceStyleDark : InterfaceStyleLight;
}

QColor LabelColorOf(const QWidget* view) {
    return (view ? view->palette() : QApplication::palette()).color(QPalette::WindowText);
}

QColor SystemBackgroundColorOf(const QWidget* view) {
    return (view ? view->palette() : QApplication::palette()).color(QPalette::Base);
}

}  // namespace ui
