// Failed work on a photo: a detection, masking or render task that throws returns the editing
// screen to idle with its photo, mask and result and an alert; the program whose own threads
// cannot start ends the same way; and the program opens a small photo under a 1.5 GB
// address-space cap and starts with a FIFO at its settings path.
#include "app/view_controller.h"
#include "app/progress.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/ui/presentation.h"
#include "tests/support/editing_screen.h"
#include "tests/support/program_run.h"
#include "tests/support/threads_cannot_start.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

qint64 KeyOf(const platform::PlatformImage& image) { return image.bitmap().cacheKey(); }

struct ProgramEnd {
    bool ended = false;
    QByteArray log;  // standard error, then standard output
};

// Runs the program to its end. The guard only ends a program that hangs; the time a run takes is
// not judged.
ProgramEnd RunToItsEnd(QProcess& program, const QStringList& arguments) {
    program.start(testing_support::ProgramPath(), arguments);
    if (!program.waitForStarted()) return {false, "the program did not start"};
    const bool ended = program.waitForFinished(120000);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    return {ended, program.readAllStandardError() + program.readAllStandardOutput()};
}

void CloseAlerts() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top)) box->close();
    ui::ClearLastAlert();
}

// A request of the screen ended with a failure: idle again, the buttons back, the alert shown.
bool CheckedIdleAfterFailure(ViewController& editor, QSignalSpy& failed,
                             const char* message = "There is not enough memory to work on this photo.") {
    if (!QTest::qWaitFor([&] { return failed.count() == 1; }, 60000)) {
        qWarning("no failure reported");
        return false;
    }
    platform::DrainMainQueue(50);
    bool ok = true;
    auto expect = [&](bool condition, const char* what) {
        if (!condition) qWarning("%s", what);
        ok = ok && condition;
    };
    expect(_ProcessPreviewState.load() == PROCESSPREVIEWSTATE_NONE, "state idle");
    expect(!editor.lockView()->isVisible(), "busy cover down");
    expect(!editor.progressView() || !editor.progressView()->isVisible(), "progress hidden");
    expect(editor.sourceButton()->isEnabled() && editor.shareButton()->isEnabled(), "buttons back");
    const ui::AlertRecord alert = ui::LastAlert();
    expect(alert.title == "Cannot process the photo", "alert title");
    expect(alert.message == message, "alert message");
    return ok;
}

}  // namespace

class TaskFailureTest : public QObject {
    Q_OBJECT
    QTemporaryDir bundle;
    QTemporaryDir userData;
    QTemporaryDir settings;

private slots:
    void initTestCase() {
        QVERIFY(testing_support::UseBundleWithFirstPreset(bundle.path()));
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());  // the fallback box
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        InstallEngineProgress();
    }

    void cleanup() { CloseAlerts(); }

    // Each step of a new photo's road fails in turn: the photo stays in the centre pane and
    // no render result is claimed.
    void newPhotoRoadFailureReturnsToIdle() {
        const platform::PlatformImage photo{QImage(kPortrait)};
        QVERIFY(!photo.isNull());
        for (const char* step : {"objet detection", "masking", "apply effect"}) {
            ViewController editor;
            editor.setFrame(QRectF(0, 0, 500, 800));
            editor.show();
            QSignalSpy failed(&editor, &ViewController::requestFailed);
            QSignalSpy finished(&editor, &ViewController::renderFinished);
            platform::FailNextTaskForTesting(step);
            editor.imageWasChosen(photo);
            QVERIFY2(CheckedIdleAfterFailure(editor, failed), step);
            QCOMPARE(KeyOf(editor.sourceImage()), KeyOf(photo));
            QCOMPARE(KeyOf(editor.mainViewController()->centerImage()), KeyOf(photo));
            QVERIFY(finished.isEmpty());
            CloseAlerts();
            // The photo renders again: a photo whose masking failed is all subject until painted.
            editor.ProcessPresetOnly();
            QVERIFY2(finished.wait(120000), step);
            QCOMPARE(editor.maskImage().size(), photo.size());
            CloseAlerts();
        }
    }

    // After a finished render, each later render road fails in turn: the photo, its mask and the
    // result shown stay, and the next render works again.
    void laterRenderFailureKeepsPhotoMaskAndResult() {
        ViewController editor;
        editor.setFrame(QRectF(0, 0, 500, 800));
        editor.show();
        QSignalSpy finished(&editor, &ViewController::renderFinished);
        editor.imageWasChosen(platform::PlatformImage(QImage(kPortrait)));
        QVERIFY(finished.wait(120000));
        platform::DrainMainQueue(50);
        const qint64 photo = KeyOf(editor.sourceImage()), mask = KeyOf(editor.maskImage());
        const qint64 result = KeyOf(editor.mainViewController()->centerImage());
        QVERIFY(!editor.maskImage().isNull());

        int nextDetail = 120;
        const struct {
            const char* queue;
            std::function<void()> start;
        } roads[] = {
            {"apply effect",
             [&] {
                 editor.alphaSlider()->setValue(float(nextDetail++), false);  // a new value renders
                 editor.alphaSliderChanged(editor.alphaSlider());
             }},
            {"render main", [&] { editor.ProcessPresetAsync(editor.sourceImage(), editor.model()[MODEL_CURRENT], 1); }},
            {"render preview", [&] { editor.longPressPreset("preset01"); }},
        };
        // Each road's task fails, then each road's queue cannot even get its thread.
        for (const bool threadCannotStart : {false, true}) {
            for (const auto& road : roads) {
                QSignalSpy failed(&editor, &ViewController::requestFailed);
                if (threadCannotStart) {
                    testing_support::ThreadsCannotStart limit;
                    road.start();
                } else {
                    platform::FailNextTaskForTesting(road.queue);
                    road.start();
                }
                QVERIFY2(CheckedIdleAfterFailure(editor, failed,
                                                 threadCannotStart ? "The work on this photo could not be finished."
                                                                   : "There is not enough memory to work on this photo."),
                         road.queue);
                QCOMPARE(KeyOf(editor.sourceImage()), photo);
                QCOMPARE(KeyOf(editor.maskImage()), mask);
                QCOMPARE(KeyOf(editor.mainViewController()->centerImage()), result);
                CloseAlerts();
            }
        }
        finished.clear();
        editor.alphaSlider()->setValue(140, false);
        editor.alphaSliderChanged(editor.alphaSlider());
        QVERIFY(finished.wait(120000));
    }

    // Threads cannot start: the program's own (all of them, or all after the two that read the
    // photo), or any thread once a few have taken the address space (stacks of 64 or 256 MB under
    // a 1.5 GB cap). Opening a photo ends with the failure alert in the screenshot and status 1,
    // never with a busy cover that stays or an abort inside a library's thread pool.
    void openEndsOnTheFailureRoadWhenThreadsCannotStart() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizers' runtimes must come first among the preloaded libraries and map shadow memory past the cap");
