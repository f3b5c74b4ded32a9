// The about screen: the light or dark page, loaded twice on opening; links handed to the system
// and never followed inside; Done returning the panel container to its centre.
#include "app/about_view_controller.h"
#include "app/view_controller.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/ui/device.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

namespace {

// Keeps every state the main view reports, in arrival order, so a test can compare the whole
// sequence at once; taps are ignored.
struct StateRecorder : MainViewDelegate {
    std::vector<int> states;
    void mainViewWasChanged(MainViewController*, int newState) override { states.push_back(newState); }
    void mainViewWasTap(MainViewController*, long) override {}
};

// Only the Window role of the palette changes, to a near-black or near-white grey; the tests
// expect the dark page and style 2 after a dark colour, and the light page and style 1 otherwise.
void SetDark(QWidget& view, bool dark) {
    QPalette p = view.palette();
    p.setColor(QPalette::Window, dark ? QColor(20, 20, 20) : QColor(240, 240, 240));
    view.setPalette(p);
}

}  // namespace

class AboutScreenTest : public QObject {
    Q_OBJECT

private slots:
    // The pages and the localization table are read from the source tree's resources; the
    // empty-bundle case below switches the root away and then back to this same path.
    void initTestCase() {
        platform::Bundle::SetResourceRoot(QString(LUMETTO_SOURCE_DIR "/resources").toStdString());
        platform::ReloadLocalizationTable();
    }

    // Each case builds its own host, so the appearance is set before the controller exists and no
    // state carries over from the previous case.
    void thePageFollowsTheAppearance() {
        struct Case {
            bool dark;
            const char* page;
            QColor background;
        } cases[] = {{false, "index.html", Qt::white}, {true, "index_dark.html", Qt::black}};
        for (const Case& c : cases) {
            QWidget host;
            SetDark(host, c.dark);
            auto* about = new AboutViewController(&host);
            about->setFrame(QRectF(0, 0, 540, 620));
            host.show();
            // The first finished load records the style and loads the page a second time.
            QTRY_COMPARE(about->webView()->finishedLoads(), 2);
            // Draining the main queue and then checking the count again shows that the second load
            // is the last one, with no third load queued behind it.
            platform::DrainMainQueue(100);
            QCOMPARE(about->webView()->finishedLoads(), 2);
            QCOMPARE(about->curStyle(), int64_t(c.dark ? 2 : 1));
            QCOMPARE(about->webView()->url().fileName(), QString(c.page));
            QCOMPARE(about->webView()->scrollViewBackgroundColor(), c.background);
            QCOMPARE(about->webView()->isOpaque(), !c.dark);
            const QString text = about->webView()->textBrowser()->toPlainText();
            QVERIFY(text.contains("MobileNetSSD_deploy.caffemodel"));
            QVERIFY(text.contains("Licences"));
            // The text browser shows the page's text but not the script, so the script's name must
            // be absent while the model file and "Licences" are present.
            QVERIFY(!text.contains("DOMReady"));  // the page's script is not shown as text
        }
    }

    // The controller is not rebuilt: only the host's palette changes after the first two loads,
    // and the same controller must follow it to the dark page.
    void anAppearanceSwitchLoadsTheOtherPage() {
        QWidget host;
        SetDark(host, false);
        auto* about = new AboutViewController(&host);
        about->setFrame(QRectF(0, 0, 540, 620));
        host.show();
        QTRY_COMPARE(about->webView()->finishedLoads(), 2);
        SetDark(host, true);
        QTRY_COMPARE(about->webView()->url().fileName(), QString("index_dark.html"));
        QTRY_COMPARE(about->webView()->scrollViewBackgroundColor(), QColor(Qt::black));
        QCOMPARE(about->curStyle(), int64_t(2));
    }

