#pragma once
// Runs the program itself from a screen test, with a settings folder of the test's own.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace testing_support {

// The offscreen platform and the given settings folder (and home folder, when given), so that a
// run neither reads nor changes the user's settings.
inline void UseOwnSettings(QProcess& program, const QString& configHome, const QString& home = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    if (!home.isEmpty()) environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", configHome);
    program.setProcessEnvironment(environment);
}

inline QString ProgramPath() { return QString(LUMETTO_BINARY_DIR) + "/bin/lumetto"; }

}  // namespace testing_support
