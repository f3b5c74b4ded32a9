/*
 * Looks up user-visible texts in a table that the first lookup loads from the bundle's
 * Localizable.json. ReloadLocalizationTable rebuilds the table at once. One mutex guards both the
 * table and its loaded flag, and LoadLocked must run with that mutex held.
 */
#include "platform/foundation/localization.h"

#include "platform/foundation/bundle.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>

namespace platform {

namespace {
std::mutex g_tableMutex;
bool g_loaded = false;
QHash<QString, QString> g_table;

void LoadLocked() {
    g_table.clear();
    // The loaded flag is set before any early return, so a missing, unreadable or malformed file
    // leaves an empty table. Lookups then return their keys, and the file is not read again until
    // a reload.
    g_loaded = true;
    auto path = Bundle::PathForResource("Localizable", "json");
    if (!path) return;
    QFile file(QString::fromStdString(*path));
    if (!file.open(QIODevice::ReadOnly)) return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) return;
    const QJsonObject object = doc.object();
    // Values that are not strings, such as numbers or nested objects, are skipped, so those keys
    // also fall back to themselves.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().isString()) g_table.insert(it.key(), it.value().toString());
}
}  // namespace

QString LocalizedString(const QString& key) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (!g_loaded) LoadLocked();
    auto it = g_table.constFind(key);
    return it == g_table.constEnd() ? key : it.value();
}

void ReloadLocalizationTable() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    LoadLocked();
}

}  // namespace platform
