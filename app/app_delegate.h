#pragma once
// The application delegate: counts launches, asks for the review prompt on the fifth one and
// keeps the working-size index when the application terminates.
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>

class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr) : QObject(parent) {}

    bool didFinishLaunching();
    void DisplayReviewController();
    void applicationWillTerminate();
    void applicationWillResignActive() {}
    void applicationDidEnterBackground() {}
    void applicationWillEnterForeground() {}
    void applicationDidBecomeActive() {}

    QWidget* window() const { return window_; }
    void setWindow(QWidget* window) { window_ = window; }
    // How many times the review prompt was asked for (the platform decides whether it shows).
    int reviewRequests() const { return reviewRequests_; }

private:
    QPointer<QWidget> window_;
    int reviewRequests_ = 0;
};

class ViewController;
class QMainWindow;

// Opens a photo file as the chooser's Library road does: decoded, copied and limited off the
// main thread under a busy cover, the full-size copy and a HEIC's portrait matte kept, the
// limited photo handed to the editing screen. A file that cannot be used shows the chooser's
// alert over the window. done (if set) learns whether the photo was taken.
void OpenPhotoFile(ViewController* editor, const QString& path, std::function<void(bool taken)> done = {});

// The program's window at its start size, the editing screen as its central widget.
inline constexpr QSize kMainWindowSize(600, 860);
ViewController* SetUpMainWindow(QMainWindow& window);

// The program: the application loop with the editing screen in its window.
int RunApplication(int argc, char** argv);
