#pragma once
// Scenes made by their identifiers, as a storyboard does: each screen registers a maker.
#include <QString>
#include <QWidget>
#include <functional>

namespace ui {

class Storyboard {
public:
    using Maker = std::function<QWidget*()>;
    static void registerScene(const QString& identifier, Maker maker);
    // A new scene, or nullptr (with a log line) for an unknown identifier.
    static QWidget* instantiate(const QString& identifier);
    static bool hasScene(const QString& identifier);
};

}  // namespace ui
