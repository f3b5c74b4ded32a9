// The capture platform over the virtual cameras: the folder's description, discovery and the
// default camera, camera access, the session's running state and its interruptions and errors,
// and the photo output's deliveries.
#include "platform/capture/capture.h"
#include "platform/capture/v4l2_camera.h"
#include "platform/image/platform_image.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_camera_folder.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using capture::DeviceType;
using capture::Position;

namespace {

// Creates the parent folders first; if the file cannot be opened, ASSERT_TRUE returns from this
// void helper and the caller carries on.
void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// A solid image of the given size; the tests tell delivered photos apart by their size.
QImage Filled(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

using VirtualFolder = testing_support::VirtualCameraFolder;

// Casts the i-th discovered camera to VirtualDevice to reach its test controls; at throws when i
// is out of range, and the cast gives null for any other kind of device.
std::shared_ptr<capture::VirtualDevice> VirtualCamera(size_t i) {
    return std::dynamic_pointer_cast<capture::VirtualDevice>(capture::AllDevices().at(i));
}

// Polls every 2 ms and returns false once the limit has passed, so ASSERT_TRUE(WaitFor(...)) fails
// instead of hanging.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Records the notifications of one session.
struct Notes {
    // Guards seen: the observer callbacks append to it and names copies it, both under this lock.
    std::mutex mutex;
    std::vector<capture::Notification> seen;
    // Registers one callback for each of the three session notifications, taking only those sent
    // by this session.
    explicit Notes(const capture::Session* session) {
        auto& center = capture::NotificationCenter::defaultCenter();
        for (const char* name : {capture::kSessionRuntimeErrorNotification, capture::kSessionWasInterruptedNotification,
                                 capture::kSessionInterruptionEndedNotification})
            center.addObserver(this, name, session, [this](const capture::Notification& n) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(n);
            });
    }
    // Unregisters this object from the default center when it is destroyed.
    ~Notes() { capture::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& n : seen) out.push_back(n.name);
        return out;
    }
};

// Adds the camera as input and a photo output inside one begin and commit pair; the session is not
// started here.
struct RunningSession {
    capture::Session session;
    capture::PhotoOutput output;
    explicit RunningSession(const capture::DevicePtr& device) {
        session.beginConfiguration();
        session.addInput(capture::DeviceInput::deviceInputWithDevice(device, nullptr));
        session.addOutput(&output);
        session.commitConfiguration();
    }
};

}  // namespace

// The four cameras come back in description order, and a camera without a flash key has no flash.
TEST(VirtualCamera, FolderDescriptionGivesTheCamerasInOrder) {
    VirtualFolder folder;
    folder.photo("a.jpg", Filled(40, 30, Qt::red));
    folder.describe(R"({"cameras": [
        {"name": "Front", "type": "trueDepth", "position": "front"},
        {"name": "Back Wide", "type": "wide", "position": "back", "flash": true},
        {"name": "Back Dual", "type": "dual", "position": "back"},
        {"name": "Front Wide", "type": "wide", "position": "front"}]})");
    folder.select();
    const auto devices = capture::AllDevices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[1]->localizedName(), "Back Wide");
    EXPECT_TRUE(devices[1]->hasFlash());
    EXPECT_FALSE(devices[0]->hasFlash());
    // The same objects on every call, so a session's camera is the one discovery lists.
    EXPECT_EQ(capture::AllDevices()[2], devices[2]);

    // DefaultDevice matches on both type and position, with Unspecified accepting any position. So
    // the true-depth lookup finds Front, and the front wide-angle lookup finds Front Wide even
    // though Back Wide is listed first.
    const struct {
        DeviceType type;
        Position position;
        const char* name;
    } defaults[] = {{DeviceType::BuiltInDualCamera, Position::Back, "Back Dual"},
                    {DeviceType::BuiltInWideAngleCamera, Position::Back, "Back Wide"},
                    {DeviceType::BuiltInWideAngleCamera, Position::Front, "Front Wide"},
                    {DeviceType::BuiltInTrueDepthCamera, Position::Unspecified, "Front"}};
    for (const auto& d : defaults) {
        const capture::DevicePtr found = capture::DefaultDevice(d.type, d.position);
        ASSERT_TRUE(found) << d.name;
        EXPECT_EQ(found->localizedName(), d.name);
    }
    // No dual camera faces the front, so this lookup gives null.
    EXPECT_FALSE(capture::DefaultDevice(DeviceType::BuiltInDualCamera, Position::Front));

    // Both wide-angle cameras are found, back before front, giving two distinct positions.
    const capture::DiscoverySession wideOnly({DeviceType::BuiltInWideAngleCamera}, Position::Unspecified);
    ASSERT_EQ(wideOnly.devices().size(), 2u);
    EXPECT_EQ(wideOnly.devices()[0]->localizedName(), "Back Wide");
    EXPECT_EQ(wideOnly.uniqueDevicePositionsCount(), 2u);
    // Back Wide and Back Dual share one position.
    const capture::DiscoverySession backOnly({DeviceType::BuiltInWideAngleCamera, DeviceType::BuiltInDualCamera}, Position::Back);
    EXPECT_EQ(backOnly.uniqueDevicePositionsCount(), 1u);
}

