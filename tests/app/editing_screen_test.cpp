// The editing screen: load order, the detection road from a photo to a rendered result, and
// the rules that start or skip a render.
#include "app/progress.h"
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"
#include "platform/image/heic_matte_writer.h"
#include "platform/photos/image_picker.h"
#include "platform/ui/device.h"
#include "segmentation/object_detection.h"
#include "tests/support/editing_screen.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

struct Report {
    std::optional<QString> text;
    float value;
    bool withImage;
    bool locked;
};

}  // namespace

class EditingScreenTest : public QObject {
    Q_OBJECT
    QTemporaryDir bundle;
    QTemporaryDir userData;
    QTemporaryDir settings;

private slots:
    void initTestCase() {
        QVERIFY(testing_support::UseBundleWithFirstPreset(bundle.path()));
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());  // no detector network
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        InstallEngineProgress();
    }

    void loadOrderAndFirstChoices() {
        platform::Defaults::SetInteger("SOURCELIMITATION", 9);
        _CurrentParams->foreAlpha = 123;
        ViewController editor;
        QCOMPARE(_SourceLimitationIndex.load(), 5);  // clamped
        QCOMPARE(_EditorInstance.load(), static_cast<EditorLink*>(&editor));
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QCOMPARE(_CurrentParams->foreAlpha, 160.0f);  // the full reset
        QCOMPARE(editor.model().size(), size_t(4));
        const ModelParams& current = *editor.model()[MODEL_CURRENT];
        QCOMPARE(current.sharpness(), std::string("Normal"));
        QCOMPARE(current.size(), std::string("Medium"));
        QCOMPARE(current.preset().value_or(""), std::string("preset01"));
        QVERIFY(!editor.model()[MODEL_PREVIOUS]->preset());
        QCOMPARE(editor.mainViewController()->delegate(), static_cast<MainViewDelegate*>(&editor));

        editor.setFrame(QRectF(0, 0, 400, 700));
        editor.show();
        QTRY_VERIFY(editor.thumbHeight() > 0);
        QCOMPARE(editor.thumbHeight(), int(ViewController::kStripHeight) - 4);
        QCOMPARE(editor.thumbWidth(), int(float(editor.thumbHeight()) * 3 * 0.25f));
        // Without a source only the source button takes taps.
        QVERIFY(editor.sourceButton()->isEnabled());
        QVERIFY(!editor.shareButton()->isEnabled());
        QVERIFY(!editor.editmaskButton()->isEnabled());
        platform::Defaults::Remove("SOURCELIMITATION");
        _SourceLimitationIndex = 2;
        ApplySourceLimitationIndex();
    }

    void nilChoiceAndRulesThatStartNoRender() {
        ViewController editor;
        editor.imageWasChosen(platform::PlatformImage());
        QVERIFY(editor.sourceImage().isNull());
        QVERIFY(!editor.lockView()->isVisible());

        int renders = 0;
        QObject::connect(&editor, &ViewController::renderFinished, [&] { ++renders; });
        editor.assignMask(platform::PlatformImage(), false);  // handed back unchanged
        editor.alphaSlider()->setValue(_CurrentParams->foreAlpha, false);
        editor.alphaSliderChanged(editor.alphaSlider());  // the value already stored
        platform::DrainMainQueue(200);
        QCOMPARE(renders, 0);
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
    }

    void runDetectionRoad(bool withNetwork) {
        QDir net(QString(LUMETTO_BINARY_DIR) + "/test_data/ssd");
        QDir user(userData.path());
        for (const char* file : {"MobileNetSSD_deploy.prototxt", "MobileNetSSD_deploy.caffemodel"}) {
            user.remove(file);
            if (withNetwork) QVERIFY(QFile::copy(net.filePath(file), user.filePath(file)));
        }
        ViewController editor;
        editor.setFrame(QRectF(0, 0, 500, 800));
        editor.show();
        platform::DrainMainQueue(100);  // reports still posted by earlier screens
        _ProgressBase = 0;               // as at launch
        std::vector<Report> reports;
        SetProgressObserver([&](const std::optional<QString>& text, float value, bool withImage) {
            reports.push_back({text, value, withImage, editor.lockView()->isVisible()});
        });
        QSignalSpy finished(&editor, &ViewController::renderFinished);

        // The Library road: the source button, the chooser, the picked file.
        QVERIFY(testing_support::PickFromLibrary(editor, kPortrait));
        const platform::PlatformImage source = editor.sourceImage();
        QCOMPARE(source.size(), QSizeF(512, 600));
        QVERIFY(editor.lockView()->isVisible());
        QCOMPARE(editor.mainViewController()->centerImage().bitmap().cacheKey(), source.bitmap().cacheKey());
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);  // detection runs first
        // The render may have finished while the photo was waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 180000);
        SetProgressObserver(nullptr);

        // "Processing..." at 0, the boxed preview with "Masking..." at 5, "Apply effect..." at 25,
        // the render's own reports above 25 percent, then the closing report without text.
        QVERIFY(reports.size() >= 4);
        QCOMPARE(reports[0].text.value_or(""), QString("Processing..."));
        QCOMPARE(reports[0].value, 0.0f);
        auto masking = std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.withImage; });
        QVERIFY(masking != reports.end());
        QCOMPARE(masking->text.value_or(""), QString("Masking..."));
        QVERIFY(qAbs(masking->value - 0.05f) < 1e-6f);
        auto apply = std::find_if(masking, reports.end(), [](const Report& r) { return r.text == QString("Apply effect..."); });
        QVERIFY(apply != reports.end());
        QCOMPARE(apply->value, 0.25f);
        for (auto it = apply; it != reports.end(); ++it) QVERIFY(it->value >= 0.25f);
        for (auto it = reports.begin(); it != reports.end() - 1; ++it) QVERIFY(it->locked);  // up until the finish
        QVERIFY(!reports.back().text);

        QVERIFY(!editor.lockView()->isVisible());
        QCOMPARE(_ProcessPreviewState.load(), PROCESSPREVIEWSTATE_NONE);
        QVERIFY(editor.shareButton()->isEnabled());
        QVERIFY(editor.progressView()->isHidden());

        // The mask: background in the top corners; the result differs from the source there.
        const cv::Mat mask = MatFromUIImage(editor.maskImage());
        QCOMPARE(mask.cols, int(source.width()));
        if (!withNetwork) QCOMPARE(mask.at<cv::Vec4b>(0, 0)[0], uchar(255));  // the test network's "cat" box covers it
        QCOMPARE(mask.at<cv::Vec4b>(0, mask.cols - 1)[0], uchar(255));
        const cv::Mat result = MatFromUIImage(editor.mainViewController()->centerImage());
        const cv::Mat original = MatFromUIImage(source);
        QCOMPARE(result.size(), original.size());
        // Where the mask says background, the brightened, blurred background shows.
        cv::Mat background;
        cv::extractChannel(mask, background, 0);
        background = background == 255;
        QVERIFY(cv::countNonZero(background) > 0);
        cv::Mat diff;
        cv::absdiff(result, original, diff);
        QVERIFY(cv::mean(diff, background)[0] > 5.0);
        QVERIFY(!editor.model()[MODEL_CURRENT]->wasChanged());
        QCOMPARE(_Detections.size(), withNetwork ? size_t(3) : size_t(1));
    }

    void detectionRoadWithoutNetwork() { runDetectionRoad(false); }
    void detectionRoadWithTheTestNetwork() { runDetectionRoad(true); }

    void matteRoad() {
        struct Case {
            QSize photo, matte;
            bool rewrapped;
        } cases[] = {{{1000, 750}, {40, 30}, false}, {{1000, 750}, {30, 40}, true}};
        for (const Case& c : cases) {
            QImage photo(c.photo, QImage::Format_RGB888);
            photo.fill(QColor(90, 120, 150));
            QImage matte(c.matte, QImage::Format_Grayscale8);
            matte.fill(0);
            // The person in the matte's top half (portrait) or right half (landscape): both are
            // the right half of the photo once a portrait matte is turned right.
            for (int y = 0; y < matte.height(); ++y)
                for (int x = 0; x < matte.width(); ++x) {
                    const bool person = c.rewrapped ? y < matte.height() / 2 : x >= matte.width() / 2;
                    matte.scanLine(y)[x] = person ? 255 : 0;
                }
            const platform::HeicMatteFile file = platform::EncodeHeicWithPortraitMatte(photo, matte);
            QVERIFY2(!file.data.isEmpty(), file.error.c_str());
            const QString path = settings.filePath(QString("matte-%1.heic").arg(c.rewrapped));
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.data);
            out.close();

            ViewController editor;
            editor.setFrame(QRectF(0, 0, 500, 800));
            editor.show();
            QSignalSpy finished(&editor, &ViewController::renderFinished);
            QVERIFY(testing_support::PickFromLibrary(editor, path));
            QVERIFY(!SourceViewController::GetPortraitMatte().isNull());
            // The matte road sets its box, centre and brightness before the render starts.
            QCOMPARE(_Detections.size(), size_t(1));
            QCOMPARE(_Detections[0].rect, cv::Rect(170, 127, 660, 495));
            QCOMPARE(_EffectCenterX.load(), 500.0f);
            QCOMPARE(_EffectCenterY.load(), 375.0f);
            QCOMPARE(_MeanBrightness.load(), 128.0f);
            // The render may have finished while the photo was waited for.
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 120000);
            const cv::Mat mask = MatFromUIImage(editor.maskImage());
            QCOMPARE(mask.size(), cv::Size(1000, 750));
            QCOMPARE(mask.at<cv::Vec4b>(375, 900)[0], uchar(0));    // person: subject
            QCOMPARE(mask.at<cv::Vec4b>(375, 100)[0], uchar(255));  // background
            QVERIFY(!editor.lockView()->isVisible());
            QVERIFY(!editor.mainViewController()->centerImage().isNull());
        }
    }

    void reportsReachTheScreenWhoseWorkRuns() {
        // The screen made first works on a photo while a second one is up: the stage texts and
        // the bar go to the first screen's band; the second one's stays as it was shown.
        ViewController working;
        ViewController other;
        for (ViewController* editor : {&working, &other}) {
            editor->setFrame(QRectF(0, 0, 500, 800));
            editor->show();
        }
        other.ShowProgress();
        platform::DrainMainQueue(100);
        QSignalSpy finished(&working, &ViewController::renderFinished);
        QImage photo(300, 200, QImage::Format_RGB888);
        photo.fill(QColor(90, 120, 150));
        working.imageWasChosen(platform::PlatformImage(photo));
        QVERIFY(finished.wait(120000));
        platform::DrainMainQueue(100);
        QCOMPARE(working.progressText()->text(), QString("Apply effect..."));
        QCOMPARE(other.progressText()->text(), QString("Rendering..."));
        QCOMPARE(other.progressView()->progress(), 0.0);
    }

    // Masking that raises an error (here a matrix of a kind the colour conversion refuses) is
    // logged; the photo stays, all of it subject, and is rendered.
    void maskingFailureKeepsThePhoto() {
        ViewController editor;
        editor.setFrame(QRectF(0, 0, 500, 800));
        editor.show();
        QSignalSpy finished(&editor, &ViewController::renderFinished);
        QImage photo(300, 200, QImage::Format_RGB888);
        photo.fill(QColor(90, 120, 150));
        editor.imageWasChosen(platform::PlatformImage(photo));
        QVERIFY(finished.wait(120000));
        const qint64 source = editor.sourceImage().bitmap().cacheKey();

        _SegmentationMat = cv::Mat(200, 300, CV_64FC4, cv::Scalar(0));
        editor.Time01Proc();
        QVERIFY(finished.wait(120000));
        const cv::Mat mask = MatFromUIImage(editor.maskImage());
        QCOMPARE(mask.size(), cv::Size(300, 200));
        QCOMPARE(mask.at<cv::Vec4b>(100, 150)[0], uchar(0));
        QCOMPARE(editor.sourceImage().bitmap().cacheKey(), source);
        QCOMPARE(editor.mainViewController()->centerImage().size(), QSizeF(300, 200));
        QVERIFY(!editor.lockView()->isVisible());
    }
};

QTEST_MAIN(EditingScreenTest)
#include "editing_screen_test.moc"
