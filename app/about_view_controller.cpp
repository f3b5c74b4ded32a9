/*
 * Registers the about scene with the storyboard during static initialisation and builds the about
 * screen: a toolbar with a Done button above a web view that shows the bundled about page.
 * pressAbout on the editing screen makes the screen from the storyboard and presents it as a
 * popover near the toolbar's right end, or modally on a phone. Loading runs as a loop: reloadData
 * picks the light or dark page for the current style, and each finished load compares that style
 * with curStyle_ and loads again when it has changed. The global _AboutLayoutDone lets the first
 * layout pass go by and makes each later pass reload the page.
 */
#include "app/about_view_controller.h"

#include "app/view_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/ui/appearance.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "platform/ui/storyboard.h"

#include <QPushButton>
#include <QEvent>
#include <QTimer>

// Shared by every about screen. viewDidLoad clears it, so the first layout after construction
// keeps the page that reloadData started, and each later layout reloads it.
bool _AboutLayoutDone = false;

void RegisterAboutScene() {
    ui::Storyboard::registerScene("AboutDlg", [] { return new AboutViewController(); });
}

namespace {
// The comma operator runs the registration during static initialisation and leaves the constant
// true.
const bool kAboutSceneRegistered = (RegisterAboutScene(), true);
}

// The strip's about thumb.
void ViewController::pressAbout() {
    platform::Log("About press");
    // The cast yields null when the scene gives no AboutViewController, and the press then only
    // logs.
    auto* about = qobject_cast<AboutViewController*>(ui::Storyboard::instantiate("AboutDlg"));
    if (!about) {
        platform::Log("cannot load AbutViewController!");
        return;
    }
    about->setParentScreen(this);
    if (ui::CurrentIdiom() != ui::Idiom::Phone) {
        about->setPreferredContentSize(QSize(540, 620));
        const QRectF bar = toolbar_->frame();
        // The anchor is 50 in from the toolbar's right edge and 25 below its vertical centre: a
        // toolbar frame of 600 by 44 at the origin gives (550, 47).
        const QPointF at(bar.width() - 50, bar.center().y() + 25);
        platform::LogF("left,top: %f %f", at.x(), at.y());
        ui::PresentPopover(this, about, QRectF(at, QSizeF(0, 0)));
    } else {
        ui::PresentModal(this, about);
    }
}

AboutViewController::AboutViewController(QWidget* parent)
    : ui::View(parent), webView_(new ui::WebView(this)), toolbar_(new ui::View(this)),
      doneButton_(new QPushButton(platform::LocalizedString("Done"), toolbar_)) {
    (void)kAboutSceneRegistered;
    setObjectName("aboutScreen");
    toolbar_->setObjectName("aboutToolbar");
    doneButton_->setObjectName("doneButton");
    doneButton_->setFlat(true);
    doneButton_->setCursor(Qt::PointingHandCursor);
    doneButton_->setStyleSheet("QPushButton { color: rgb(0, 122, 255); border: none; font-size: 16px; "
                               "font-weight: bold; padding: 0 12px; }");
    connect(doneButton_, &QPushButton::clicked, this, [this] { Done(); });
    // Called from the constructor, so the page starts loading before the screen is ever shown.
    viewDidLoad();
}

QSize AboutViewController::sizeHint() const {
    // Without a size set by the presenter, the popover size of 540 by 620 is used.
    return preferredContentSize_.isValid() ? preferredContentSize_ : QSize(540, 620);
}

void AboutViewController::viewDidLoad() {
    // The unspecified style makes the first finished load find a different style, unless the style
    // reads as unspecified, and load the page once more.
    curStyle_ = ui::InterfaceStyleUnspecified;
    webView_->setDelegate(this);
    _AboutLayoutDone = false;
    reloadData();
}

