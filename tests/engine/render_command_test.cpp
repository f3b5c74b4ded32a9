// The render command as a benchmark runs it: a preset it cannot read fails the run with a
// message instead of timing the defaults.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace {

struct CommandRun {
    int status = -1;
    QString errors;
};

// Runs the built render_preset binary and waits up to 120 seconds for it. A crash or kill gives
// status -1 instead of an exit code, so a case that expects 0 or 1 fails. Standard error is kept
// so the expected messages can be searched.
CommandRun RenderCommand(const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromStdString(testing_support::BinaryDir() + "/bin/render_preset"), arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << process.errorString().toStdString();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

TEST(RenderCommand, RendersAShippedPresetAndFailsOnOneItCannotRead) {
    const QString dir = QString::fromStdString(testing_support::MakeTempDir("render_command"));
    const QString photo = dir + "/photo.png", mask = dir + "/mask.png";
    // The --scene form writes a 64 by 48 photo and its mask into the temporary folder, and every
    // case below renders from them.
    ASSERT_EQ(RenderCommand({"--scene", "64", "48", photo, mask}).status, 0);

    const struct {
        const char* preset;
        int status;
        const char* message;  // on standard error
    } cases[] = {
        {"new_0_0", 0, ""},
        {"no_such_preset", 1, "render_preset: cannot read the preset \"no_such_preset\""},
        {"", 1, "render_preset: cannot read the preset \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        const QString out = dir + "/out_" + c.preset + ".png";
        const CommandRun run = RenderCommand({photo, mask, c.preset, out});
        EXPECT_EQ(run.status, c.status) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains(c.message)) << run.errors.toStdString();
        // The output picture must exist exactly when the run succeeds, so an unreadable preset
        // leaves no image behind.
        EXPECT_EQ(QFileInfo::exists(out), c.status == 0);
    }
}

}  // namespace