// An empty string skips describe, which gives the default camera. A description that is not JSON,
// names an unknown type, gives cameras as an object, or has no cameras key yields no camera.
TEST(VirtualCamera, DescriptionsThatCannotBeUsedGiveNoCamera) {
    const struct {
        const char* json;
        size_t cameras;
    } cases[] = {{"", 1},  // no description: one back wide-angle camera
                 {"not json", 0},
                 {R"({"cameras": [{"type": "fisheye"}]})", 0},
                 {R"({"cameras": {"type": "wide"}})", 0},
                 {R"({"authorization": "maybe"})", 0}};
    for (const auto& c : cases) {
        VirtualFolder folder;
        folder.photo("a.jpg", Filled(8, 8, Qt::blue));
        if (*c.json) folder.describe(c.json);
        folder.select();
        const auto devices = capture::AllDevices();
        EXPECT_EQ(devices.size(), c.cameras) << c.json;
        if (c.cameras == 1) {
            EXPECT_EQ(devices[0]->deviceType(), DeviceType::BuiltInWideAngleCamera);
            EXPECT_EQ(devices[0]->position(), Position::Back);
        }
    }
}

// The description sets the status before any request. notDetermined becomes Authorized unless
// accessAnswer is false, which gives Denied; restricted is refused and stays Restricted.
TEST(VirtualCamera, AccessFollowsTheDescriptionAndTheAnswer) {
    const struct {
        const char* json;
        capture::AuthorizationStatus before;
        bool granted;
        capture::AuthorizationStatus after;
    } cases[] = {
        {R"({"authorization": "authorized"})", capture::AuthorizationStatus::Authorized, true, capture::AuthorizationStatus::Authorized},
        {R"({"authorization": "notDetermined"})", capture::AuthorizationStatus::NotDetermined, true, capture::AuthorizationStatus::Authorized},
        {R"({"authorization": "notDetermined", "accessAnswer": false})", capture::AuthorizationStatus::NotDetermined, false,
         capture::AuthorizationStatus::Denied},
        {R"({"authorization": "restricted"})", capture::AuthorizationStatus::Restricted, false, capture::AuthorizationStatus::Restricted},
    };
    for (const auto& c : cases) {
        VirtualFolder folder;
        folder.describe(c.json);
        folder.select();
        EXPECT_EQ(capture::AuthorizationStatusForVideo(), c.before) << c.json;
        // -1 marks that no answer has come yet; the value is atomic because the callback runs on
        // another thread, as checked below.
        std::atomic<int> answer{-1};
        std::thread::id answeredOn;
        capture::RequestAccessForVideo([&](bool granted) {
            answeredOn = std::this_thread::get_id();
            answer = granted;
        });
        ASSERT_TRUE(WaitFor([&] { return answer >= 0; }));
        EXPECT_EQ(answer == 1, c.granted) << c.json;
        EXPECT_NE(answeredOn, std::this_thread::get_id());
        EXPECT_EQ(capture::AuthorizationStatusForVideo(), c.after) << c.json;
    }
}

