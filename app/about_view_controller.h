#pragma once
// The about screen: the program's about page from the bundle in a web view, in its light or
// dark variant after the appearance. Links in the page open outside, in the system's handler.
// Done closes the screen and brings the panel container back to its centre.
#include "platform/ui/web_view.h"

#include <QPointer>
#include <QSize>
#include <cstdint>

class QPushButton;
class ViewController;

// No layout of the about screen has happened since its last load.
extern bool _AboutLayoutDone;

class AboutViewController : public ui::View, public ui::WebViewDelegate {
    Q_OBJECT
public:
    explicit AboutViewController(QWidget* parent = nullptr);

    void viewDidLoad();
    void viewWillAppear();
    void viewWillLayoutSubviews();
    void reloadData();
    void Done();
    bool prefersStatusBarHidden() const { return true; }

    // WebViewDelegate
    void webViewDidFinishLoad(ui::WebView* webView) override;
    bool shouldStartLoadWithRequest(ui::WebView* webView, const QUrl& url, ui::WebViewNavigationType type) override;

    ui::WebView* webView() const { return webView_; }
    ui::View* Toolbar() const { return toolbar_; }
    QPushButton* doneButton() const { return doneButton_; }
    // The editing screen that presented it.
    ViewController* parentScreen() const { return parent_; }
    void setParentScreen(ViewController* screen) { parent_ = screen; }
    int64_t curStyle() const { return curStyle_; }
    void setPreferredContentSize(const QSize& size) { preferredContentSize_ = size; }
    QSize sizeHint() const override;

    static constexpr double kToolbarHeight = 44;

protected:
    void layoutSubviews() override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ui::WebView* webView_;
    ui::View* toolbar_;
    QPushButton* doneButton_;
    QPointer<ViewController> parent_;
    int64_t curStyle_ = 0;
    QSize preferredContentSize_;
    bool appeared_ = false;
};

// Registers the scene "AboutDlg".
void RegisterAboutScene();