void AboutViewController::showEvent(QShowEvent* event) {
    ui::View::showEvent(event);
    // showEvent fires on every show. appeared_ limits viewWillAppear to the first one and also
    // gates changeEvent.
    if (appeared_) return;
    appeared_ = true;
    viewWillAppear();
}

void AboutViewController::viewWillAppear() {
    // In the light style the page keeps its own colours. In the dark style the web view turns
    // transparent, script sets the html element to white on black, and the page's DOMReady
    // function is called.
    if (ui::InterfaceStyleOf(this) != ui::InterfaceStyleDark) return;
    webView_->setOpaque(false);
    webView_->stringByEvaluatingJavaScriptFromString(
        "document.getElementsByTagName('html')[0].style.color='white'; "
        "document.getElementsByTagName('html')[0].style.backgroundColor= 'black'; DOMReady();");
}

void AboutViewController::layoutSubviews() {
    const qreal w = bounds().width(), h = bounds().height();
    toolbar_->setFrame(QRectF(0, 0, w, kToolbarHeight));
    // The button is 86 wide and 90 in from the right edge, which leaves 4 at the right. The web
    // view's height is clamped at zero when the view is shorter than the 44-high toolbar.
    doneButton_->setGeometry(int(w) - 90, 0, 86, int(kToolbarHeight));
    webView_->setFrame(QRectF(0, kToolbarHeight, w, std::max<qreal>(h - kToolbarHeight, 0)));
    viewWillLayoutSubviews();
}

void AboutViewController::viewWillLayoutSubviews() {
    platform::Log("viewWillLayoutSubviews>>>");
    // Each reload ends in webViewDidFinishLoad, which checks the appearance again.
    if (_AboutLayoutDone) webView_->reload();
    _AboutLayoutDone = true;
}

void AboutViewController::changeEvent(QEvent* event) {
    ui::View::changeEvent(event);
    // An appearance switch: the next layout pass reloads the page, whose finished load picks the
    // page of the new appearance.
    if (event->type() == QEvent::PaletteChange && appeared_) viewWillLayoutSubviews();
}

void AboutViewController::reloadData() {
    platform::Log("About reloadData");
    // The key goes through localization to give the file name, so each language can name its own
    // page in AboutHTML. When no file is found, an empty URL is loaded.
    const QString key = ui::InterfaceStyleOf(this) == ui::InterfaceStyleDark ? "index_dark" : "index";
    const QString name = platform::LocalizedString(key);
    const auto path = platform::Bundle::PathForResource(name.toStdString(), "html", "AboutHTML");
    webView_->loadRequest(path ? QUrl::fromLocalFile(QString::fromStdString(*path)) : QUrl());
}

void AboutViewController::webViewDidFinishLoad(ui::WebView* webView) {
    const int64_t style = ui::InterfaceStyleOf(this);
    webView->setScrollViewBackgroundColor(style == ui::InterfaceStyleDark ? QColor(Qt::black) : QColor(Qt::white));
    // Reloading only on a change ends the loop: the next finished load finds curStyle_ equal and
    // only sets the background.
    if (style != curStyle_) {
        curStyle_ = style;
        reloadData();
    }
}

bool AboutViewController::shouldStartLoadWithRequest(ui::WebView*, const QUrl& url, ui::WebViewNavigationType type) {
    // Clicked links and submitted forms go to the system's handler and the about page stays. Every
    // other navigation, reloads included, proceeds.
    if (type == ui::WebViewNavigationTypeLinkClicked || type == ui::WebViewNavigationTypeFormSubmitted) {
        ui::OpenURL(url);
        return false;
    }
    return true;
}

void AboutViewController::Done() {
    // The parent is copied into a guarded pointer before dismissal. The centring runs on a later
    // event-loop turn and only if the parent and its main controller still exist.
    QPointer<ViewController> parent = parent_;
    ui::DismissPresented(this);
    QTimer::singleShot(0, [parent] {
        if (parent && parent->mainViewController()) parent->mainViewController()->ReturnCenterView();
    });
}
