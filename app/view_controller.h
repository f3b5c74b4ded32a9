#pragma once
// The editing screen: the panel container with the result above the toolbar, the progress bar
// and text over the toolbar, and the lock view that keeps the user out while work runs.
#include "app/main_view_controller.h"
#include "engine/editor_link.h"
#include "platform/ui/controls.h"

#include <QPointer>
#include <mutex>
#include <QString>

class ViewController : public ui::View, public EditorLink, public MainViewDelegate {
    Q_OBJECT
public:
    explicit ViewController(QWidget* parent = nullptr);
    ~ViewController() override;

    void viewDidLoad();
    void ShowProgress();
    void HideProgress();
    void setButtonsVisible(bool visible);

    // EditorLink: the preset loader hands on a model size (on the render queue).
    void setCurSize(const std::string& size) override;
    // MainViewDelegate
    void mainViewWasChanged(MainViewController* container, int newState) override;
    void mainViewWasTap(MainViewController* container, long Tap) override;

    MainViewController* mainViewController() const { return mainViewController_; }
    ui::View* toolbar() const { return toolbar_; }
    ui::ProgressView* progressView() const { return progressView_; }
    ui::Label* progressText() const { return progressText_; }
    ui::BusyOverlay* lockView() const { return lockView_; }
    bool buttonsEnabled() const { return buttonsEnabled_; }
    QString curSize() const;

    static constexpr double kToolbarHeight = 50;

protected:
    void layoutSubviews() override;

private:

    MainViewController* mainViewController_ = nullptr;
    ui::View* toolbar_ = nullptr;
    QPointer<ui::ProgressView> progressView_;
    QPointer<ui::Label> progressText_;
    ui::BusyOverlay* lockView_ = nullptr;
    bool buttonsEnabled_ = true;
    mutable std::mutex sizeMutex_;
    std::string curSize_ = "Medium";
};

// The one editing screen, or null.
ViewController* EditorScreen();
