// The preview road of the editing screen: a model rendered into the right pane, its promotion
// to the centre, and the stop of a running render without blocking the window.
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/animation.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {

// A photo with detail for the blur to take away, and a matte with the person on the right.
platform::PlatformImage Photo() {
    QImage photo(400, 300, QImage::Format_RGBA8888);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixelColor(x, y, ((x / 4 + y / 4) % 2) ? QColor(200, 160, 120) : QColor(40, 60, 90));
    return platform::PlatformImage(photo, 1.0);
}

platform::PlatformImage Matte() {
    QImage matte(400, 300, QImage::Format_RGBA8888);
    for (int y = 0; y < matte.height(); ++y)
        for (int x = 0; x < matte.width(); ++x) matte.setPixelColor(x, y, x >= 200 ? Qt::white : Qt::black);
    return platform::PlatformImage(matte, 1.0);
}

qint64 KeyOf(const platform::PlatformImage& image) { return image.bitmap().cacheKey(); }

double Difference(const platform::PlatformImage& a, const platform::PlatformImage& b) {
    const cv::Mat A = MatFromUIImage(a), B = MatFromUIImage(b);
    if (A.size() != B.size()) return 1e9;
    return cv::norm(A, B, cv::NORM_L1) / double(A.total());
}

ui::TapGestureRecognizer* SingleTapOf(QWidget* pane) {
    for (auto* r : pane->findChildren<ui::TapGestureRecognizer*>())
        if (r->numberOfTapsRequired == 1) return r;
    return nullptr;
}

std::optional<std::string> Preset(const std::shared_ptr<ModelParams>& slot) { return slot->preset(); }

}  // namespace

class PreviewRoadTest : public QObject {
    Q_OBJECT
    QTemporaryDir bundle;
    QTemporaryDir settings;
    std::unique_ptr<ViewController> editor;

    MainViewController* container() { return editor->mainViewController(); }
    const std::vector<std::shared_ptr<ModelParams>>& model() { return editor->model(); }