// The running observer is keyed by &changes; frameNumber turns positive once a frame from the 64 x
// 48 photo has arrived.
TEST(VirtualCamera, SessionRunsShowsFramesAndObservesRunning) {
    VirtualFolder folder;
    folder.photo("a.jpg", Filled(64, 48, Qt::green));
    folder.select();
    RunningSession s(capture::AllDevices().at(0));
    std::mutex mutex;
    std::vector<bool> changes;
    s.session.addRunningObserver(&changes, [&](bool running) {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(running);
    });
    s.session.startRunning();
    EXPECT_TRUE(s.session.isRunning());
    ASSERT_TRUE(WaitFor([&] { return s.session.frameNumber() > 0; }));
    EXPECT_EQ(s.session.latestFrame().size(), QSize(64, 48));
    s.session.startRunning();  // already running: no second change
    s.session.stopRunning();
    EXPECT_FALSE(s.session.isRunning());
    // Each real transition gives exactly one change; the second startRunning added none.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// An ended interruption restarts the session by itself, but after a runtime error only
// startRunning brings it back.
TEST(VirtualCamera, InterruptionsAndRuntimeErrorsStopTheSessionAndAreAnnounced) {
    VirtualFolder folder;
    folder.photo("a.jpg", Filled(16, 16, Qt::green));
    folder.select();
    auto device = VirtualCamera(0);
    RunningSession s(device);
    Notes notes(&s.session);
    s.session.startRunning();

    // Another client taking the camera stops the session and marks it interrupted.
    device->setInUseByAnotherClient(true);
    EXPECT_FALSE(s.session.isRunning());
    EXPECT_TRUE(s.session.isInterrupted());
    s.session.startRunning();  // still taken: no start, no second notice
    EXPECT_FALSE(s.session.isRunning());
    device->setInUseByAnotherClient(false);  // given back: the session runs again by itself
    EXPECT_TRUE(s.session.isRunning());

    // A runtime error stops the session without marking it interrupted.
    device->failWithError(capture::kErrorMediaServicesWereReset, "reset");
    EXPECT_FALSE(s.session.isRunning());
    s.session.startRunning();
    // A second interruption and its end, while the session runs, give the fourth and fifth
    // notices.
    device->interrupt(capture::InterruptionReasonVideoDeviceNotAvailableWithMultipleForegroundApps);
    device->endInterruption();
    EXPECT_TRUE(s.session.isRunning());

    const std::vector<std::string> expected = {
        capture::kSessionWasInterruptedNotification, capture::kSessionInterruptionEndedNotification,
        capture::kSessionRuntimeErrorNotification, capture::kSessionWasInterruptedNotification,
        capture::kSessionInterruptionEndedNotification};
    EXPECT_EQ(notes.names(), expected);
    // Indices 0, 2 and 3 are the first interruption, the error and the second interruption.
    EXPECT_EQ(notes.seen[0].reason, capture::InterruptionReasonVideoDeviceInUseByAnotherClient);
    EXPECT_EQ(notes.seen[2].errorCode, capture::kErrorMediaServicesWereReset);
    EXPECT_EQ(notes.seen[3].reason, 4);

    // A stopped session hears nothing more from its camera.
    s.session.stopRunning();
    // After stopRunning, an error from the camera adds no notice, so the count stays at five.
    device->failWithError(-1, "late");
    EXPECT_EQ(notes.names().size(), expected.size());
}

// A camera that sessions used is freed once no session and no device list hold it any more: a
// session that ran, one left running, and one whose camera was taken out while running; with
// photos and without (the camera cannot start). A camera outliving its session does not speak to it.
TEST(VirtualCamera, CamerasAreFreedWhenNothingHoldsThem) {
    // Runs once with a photo and once without, where startRunning fails; weak watches the camera
    // without holding it.
    for (const bool withPhotos : {true, false}) {
        SCOPED_TRACE(withPhotos);
        std::weak_ptr<capture::Device> weak;
        {
            VirtualFolder folder;
            if (withPhotos) folder.photo("a.jpg", Filled(16, 16, Qt::green));
            folder.select();
            const capture::DevicePtr device = capture::AllDevices().at(0);
            weak = device;
            {
                // Three sessions, each destroyed at the end of its block: one stopped, one left
                // running, and one whose input was removed while it ran.
                RunningSession ran(device);
                ran.session.startRunning();
                ran.session.stopRunning();
            }
            {
                RunningSession left(device);
                left.session.startRunning();
            }
            {
                RunningSession removed(device);
                removed.session.startRunning();
                removed.session.beginConfiguration();
                removed.session.removeInput(removed.session.videoInput());
                removed.session.commitConfiguration();
            }
            // An error raised after all three sessions are gone must reach none of them.
            static_cast<capture::VirtualDevice&>(*device).failWithError(-1, "after the sessions");
        }
        // Rebuilding the list drops the old list's hold on the camera, after which weak must have
        // expired.
        capture::AllDevices();  // the list of the cameras now chosen
        EXPECT_TRUE(weak.expired());
    }
}

// With no photos the camera cannot start: the session stays stopped, and a single runtime error
// with kErrorDeviceNotConnected is announced, with no interruption.
TEST(VirtualCamera, ACameraWithoutPhotosFailsToStart) {
    VirtualFolder folder;
    folder.select();
    RunningSession s(capture::AllDevices().at(0));
    Notes notes(&s.session);
    s.session.startRunning();
    EXPECT_FALSE(s.session.isRunning());
    ASSERT_EQ(notes.names(), std::vector<std::string>{capture::kSessionRuntimeErrorNotification});
    EXPECT_EQ(notes.seen[0].errorCode, capture::kErrorDeviceNotConnected);
}

namespace {

// Records each delegate callback by name, in arrival order. didFinishCapture also sets done and
// wakes wait, which gives up after 5 seconds and then returns false.
struct RecordingDelegate : capture::PhotoCaptureDelegate {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::string> calls;
    QByteArray data;
    int orientation = 0;
    QImage matte;
    bool done = false;
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    void willBeginCapture(const capture::ResolvedPhotoSettings&) override { record("willBegin"); }
    void willCapturePhoto(const capture::ResolvedPhotoSettings&) override { record("willCapture"); }
    // Keeps the file data, orientation and matte image; the matte stays null when the photo
    // carries none.
    void didFinishProcessingPhoto(const capture::CapturePhoto* photo, const capture::CaptureError* error) override {
        record(error ? "processed with error" : "processed");
        if (photo) {
            data = photo->fileDataRepresentation();
            orientation = photo->metadataOrientation();
            if (photo->portraitEffectsMatte()) matte = photo->portraitEffectsMatte()->mattingImage();
        }
    }
    void didFinishCapture(const capture::ResolvedPhotoSettings&, const capture::CaptureError* error) override {
        record(error ? "finished with error" : "finished");
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return finished.wait_for(lock, 5s, [&] { return done; });
    }
};

}  // namespace

// Photos are added as b then a, but captured in name order: a (20 x 10), then b (30 x 20), then a
// again. Because a-matte.png sits beside a.jpg, the device offers mattes.
TEST(VirtualCamera, PhotosComeInNameOrderWithTheirMattesWhenAskedFor) {
    VirtualFolder folder;
    folder.photo("b.jpg", Filled(30, 20, Qt::blue));
    folder.photo("a.jpg", Filled(20, 10, Qt::red));
    QImage matte(20, 10, QImage::Format_Grayscale8);
    matte.fill(200);
    ASSERT_TRUE(matte.save(QDir(folder.path()).filePath("a-matte.png")));
    folder.select();
    auto device = VirtualCamera(0);
    EXPECT_TRUE(device->deliversPortraitEffectsMatte());
    EXPECT_EQ(device->photoFiles().size(), 2);  // the matte is not a photo
    RunningSession s(device);
    EXPECT_TRUE(s.output.isPortraitEffectsMatteDeliverySupported());
    s.output.setPortraitEffectsMatteDeliveryEnabled(true);
    s.session.startRunning();

    // First shot: a matte is asked for and a has one. Second: asked for, but b has none. Third: a
    // again, but not asked for, so there is none.
    const struct {
        bool askForMatte;
        QSize size;
        bool matte;
    } shots[] = {{true, QSize(20, 10), true}, {true, QSize(30, 20), false}, {false, QSize(20, 10), false}};
    for (const auto& shot : shots) {
        auto delegate = std::make_shared<RecordingDelegate>();
        capture::PhotoSettings settings = capture::PhotoSettings::photoSettings();
        settings.setPortraitEffectsMatteDeliveryEnabled(shot.askForMatte);
        s.output.capturePhotoWithSettings(settings, delegate);
        ASSERT_TRUE(delegate->wait());
        EXPECT_EQ(delegate->calls, (std::vector<std::string>{"willBegin", "willCapture", "processed", "finished"}));
        EXPECT_EQ(QImage::fromData(delegate->data).size(), shot.size);
        // Every delivery reports orientation 1.
        EXPECT_EQ(delegate->orientation, 1);
        EXPECT_EQ(!delegate->matte.isNull(), shot.matte);
    }
    // Photo settings are told apart by their identifiers.
    EXPECT_NE(capture::PhotoSettings::photoSettings().uniqueID(), capture::PhotoSettings::photoSettings().uniqueID());

    // A stopped session delivers an error, still in order and still finished.
    s.session.stopRunning();
    // Capturing on a stopped session still calls all four callbacks in order, the last two with an
    // error, and delivers no file data.
    auto failed = std::make_shared<RecordingDelegate>();
    s.output.capturePhotoWithSettings(capture::PhotoSettings::photoSettings(), failed);
    ASSERT_TRUE(failed->wait());
    EXPECT_EQ(failed->calls,
              (std::vector<std::string>{"willBegin", "willCapture", "processed with error", "finished with error"}));
    EXPECT_TRUE(failed->data.isEmpty());
}

// Each case applies one EXIF orientation to a 3 x 2 matte and checks where the white top-left
// pixel ends up. 3 turns it half round, to (2, 1). 6 and 8 swap width and height and move it to
// (1, 0) and (0, 2). 2 mirrors it, to (2, 0).
TEST(PortraitEffectsMatte, TurnsByTheExifOrientation) {
    // A 3 x 2 matte with one white pixel at its top-left.
    QImage matte(3, 2, QImage::Format_Grayscale8);
    matte.fill(0);
    matte.scanLine(0)[0] = 255;
    const struct {
        int exif;
        QSize size;
        QPoint white;
    } cases[] = {{1, {3, 2}, {0, 0}}, {3, {3, 2}, {2, 1}}, {6, {2, 3}, {1, 0}}, {8, {2, 3}, {0, 2}}, {2, {3, 2}, {2, 0}}};
    for (const auto& c : cases) {
        const QImage turned = capture::PortraitEffectsMatte(matte).portraitEffectsMatteByApplyingExifOrientation(c.exif).mattingImage();
        ASSERT_EQ(turned.size(), c.size) << c.exif;
        EXPECT_EQ(qGray(turned.pixel(c.white)), 255) << c.exif;
    }
}

// A plain file named video0 in a temporary folder is no capture node, so the scan finds nothing,
// yet the status for the folder is still Authorized.
TEST(V4l2Camera, OnlyCaptureNodesAreCamerasAndOpenErrorsAreMapped) {
    const QString dir = QString::fromStdString(testing_support::MakeTempDir("dev"));
    WriteFile(QDir(dir).filePath("video0"), "not a device");  // opens, but is no capture node
    EXPECT_TRUE(capture::ScanV4l2Devices(dir).empty());
    EXPECT_EQ(capture::V4l2AuthorizationStatus(dir), capture::AuthorizationStatus::Authorized);
    // Open errors map as follows: EACCES and EPERM to NotAuthorized, EBUSY to InUse, and ENOENT
    // and ENODEV to Failed.
    const struct {
        int error;
        capture::OpenResult result;
    } cases[] = {{EACCES, capture::OpenResult::NotAuthorized}, {EPERM, capture::OpenResult::NotAuthorized},
                 {EBUSY, capture::OpenResult::InUse}, {ENOENT, capture::OpenResult::Failed}, {ENODEV, capture::OpenResult::Failed}};
    for (const auto& c : cases) EXPECT_EQ(capture::OpenResultForErrno(c.error), c.result) << c.error;
}

// The matte beside a photo passes the same fit check as on every other road; one that cannot
// belong to the photo (far from its shape, or a side under 16 pixels) is refused from its
// header, never decoded.
TEST(VirtualCamera, MatteBesideAPhotoMustFitIt) {
    // Against an 800 x 600 photo, the same shape and the turned shape are kept; 9000 square, 30 x
    // 500 and 12 x 9 are refused.
    const struct {
        const char* name;
        QSize matte;
        bool kept;
    } cases[] = {{"shaped", QSize(400, 300), true},  {"turned", QSize(300, 400), true},
                 {"huge", QSize(9000, 9000), false}, {"thin", QSize(30, 500), false},
                 {"tiny", QSize(12, 9), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualFolder folder;
        folder.photo("p.jpg", Filled(800, 600, Qt::blue));
        QImage matte(c.matte, QImage::Format_Grayscale8);
        matte.fill(200);
        const QString photoPath = QDir(folder.path()).filePath("p.jpg");
        ASSERT_TRUE(matte.save(QDir(folder.path()).filePath("p-matte.png")));
        QFile photo(photoPath);
        ASSERT_TRUE(photo.open(QIODevice::ReadOnly));
        // VirtualPhotoMatte takes the photo's path and bytes, and returns a null image when the
        // matte is refused.
        const QImage delivered = capture::VirtualPhotoMatte(photoPath, photo.readAll());
        EXPECT_EQ(!delivered.isNull(), c.kept);
        if (c.kept) {
            // A kept matte keeps its own size rather than the photo's.
            EXPECT_EQ(delivered.size(), c.matte);
        }
    }
}
