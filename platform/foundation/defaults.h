#pragma once
// User defaults: an INI file in QSettings' format, read once at the start. A change that really
// changes a value is written at once, all or nothing and under a lock, into the file as it is on
// disk then: lines edited by hand and other instances' changes stay. A path that is not a regular
// file, or a file over 1 MB, is left alone and the defaults live in memory; a file that does not
// parse is moved aside. Tests point them at a temporary file.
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
    // Every change is written at once; this tries again the changes whose write failed (logged).
    static void Synchronize();
    // Stores the defaults in this INI file from now on; empty restores the user's own settings.
    static void UseFile(const QString& iniPath);
};

}  // namespace platform