    void writePreset(const QString& name, const char* json) {
        QFile file(bundle.path() + "/Presets/" + name + ".json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

private slots:
    void initTestCase() {
        QDir(bundle.path()).mkpath("Presets");
        writePreset("preset01", R"({"BlurType": "Blur", "back_brightness": 20})");
        writePreset("dark", R"({"BlurType": "Blur", "back_brightness": -60})");
        writePreset("new_radial01", R"({"BlurType": "Blur", "back_brightness": -40})");
        writePreset("detail130", R"({"BlurType": "Blur", "back_brightness": -40, "fore_alpha": 130})");
        platform::Bundle::SetResourceRoot(bundle.path().toStdString());
        platform::Bundle::SetUserDataFolder(settings.path().toStdString());
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
    }

    // An editing screen with the photo rendered with "preset01" on the matte road.
    void init() {
        editor = std::make_unique<ViewController>();
        editor->setFrame(QRectF(0, 0, 500, 800));
        editor->show();
        _StoredPortraitMatte = Matte();
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        editor->imageWasChosen(Photo());
        QVERIFY(finished.wait(60000));
        // The return to the centre of a new source has ended, its last step (which removes the
        // side panes) included: a step left over would remove the pane a test opens next.
        QTRY_COMPARE(ui::RunningAnimationCount(container()->centerViewController()), 0);
        platform::DrainMainQueue(50);
        QVERIFY(!container()->centerImage().isNull());
    }

    void cleanup() {
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        editor.reset();
        _StoredPortraitMatte = platform::PlatformImage();
    }

    void previewPromotedToTheCentre() {
        const platform::PlatformImage first = container()->centerImage();
        const float brightness = _CurrentParams->backBrightness;
        editor->longPressPreset("dark");
        // Rendering from the moment the preview render is posted; a white placeholder meanwhile.
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_RENDERING);
        ScrolledImageController* right = container()->rightViewController();
        QVERIFY(right);
        auto* spinner = right->findChild<ui::ActivityIndicatorView*>();
        QVERIFY(spinner && spinner->isAnimating());
        QCOMPARE(spinner->style(), ui::ActivityIndicatorView::Style::Gray);
        QCOMPARE(container()->previewImage().uprightBitmap().pixelColor(5, 5), QColor(Qt::white));
        QCOMPARE(Preset(model()[MODEL_PREVIEW]), std::optional<std::string>("dark"));
        QCOMPARE(Preset(model()[MODEL_CURRENT]), std::optional<std::string>("preset01"));

        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QTRY_COMPARE(container()->state(), STATE_PREVIEW);
        // The rendered preview, half its pixel size in points; the live parameters untouched.
        const platform::PlatformImage preview = container()->previewImage();
        QCOMPARE(preview.size(), QSizeF(311, 233));
        QVERIFY(preview.uprightBitmap().pixelColor(5, 5) != QColor(Qt::white));
        QCOMPARE(_CurrentParams->backBrightness, brightness);
        QCOMPARE(_PreviewScale.load(), 1.0f);
        QVERIFY(!right->findChild<ui::ActivityIndicatorView*>());

        // A tap on the preview promotes it.
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        SingleTapOf(right)->simulateTap();
        QVERIFY(finished.wait(60000));
        QCOMPARE(Preset(model()[MODEL_PREVIOUS]), std::optional<std::string>("preset01"));
        QCOMPARE(Preset(model()[MODEL_CURRENT]), std::optional<std::string>("dark"));
        QCOMPARE(Preset(model()[MODEL_RENDERED]), std::optional<std::string>("dark"));
        QCOMPARE(KeyOf(container()->leftImage()), KeyOf(first));
        QVERIFY(Difference(container()->centerImage(), first) > 5);
        QCOMPARE(container()->state(), STATE_CENTER);
        QVERIFY(container()->previewImage().isNull());
        QVERIFY(container()->centerViewController()->scrollView()->pinchEnabled());
    }

    void heldPresetThumbPreviewsItsPreset() {
        ImageTitle* thumb = nullptr;
        for (auto* candidate : editor->presetsPanel()->innerPanel()->findChildren<ImageTitle*>())
            if (candidate->identifier() == "new_radial01") thumb = candidate;
        QVERIFY(thumb);
        const QPoint at = thumb->rect().center();
        QTest::mousePress(thumb, Qt::LeftButton, {}, at);
        QTRY_COMPARE(Preset(model()[MODEL_PREVIEW]), std::optional<std::string>("new_radial01"));
        QTest::mouseRelease(thumb, Qt::LeftButton, {}, at);
        QTRY_COMPARE(container()->state(), STATE_PREVIEW);
        // The release ended the long press: no click chose the preset.
        QCOMPARE(Preset(model()[MODEL_CURRENT]), std::optional<std::string>("preset01"));
    }

    // While a preview stands in the right pane, the result behind it stays whole: the centre
    // pane steps back a little, its photo shrunk with it, neither enlarged nor cropped.
    void centrePhotoStaysWholeBehindThePreview() {
        ScrolledImageController* centre = container()->centerViewController();
        auto shown = [&] {
            ui::ImageView* view = centre->imageView();
            return QRectF(view->mapTo(container(), QPoint(0, 0)), QSizeF(view->size()));
        };
        const QRectF before = shown();
        const QRectF pane(centre->mapTo(container(), QPoint(0, 0)), QSizeF(centre->size()));
        QVERIFY(pane.adjusted(-1, -1, 1, 1).contains(before));
        editor->longPressPreset("dark");
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QTRY_COMPARE(container()->state(), STATE_PREVIEW);
        QTRY_COMPARE(ui::RunningAnimationCount(centre), 0);
        const QRectF after = shown();
        const QRectF paneNow(centre->mapTo(container(), QPoint(0, 0)), QSizeF(centre->size()));
        const QString text = QString("photo (%1, %2 %3x%4) in pane (%5, %6 %7x%8), before %9x%10")
                                 .arg(after.x()).arg(after.y()).arg(after.width()).arg(after.height())
                                 .arg(paneNow.x()).arg(paneNow.y()).arg(paneNow.width()).arg(paneNow.height())
                                 .arg(before.width()).arg(before.height());
        QVERIFY2(after.width() <= before.width() + 1 && after.height() <= before.height() + 1, qPrintable(text));
        QVERIFY2(after.width() >= 0.9 * before.width(), qPrintable(text));
        QVERIFY2(paneNow.adjusted(-1, -1, 1, 1).contains(after), qPrintable(text));
        QVERIFY2(std::abs(after.center().x() - before.center().x()) <= 2 &&
                     std::abs(after.center().y() - before.center().y()) <= 2,
                 qPrintable(text));
    }

    void otherTapsOnlyLog() {
        for (long tap : {1L, 2L}) {
            editor->mainViewWasTap(container(), tap);
            QCOMPARE(Preset(model()[MODEL_PREVIOUS]), std::nullopt);
            QCOMPARE(Preset(model()[MODEL_CURRENT]), std::optional<std::string>("preset01"));
            QVERIFY(container()->leftImage().isNull());
            QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        }
    }

    void breakDuringALiveRenderRestoresWithoutBlocking() {
        // A completed background render gives the settings to come back to.
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        editor->ProcessPresetAsync(editor->sourceImage(), model()[MODEL_CURRENT], 1.0f);
        QVERIFY(finished.wait(60000));
        const platform::PlatformImage rendered = container()->centerImage();
        QCOMPARE(Preset(model()[MODEL_RENDERED]), std::optional<std::string>("preset01"));

        model()[MODEL_CURRENT]->setPreset("dark");
        model()[MODEL_CURRENT]->setWasChanged(true);
        editor->ProcessPresetOnly();
        bool answered = false;
        QTimer::singleShot(0, [&] { answered = true; });
        editor->mainViewWasChanged(container(), STATE_LEFT);  // a swipe to the left pane
        // Returned at once: the live render cannot have finished, its finish step runs here.
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_BREAK);
        QVERIFY(!answered);
        QTRY_VERIFY(answered);
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QTRY_COMPARE(Preset(model()[MODEL_CURRENT]), std::optional<std::string>("preset01"));
        QCOMPARE(KeyOf(container()->centerImage()), KeyOf(rendered));
        QCOMPARE(KeyOf(container()->centerViewController()->imageView()->image()), KeyOf(rendered));
        QVERIFY(editor->buttonsEnabled());
        QVERIFY(!editor->lockView()->isVisible());
    }