#endif
        QTemporaryDir files;
        const struct {
            const char* name;
            const char* refusedAfter;  // the program's own threads refused after this many; null: none
            rlim_t stackBytes;         // with a cap of 1.5 GB on the address space; 0: no cap
            const char* logged;
        } runs[] = {
            {"own-all", "0", 0, "queue objet detection: cannot start"},
            {"own-after-import", "2", 0, "queue objet detection: cannot start"},
            {"stacks-64MB", nullptr, 64ull << 20, "the work on the photo did not finish"},
            {"stacks-256MB", nullptr, 256ull << 20, "the work on the photo did not finish"},
        };
        for (const auto& run : runs) {
            const QString shot = files.filePath(QString(run.name) + ".png");
            QProcess program;
            testing_support::UseOwnSettings(program, files.filePath(QString(run.name) + "-config"));
            QProcessEnvironment environment = program.processEnvironment();
            if (run.refusedAfter) {
                environment.insert("LD_PRELOAD", LUMETTO_REFUSE_THREADS_LIBRARY);
                environment.insert("LUMETTO_REFUSE_THREADS_AFTER", run.refusedAfter);
            }
            environment.insert("QT_LOGGING_RULES", "lumetto.*=true");
            program.setProcessEnvironment(environment);
            if (run.stackBytes) {
                const rlim_t stack = run.stackBytes;
                program.setChildProcessModifier([stack] {
                    const rlimit stackLimit{stack, stack}, cap{1500000ull * 1024, 1500000ull * 1024};
                    setrlimit(RLIMIT_STACK, &stackLimit);
                    setrlimit(RLIMIT_AS, &cap);
                });
            }
            const auto [ended, log] = RunToItsEnd(program, {"--open", kPortrait, "--screenshot", shot});
            const QByteArray context = QByteArray(run.name) + ": " + log.right(1500);
            QVERIFY2(ended, ("hung, " + context).constData());
            QVERIFY2(program.exitStatus() == QProcess::NormalExit, ("crashed, " + context).constData());
            QVERIFY2(program.exitCode() == 1, context.constData());
            QVERIFY2(log.contains(run.logged), context.constData());
            QVERIFY2(log.contains("the work on the photo did not finish"), context.constData());
            QVERIFY(!QImage(shot).isNull());
        }
    }

    // The program under an address-space cap of 1.5 GB opens a small photo and saves its
    // screenshot; with a FIFO at its settings path it still starts and ends.
    void programRunsUnderCapAndWithFifoSettings() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizers' shadow memory alone exceeds the cap; the plain build runs this test");
#endif
        QTemporaryDir files;
        const QString photo = files.filePath("small.jpg");
        QVERIFY(QImage(kPortrait).scaled(548, 342).save(photo, "JPEG", 90));
        const struct {
            const char* name;
            bool capped, fifoSettings;
            QStringList arguments;
        } runs[] = {
            {"capped", true, false, {"--open", photo, "--screenshot", files.filePath("capped.png")}},
            {"fifo", false, true, {"--screenshot", files.filePath("fifo.png")}},
        };
        for (const auto& run : runs) {
            const QString config = files.filePath(QString(run.name) + "-config");
            QVERIFY(QDir().mkpath(config + "/Quorvane"));
            const QString fifo = config + "/Quorvane/Lumetto.conf";
            if (run.fifoSettings) QCOMPARE(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
            QProcess program;
            testing_support::UseOwnSettings(program, config);
            QProcessEnvironment environment = program.processEnvironment();
            environment.remove("MALLOC_ARENA_MAX");
            program.setProcessEnvironment(environment);
            if (run.capped)
                program.setChildProcessModifier([] {
                    const rlimit cap{1500000ull * 1024, 1500000ull * 1024};
                    setrlimit(RLIMIT_AS, &cap);
                });
            const auto [ended, log] = RunToItsEnd(program, run.arguments);
            QVERIFY2(ended, (QByteArray(run.name) + " hung: " + log.right(1500)).constData());
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QVERIFY2(program.exitCode() == 0, (QByteArray(run.name) + ": " + log.right(1500)).constData());
            QVERIFY(!QImage(run.arguments.last()).isNull());
            if (run.fifoSettings) {
                QVERIFY2(log.contains("is not a regular file"), log.right(1500).constData());
                struct stat st {};
                QVERIFY(stat(fifo.toLocal8Bit().constData(), &st) == 0 && S_ISFIFO(st.st_mode));
            }
        }
    }
};

QTEST_MAIN(TaskFailureTest)
#include "task_failure_test.moc"
