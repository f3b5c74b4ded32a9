/*
 * Keeps one process-wide table from identifier to maker: registering adds or replaces a maker, and
 * instantiate looks one up and calls it for a new scene.
 */
#include "platform/ui/storyboard.h"

#include "platform/foundation/log.h"

#include <QHash>

namespace ui {

namespace {
QHash<QString, Storyboard::Maker>& Scenes() {
    static QHash<QString, Storyboard::Maker> scenes;
    return scenes;
}
}  // namespace

void Storyboard::registerScene(const QString& identifier, Maker maker) { Scenes()[identifier] = std::move(maker); }

bool Storyboard::hasScene(const QString& identifier) { return Scenes().contains(identifier); }

QWidget* Storyboard::instantiate(const QString& identifier) {
    auto it = Scenes().constFind(identifier);
    // A scene registered with an empty maker fails here too, although hasScene reports it.
    if (it == Scenes().constEnd() || !it.value()) {
        platform::Log("no scene with identifier " + identifier.toStdString());
        return nullptr;
    }
    return it.value()();
}

}  // namespace ui
