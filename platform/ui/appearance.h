#pragma once
// The interface style a view is shown in, from its palette: a dark window colour is the dark
// appearance.
#include <QColor>

class QWidget;

namespace ui {

enum InterfaceStyle { InterfaceStyleUnspecified = 0, InterfaceStyleLight = 1, InterfaceStyleDark = 2 };

InterfaceStyle InterfaceStyleOf(const QWidget* view);

// The appearance's colours, resolved from the view's palette (the application's without a view):
// the label colour (window text) and the system background (base: white when light, dark when dark).
QColor LabelColorOf(const QWidget* view);
QColor SystemBackgroundColorOf(const QWidget* view);

}  // namespace ui
