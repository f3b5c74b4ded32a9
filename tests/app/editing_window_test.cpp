// The editing screen in the program's own window: the progress band and the photo at every
// window size, the detail slider's click, a large photo taken in while the window keeps
// answering, failed opens, and the program's --open and --screenshot options.
#include "app/app_delegate.h"
#include "app/progress.h"
#include "app/scrolled_image_controller.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/image/heic_matte_writer.h"
#include "platform/ui/controls.h"
#include "tests/support/editing_screen.h"
#include "tests/support/program_run.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// Holds the render threads at their progress reports until opened, so that a test can look
// at the window while a render is under way.
struct RenderGate {
    static inline std::mutex mutex;
    static inline std::condition_variable opened;
    static inline bool open = true;
    static inline std::atomic<int> held{0};

    static void Report(float done, float total) {
        UpdateProgress(nullptr, done, total);
        if (platform::IsMainThread()) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (open) return;
        ++held;
        opened.wait(lock, [] { return open; });
    }
    static void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        held = 0;
        SetProgressFunction(&Report);
    }
    static void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
        InstallEngineProgress();
    }
};

QRect InWindow(const QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(data);
    return path;
}

// A landscape photo whose right half is the person in its matte.
platform::HeicMatteFile PortraitHeic() {
    QImage photo(1000, 750, QImage::Format_RGB888);
    photo.fill(QColor(90, 120, 150));
    QImage matte(40, 30, QImage::Format_Grayscale8);
    matte.fill(0);
    for (int y = 0; y < matte.height(); ++y)
        for (int x = matte.width() / 2; x < matte.width(); ++x) matte.scanLine(y)[x] = 255;
    return platform::EncodeHeicWithPortraitMatte(photo, matte);
}

}  // namespace

class EditingWindowTest : public QObject {
    Q_OBJECT
    QTemporaryDir bundle;
    QTemporaryDir userData;
    QTemporaryDir files;
    QMainWindow* window = nullptr;
    ViewController* editor = nullptr;

