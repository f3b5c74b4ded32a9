#include "app/app_delegate.h"

#include "app/progress.h"
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "platform/photos/image_picker.h"
#include "app/view_controller.h"
#include "engine/parallel_loops.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "platform/image/platform_image.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

bool AppDelegate::didFinishLaunching() {
    const int stored = platform::Defaults::IntegerForKey("LaunchCount");
    // Saturates at the largest count instead of wrapping round.
    platform::Defaults::SetInteger("LaunchCount", stored == INT_MAX ? stored : std::max(stored, 0) + 1);
    platform::Defaults::Synchronize();
    if (platform::Defaults::IntegerForKey("LaunchCount") == 5) DisplayReviewController();
    return true;
}

void AppDelegate::DisplayReviewController() {
    // No store to ask on the desktop: the request is logged.
    ++reviewRequests_;
    platform::Log("review prompt requested");
}

void AppDelegate::applicationWillTerminate() {
    platform::Log("applicationWillTerminate>>>>");
    platform::Defaults::SetInteger("SOURCELIMITATION", _SourceLimitationIndex.load());
    platform::Defaults::Synchronize();
}

void OpenPhotoFile(ViewController* editor, const QString& path, std::function<void(bool taken)> done) {
    QPointer<ViewController> screen(editor);
    photos::ImagePickerController::InfoForFileAsync(
        path,
        [screen, done](const photos::PickerInfo& info) {
            if (!screen) {
                if (done) done(false);
                return;
            }
            SourceViewController::PreparePickedPhotoAsync(info, true, screen, [screen, done](const PreparedPhoto& photo) {
                const bool taken = screen && SourceViewController::TakePreparedPhoto(photo, screen, screen->window());
                if (done) done(taken);
            });
        },
        editor->window());
}

ViewController* SetUpMainWindow(QMainWindow& window) {
    window.setWindowTitle("Quorvane Lumetto");
    auto* editor = new ViewController();
    window.setCentralWidget(editor);
    window.resize(kMainWindowSize);
    return editor;
}

namespace {

// The window as it stands, with its open dialogs (an alert) drawn where they stand; a screen
// shown modally in a window of its own (the camera) is pictured alone.
QPixmap PictureOfWindow(QWidget& window) {
    QWidget* shown = QApplication::activeModalWidget();
    if (shown && !qobject_cast<QMessageBox*>(shown)) return shown->grab();
    QPixmap picture = window.grab();
    QPainter painter(&picture);
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != &window && top->isVisible() && top->parentWidget() && top->parentWidget()->window() == &window)
            painter.drawPixmap(top->geometry().topLeft() - window.geometry().topLeft(), top->grab());
    return picture;
}

// Holds the render at its first report past half of the bar until the main thread has taken
// the window's picture, so that the picture shows the render really under way.
struct HalfwayShot {
    QWidget* window = nullptr;
    QString path;
    std::mutex mutex;
    std::condition_variable taken;
    bool asked = false, done = false;

    static inline std::shared_ptr<HalfwayShot> current;

    // The engine's progress function while such a picture is asked for.
    static void Report(float done, float total) {
        UpdateProgress(nullptr, done, total);
        const std::shared_ptr<HalfwayShot> self = current;
        if (!self || platform::IsMainThread() || total <= 1) return;
        const float value = ProgressBarValue(done, total, _ProgressBase.load());
        if (value < 0.5f || _ProcessPreviewState.load() != PROCESSPREVIEWSTATE_RENDERING) return;
        std::unique_lock<std::mutex> lock(self->mutex);
        if (self->asked) return;
        self->asked = true;
        // Posted after the report itself; the bar's animation to this value ends meanwhile.
        platform::DispatchAsyncMain([self, value] {
            QTimer::singleShot(400, self->window, [self, value] {
                if (!PictureOfWindow(*self->window).save(self->path))
                    platform::Warn("cannot write the screenshot " + self->path.toStdString());
                platform::LogF("screenshot taken during the render, at %d %%", int(value * 100));
                std::lock_guard<std::mutex> hold(self->mutex);
                self->done = true;
                self->taken.notify_all();
            });
        });
        self->taken.wait(lock, [&] { return self->done; });
    }
    bool wasTaken() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
};

}  // namespace

