#include "platform/foundation/defaults.h"

#include <QSettings>
#include <memory>
#include <mutex>

namespace platform {

namespace {
std::recursive_mutex g_defaultsMutex;
std::unique_ptr<QSettings> g_settings;

QSettings& Settings() {
    if (!g_settings) g_settings = std::make_unique<QSettings>("Quorvane", "Lumetto");
    return *g_settings;
}
}  // namespace

bool Defaults::HasKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    return Settings().contains(key);
}

int Defaults::IntegerForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    bool ok = false;
    int value = Settings().value(key).toInt(&ok);
    return ok ? value : 0;
}

void Defaults::SetInteger(const QString& key, int value) { SetObject(key, value); }

QVariant Defaults::ObjectForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    return Settings().value(key);
}

void Defaults::SetObject(const QString& key, const QVariant& value) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    Settings().setValue(key, value);
}

void Defaults::Remove(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    Settings().remove(key);
}

void Defaults::Synchronize() {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    Settings().sync();
}

void Defaults::UseFile(const QString& iniPath) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    if (g_settings) g_settings->sync();
    if (iniPath.isEmpty())
        g_settings = std::make_unique<QSettings>("Quorvane", "Lumetto");
    else
        g_settings = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
}

}  // namespace platform