    void openWindow() {
        delete window;
        window = new QMainWindow();
        editor = SetUpMainWindow(*window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

private slots:
    void initTestCase() {
        QVERIFY(testing_support::UseBundleWithFirstPreset(bundle.path()));
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());  // no detector network
        platform::Defaults::UseFile(userData.filePath("defaults.ini"));
        InstallEngineProgress();
    }
    void init() { openWindow(); }
    void cleanup() {
        RenderGate::Open();
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        platform::DrainMainQueue(100);
        delete window;
        window = nullptr;
        _StoredPortraitMatte = {};
    }

    // While a render runs, the bar and its text lie inside the window, clear of the toolbar's
    // buttons, on their translucent band; the photo fits its pane; at every size.
    void progressBandAndPhotoFitEveryWindowSize() {
        QImage matte(40, 30, QImage::Format_Grayscale8);
        matte.fill(0);
        _StoredPortraitMatte = platform::PlatformImage(matte);
        RenderGate::Close();
        editor->imageWasChosen(platform::PlatformImage(QImage(kPortrait)));
        QTRY_VERIFY(RenderGate::held > 0);

        const QSize sizes[] = {kMainWindowSize, {1000, 700}, {360, 520}};
        for (const QSize& size : sizes) {
            window->resize(size);
            QTRY_COMPARE(editor->size(), window->centralWidget()->size());
            QTRY_COMPARE(window->size(), size);
            platform::DrainMainQueue(50);
            const QString at = QString("at %1x%2").arg(size.width()).arg(size.height());
            ui::ProgressView* bar = editor->progressView();
            ui::Label* text = editor->progressText();
            QVERIFY2(bar && text && bar->isVisible() && text->isVisible(), qPrintable(at));
            const QRect windowRect = window->rect();
            const QRect barRect = InWindow(bar), textRect = InWindow(text);
            QVERIFY2(windowRect.contains(barRect) && windowRect.contains(textRect), qPrintable(at));
            QVERIFY2(barRect.height() > 0 && textRect.width() > 0 && textRect.height() > 0, qPrintable(at));
            const QRect button = InWindow(editor->editmaskButton());
            QVERIFY2(!textRect.intersects(button) && !barRect.intersects(button), qPrintable(at));
            QVERIFY2(!InWindow(editor->toolbar()).intersects(textRect), qPrintable(at));

            // The band's backing shows: over the busy cover and the strip, the text's corners
            // are nearly the band's white, lighter than the covered strip beside the band.
            const QImage shot = window->grab().toImage();
            const QColor corner = shot.pixelColor(textRect.topLeft() + QPoint(2, 2));
            QVERIFY2(qGray(corner.rgb()) >= 235, qPrintable(at + " " + corner.name()));

            // The photo fits its pane: all of it visible, as large as the pane allows (once a
            // pane move under way has ended).
            ScrolledImageController* pane = editor->mainViewController()->centerViewController();
            auto picture = [pane] { return QRect(pane->imageView()->mapTo(pane, QPoint(0, 0)), pane->imageView()->size()); };
            QTRY_VERIFY2(pane->isVisible() && InWindow(pane) == InWindow(editor->mainViewController()), qPrintable(at));
            QVERIFY2(windowRect.contains(InWindow(pane)), qPrintable(at));
            QVERIFY2(pane->rect().adjusted(-1, -1, 1, 1).contains(picture()), qPrintable(at));
            QVERIFY2(picture().width() >= pane->width() - 2 || picture().height() >= pane->height() - 2, qPrintable(at));
        }
        RenderGate::Open();
        QSignalSpy finished(editor, &ViewController::renderFinished);
        QVERIFY(finished.wait(60000));
        QVERIFY(editor->progressView()->isHidden());
    }

    // A click on the slider's track renders the clicked value.
    void sliderClickRendersTheClickedValue() {
        QImage matte(40, 30, QImage::Format_Grayscale8);
        matte.fill(0);
        _StoredPortraitMatte = platform::PlatformImage(matte);
        QSignalSpy finished(editor, &ViewController::renderFinished);
        editor->imageWasChosen(platform::PlatformImage(QImage(kPortrait)));
        QVERIFY(finished.wait(60000));
        QTRY_VERIFY(editor->alphaSlider()->isEnabled());
        const qint64 before = editor->mainViewController()->centerImage().bitmap().cacheKey();

        MySlider* slider = editor->alphaSlider();
        const QPoint click(slider->width() / 5, slider->height() / 2);
        // The track runs between the thumb's half widths at both ends.
        const float t = slider->thumbImageWidth(), w = float(slider->frame().width());
        const float lowest = slider->minimumValue(), highest = slider->maximumValue();
        const float clicked = lowest + (highest - lowest) * (float(click.x()) - t / 2) / (w - t);
        QVERIFY(clicked > slider->minimumValue() && clicked < _CurrentParams->foreAlpha);
        QTest::mouseClick(slider, Qt::LeftButton, {}, click);
        QVERIFY(finished.wait(60000));
        // The render hands back the parameters it worked with.
        QCOMPARE(_CurrentParams->foreAlpha, clicked);
        QCOMPARE(slider->value(), clicked);
        QVERIFY(editor->mainViewController()->centerImage().bitmap().cacheKey() != before);
    }

    // The wheel over the photo pane: a fitted photo stays where it is, whichever way the wheel
    // turns; one larger than the pane scrolls, but never so far that the pane shows past it.
    void wheelKeepsThePhotoOverItsPane() {
        QImage matte(40, 30, QImage::Format_Grayscale8);
        matte.fill(0);
        ScrolledImageController* pane = editor->mainViewController()->centerViewController();
        auto picture = [pane] { return QRect(pane->imageView()->mapTo(pane, QPoint(0, 0)), pane->imageView()->size()); };
        auto wheel = [pane](QPoint angle) {
            ui::ScrollView* area = pane->scrollView();
            const QPointF at(area->width() / 2.0, area->height() / 2.0);
            QWheelEvent event(at, area->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(area, &event);
        };
        const QPoint turns[] = {{0, -120}, {0, 120}, {-120, 0}, {120, 0}, {0, -1200}, {-1200, -1200}, {1200, 1200}};
        const struct {
            QSize photo;
            qreal zoom;  // 0: fitted
        } cases[] = {{{512, 600}, 0}, {{900, 400}, 0}, {{2000, 1000}, 1.0}, {{300, 2400}, 1.0}};
        for (const auto& c : cases) {
            const QString name = QString("%1x%2 at %3").arg(c.photo.width()).arg(c.photo.height()).arg(c.zoom);
            _StoredPortraitMatte = platform::PlatformImage(matte);
            QImage photo(c.photo, QImage::Format_RGB888);
            photo.fill(QColor(120, 90, 60));
            QSignalSpy finished(editor, &ViewController::renderFinished);
            editor->imageWasChosen(platform::PlatformImage(photo));
            QVERIFY2(finished.wait(60000), qPrintable(name));
            if (c.zoom > 0) pane->scrollView()->setZoomScale(c.zoom);
            const QRect start = picture();
            bool moved = false;
            for (const QPoint turn : turns) {
                wheel(turn);
                const QRect now = picture();
                const QString at = name + QString(", wheel %1,%2: (%3, %4) from (%5, %6)")
                                              .arg(turn.x()).arg(turn.y()).arg(now.x()).arg(now.y())
                                              .arg(start.x()).arg(start.y());
                QCOMPARE(now.size(), start.size());
                // Along a side the photo fills, it covers the pane; along the other it stays centred.
                if (now.width() >= pane->width())
                    QVERIFY2(now.left() <= 0 && now.right() >= pane->width() - 1, qPrintable(at));
                else
                    QVERIFY2(std::abs(now.left() + now.right() + 1 - pane->width()) <= 1, qPrintable(at));
                if (now.height() >= pane->height())
                    QVERIFY2(now.top() <= 0 && now.bottom() >= pane->height() - 1, qPrintable(at));
                else
                    QVERIFY2(std::abs(now.top() + now.bottom() + 1 - pane->height()) <= 1, qPrintable(at));
                if (c.zoom == 0) QVERIFY2(now == start, qPrintable(at));
                moved |= now != start;
            }
            if (c.zoom > 0) QVERIFY2(moved, qPrintable(name + ": the wheel scrolls a large photo"));
            _StoredPortraitMatte = {};
        }
    }

    // A large photo is decoded, copied and limited off the main thread: a timer keeps firing
    // while it is taken in, and a busy cover lies over the window all the while.
    void largePhotoKeepsTheWindowAnswering() {
        QImage big(6000, 4500, QImage::Format_RGB888);
        for (int y = 0; y < big.height(); ++y) {
            uchar* row = big.scanLine(y);
            for (int x = 0; x < big.width(); ++x) {
                row[3 * x] = uchar(x * 255 / big.width());
                row[3 * x + 1] = uchar(y * 255 / big.height());
                row[3 * x + 2] = uchar((x ^ y) & 0xff);
            }
        }
        const QString path = files.filePath("large.jpg");
        QVERIFY(big.save(path, "JPEG", 90));
        big = QImage();

        // What would block the main thread: the decoding, the copy and the limiting of the photo.
        QElapsedTimer clock;
        clock.start();
        const photos::PickerInfo info = photos::ImagePickerController::InfoForFile(path);
        const PreparedPhoto prepared = SourceViewController::PreparePickedPhoto(info, true);
        const qint64 blocking = clock.elapsed();
        QVERIFY(prepared.usable());

        qint64 longestGap = 0, last = 0;
        int ticks = 0, uncovered = 0;
        bool coverSeen = false;  // from the pick on
        QTimer timer;
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longestGap = std::max(longestGap, now - last);
            last = now;
            ++ticks;
            bool covered = false;
            for (ui::BusyOverlay* cover : window->findChildren<ui::BusyOverlay*>()) covered |= cover->isVisible();
            coverSeen |= covered;
            if (coverSeen && !covered) ++uncovered;
        });
        QSignalSpy finished(editor, &ViewController::renderFinished);
        clock.restart();
        timer.start();
        QVERIFY(testing_support::PickFromLibrary(*editor, path));
        timer.stop();
        QCOMPARE(editor->sourceImage().bitmap().size(), QSize(1024, 768));
        QCOMPARE(_StoredSourceImage.size(), QSizeF(6000, 4500));
        qInfo() << "decoding, copy and limiting" << blocking << "ms; longest main-thread gap" << longestGap << "ms," << ticks
                << "ticks";
        QVERIFY(ticks > 3);
        // Done on the main thread, the work would stop the timer about as long as it takes.
        QVERIFY2(3 * longestGap < blocking, qPrintable(QString("%1 ms, %2 ms").arg(longestGap).arg(blocking)));
        QVERIFY(coverSeen);
        QCOMPARE(uncovered, 0);
        // The render may have finished while the photo was waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 120000);
    }