    void renderAskedDuringARenderWaitsForItsEnd() {
        const platform::PlatformImage first = container()->centerImage();
        QSignalSpy finished(editor.get(), &ViewController::renderFinished);
        editor->ProcessPresetOnly();
        editor->longPressPreset("dark");  // refused while a render runs
        QVERIFY(!container()->rightViewController());
        auto dark = std::make_shared<ModelParams>();
        dark->setPreset("dark");
        editor->ProcessPresetAsync(editor->sourceImage(), dark, 1.0f);
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_BREAK);
        QCOMPARE(_TerminateRendering.load(), uint8_t(1));
        QVERIFY(finished.wait(60000));  // the stopped live render: nothing shown
        QCOMPARE(KeyOf(container()->centerImage()), KeyOf(first));
        QCOMPARE(_TerminateRendering.load(), uint8_t(0));
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_RENDERING);  // the asked render runs
        QVERIFY(finished.wait(60000));
        QVERIFY(Difference(container()->centerImage(), first) > 5);
    }

    // The slider shows the detail of the parameters, that is of the result in the centre: after
    // the promoted preview's render, and the same while the left pane is shown and after it.
    void sliderKeepsTheRenderedDetailWithTheLeftPane() {
        MySlider* slider = editor->alphaSlider();
        QWindow* window = editor->windowHandle();
        QSignalSpy renders(editor.get(), &ViewController::renderFinished);
        // The user's detail on the current result, by a click on the slider.
        const QPoint onSlider = slider->mapTo(editor.get(), QPoint(int(slider->width() * 0.85), slider->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, onSlider);
        QVERIFY(renders.wait(60000));
        const float chosen = _CurrentParams->foreAlpha;
        QVERIFY(chosen > 150);
        QCOMPARE(slider->value(), chosen);

        editor->longPressPreset("detail130");
        QTRY_COMPARE(container()->state(), STATE_PREVIEW);
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        renders.clear();
        SingleTapOf(container()->rightViewController())->simulateTap();
        QVERIFY(renders.wait(60000));
        QCOMPARE(_CurrentParams->foreAlpha, 130.0f);
        QCOMPARE(slider->value(), 130.0f);

        // Swipes to the left pane and back render nothing and leave the slider as it is.
        renders.clear();
        const QPoint left(100, 300), right(400, 300);
        auto swipe = [&](QPoint from, QPoint to) {
            QTest::mousePress(window, Qt::LeftButton, {}, from);
            for (int step = 1; step <= 20; ++step) QTest::mouseMove(window, from + (to - from) * step / 20, 5);
            QTest::mouseRelease(window, Qt::LeftButton, {}, to);
        };
        swipe(left, right);
        QTRY_COMPARE(container()->state(), STATE_LEFT);
        QCOMPARE(slider->value(), 130.0f);
        swipe(right, left);
        QTRY_COMPARE(container()->state(), STATE_CENTER);
        QTRY_COMPARE(ui::RunningAnimationCount(container()->centerViewController()), 0);
        platform::DrainMainQueue(100);
        QCOMPARE(slider->value(), 130.0f);
        QCOMPARE(_CurrentParams->foreAlpha, 130.0f);
        QVERIFY(renders.isEmpty());
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
    }

    // A promoted render stopped by a swipe to the left pane gives back the previous result with
    // the detail it was rendered with: the stopped render's preset does not stay in the parameters.
    void stoppedPromotionKeepsThePreviousDetail() {
        _CurrentParams->foreAlpha = 160;
        QSignalSpy renders(editor.get(), &ViewController::renderFinished);
        editor->ProcessPresetAsync(editor->sourceImage(), model()[MODEL_CURRENT], 1.0f);
        QVERIFY(renders.wait(60000));
        editor->longPressPreset("detail130");
        QTRY_COMPARE(container()->state(), STATE_PREVIEW);
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        editor->mainViewWasTap(container(), 3);
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_RENDERING);
        QThread::msleep(1500);  // the render has loaded its preset, its end not yet taken in
        editor->mainViewWasChanged(container(), STATE_LEFT);
        QTRY_COMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QTRY_COMPARE(Preset(model()[MODEL_CURRENT]), std::optional<std::string>("preset01"));
        platform::DrainMainQueue(100);
        QCOMPARE(_CurrentParams->foreAlpha, 160.0f);
        QCOMPARE(editor->alphaSlider()->value(), 160.0f);
    }

    void needDoubleScale() {
        const int before = _SourceLimitationIndex;
        for (int index = 0; index <= 5; ++index) {
            _SourceLimitationIndex = index;
            QCOMPARE(editor->NeedDoubleScale(), index > 1);
        }
        _SourceLimitationIndex = before;
    }
};

QTEST_MAIN(PreviewRoadTest)
#include "preview_road_test.moc"
