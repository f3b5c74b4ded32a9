#include "app/app_delegate.h"

#include "app/progress.h"
#include "app/source_limitation.h"
#include "app/view_controller.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "platform/image/platform_image.h"

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTimer>

bool AppDelegate::didFinishLaunching() {
    const int stored = platform::Defaults::IntegerForKey("LaunchCount");
    platform::Defaults::SetInteger("LaunchCount", std::max(stored, 0) + 1);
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

int RunApplication(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvane Lumetto");
    QApplication::setOrganizationName("Quorvane");
    if (QScreen* screen = QGuiApplication::primaryScreen()) platform::SetMainScreenScale(screen->devicePixelRatio());

    AppDelegate delegate;
    QMainWindow window;
    window.setWindowTitle("Quorvane Lumetto");
    auto* editor = new ViewController();
    window.setCentralWidget(editor);
    window.resize(600, 860);
    delegate.setWindow(&window);
    InstallEngineProgress();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.didFinishLaunching();
    window.show();

    // --screenshot PATH: saves a picture of the window once it has been shown, then quits.
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype shot = arguments.indexOf("--screenshot");
    if (shot >= 0 && shot + 1 < arguments.size()) {
        const QString path = arguments.at(shot + 1);
        QTimer::singleShot(800, &window, [&window, path] {
            if (!window.grab().save(path)) platform::Log("cannot write the screenshot " + path.toStdString());
            QCoreApplication::quit();
        });
    }
    return app.exec();
}
