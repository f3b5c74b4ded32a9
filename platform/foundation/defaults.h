#pragma once
// User defaults on QSettings. Tests point them at a temporary file.
#include <QVariant>
#include <QString>

namespace platform {

class Defaults {
public:
    static bool HasKey(const QString& key);
    static int IntegerForKey(const QString& key);  // 0 when missing
    static void SetInteger(const QString& key, int value);
    static QVariant ObjectForKey(const QString& key);
    static void SetObject(const QString& key, const QVariant& value);
    static void Remove(const QString& key);
    static void Synchronize();
    // Stores the defaults in this INI file from now on; empty restores the user's own settings.
    static void UseFile(const QString& iniPath);
};

}  // namespace platform