int RunApplication(int argc, char** argv) {
    platform::LimitThreadHeaps();
    UseOwnParallelLoops();
    QApplication app(argc, argv);
    platform::StartQtPoolThreads();
    QApplication::setApplicationName("Quorvane Lumetto");
    QApplication::setOrganizationName("Quorvane");
    if (QScreen* screen = QGuiApplication::primaryScreen()) platform::SetMainScreenScale(screen->devicePixelRatio());

    AppDelegate delegate;
    QMainWindow window;
    ViewController* editor = SetUpMainWindow(window);
    delegate.setWindow(&window);
    InstallEngineProgress();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.didFinishLaunching();
    window.show();

    // --open PHOTO: takes the photo as the source, as the library road does.
    // --portrait-camera: opens the portrait camera screen through the source chooser.
    // --screenshot PATH: saves a picture of the window (or of the screen presented over it)
    // once it is shown (after the first render when a photo is opened), then quits.
    // --screenshot-during-render: with --open, takes it halfway through the render instead.
    // --resize WxH: resizes the window to that size just before the picture is taken.
    const QStringList arguments = QCoreApplication::arguments();
    auto argumentAfter = [&](const char* flag) {
        const qsizetype at = arguments.indexOf(flag);
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
    };
    const QString photo = argumentAfter("--open");
    const QString shot = argumentAfter("--screenshot");
    const bool duringRender = arguments.contains("--screenshot-during-render");
    QSize resizeTo;
    if (const QStringList wh = argumentAfter("--resize").split('x'); wh.size() == 2) {
        resizeTo = QSize(wh[0].toInt(), wh[1].toInt());
        if (resizeTo.width() <= 0 || resizeTo.height() <= 0) {
            platform::Warn("--resize takes WIDTHxHEIGHT, for example 1000x700");
            return 2;
        }
    }
    // Only the first request takes the picture.
    auto screenshotStarted = std::make_shared<bool>(false);
    auto takeScreenshot = [&window, shot, resizeTo, screenshotStarted](int exitCode, int delayMs = 400) {
        if (*screenshotStarted) return;
        *screenshotStarted = true;
        if (resizeTo.isValid()) {
            window.resize(resizeTo);
            delayMs = std::max(delayMs, 400);  // the new layout settles
        }
        QTimer::singleShot(delayMs, &window, [&window, shot, exitCode] {
            if (!PictureOfWindow(window).save(shot)) platform::Warn("cannot write the screenshot " + shot.toStdString());
            QCoreApplication::exit(exitCode);
        });
    };
    if (arguments.contains("--portrait-camera")) {
        QTimer::singleShot(100, editor, [editor] {
            editor->showSource();
            if (auto* chooser = editor->findChild<SourceViewController*>()) chooser->pressPortrait();
        });
        // The camera needs a moment to show its first frame.
        if (!shot.isEmpty()) QTimer::singleShot(1000, &window, [takeScreenshot] { takeScreenshot(0); });
    } else if (!photo.isEmpty()) {
        if (!shot.isEmpty() && duringRender) {
            // The render waits at its halfway report while the picture is taken on the main
            // thread (the bar, its text and the busy cover are up); the program ends when the
            // render has finished.
            auto halfway = std::make_shared<HalfwayShot>();
            halfway->window = &window;
            halfway->path = shot;
            HalfwayShot::current = halfway;
            SetProgressFunction(&HalfwayShot::Report);
            QObject::connect(editor, &ViewController::requestFailed, &window, [takeScreenshot] { takeScreenshot(1); });
            QObject::connect(editor, &ViewController::renderFinished, &window, [halfway, screenshotStarted, takeScreenshot] {
                if (!halfway->wasTaken()) {
                    platform::Warn("the render made no report past half of the bar: the screenshot shows its end");
                    takeScreenshot(0);
                } else if (!*screenshotStarted) {
                    *screenshotStarted = true;
                    QCoreApplication::exit(0);
                }
            });
        } else if (!shot.isEmpty()) {
            QObject::connect(editor, &ViewController::renderFinished, &window, [takeScreenshot] { takeScreenshot(0); });
            // A request that failed shows its alert in the picture and ends with status 1.
            QObject::connect(editor, &ViewController::requestFailed, &window, [takeScreenshot] { takeScreenshot(1); });
        }
        QTimer::singleShot(100, editor, [editor, photo, shot, takeScreenshot] {
            OpenPhotoFile(editor, photo, [shot, takeScreenshot](bool taken) {
                if (!taken && !shot.isEmpty()) takeScreenshot(1);
            });
        });
    } else if (!shot.isEmpty()) {
        takeScreenshot(0);
    }
    const int code = app.exec();
    InstallEngineProgress();  // no more halfway hold, which refers to the window
    if (platform::QtPoolLostThreads()) {
        // The settings were written when the application was about to quit.
        platform::Log("a thread of Qt's pool never started: the program ends without waiting for it");
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