    void linksGoToTheSystemAndTheMissingPageStaysEmpty() {
        std::vector<QUrl> opened;
        // Every URL handed to the system is captured here; the handler is cleared before the
        // empty-bundle part so no later test inherits it.
        ui::SetOpenURLHandlerForTesting([&](const QUrl& url) { opened.push_back(url); });
        AboutViewController about;
        about.setFrame(QRectF(0, 0, 540, 620));
        about.show();
        QTRY_COMPARE(about.webView()->finishedLoads(), 2);
        const QUrl page = about.webView()->url();
        const QUrl link("https://opencv.org/license/");
        struct Case {
            ui::WebViewNavigationType type;
            bool allowed;
        } cases[] = {{ui::WebViewNavigationTypeLinkClicked, false}, {ui::WebViewNavigationTypeFormSubmitted, false},
                     {ui::WebViewNavigationTypeBackForward, true},  {ui::WebViewNavigationTypeReload, true},
                     {ui::WebViewNavigationTypeFormResubmitted, true}, {ui::WebViewNavigationTypeOther, true}};
        // Only a clicked link and a form submission are refused, and those two are the ones handed
        // to the system, hence two captured URLs below.
        for (const Case& c : cases) QCOMPARE(about.shouldStartLoadWithRequest(about.webView(), link, c.type), c.allowed);
        QCOMPARE(opened.size(), size_t(2));
        // A link of the page, clicked: handed over, the page stays.
        opened.clear();
        const QString html = about.webView()->textBrowser()->toHtml();
        QVERIFY(html.contains("https://opencv.org/license/"));
        // A click on a link that is really in the page's HTML is handed over once, and the web
        // view's URL stays the page it already showed.
        about.webView()->clickLink(link);
        QCOMPARE(opened, std::vector<QUrl>{link});
        QCOMPARE(about.webView()->url(), page);
        ui::SetOpenURLHandlerForTesting({});

        // A bundle without the pages: an empty view, nothing reported.
        QTemporaryDir empty;
        // An empty temporary directory as the resource root holds neither page, so the new
        // controller loads nothing and shows no text.
        platform::Bundle::SetResourceRoot(empty.path().toStdString());
        AboutViewController bare;
        platform::DrainMainQueue(50);
        QVERIFY(bare.webView()->url().isEmpty());
        QVERIFY(bare.webView()->textBrowser()->toPlainText().isEmpty());
        // Restores the source resources so later tests find the pages again.
        platform::Bundle::SetResourceRoot(QString(LUMETTO_SOURCE_DIR "/resources").toStdString());
    }

    // The same About press is checked on a tablet idiom, where it opens as a popup, and on a phone
    // idiom, where it does not.
    void theAboutThumbPresentsItAndDoneReturnsToTheCentre() {
        struct Case {
            ui::Idiom idiom;
            bool popup;
        } cases[] = {{ui::Idiom::Pad, true}, {ui::Idiom::Phone, false}};
        for (const Case& c : cases) {
            ui::SetIdiom(c.idiom);
            ViewController editor;
            editor.setFrame(QRectF(0, 0, 600, 860));
            editor.show();
            StateRecorder states;
            editor.mainViewController()->setDelegate(&states);
            editor.pressAbout();
            auto* about = editor.findChild<AboutViewController*>();
            QVERIFY(about);
            QCOMPARE(about->parentScreen(), &editor);
            QWidget* window = about->window();
            QCOMPARE(window->windowType() == Qt::Popup, c.popup);
            if (c.popup) {
                QCOMPARE(window->size(), QSize(540, 620));
                // Kept inside the editing screen's window (and its frame).
                const QRect host = editor.window()->frameGeometry();
                // The popup's rectangle in global coordinates must lie wholly inside the editing
                // window's frame.
                QVERIFY(host.contains(QRect(window->mapToGlobal(QPoint(0, 0)), window->size())));
                // Too large to sit beside its anchor: centred over the editing screen.
                const QPoint middle = QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).center();
                const QPoint screenMiddle = QRect(editor.mapToGlobal(QPoint(0, 0)), editor.size()).center();
                // Two pixels of Manhattan distance absorb rounding when centring a 540 x 620 popup
                // over the editing screen.
                QVERIFY2((middle - screenMiddle).manhattanLength() <= 2,
                         qPrintable(QString("about at %1,%2").arg(window->x()).arg(window->y())));
            }
            // The QPointer turns null once the controller is deleted, which is how the test sees
            // that Done destroys it.
            QPointer<AboutViewController> alive(about);
            about->doneButton()->click();
            QTRY_VERIFY(!alive);
            // Exactly one state change, to the centre, must be reported.
            QTRY_COMPARE(states.states, std::vector<int>{STATE_CENTER});
        }
        // The idiom is left at Pad for whatever runs after this test.
        ui::SetIdiom(ui::Idiom::Pad);
    }
};

QTEST_MAIN(AboutScreenTest)
#include "about_screen_test.moc"
