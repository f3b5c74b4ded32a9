#pragma once
// The interface style a view is shown in, from its palette: a dark window colour is the dark
// appearance.
class QWidget;

namespace ui {

enum InterfaceStyle { InterfaceStyleUnspecified = 0, InterfaceStyleLight = 1, InterfaceStyleDark = 2 };

InterfaceStyle InterfaceStyleOf(const QWidget* view);

}  // namespace ui
