// The portrait camera screen over the virtual cameras: the set-up and camera access, the default
// camera and the camera switch, the buttons, interruptions and runtime errors, focus, the photo
// capture delegate, the upright redraw and the hand-back, and the Camera and Portrait roads of
// the source chooser.
#include "app/camera_view_controller.h"
#include "app/image_title.h"
#include "app/photo_capture_delegate.h"
#include "app/progress.h"
#include "app/source_limitation.h"
#include "app/source_view_controller.h"
#include "app/view_controller.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "platform/capture/virtual_camera.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/image/heic_matte_writer.h"
#include "platform/image/image_file.h"
#include "platform/photos/camera_picker.h"
#include "platform/ui/device.h"
#include "platform/ui/presentation.h"
#include "segmentation/object_detection.h"
#include "tests/support/virtual_camera_folder.h"

#include <QBuffer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <mutex>

using capture::Position;
using platform::ImageOrientation;
using platform::PlatformImage;
using testing_support::VirtualCameraFolder;

// Registering these enums lets QTest data columns and QFETCH carry them.
Q_DECLARE_METATYPE(platform::ImageOrientation)
Q_DECLARE_METATYPE(capture::Position)

namespace {

// Plain one-colour RGB32 pictures serve as the virtual cameras' photos.
QImage Filled(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A photo with a red top-left corner and a matte with a white top-left corner.
QImage MarkedPhoto(int w, int h) {
    // The blue base (40, 90, 160) has red under 200 and blue over 80, so MarkedCorner never
    // mistakes it for the red mark.
    QImage image = Filled(w, h, QColor(40, 90, 160));
    // The mark covers a quarter of each side: for 40 x 30, x 0 to 9 and y 0 to 6, since 30 / 4 is
    // 7 in integer division.
    for (int y = 0; y < h / 4; ++y)
        for (int x = 0; x < w / 4; ++x) image.setPixelColor(x, y, Qt::red);
    return image;
}
QImage MarkedMatte(int w, int h) {
    // Grayscale8 has one byte per pixel, so scanLine(y)[x] writes pixel (x, y) directly.
    QImage matte(w, h, QImage::Format_Grayscale8);
    matte.fill(0);
    for (int y = 0; y < h / 4; ++y)
        for (int x = 0; x < w / 4; ++x) matte.scanLine(y)[x] = 255;
    return matte;
}

// The corner (0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left) whose pixel is marked.
int MarkedCorner(const QImage& image, bool matte) {
    // Probes are inset one pixel from each corner, in the order top-left, top-right, bottom-right,
    // bottom-left; for 40 x 30 they are (1,1), (38,1), (38,28) and (1,28).
    const QPoint corners[] = {{1, 1}, {image.width() - 2, 1}, {image.width() - 2, image.height() - 2}, {1, image.height() - 2}};
    for (int i = 0; i < 4; ++i) {
        const QColor c = image.pixelColor(corners[i]);
        // A matte pixel counts as marked when its red is above 200, meaning white on grey; a photo
        // pixel needs high red and low blue, so neither the blue base nor grey matches; the first
        // match wins and -1 means no corner is marked.
        if (matte ? c.red() > 200 : (c.red() > 200 && c.blue() < 80)) return i;
    }
    return -1;
}

QByteArray CamerasJson(const QString& cameras, const QString& extra = {}) {
    // With an extra part it goes first: CamerasJson("X", "\"a\": 1") gives {"a": 1, "cameras":
    // [X]}, and without one it gives {"cameras": [X]}.
    return QString("{%1\"cameras\": [%2]}").arg(extra.isEmpty() ? QString() : extra + ", ", cameras).toUtf8();
}

// Keeps each photo and matte pair the screen hands back, and counts the cancels.
struct RecordingCamDelegate : AVCamDelegate {
    std::vector<std::pair<PlatformImage, PlatformImage>> made;
    int cancels = 0;
    void imageMade(const PlatformImage& image, const PlatformImage& portraitMask) override { made.emplace_back(image, portraitMask); }
    void cancelPressed() override { ++cancels; }
};

// Keeps every image the chooser hands over, null ones included.
struct RecordingSourceDelegate : SourceViewDelegate {
    std::vector<PlatformImage> images;
    void imageWasChosen(const PlatformImage& image) override { images.push_back(image); }
};

// Returns the first visible message box anywhere under the widget's window, or null when none is
// open.
QMessageBox* OpenAlert(QWidget* over) {
    for (QMessageBox* box : over->window()->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

}  // namespace

class CameraScreenTest : public QObject {
    Q_OBJECT

    ui::View* host = nullptr;
    // The defaults file lives in this directory, which goes away with the test object.
    QTemporaryDir settings;

    // Presents a screen over the host and lets its session work settle.
    QPointer<AVCamCameraViewController> openScreen(AVCamDelegate* delegate) {
        auto* screen = new AVCamCameraViewController();
        screen->setDelegate(delegate);
        ui::PresentModal(host, screen);
        // Settling right after presenting means the session set-up queued on the session queue has
        // finished before the caller reads setupResult or the buttons.
        settle(screen);
        return screen;
    }
    static void settle(AVCamCameraViewController* screen) {
        // Three rounds, each waiting for the session queue to run an empty block and then draining
        // the main queue for 10 ms, let work bounce between the two queues; a null screen skips
        // the loop.
        for (int i = 0; i < 3 && screen; ++i) {
            screen->sessionQueue().sync([] {});
            platform::DrainMainQueue(10);
        }
    }
    static std::shared_ptr<capture::VirtualDevice> camera(AVCamCameraViewController* screen) {
        // The cast gives access to the virtual device's error, interruption and subject-area
        // calls; it yields null when the current device is not a virtual one.
        return std::dynamic_pointer_cast<capture::VirtualDevice>(screen->videoDeviceInput()->device());
    }
    static QString cameraName(AVCamCameraViewController* screen) {
        const capture::DeviceInputPtr input = screen->videoDeviceInput();
        // An empty name stands for no video input, which the row with only an unspecified position
        // expects.
        return input ? QString::fromStdString(input->device()->localizedName()) : QString();
    }
    void closeAlerts() {
        // Boxes are closed one at a time with a short drain after each, so a box opened while
        // another closes is found on the next pass.
        while (QMessageBox* box = OpenAlert(host)) {
            box->close();
            platform::DrainMainQueue(5);
        }
    }

private slots:
    void initTestCase() {
        // Settings written during the tests go to a temporary file; every screen is presented over
        // one 420 x 800 portrait host.
        platform::Defaults::UseFile(settings.filePath("defaults.ini"));
        host = new ui::View(QRectF(0, 0, 420, 800));
        host->show();
    }
    void cleanupTestCase() { delete host; }
    void init() {
        // Each test starts with no recorded alert and a portrait device and status bar, which
        // handBack relies on for an initial interface orientation of 1.
        ui::ClearLastAlert();
        ui::OrientationSource::instance().setOrientation(ui::DeviceOrientationPortrait);
        ui::OrientationSource::instance().setStatusBarOrientation(1);
    }
    void cleanup() {
        // Leftover alerts are closed and the virtual camera folder deselected, so the next test
        // begins with its own folder.
        closeAlerts();
        VirtualCameraFolder::deselect();
    }

    void setUp_data() {
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<bool>("photos");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QStringList>("buttons");
        // Refused, denied and restricted access all expect this message with OK and Settings
        // buttons and no title.
        const QString permission = "Application doesn't have permission to use the camera, please change privacy settings";
        const QString back = R"({"name": "Back", "type": "wide", "position": "back"})";
        QTest::newRow("authorized") << CamerasJson(back, R"("authorization": "authorized")") << true
                                    << int(AVCamCameraViewController::SETUPRESULT_SUCCESS) << QString() << QStringList();
        QTest::newRow("asked, granted") << CamerasJson(back, R"("authorization": "notDetermined")") << true
                                        << int(AVCamCameraViewController::SETUPRESULT_SUCCESS) << QString() << QStringList();
        QTest::newRow("asked, refused") << CamerasJson(back, R"("authorization": "notDetermined", "accessAnswer": false)")
                                        << true << int(AVCamCameraViewController::SETUPRESULT_NOT_AUTHORIZED) << permission
                                        << QStringList{"OK", "Settings"};
        QTest::newRow("denied") << CamerasJson(back, R"("authorization": "denied")") << true
                                << int(AVCamCameraViewController::SETUPRESULT_NOT_AUTHORIZED) << permission
                                << QStringList{"OK", "Settings"};
        QTest::newRow("restricted") << CamerasJson(back, R"("authorization": "restricted")") << true
                                    << int(AVCamCameraViewController::SETUPRESULT_NOT_AUTHORIZED) << permission
                                    << QStringList{"OK", "Settings"};
        // An empty camera list is a configuration failure with "Unable to capture media" and only
        // an OK button.
        QTest::newRow("no camera") << CamerasJson("") << true << int(AVCamCameraViewController::SETUPRESULT_CONFIGURATION_FAILED)
                                   << QString("Unable to capture media") << QStringList{"OK"};
        // A described camera whose input cannot be made ("inputError") fails the same way.
        QTest::newRow("no input") << CamerasJson(R"({"type": "wide", "position": "back", "inputError": "busy"})") << true
                                  << int(AVCamCameraViewController::SETUPRESULT_CONFIGURATION_FAILED)
                                  << QString("Unable to capture media") << QStringList{"OK"};
    }

    void setUp() {
        QFETCH(QByteArray, description);
        QFETCH(bool, photos);
        QFETCH(int, result);
        QFETCH(QString, alert);
        QFETCH(QStringList, buttons);
        VirtualCameraFolder folder;
        // Every row sets photos to true, so the folder always holds a 64 x 48 frame, which the
        // preview must show at that size on success.
        if (photos) folder.photo("a.jpg", Filled(64, 48, Qt::gray));
        folder.describe(description);
        folder.select();
        int settingsOpened = 0;
        // Opening the system settings is replaced by a counter, so pressing Settings can be
        // checked without leaving the test.
        ui::SetApplicationSettingsOpener([&] { ++settingsOpened; });

        QPointer<AVCamCameraViewController> screen = openScreen(nullptr);
        QCOMPARE(int(screen->setupResult()), result);
        const bool success = result == AVCamCameraViewController::SETUPRESULT_SUCCESS;
        QCOMPARE(screen->isSessionRunning(), success);
        QCOMPARE(screen->session()->isRunning(), success);
        QCOMPARE(screen->photoButton()->isEnabled(), success);
        // Each row describes at most one position, so the switch button stays disabled even when
        // the set-up succeeds.
        QVERIFY(!screen->cameraButton()->isEnabled());  // one position only
        QVERIFY(screen->doneButton()->isEnabled());
        QCOMPARE(ui::LastAlert().message, alert);
        QCOMPARE(ui::LastAlert().buttons, buttons);
        QCOMPARE(ui::LastAlert().title, QString());
        if (buttons.contains("Settings")) {
            QMessageBox* box = OpenAlert(host);
            QVERIFY(box);
            // Pressing Settings in the open alert must call the opener exactly once.
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "Settings") b->click();
            QTRY_COMPARE(settingsOpened, 1);
        }
        if (success) QTRY_VERIFY(screen->previewView()->videoPreviewLayer()->shownFrame().size() == QSize(64, 48));
        ui::SetApplicationSettingsOpener({});
        closeAlerts();
        // Done dismisses and deletes the screen, so the QPointer becomes null.
        screen->doneButtonPressed();
        QTRY_VERIFY(screen.isNull());
    }

    void defaultCameraAndSwitch_data() {
        QTest::addColumn<QString>("cameras");
        QTest::addColumn<QStringList>("visited");  // the first camera, then after each switch
        const QString bd = R"({"name": "BD", "type": "dual", "position": "back"})";
        const QString bw = R"({"name": "BW", "type": "wide", "position": "back"})";
        const QString fw = R"({"name": "FW", "type": "wide", "position": "front"})";
        const QString ft = R"({"name": "FT", "type": "trueDepth", "position": "front"})";
        const QString uw = R"({"name": "UW", "type": "wide", "position": "unspecified"})";
        // A dual back camera is chosen over a wide one and a TrueDepth front one over a wide front
        // one, whatever order the cameras are listed in; each switch alternates position.
        QTest::newRow("dual first, TrueDepth front") << QStringList{fw, bw, ft, bd}.join(",") << QStringList{"BD", "FT", "BD"};
        QTest::newRow("no dual, no TrueDepth") << QStringList{fw, bw}.join(",") << QStringList{"BW", "FW", "BW"};
        // With only front cameras the first choice is the wide one even though a TrueDepth one is
        // listed first, and the switch lands on the wide one again.
        QTest::newRow("front only") << QStringList{ft, fw}.join(",") << QStringList{"FW", "FW"};
        QTest::newRow("back only") << QStringList{bw, bd}.join(",") << QStringList{"BD", "BD"};
        // Without a wide front camera the switch goes to the TrueDepth one.
        QTest::newRow("no wide front, TrueDepth listed") << QStringList{bw, ft}.join(",") << QStringList{"BW", "FT", "BW"};
        // A camera with an unspecified position is never picked, so there is no input, the name is
        // empty and the set-up fails.
        QTest::newRow("unspecified position is not chosen") << QStringList{uw}.join(",") << QStringList{""};
    }

    void defaultCameraAndSwitch() {
        QFETCH(QString, cameras);
        QFETCH(QStringList, visited);
        VirtualCameraFolder folder;
        folder.photo("a.jpg", Filled(32, 24, Qt::gray));
        folder.describe(CamerasJson(cameras));
        folder.select();
        QPointer<AVCamCameraViewController> screen = openScreen(nullptr);
        QCOMPARE(cameraName(screen), visited.front());
        if (visited.front().isEmpty()) {
            QCOMPARE(int(screen->setupResult()), int(AVCamCameraViewController::SETUPRESULT_CONFIGURATION_FAILED));
        } else {
            // The switch button is enabled only when discovery finds more than one distinct
            // position.
            const bool twoPositions = screen->videoDeviceDiscoverySession()->uniqueDevicePositionsCount() > 1;
            QCOMPARE(screen->cameraButton()->isEnabled(), twoPositions);
            for (int i = 1; i < visited.size(); ++i) {
                // Right after changeCamera all three buttons are disabled, before the session
                // queue has done the switch; they come back once settle has let it finish.
                screen->changeCamera();
                // Every button waits for the switch.
                QVERIFY(!screen->cameraButton()->isEnabled());
                QVERIFY(!screen->photoButton()->isEnabled());
                QVERIFY(!screen->doneButton()->isEnabled());
                settle(screen);
                QCOMPARE(cameraName(screen), visited[i]);
                QVERIFY(screen->cameraButton()->isEnabled());
                QVERIFY(screen->photoButton()->isEnabled());
                QVERIFY(screen->doneButton()->isEnabled());
                QVERIFY(screen->session()->isRunning());
                // After each switch the session's video input must be the very input the
                // controller holds.
                QCOMPARE(screen->session()->videoInput(), screen->videoDeviceInput());
            }
        }
        closeAlerts();
        screen->doneButtonPressed();
        QTRY_VERIFY(screen.isNull());
    }

    void interruptionsAndRuntimeErrors() {
        VirtualCameraFolder folder;
        folder.photo("a.jpg", Filled(32, 24, Qt::gray));
        folder.describe(CamerasJson(R"({"type": "wide", "position": "back"}, {"type": "wide", "position": "front"})"));
        folder.select();
        QPointer<AVCamCameraViewController> screen = openScreen(nullptr);
        auto device = camera(screen);
        QVERIFY(screen->cameraButton()->isEnabled());

        // Media services reset while running: the session starts again without a word.
        ui::ClearLastAlert();
        // A media-services reset restarts the session with no alert and no resume button.
        device->failWithError(capture::kErrorMediaServicesWereReset, "media services were reset");
        settle(screen);
        QVERIFY(screen->session()->isRunning());
        QVERIFY(screen->isSessionRunning());
        QVERIFY(!screen->resumeButton()->isVisible());
        // Any other error: the resume button, which starts the session again.
        device->failWithError(-11800, "unknown");
        settle(screen);
        QVERIFY(!screen->session()->isRunning());
        QVERIFY(screen->resumeButton()->isVisible());
        QTest::mouseClick(screen->resumeButton(), Qt::LeftButton);
        settle(screen);
        QVERIFY(screen->session()->isRunning());
        QVERIFY(!screen->resumeButton()->isVisible());
        QCOMPARE(ui::LastAlert().message, QString());

        // Another program takes the camera: the resume button fades in and the buttons follow
        // the stopped session; a resume while the camera is taken cannot succeed.
        device->setInUseByAnotherClient(true);
        settle(screen);
        QVERIFY(screen->resumeButton()->isVisible());
        QTRY_COMPARE(screen->resumeButton()->alpha(), 1.0);
        QVERIFY(!screen->cameraButton()->isEnabled());
        QVERIFY(!screen->photoButton()->isEnabled());
        QVERIFY(screen->doneButton()->isEnabled());
        // A resume pressed while the camera is still taken cannot start the session and raises the
        // "Unable to resume" alert titled AVCam.
        QTest::mouseClick(screen->resumeButton(), Qt::LeftButton);
        settle(screen);
        QCOMPARE(ui::LastAlert().title, QString("AVCam"));
        QCOMPARE(ui::LastAlert().message, QString("Unable to resume"));
        QCOMPARE(ui::LastAlert().buttons, QStringList{"OK"});
        closeAlerts();
        // Once the camera is released the session runs again by itself and the resume button goes
        // away without a press.
        device->setInUseByAnotherClient(false);
        settle(screen);
        QTRY_VERIFY(!screen->resumeButton()->isVisible());
        QVERIFY(screen->session()->isRunning());
        QVERIFY(screen->photoButton()->isEnabled());

        // The other reasons.
        const struct {
            int reason;
            bool resume, label;
        } reasons[] = {{2, true, false}, {4, false, true}, {1, false, false}, {5, false, false}};
        for (const auto& r : reasons) {
            device->interrupt(r.reason);
            settle(screen);
            QCOMPARE(screen->resumeButton()->isVisible(), r.resume);
            QCOMPARE(screen->cameraUnavailableLabel()->isVisible(), r.label);
            // Each interruption is ended and the session seen running again before the next reason
            // is tried.
            device->endInterruption();
            settle(screen);
            QTRY_VERIFY(!screen->resumeButton()->isVisible());
            QTRY_VERIFY(!screen->cameraUnavailableLabel()->isVisible());
            QVERIFY(screen->session()->isRunning());
        }

        // The screen going stops the session and its observations: the camera's events reach
        // nothing any more.
        screen->doneButtonPressed();
        QTRY_VERIFY(screen.isNull());
        // The test passes only if this error, raised after the controller is deleted, reaches
        // nothing and fails nothing.
        device->failWithError(-11800, "after the screen went");
        platform::DrainMainQueue(20);
    }

    void focusFollowsTheCurrentCamera() {
        // Each case turns off one capability of a back wide camera; "lockable": false also removes
        // both points of interest.
        const struct {
            const char* camera;
            bool focusPoint, exposurePoint, lockable;
        } cases[] = {{R"({"type": "wide", "position": "back"})", true, true, true},
                     {R"({"type": "wide", "position": "back", "focusPoint": false})", false, true, true},
                     {R"({"type": "wide", "position": "back", "exposurePoint": false})", true, false, true},
                     {R"({"type": "wide", "position": "back", "lockable": false})", false, false, false}};
        for (const auto& c : cases) {
            VirtualCameraFolder folder;
            folder.photo("a.jpg", Filled(40, 30, Qt::gray));
            folder.describe(CamerasJson(c.camera));
            folder.select();
            QPointer<AVCamCameraViewController> screen = openScreen(nullptr);
            const capture::DevicePtr device = screen->videoDeviceInput()->device();
            capture::VideoPreviewLayer* layer = screen->previewView()->videoPreviewLayer();
            QTRY_VERIFY(!layer->shownFrame().isNull());
            const QRectF shown = layer->frameRect();
            // Portrait preview: the picture's top-left is the camera's (0, 1), its top-right (0, 0).
            QCOMPARE(layer->captureDevicePointOfInterestForPoint(shown.topLeft()), QPointF(0, 1));
            QCOMPARE(layer->captureDevicePointOfInterestForPoint(shown.topRight()), QPointF(0, 0));
            // A tap a quarter in from the left, at the top: the camera's (0, 0.75).
            screen->focusAndExposeTap(QPointF(shown.left() + shown.width() / 4, shown.top()));
            settle(screen);
            const QPointF tapped(0, 0.75), middle(0.5, 0.5);
            // A camera without a focus point keeps the middle (0.5, 0.5) and continuous autofocus;
            // exposure follows the same rule.
            QCOMPARE(device->focusPointOfInterest(), c.focusPoint ? tapped : middle);
            QCOMPARE(device->focusMode(), c.focusPoint ? capture::FocusMode::AutoFocus : capture::FocusMode::ContinuousAutoFocus);
            QCOMPARE(device->exposurePointOfInterest(), c.exposurePoint ? tapped : middle);
            QCOMPARE(device->exposureMode(),
                     c.exposurePoint ? capture::ExposureMode::AutoExpose : capture::ExposureMode::ContinuousAutoExposure);
            // Subject-area monitoring is switched on by the tap only when the camera is lockable.
            QCOMPARE(device->isSubjectAreaChangeMonitoringEnabled(), c.lockable);
            // The subject area changes: back to continuous at the middle, no more monitoring.
            std::dynamic_pointer_cast<capture::VirtualDevice>(device)->changeSubjectArea();
            settle(screen);
            QCOMPARE(device->focusPointOfInterest(), middle);
            QCOMPARE(device->focusMode(), capture::FocusMode::ContinuousAutoFocus);
            QCOMPARE(device->exposureMode(), capture::ExposureMode::ContinuousAutoExposure);
            QVERIFY(!device->isSubjectAreaChangeMonitoringEnabled());
            screen->doneButtonPressed();
            QTRY_VERIFY(screen.isNull());
        }
    }

    void orientationTable_data() {
        QTest::addColumn<int>("device");
        QTest::addColumn<capture::Position>("position");
        QTest::addColumn<ImageOrientation>("photo");
        QTest::addColumn<ImageOrientation>("matte");
        // RightMirrored is only a marker: the rows that keep it show the orientations for which
        // the decoder's value passes through unchanged.
        const ImageOrientation asDecoded = ImageOrientation::RightMirrored;  // what the decoder said
        // Upside down turns photo and matte opposite ways, Left for the photo and Right for the
        // matte, for both cameras.
        QTest::newRow("upside down, back") << 2 << Position::Back << ImageOrientation::Left << ImageOrientation::Right;
        QTest::newRow("upside down, front") << 2 << Position::Front << ImageOrientation::Left << ImageOrientation::Right;
        // Landscape left gives Up at the back and Down at the front, and landscape right the
        // reverse; photo and matte agree in these rows.
        QTest::newRow("landscape left, back") << 3 << Position::Back << ImageOrientation::Up << ImageOrientation::Up;
        QTest::newRow("landscape left, front") << 3 << Position::Front << ImageOrientation::Down << ImageOrientation::Down;
        QTest::newRow("landscape right, back") << 4 << Position::Back << ImageOrientation::Down << ImageOrientation::Down;
        QTest::newRow("landscape right, front") << 4 << Position::Front << ImageOrientation::Up << ImageOrientation::Up;
        // Device orientations 0, 1, 5 and 6 keep whatever the decoder reported, for photo and
        // matte alike.
        for (int d : {0, 1, 5, 6})
            QTest::newRow(qPrintable(QString("device %1 keeps the decoded").arg(d))) << d << Position::Back << asDecoded << asDecoded;
    }

    void orientationTable() {
        QFETCH(int, device);
        QFETCH(capture::Position, position);
        QFETCH(ImageOrientation, photo);
        QFETCH(ImageOrientation, matte);
        const ImageOrientation decoded = ImageOrientation::RightMirrored;
        // The third argument picks the matte's orientation when true and the photo's when false.
        QCOMPARE(AVCamCameraViewController::OrientationForCapturedImage(device, position, false, decoded), photo);
        QCOMPARE(AVCamCameraViewController::OrientationForCapturedImage(device, position, true, decoded), matte);
    }

    void normalizedOrientation_data() {
        QTest::addColumn<ImageOrientation>("orientation");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("corner");  // where the bitmap's top-left pixel lands
        QTest::newRow("up") << ImageOrientation::Up << QSize(4, 2) << 0;
        QTest::newRow("down") << ImageOrientation::Down << QSize(4, 2) << 2;
        QTest::newRow("left") << ImageOrientation::Left << QSize(2, 4) << 3;
        QTest::newRow("right") << ImageOrientation::Right << QSize(2, 4) << 1;
        QTest::newRow("up mirrored") << ImageOrientation::UpMirrored << QSize(4, 2) << 1;
        QTest::newRow("down mirrored") << ImageOrientation::DownMirrored << QSize(4, 2) << 3;
        QTest::newRow("left mirrored") << ImageOrientation::LeftMirrored << QSize(2, 4) << 0;
        QTest::newRow("right mirrored") << ImageOrientation::RightMirrored << QSize(2, 4) << 2;
    }

    void normalizedOrientation() {
        QFETCH(ImageOrientation, orientation);
        QFETCH(QSize, size);
        QFETCH(int, corner);
        // A 4 x 2 bitmap with only its top-left pixel white; the redraw must land that pixel in
        // the expected corner.
        QImage bitmap(4, 2, QImage::Format_RGB32);
        bitmap.fill(Qt::black);
        bitmap.setPixelColor(0, 0, Qt::white);
        const PlatformImage image(bitmap, 1.0, orientation);
        const PlatformImage upright = AVCamCameraViewController::ImageWithNormalizedOrientation(image);
        QCOMPARE(upright.orientation(), ImageOrientation::Up);
        QCOMPARE(upright.scale(), 1.0);
        // Left and Right orientations swap the sides, so the upright bitmap is 2 x 4.
        QCOMPARE(upright.bitmap().size(), size);
        QCOMPARE(upright.size(), QSizeF(image.size()));
        // The corners are numbered as in MarkedCorner: top-left, top-right, bottom-right,
        // bottom-left.
        const QPoint corners[] = {{0, 0}, {size.width() - 1, 0}, {size.width() - 1, size.height() - 1}, {0, size.height() - 1}};
        for (int i = 0; i < 4; ++i) QCOMPARE(upright.bitmap().pixelColor(corners[i]) == Qt::white, i == corner);
        // For Up the same cache key shows the original bitmap is handed back without a redraw.
        if (orientation == ImageOrientation::Up) QCOMPARE(upright.bitmap().cacheKey(), image.bitmap().cacheKey());
        // An image of scale 2 comes back at its size in points.
        const PlatformImage retina(bitmap.scaled(8, 4), 2.0, ImageOrientation::Right);
        QCOMPARE(AVCamCameraViewController::ImageWithNormalizedOrientation(retina).bitmap().size(), QSize(2, 4));
    }

    void photoCaptureDelegate() {
        struct Calls {
            int animation = 0, completions = 0;
            std::vector<bool> live, processing;
        };
        // The four callbacks count the shutter animation, record live-photo and processing flags,
        // and count completions.
        auto make = [](Calls& calls) {
            return std::make_shared<AVCamPhotoCaptureDelegate>(
                capture::PhotoSettings::photoSettings(), [&] { ++calls.animation; }, [&](bool on) { calls.live.push_back(on); },
                [&](AVCamPhotoCaptureDelegate*) { ++calls.completions; }, [&](bool on) { calls.processing.push_back(on); });
        };
        // A live photo is announced only when the movie size has a height: flatMovie (1920 x 0)
        // announces none and movie (1920 x 1080) does.
        const capture::ResolvedPhotoSettings still{1, QSize(0, 0)}, flatMovie{1, QSize(1920, 0)}, movie{1, QSize(1920, 1080)};
        const capture::CaptureError failure{-11800, "failed"};

        // A photo with a matte: the matte is kept as HEIF data, turned like the photo.
        {
            Calls calls;
            auto d = make(calls);
            d->willBeginCapture(flatMovie);
            d->willCapturePhoto(still);
            // The photo carries orientation 6, and the 40 x 30 matte is marked at its top-left.
            const capture::CapturePhoto photo("photo bytes", 6, capture::PortraitEffectsMatte(MarkedMatte(40, 30)));
            d->didFinishProcessingPhoto(&photo, nullptr);
            d->didFinishCapture(still, nullptr);
            QCOMPARE(calls.animation, 1);
            QVERIFY(calls.live.empty());  // zero height: no live photo
            // The processing callback is called once, with false, when processing ends.
            QCOMPARE(calls.processing, std::vector<bool>{false});
            QCOMPARE(calls.completions, 1);
            QCOMPARE(d->photoData(), QByteArray("photo bytes"));
            const platform::ImageReadResult matte = platform::ReadImageData(d->portraitEffectsMatteData());
            QVERIFY2(!matte.image.isNull(), matte.error.c_str());
            // Orientation 6 turns the matte right, so 40 x 30 reads back as 30 x 40 with the mark
            // moved from the top-left to the top-right.
            QCOMPARE(matte.image.size(), QSizeF(30, 40));                 // turned right, as EXIF 6 shows it
            QCOMPARE(MarkedCorner(matte.image.uprightBitmap(), true), 1);  // top-left went top-right
        }
        // No matte; a live-photo movie announced and recorded.
        {
            Calls calls;
            auto d = make(calls);
            d->willBeginCapture(movie);
            const capture::CapturePhoto photo("photo bytes", 1, std::nullopt);
            d->didFinishProcessingPhoto(&photo, nullptr);
            d->didFinishRecordingLivePhotoMovie("movie.mov", movie);
            // A failed movie file still lets the capture finish: live goes true then false and the
            // completion runs once.
            d->didFinishProcessingLivePhotoToMovieFile("movie.mov", movie, &failure);
            d->didFinishCapture(still, nullptr);
            QCOMPARE(calls.live, (std::vector<bool>{true, false}));
            QVERIFY(d->portraitEffectsMatteData().isEmpty());
            QCOMPARE(calls.completions, 1);
        }
        // The photo failed, or nothing was processed: no data, the completion still runs once.
        for (bool processed : {true, false}) {
            Calls calls;
            auto d = make(calls);
            if (processed) d->didFinishProcessingPhoto(nullptr, &failure);
            d->didFinishCapture(still, processed ? &failure : nullptr);
            QCOMPARE(calls.processing, processed ? std::vector<bool>{false} : std::vector<bool>{});
            QVERIFY(d->photoData().isEmpty());
            QVERIFY(d->portraitEffectsMatteData().isEmpty());
            QCOMPARE(calls.completions, 1);
        }
    }

    void handBack_data() {
        QTest::addColumn<int>("device");
        QTest::addColumn<capture::Position>("position");
        QTest::addColumn<QSize>("photoSize");
        QTest::addColumn<int>("photoCorner");
        QTest::addColumn<int>("matteCorner");
        // Photo and matte are 40 x 30 bitmaps marked at their top-left.
        QTest::newRow("portrait") << 1 << Position::Back << QSize(40, 30) << 0 << 0;
        QTest::newRow("unknown, portrait appearance") << 0 << Position::Back << QSize(40, 30) << 0 << 0;
        // Upside down gives a 30 x 40 photo marked at the bottom-left and a matte marked at the
        // top-right, matching the opposite turns in the orientation table.
        QTest::newRow("upside down") << 2 << Position::Back << QSize(30, 40) << 3 << 1;
        QTest::newRow("landscape left, back") << 3 << Position::Back << QSize(40, 30) << 0 << 0;
        // Landscape left with the front camera turns both by half a turn, so both marks end at the
        // bottom-right.
        QTest::newRow("landscape left, front") << 3 << Position::Front << QSize(40, 30) << 2 << 2;
    }

    void handBack() {
        QFETCH(int, device);
        QFETCH(capture::Position, position);
        QFETCH(QSize, photoSize);
        QFETCH(int, photoCorner);
        QFETCH(int, matteCorner);
        VirtualCameraFolder folder;
        folder.photo("a.jpg", MarkedPhoto(40, 30), MarkedMatte(40, 30));
        folder.describe(CamerasJson(position == Position::Front ? R"({"type": "wide", "position": "front"})"
                                                                : R"({"type": "dual", "position": "back"})"));
        folder.select();
        RecordingCamDelegate delegate;
        QPointer<AVCamCameraViewController> screen = openScreen(&delegate);
        // The screen opened while init had the device in portrait, so its initial interface
        // orientation is 1.
        QCOMPARE(screen->initialInterfaceOrientation(), int64_t(1));
        // The folder holds a matte, so matte delivery is enabled on the photo output.
        QVERIFY(screen->photoOutput()->isPortraitEffectsMatteDeliveryEnabled());
        // The device is turned after opening; the capture must use the orientation at capture
        // time.
        ui::OrientationSource::instance().setOrientation(device);
        QSignalSpy delivered(screen.data(), &AVCamCameraViewController::photoDelivered);
        QTest::mouseClick(screen->photoButton(), Qt::LeftButton);
        QTRY_COMPARE(delegate.made.size(), size_t(1));
        QCOMPARE(delivered.size(), 1);
        const auto& [photo, matte] = delegate.made.front();
        QCOMPARE(photo.orientation(), ImageOrientation::Up);
        QCOMPARE(photo.scale(), 1.0);
        QCOMPARE(photo.bitmap().size(), photoSize);
        QCOMPARE(MarkedCorner(photo.bitmap(), false), photoCorner);
        QVERIFY(!matte.isNull());
        QCOMPARE(matte.orientation(), ImageOrientation::Up);
        QCOMPARE(MarkedCorner(matte.bitmap(), true), matteCorner);
        // After handing back, the screen dismisses itself.
        QTRY_VERIFY(screen.isNull());  // the screen dismissed itself
    }

    void oneHandBackPerScreen() {
        VirtualCameraFolder folder;
        folder.photo("a.jpg", MarkedPhoto(40, 30));
        folder.photo("b.jpg", Filled(20, 20, Qt::green));
        folder.select();
        RecordingCamDelegate delegate;
        QPointer<AVCamCameraViewController> screen = openScreen(&delegate);
        QVERIFY(!screen->photoOutput()->isPortraitEffectsMatteDeliveryEnabled());  // no mattes in the folder
        // Two photos under way at once: the photo button stays enabled.
        screen->capturePhoto();
        QVERIFY(screen->photoButton()->isEnabled());
        screen->capturePhoto();
        QTRY_VERIFY(screen.isNull());
        // The extra drain gives a late second hand-back time to arrive; only the first, the 40 x
        // 30 photo without a matte, may reach the delegate.
        platform::DrainMainQueue(100);
        QCOMPARE(delegate.made.size(), size_t(1));
        QCOMPARE(delegate.made[0].first.bitmap().size(), QSize(40, 30));
        QVERIFY(delegate.made[0].second.isNull());  // no matte
        QCOMPARE(delegate.cancels, 0);

        // Done: the cancel reaches the delegate, then the screen goes; without a delegate it
        // simply goes. A photo that fails hands back nothing and the screen stays.
        for (AVCamDelegate* d : {static_cast<AVCamDelegate*>(&delegate), static_cast<AVCamDelegate*>(nullptr)}) {
            QPointer<AVCamCameraViewController> again = openScreen(d);
            QTest::mouseClick(again->doneButton(), Qt::LeftButton);
            QTRY_VERIFY(again.isNull());
        }
        QCOMPARE(delegate.cancels, 1);
        QPointer<AVCamCameraViewController> failing = openScreen(&delegate);
        // The session is stopped on its own queue, so the capture that follows fails.
        failing->sessionQueue().sync([&] { failing->session()->stopRunning(); });
        failing->capturePhoto();
        // The capture is over once no in-progress capture delegates remain; the screen must then
        // still be up with nothing new handed back.
        QTRY_COMPARE(failing->inProgressPhotoCaptureDelegatesCount(), size_t(0));
        settle(failing);
        QVERIFY(!failing.isNull());
        QCOMPARE(delegate.made.size(), size_t(1));
        failing->doneButtonPressed();
        QTRY_VERIFY(failing.isNull());
    }

    void chooserRoads() {
        RecordingSourceDelegate receiver;
        // A chooser shown once its "Portrait" row has the camera's answer.
        auto presentChooser = [&] {
            ui::SetIdiom(ui::Idiom::Phone);
            auto* chooser = new SourceViewController();
            chooser->setDelegate(&receiver);
            // The spy exists before presenting, so an answer given during presentation is not
            // missed.
            QSignalSpy answered(chooser, &SourceViewController::portraitRowAnswered);
            ui::PresentSemiModal(host, chooser);
            // A missing answer is only a warning here; the checks that follow fail on their own.
            if (!QTest::qWaitFor([&] { return !answered.isEmpty(); }))
                qWarning("the chooser had no answer for its Portrait row");
            return QPointer<SourceViewController>(chooser);
        };

        // A camera without mattes: Camera on, Portrait off.
        {
            VirtualCameraFolder folder;
            folder.photo("a.jpg", MarkedPhoto(40, 30));
            folder.select();
            QPointer<SourceViewController> chooser = presentChooser();
            QTRY_VERIFY(chooser->isVisible());
            QVERIFY(chooser->CameraButton()->isEnabled());
            QVERIFY(!chooser->PortraitButton()->isEnabled());
            QVERIFY(!IsPortraitMatteCaptureSupported());

            // The Camera road: the capture dialog over the same camera; the photo comes without a matte.
            _StoredPortraitMatte = PlatformImage(MarkedMatte(8, 8));
            chooser->pressCamera();
            photos::CameraCaptureDialog* dialog = nullptr;
            // The capture dialog is looked for under the host's window and must be visible before
            // its buttons are used.
            QTRY_VERIFY((dialog = host->window()->findChild<photos::CameraCaptureDialog*>()) && dialog->isVisible());
            QTRY_VERIFY(dialog->takeButton()->isEnabled());
            QTest::mouseClick(dialog->takeButton(), Qt::LeftButton);
            QTRY_VERIFY(chooser.isNull());
            QCOMPARE(receiver.images.size(), size_t(1));
            QCOMPARE(receiver.images[0].size(), QSizeF(40, 30));
            QVERIFY(SourceViewController::GetPortraitMatte().isNull());
            QTRY_VERIFY(!host->window()->findChild<photos::CameraCaptureDialog*>());

            // Its Cancel hands over nothing.
            chooser = presentChooser();
            chooser->pressCamera();
            QTRY_VERIFY((dialog = host->window()->findChild<photos::CameraCaptureDialog*>()) && dialog->isVisible());
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
            QTRY_VERIFY(chooser.isNull());
            // Cancel closes the chooser without handing over a second image.
            QCOMPARE(receiver.images.size(), size_t(1));
        }

        // A camera with mattes: Portrait on; its screen hands back the photo and the matte.
        {
            VirtualCameraFolder folder;
            folder.photo("a.jpg", MarkedPhoto(40, 30), MarkedMatte(40, 30));
            folder.select();
            QPointer<SourceViewController> chooser = presentChooser();
            QTRY_VERIFY(chooser->isVisible());
            QVERIFY(chooser->PortraitButton()->isEnabled());
            chooser->pressPortrait();
            AVCamCameraViewController* screen = nullptr;
            QTRY_VERIFY((screen = host->window()->findChild<AVCamCameraViewController*>()) && screen->isVisible());
            // The chooser itself is the portrait screen's delegate, so the photo and matte come
            // back through it.
            QCOMPARE(screen->delegate(), static_cast<AVCamDelegate*>(chooser.data()));
            QTRY_VERIFY(screen->photoButton()->isEnabled());
            QTest::mouseClick(screen->photoButton(), Qt::LeftButton);
            QTRY_VERIFY(chooser.isNull());
            QTRY_VERIFY(!host->window()->findChild<AVCamCameraViewController*>());
            QCOMPARE(receiver.images.size(), size_t(2));
            // The chooser keeps the 40 x 30 photo and matte as the stored source.
            QCOMPARE(SourceViewController::GetStored().size(), QSizeF(40, 30));
            QCOMPARE(SourceViewController::GetPortraitMatte().size(), QSizeF(40, 30));
        }

        // A photo that does not decode: nothing is handed over, and the stored photo and matte
        // still belong to the current source.
        {
            VirtualCameraFolder folder;
            // The cache keys of the stored photo and matte are taken before a capture that cannot
            // decode, to show they are left untouched.
            const qint64 photoKey = _StoredSourceImage.bitmap().cacheKey();
            const qint64 matteKey = _StoredPortraitMatte.bitmap().cacheKey();
            folder.write("a.jpg", "not a picture");
            // A matte file is saved beside the undecodable photo.
            MarkedMatte(40, 30).save(QDir(folder.path()).filePath("a-matte.png"));
            folder.select();
            QPointer<SourceViewController> chooser = presentChooser();
            QTRY_VERIFY(chooser->isVisible());
            chooser->pressPortrait();
            AVCamCameraViewController* screen = nullptr;
            QTRY_VERIFY((screen = host->window()->findChild<AVCamCameraViewController*>()) && screen->isVisible());
            QTRY_VERIFY(screen->photoButton()->isEnabled());
            QTest::mouseClick(screen->photoButton(), Qt::LeftButton);
            QTRY_VERIFY(chooser.isNull());
            QCOMPARE(receiver.images.size(), size_t(3));
            // The receiver is still called, but with a null image.
            QVERIFY(receiver.images.back().isNull());
            QCOMPARE(_StoredSourceImage.bitmap().cacheKey(), photoKey);
            QCOMPARE(_StoredPortraitMatte.bitmap().cacheKey(), matteKey);
        }
        ui::SetIdiom(ui::Idiom::Pad);
    }

    void chooserAsksAboutMattesOnceAndOffTheMainThread() {
        // A camera whose photos are HEIC files: a.heic holds no matte (it is not even a HEIC),
        // b.heic does. Opening the chooser twice reads each file once, never on the main thread,
        // and the "Portrait" row comes on with the answer.
        VirtualCameraFolder folder;
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        MarkedPhoto(40, 30).save(&buffer, "JPEG");
        // a.heic holds JPEG bytes, so its probe finds no matte, while b.heic is encoded with one.
        folder.write("a.heic", jpeg);
        folder.write("b.heic", platform::EncodeHeicWithPortraitMatte(MarkedPhoto(40, 30), MarkedMatte(40, 30)).data);
        folder.select();
        std::mutex mutex;
        QStringList reads;
        int readsOnTheMainThread = 0;
        // The observer runs on the probing thread, so the mutex guards the list and the counter
        // the main thread reads.
        capture::SetMatteProbeObserverForTesting([&](const QString& path) {
            std::lock_guard<std::mutex> lock(mutex);
            reads << QFileInfo(path).fileName();
            if (platform::IsMainThread()) ++readsOnTheMainThread;
        });
        auto openAndClose = [&] {
            ui::SetIdiom(ui::Idiom::Phone);
            QPointer<SourceViewController> chooser = new SourceViewController();
            QSignalSpy answered(chooser.data(), &SourceViewController::portraitRowAnswered);
            ui::PresentSemiModal(host, chooser);
            // The Portrait row is off until the answer arrives, and the answer is true because
            // b.heic has a matte.
            QVERIFY(!chooser->PortraitButton()->isEnabled());  // until the answer
            QTRY_COMPARE(answered.size(), 1);
            QCOMPARE(answered[0][0].toBool(), true);
            QVERIFY(chooser->PortraitButton()->isEnabled());
            QTest::mouseClick(chooser->CancelButton(), Qt::LeftButton);
            QTRY_VERIFY(chooser.isNull());
        };
        // Two openings must read each file only once.
        for (int i = 0; i < 2; ++i) openAndClose();
        {
            std::lock_guard<std::mutex> lock(mutex);
            QCOMPARE(reads, (QStringList{"a.heic", "b.heic"}));
        }
        // A file changed since is read again.
        folder.write("b.heic", platform::EncodeHeicWithPortraitMatte(MarkedPhoto(80, 60), MarkedMatte(80, 60)).data);
        openAndClose();
        capture::SetMatteProbeObserverForTesting(nullptr);
        QCOMPARE(reads, (QStringList{"a.heic", "b.heic", "b.heic"}));
        QCOMPARE(readsOnTheMainThread, 0);
        ui::SetIdiom(ui::Idiom::Pad);
    }

    void portraitPhotoTakesTheMatteRoad() {
        QTemporaryDir bundle, userData;
        // The bundle holds nothing but one preset file.
        QDir(bundle.path()).mkpath("Presets");
        QFile preset(bundle.path() + "/Presets/preset01.json");
        QVERIFY(preset.open(QIODevice::WriteOnly));
        preset.write(R"({"BlurType": "Blur", "back_brightness": 20})");
        preset.close();
        platform::Bundle::SetResourceRoot(bundle.path().toStdString());
        platform::Bundle::SetUserDataFolder(userData.path().toStdString());  // no detector network
        InstallEngineProgress();

        // The person is the right half of the photo.
        VirtualCameraFolder folder;
        // The 40 x 30 matte is white over its right half (x 20 to 39), smaller than the 1000 x 750
        // photo it belongs to.
        QImage matte(40, 30, QImage::Format_Grayscale8);
        matte.fill(0);
        for (int y = 0; y < 30; ++y)
            for (int x = 20; x < 40; ++x) matte.scanLine(y)[x] = 255;
        folder.photo("portrait.jpg", Filled(1000, 750, QColor(90, 120, 150)), matte);
        folder.select();

        ViewController editor;
        editor.setFrame(QRectF(0, 0, 500, 800));
        editor.show();
        QSignalSpy finished(&editor, &ViewController::renderFinished);
        ui::SetIdiom(ui::Idiom::Phone);
        editor.showSource();
        auto* chooser = editor.findChild<SourceViewController*>();
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->PortraitButton()->isEnabled());
        QTest::mouseClick(chooser->PortraitButton(), Qt::LeftButton);
        AVCamCameraViewController* screen = nullptr;
        QTRY_VERIFY((screen = editor.window()->findChild<AVCamCameraViewController*>()) && screen->isVisible());
        QTRY_VERIFY(screen->photoButton()->isEnabled());
        QTest::mouseClick(screen->photoButton(), Qt::LeftButton);
        QTRY_VERIFY(!editor.sourceImage().isNull());
        ui::SetIdiom(ui::Idiom::Pad);
        QCOMPARE(editor.sourceImage().size(), QSizeF(1000, 750));
        QCOMPARE(_Detections.size(), size_t(1));
        // With the matte road the photo gets one box, whose numbers are 17% and 66% of the sides:
        // 0.17 × 1000 = 170, 0.17 × 750 = 127.5 → 127, 0.66 × 1000 = 660, 0.66 × 750 = 495.
        QCOMPARE(_Detections[0].rect, cv::Rect(170, 127, 660, 495));
        QCOMPARE(_MeanBrightness.load(), 128.0f);
        // The render may have finished while the photo was waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 120000);
        const cv::Mat mask = MatFromUIImage(editor.maskImage());
        QCOMPARE(mask.size(), cv::Size(1000, 750));
        // Column 900 lies in the right half, the person in the matte, so it is subject (0); column
        // 100 is background (255).
        QCOMPARE(mask.at<cv::Vec4b>(375, 900)[0], uchar(0));    // person: subject
        QCOMPARE(mask.at<cv::Vec4b>(375, 100)[0], uchar(255));  // background
        QTRY_VERIFY(!editor.window()->findChild<AVCamCameraViewController*>());
        // Empty paths reset the resource root and the user data folder once the test is done.
        platform::Bundle::SetResourceRoot({});
        platform::Bundle::SetUserDataFolder({});
    }
};

// QTEST_MAIN builds the application object that the screens and message boxes need and runs every
// private slot in order.
QTEST_MAIN(CameraScreenTest)
#include "camera_screen_test.moc"
