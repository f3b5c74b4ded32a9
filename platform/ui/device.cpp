/*
 * Reads the idiom once from an environment variable at static initialisation and keeps it in an
 * atomic that SetIdiom replaces. The shared orientation source stores each new orientation, but
 * only emits a change while notifications are being generated.
 */
#include "platform/ui/device.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ui {

namespace {
Idiom InitialIdiom() {
    const char* value = std::getenv("LUMETTO_IDIOM");
    // Only the exact value phone selects Phone; an unset variable or any other value gives Pad.
    return value && std::strcmp(value, "phone") == 0 ? Idiom::Phone : Idiom::Pad;
}
std::atomic<int> g_idiom{static_cast<int>(InitialIdiom())};
}  // namespace

Idiom CurrentIdiom() { return static_cast<Idiom>(g_idiom.load()); }
void SetIdiom(Idiom idiom) { g_idiom.store(static_cast<int>(idiom)); }

OrientationSource& OrientationSource::instance() {
    static OrientationSource source;
    return source;
}

void OrientationSource::setOrientation(int orientation) {
    orientation_ = orientation;
    if (isGeneratingNotifications()) emit orientationDidChange(orientation);
}

}  // namespace ui
