#pragma once
// A web view for the program's own pages: rich text (HTML 4 and CSS as Qt renders them) in a
// scrolling view. It has no script engine. Every navigation asks the delegate first; links
// are never followed unless the delegate allows it. OpenURL hands an address to the system.
#include "platform/ui/view.h"

#include <QColor>
#include <QUrl>
#include <functional>

class QTextBrowser;

namespace ui {

enum WebViewNavigationType {
    WebViewNavigationTypeLinkClicked = 0,
    WebViewNavigationTypeFormSubmitted = 1,
    WebViewNavigationTypeBackForward = 2,
    WebViewNavigationTypeReload = 3,
    WebViewNavigationTypeFormResubmitted = 4,
    WebViewNavigationTypeOther = 5,
};

class WebView;

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual bool shouldStartLoadWithRequest(WebView* webView, const QUrl& url, WebViewNavigationType type) = 0;
    virtual void webViewDidFinishLoad(WebView* webView) = 0;
};

class WebView : public View {
    Q_OBJECT
public:
    explicit WebView(QWidget* parent = nullptr);

    WebViewDelegate* delegate() const { return delegate_; }
    void setDelegate(WebViewDelegate* delegate) { delegate_ = delegate; }
    // Loads the page (a navigation of type Other); an empty address empties the view. The
    // finished load is told on the main queue.
    void loadRequest(const QUrl& url);
    void reload();
    void goBack();
    // A click on a link of the page (what the mouse does; tests call it directly).
    void clickLink(const QUrl& url);
    // Without a script engine the script is not run; its result is empty.
    QString stringByEvaluatingJavaScriptFromString(const QString& script);

    QUrl url() const { return url_; }
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque);
    QColor scrollViewBackgroundColor() const { return scrollBackground_; }
    void setScrollViewBackgroundColor(const QColor& color);
    QTextBrowser* textBrowser() const { return browser_; }
    // Finished loads so far (tests).
    int finishedLoads() const { return finishedLoads_; }

protected:
    void layoutSubviews() override;

private:
    void navigate(const QUrl& url, WebViewNavigationType type);

    QTextBrowser* browser_;
    WebViewDelegate* delegate_ = nullptr;
    QUrl url_, previous_;
    bool opaque_ = true;
    QColor scrollBackground_;
    int finishedLoads_ = 0;
};

// Opens the address with the system's handler (the desktop's browser, mail program, ...).
void OpenURL(const QUrl& url);
// Tests: receives the addresses instead of the system; an empty function restores it.
void SetOpenURLHandlerForTesting(std::function<void(const QUrl&)> handler);

}  // namespace ui
