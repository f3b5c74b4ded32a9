#pragma once
// User-visible texts keyed by their English text, from resources/Localizable.json
// (an object of key to text). A missing key gives the key itself.
#include <QString>

namespace platform {

QString LocalizedString(const QString& key);
// Reloads the table from the bundle (after the bundle root changed).
void ReloadLocalizationTable();

}  // namespace platform
