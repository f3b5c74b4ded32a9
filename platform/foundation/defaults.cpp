#include "platform/foundation/defaults.h"

#include "platform/foundation/log.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// A settings file larger than this is not read: parsing it would hold up the start for long,
// and this program stores a handful of numbers.
constexpr qint64 kMaxSettingsFileBytes = 1 << 20;

std::recursive_mutex g_defaultsMutex;
std::unique_ptr<QSettings> g_settings;
// In use instead of the file when the file is too large; the file itself stays as it is.
std::unique_ptr<std::map<QString, QVariant>> g_memory;

QString UserSettingsPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath("Quorvane/Lumetto.conf");
}

void Open(const QString& iniPath) {
    const QString path = iniPath.isEmpty() ? UserSettingsPath() : iniPath;
    const QFileInfo info(path);
    g_settings.reset();
    g_memory.reset();
    if (info.exists() && info.size() > kMaxSettingsFileBytes) {
        Log("the settings file " + path.toStdString() + " is too large (" + std::to_string(info.size()) +
            " bytes): starting from the defaults, the file is left as it is");
        g_memory = std::make_unique<std::map<QString, QVariant>>();
        return;
    }
    if (iniPath.isEmpty())
        g_settings = std::make_unique<QSettings>("Quorvane", "Lumetto");
    else
        g_settings = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
}

void EnsureOpen() {
    if (!g_settings && !g_memory) Open(QString());
}

}  // namespace

bool Defaults::HasKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    return g_memory ? g_memory->count(key) > 0 : g_settings->contains(key);
}

int Defaults::IntegerForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    bool ok = false;
    int value = ObjectForKey(key).toInt(&ok);
    return ok ? value : 0;
}

void Defaults::SetInteger(const QString& key, int value) { SetObject(key, value); }

QVariant Defaults::ObjectForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_memory) {
        const auto it = g_memory->find(key);
        return it == g_memory->end() ? QVariant() : it->second;
    }
    return g_settings->value(key);
}

void Defaults::SetObject(const QString& key, const QVariant& value) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_memory)
        (*g_memory)[key] = value;
    else
        g_settings->setValue(key, value);
}

void Defaults::Remove(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_memory)
        g_memory->erase(key);
    else
        g_settings->remove(key);
}

void Defaults::Synchronize() {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_settings) g_settings->sync();
}

void Defaults::UseFile(const QString& iniPath) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    if (g_settings) g_settings->sync();
    Open(iniPath);
}

}  // namespace platform
