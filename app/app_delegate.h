#pragma once
// The application delegate: counts launches, asks for the review prompt on the fifth one and
// keeps the working-size index when the application terminates.
#include <QObject>
#include <QPointer>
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

// The program: the application loop with the editing screen in its window.
int RunApplication(int argc, char** argv);
