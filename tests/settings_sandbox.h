#pragma once

// The program's settings store and data folders moved into a folder of the test's own, so that a test
// never reads or writes the user's.

#include <QSettings>
#include <QStandardPaths>
#include <QString>

inline void keepSettingsIn(const QString& folder) {
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}
