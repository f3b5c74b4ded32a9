// The launch counter, the size index kept at termination and the progress reports.
#include "app/app_delegate.h"
#include "app/progress.h"
#include "app/source_limitation.h"
#include "app/view_controller.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/defaults.h"

#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <optional>
#include <thread>

using platform::Defaults;

class StartupProgressTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    // Runs before every test slot and points Defaults at a new file in the temporary directory,
    // named from the counter (0.ini, then 1.ini and so on), so each test starts with no stored
    // keys.
    void init() { Defaults::UseFile(dir.filePath(QString::number(qrand_) + ".ini")), ++qrand_; }

    void launchCounter() {
        // Each case gives the stored LaunchCount before a launch (nullopt means the key is
        // absent), the count expected afterwards and how many review requests that launch makes:
        // stored 4 becomes 5 with one request, while -3 restarts at 1 and INT_MAX stays put
        // instead of wrapping.
        struct Case {
            std::optional<int> stored;
            int expected;
            int prompts;
        } cases[] = {{std::nullopt, 1, 0}, {-3, 1, 0}, {4, 5, 1}, {5, 6, 0}, {INT_MAX, INT_MAX, 0}};
        for (const Case& c : cases) {
            // Cleared first so the nullopt case really launches with no key after the earlier
            // cases wrote one.
            Defaults::Remove("LaunchCount");
            if (c.stored) Defaults::SetInteger("LaunchCount", *c.stored);
            AppDelegate delegate;
            QVERIFY(delegate.didFinishLaunching());
            QCOMPARE(Defaults::IntegerForKey("LaunchCount"), c.expected);
            QCOMPARE(delegate.reviewRequests(), c.prompts);
        }
        // Five launches from none ask once, on the fifth.
        Defaults::Remove("LaunchCount");
        // Six fresh delegates share one file, so the count climbs 1 to 6, and only the launch at i
        // == 4 may ask.
        int prompts = 0;
        for (int i = 0; i < 6; ++i) {
            AppDelegate delegate;
            delegate.didFinishLaunching();
            prompts += delegate.reviewRequests();
            if (i == 4) QCOMPARE(delegate.reviewRequests(), 1);
        }
        QCOMPARE(prompts, 1);
    }

    void sizeIndexIsWrittenAtTermination() {
        Defaults::Remove("SOURCELIMITATION");
        _SourceLimitationIndex = 4;
        AppDelegate delegate;
        delegate.applicationWillTerminate();
        QVERIFY(Defaults::HasKey("SOURCELIMITATION"));
        QCOMPARE(Defaults::IntegerForKey("SOURCELIMITATION"), 4);
        _SourceLimitationIndex = 2;
    }

    // With a base b in percent, the value works out as b/100 + done/total × (1 − b/100): for 40 of
    // 100 with base 25 that is 0.25 + 0.4 × 0.75 = 0.55, checked with a tolerance because of float
    // rounding.
    void barValues() {
        QCOMPARE(ProgressBarValue(50, 100, 0), 0.5f);
        QCOMPARE(ProgressBarValue(0, 100, 25), 0.25f);
        QCOMPARE(ProgressBarValue(100, 100, 25), 1.0f);
        QVERIFY(qAbs(ProgressBarValue(40, 100, 25) - 0.55f) < 1e-6f);
    }

    void progressFramesAndReports() {
        ViewController editor;
        editor.setFrame(QRectF(0, 0, 375, 650));
        // The toolbar is 50 high and sits at the bottom: 650 − 50 gives y 600.
        QCOMPARE(editor.toolbar()->frame(), QRectF(0, 600, 375, 50));
        QVERIFY(!editor.progressView());
        editor.ShowProgress();
        QVERIFY(editor.progressView());
        // A band of 0.7 toolbar heights right above the toolbar: the text, then the bar.
        QCOMPARE(editor.progressView()->frame(), QRectF(62.5, 590, 250, 10));
        // The 250-wide band is centred, (375 − 250) / 2 = 62.5, and the text's 25 plus the bar's
        // 10 make the 35 above y 600.
        QCOMPARE(editor.progressText()->frame(), QRectF(62.5, 565, 250, 25));
        QCOMPARE(editor.progressText()->text(), QString("Rendering..."));
        QCOMPARE(editor.progressText()->textColor(), QColor(0, 0, 255));
        // The buttons stay disabled while progress is showing.
        QVERIFY(!editor.buttonsEnabled());

        _ProgressBase = 0;
        UpdateProgressWithText(editor.progressHandle(), nullptr, QString("Apply effect..."), 50, 100);
        // Updates are posted to the main queue, so they are drained first and QTRY then polls
        // until the bar changes.
        platform::DrainMainQueue();
        QTRY_COMPARE(editor.progressView()->progress(), 0.5);
        QCOMPARE(editor.progressText()->text(), QString("Apply effect..."));

        _ProgressBase = 25;
        std::optional<ProgressReporting> reporting(editor.progressHandle());  // the engine's reports
        UpdateProgress(nullptr, 0, 100);  // nil text keeps the label
        platform::DrainMainQueue();
        // With base 25, 0 of 100 still shows 0.25.
        QTRY_COMPARE(editor.progressView()->progress(), 0.25);
        QCOMPARE(editor.progressText()->text(), QString("Apply effect..."));
        UpdateProgress(nullptr, 100, 100);
        platform::DrainMainQueue();
        QTRY_COMPARE(editor.progressView()->progress(), 1.0);

        UpdateProgress(nullptr, 10, 1);  // total 1: ignored
        platform::DrainMainQueue(300);
        QCOMPARE(editor.progressView()->progress(), 1.0);

        // The image variant is not rescaled by the base.
        QImage boxed(40, 30, QImage::Format_RGBA8888);
        boxed.fill(Qt::yellow);
        editor.mainViewController()->setCenterImage(platform::PlatformImage(boxed));
        UpdateProgressWithImage(editor.progressHandle(), platform::PlatformImage(boxed.scaled(20, 15)),
                                QString("Masking..."), 5, 100);
        platform::DrainMainQueue();
        // Base 25 would give 0.25 + 0.05 × 0.75 = 0.2875 if rescaled; the image report gives a
        // plain 5/100.
        QTRY_VERIFY(qAbs(editor.progressView()->progress() - 0.05) < 1e-6);
        QCOMPARE(editor.progressText()->text(), QString("Masking..."));
        // The report's 20×15 image replaces the 40×30 centre image.
        QCOMPARE(editor.mainViewController()->centerViewController()->imageView()->image().size(), QSizeF(20, 15));
        _ProgressBase = 0;
        reporting.reset();

        editor.HideProgress();
        QVERIFY(editor.progressView()->isHidden());
        // Showing again resets the bar to 0 and the text to "Rendering...", and this only takes
        // effect once the main queue is drained.
        editor.ShowProgress();  // re-shown through the main queue
        platform::DrainMainQueue();
        QVERIFY(!editor.progressView()->isHidden());
        QCOMPARE(editor.progressView()->progress(), 0.0);
        QCOMPARE(editor.progressText()->text(), QString("Rendering..."));
    }

    void eachScreenGetsOnlyItsOwnReports() {
        // Two screens with their bars: a report reaches the screen it names, the engine's
        // reports the screen whose work runs on the reporting thread, and no other.
        InstallEngineProgress();
        ViewController first, second;
        for (ViewController* editor : {&first, &second}) {
            editor->setFrame(QRectF(0, 0, 375, 650));
            editor->ShowProgress();
        }
        _ProgressBase = 0;
        UpdateProgressWithText(first.progressHandle(), nullptr, QString("Masking..."), 40, 100);
        // The reporting object lives on this thread only, so ReportProgress here is routed to the
        // second screen.
        std::thread([&] {
            ProgressReporting reporting(second.progressHandle());
            ReportProgress(70, 100);
        }).join();
        std::thread([] { ReportProgress(90, 100); }).join();  // no screen's work: nowhere
        platform::DrainMainQueue();
        // Compared against float values widened to qreal, matching how the bar value is produced.
        QTRY_COMPARE(first.progressView()->progress(), qreal(0.4f));
        QTRY_COMPARE(second.progressView()->progress(), qreal(0.7f));
        QCOMPARE(first.progressText()->text(), QString("Masking..."));
        // ReportProgress carries no text, so the second screen keeps its default label.
        QCOMPARE(second.progressText()->text(), QString("Rendering..."));

        // A report posted for a screen that has gone meanwhile does nothing.
        auto* gone = new ViewController();
        gone->ShowProgress();
        QImage picture(20, 15, QImage::Format_RGBA8888);
        picture.fill(Qt::yellow);
        UpdateProgressWithImage(gone->progressHandle(), platform::PlatformImage(picture), QString("Masking..."), 5, 100);
        // Deleted before the drain, so the queued update runs after its screen is gone and must
        // leave the other two screens unchanged.
        delete gone;
        platform::DrainMainQueue();
        QCOMPARE(first.progressView()->progress(), qreal(0.4f));
        QCOMPARE(second.progressView()->progress(), qreal(0.7f));
    }

private:
    // Counter that gives each test its own Defaults file name.
    int qrand_ = 0;
};

QTEST_MAIN(StartupProgressTest)
#include "startup_progress_test.moc"