    // A failed open says what went wrong in a plain sentence, never the file's path.
    void failedOpenAlertNamesNoPath() {
        const struct {
            const char* name;
            QByteArray data;
        } cases[] = {{"empty-holiday-photo.jpg", ""}, {"notes-holiday-photo.heic", "some text, no picture"}};
        for (const auto& c : cases) {
            const QString path = WriteFile(files, c.name, c.data);
            std::optional<bool> taken;
            OpenPhotoFile(editor, path, [&](bool t) { taken = t; });
            QTRY_VERIFY(taken.has_value());
            QVERIFY(!*taken);
            QMessageBox* alert = nullptr;
            QTRY_VERIFY((alert = window->findChild<QMessageBox*>()) && alert->isVisible());
            const QString shown = alert->text() + " " + alert->informativeText();
            QVERIFY2(shown.contains("This file is not a picture."), qPrintable(shown));
            for (const QString& part : {files.path(), QString(c.name), QString("holiday")})
                QVERIFY2(!shown.contains(part), qPrintable(shown));
            delete alert;
            QVERIFY(editor->sourceImage().isNull());
        }
    }

    // The program itself: --open takes a HEIC's matte and saves the rendered window; a file
    // that does not open shows its alert, saves the screenshot and ends with status 1.
    void programOpensAndScreenshots() {
#if defined(__SANITIZE_THREAD__)
        // The program lacks the tests' declarations of OpenCV's loop hand-offs: under the race
        // detector it reports them and crawls. The plain build runs this test.
        QSKIP("the program is run by the plain build's test");
#endif
        const platform::HeicMatteFile heic = PortraitHeic();
        QVERIFY2(!heic.data.isEmpty(), heic.error.c_str());
        const struct {
            const char* name;
            QByteArray data;
            int exitCode;
            const char* logLine;
        } cases[] = {
            {"portrait.heic", heic.data, 0, "auxiliaryInfoDict!"},
            {"empty.jpg", "", 1, "the picked photo cannot be used"},
        };
        for (const auto& c : cases) {
            QTemporaryDir home;
            const QString photo = WriteFile(files, c.name, c.data);
            const QString shot = home.filePath("shot.png");
            QProcess program;
            testing_support::UseOwnSettings(program, home.filePath("config"), home.path());
            testing_support::TurnTraceOn(program);
            program.start(testing_support::ProgramPath(), {"--open", photo, "--screenshot", shot});
            QVERIFY(program.waitForStarted());
            // A render takes its time on a loaded or instrumented build; a refusal must end promptly.
            QVERIFY2(program.waitForFinished(c.exitCode == 0 ? 180000 : 10000), c.name);
            const QByteArray log = program.readAllStandardError() + program.readAllStandardOutput();
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), c.exitCode);
            QVERIFY2(log.contains(c.logLine), log.right(2000).constData());
            const QImage picture(shot);
            QVERIFY2(!picture.isNull(), c.name);
            QCOMPARE(picture.size(), kMainWindowSize);
        }
    }

    // --screenshot-during-render takes the picture while the render is under way: after it has
    // started and before its result is shown, and the program ends after the render.
    void programScreenshotsDuringTheRender() {
#if defined(__SANITIZE_THREAD__)
        QSKIP("the program is run by the plain build's test");
#endif
        QTemporaryDir home;
        const QString shot = home.filePath("shot.png");
        QProcess program;
        testing_support::UseOwnSettings(program, home.filePath("config"), home.path());
        testing_support::TurnTraceOn(program);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(testing_support::ProgramPath(),
                      {"--open", kPortrait, "--screenshot", shot, "--screenshot-during-render"});
        QVERIFY(program.waitForStarted());
        QVERIFY(program.waitForFinished(180000));
        const QByteArray log = program.readAll();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // The picture shows the progress text, blue on its band above the toolbar, which a
        // finished render has hidden.
        const QImage picture = QImage(shot).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(picture.size(), kMainWindowSize);
        int blue = 0;
        for (int y = picture.height() - 120; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                blue += c.blue() > 200 && c.red() < 60 && c.green() < 60;
            }
        QVERIFY2(blue > 50, qPrintable(QString("%1 pixels of the progress text").arg(blue)));
        const qsizetype taken = log.indexOf("screenshot taken during the render");
        const qsizetype started = log.indexOf("ProcessPreset>>>");
        const qsizetype shown = log.lastIndexOf("set centerImage");
        QVERIFY2(taken >= 0 && started >= 0 && shown >= 0, log.right(3000).constData());
        QVERIFY2(started < taken && taken < shown, log.right(3000).constData());
    }

    // The program's trace shows only when a logging rule asks for it, all of it or one area's;
    // a warning (a photo that does not open) shows without one.
    void programTracesOnlyWhenAsked() {
#if defined(__SANITIZE_THREAD__)
        QSKIP("the program is run by the plain build's test");
#endif
        const QString missing = files.filePath("no-such-photo.jpg");
        const struct {
            const char* name;
            QString photo;
            const char* rules;  // QT_LOGGING_RULES, none when null
            int exitCode;
        } runs[] = {
            {"all traced", kPortrait, "lumetto.*=true", 0},
            {"default", kPortrait, nullptr, 0},
            {"engine traced", kPortrait, "lumetto.engine.debug=true", 0},
            {"missing photo", missing, nullptr, 1},
        };
        QStringList tracedLines;  // the first run's lines of the trace, without their category
        for (const auto& run : runs) {
            QTemporaryDir home;
            QProcess program;
            testing_support::UseOwnSettings(program, home.filePath("config"), home.path());
            QProcessEnvironment environment = program.processEnvironment();
            environment.remove("QT_LOGGING_RULES");
            if (run.rules) environment.insert("QT_LOGGING_RULES", run.rules);
            program.setProcessEnvironment(environment);
            program.start(testing_support::ProgramPath(), {"--open", run.photo, "--screenshot", home.filePath("shot.png")});
            QVERIFY(program.waitForStarted());
            QVERIFY2(program.waitForFinished(180000), run.name);
            QCOMPARE(program.exitCode(), run.exitCode);
            const QString out = QString::fromUtf8(program.readAllStandardOutput());
            const QStringList lines = QString::fromUtf8(program.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
            QStringList ours, others;  // lines of the lumetto.* categories, and Qt's own
            for (const QString& line : lines) (line.startsWith("lumetto.") ? ours : others).append(line);
            const QString shown = QString(run.name) + ":\n" + lines.join('\n').right(2000);
            if (run.rules && QByteArray(run.rules) == "lumetto.*=true") {
                QVERIFY2(ours.contains("lumetto.app: setTitle"), qPrintable(shown));
                QVERIFY2(ours.contains("lumetto.engine: ProcessPreset>>>"), qPrintable(shown));
                QVERIFY2(ours.size() > 100, qPrintable(shown));
                for (const QString& line : ours) tracedLines.append(line.section(": ", 1));
            } else if (run.rules) {
                QVERIFY2(ours.contains("lumetto.engine: ProcessPreset>>>"), qPrintable(shown));
                for (const QString& line : ours) QVERIFY2(line.startsWith("lumetto.engine: "), qPrintable(shown));
            } else if (run.exitCode == 0) {
                QVERIFY2(ours.isEmpty(), qPrintable(shown));
                for (const QString& line : others) QVERIFY2(!tracedLines.contains(line), qPrintable(shown));
                QVERIFY2(out.isEmpty(), qPrintable(out.left(2000)));
            } else {
                QCOMPARE(ours, QStringList{"lumetto.app: the picked photo cannot be used: the file does not exist"});
            }
        }
    }
};

QTEST_MAIN(EditingWindowTest)
#include "editing_window_test.moc"
