/*
 * Wraps a text browser whose own link following is off; every load, reload, back step and link
 * click goes through navigate, which asks the delegate first. A finished load is reported on a
 * later turn of the event loop. OpenURL goes to the test handler when one is set, else to the
 * desktop services, warning when they fail.
 */
#include "platform/ui/web_view.h"

#include "platform/foundation/log.h"

#include <QDesktopServices>
#include <QPointer>
#include <QTextBrowser>
#include <QTimer>

namespace ui {

namespace {
std::function<void(const QUrl&)> g_openURLHandler;
}

WebView::WebView(QWidget* parent) : View(parent), browser_(new QTextBrowser(this)) {
    setObjectName("webView");
    browser_->setOpenLinks(false);
    browser_->setOpenExternalLinks(false);
    browser_->setFrameShape(QFrame::NoFrame);
    connect(browser_, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        // Relative links are made absolute against the page now shown.
        clickLink(browser_->source().resolved(link));
    });
}

void WebView::layoutSubviews() { browser_->setGeometry(0, 0, int(bounds().width()), int(bounds().height())); }

void WebView::navigate(const QUrl& url, WebViewNavigationType type) {
    if (delegate_ && !delegate_->shouldStartLoadWithRequest(this, url, type)) return;
    if (url.isEmpty()) {
        url_ = QUrl();
        browser_->clear();
        return;
    }
    // Only one earlier address is kept: at page B after A, goBack loads A and makes B the previous
    // one, so a second goBack returns to B.
    if (url_ != url) previous_ = url_;
    url_ = url;
    if (browser_->source() == url)
        browser_->reload();
    else
        browser_->setSource(url);
    QPointer<WebView> self(this);
    // A vetoed or empty navigation returns earlier and reports nothing; a view deleted before the
    // event loop turns is skipped.
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        ++self->finishedLoads_;
        if (self->delegate_) self->delegate_->webViewDidFinishLoad(self);
    });
}

void WebView::loadRequest(const QUrl& url) { navigate(url, WebViewNavigationTypeOther); }

void WebView::reload() {
    if (!url_.isEmpty()) navigate(url_, WebViewNavigationTypeReload);
}

void WebView::goBack() {
    if (!previous_.isEmpty()) navigate(previous_, WebViewNavigationTypeBackForward);
}

void WebView::clickLink(const QUrl& url) { navigate(url, WebViewNavigationTypeLinkClicked); }

QString WebView::stringByEvaluatingJavaScriptFromString(const QString& script) {
    platform::Log("web view: no script engine, not run: " + script.left(60).toStdString());
    return QString();
}

void WebView::setOpaque(bool opaque) {
    opaque_ = opaque;
    // A set scroll background colour keeps the viewport filled even when the view is made
    // transparent.
    browser_->viewport()->setAutoFillBackground(opaque || scrollBackground_.isValid());
}

void WebView::setScrollViewBackgroundColor(const QColor& color) {
    scrollBackground_ = color;
    QPalette p = browser_->palette();
    p.setColor(QPalette::Base, color);
    browser_->setPalette(p);
    browser_->viewport()->setAutoFillBackground(true);
}

void OpenURL(const QUrl& url) {
    if (g_openURLHandler) {
        g_openURLHandler(url);
        return;
    }
    if (!QDesktopServices::openUrl(url)) platform::Warn("cannot open " + url.toString().toStdString());
}

void SetOpenURLHandlerForTesting(std::function<void(const QUrl&)> handler) { g_openURLHandler = std::move(handler); }

}  // namespace ui
