#pragma once
// The titles of the export-size sheet's six rows, the current index checked.
#include <QStringList>

QStringList SizeSheetTitles(int current);
