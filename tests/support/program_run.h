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

// Turns the program's trace on for a run whose lines are read (it is off by default); call it
// after UseOwnSettings.
inline void TurnTraceOn(QProcess& program) {
    QProcessEnvironment environment = program.processEnvironment();
    environment.insert("QT_LOGGING_RULES", "lumetto.*=true");
    program.setProcessEnvironment(environment);
}

inline QString ProgramPath() { return QString(LUMETTO_BINARY_DIR) + "/bin/lumetto"; }

}  // namespace testing_support
