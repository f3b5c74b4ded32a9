#pragma once
// The capture session: a camera input and a photo output, configured between begin and commit,
// started and stopped by the caller's queue. While it runs a frame thread reads the camera for
// the preview. Its "running" state is observable; interruptions, their end, runtime errors and
// subject-area changes are posted to the notification centre.
#include "platform/capture/capture_device.h"

#include <QImage>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capture {

inline constexpr char kSessionPresetPhoto[] = "AVCaptureSessionPresetPhoto";
inline constexpr char kSessionRuntimeErrorNotification[] = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr char kSessionWasInterruptedNotification[] = "AVCaptureSessionWasInterruptedNotification";
inline constexpr char kSessionInterruptionEndedNotification[] = "AVCaptureSessionInterruptionEndedNotification";
inline constexpr char kSubjectAreaDidChangeNotification[] = "AVCaptureDeviceSubjectAreaDidChangeNotification";

struct Notification {
    std::string name;
    const void* object = nullptr;  // the session or the device
    int reason = 0;                // interruptions
    int errorCode = 0;             // runtime errors
    std::string errorMessage;
};

// The default notification centre of the capture platform. Handlers run on the posting thread.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    static NotificationCenter& defaultCenter();
    // Observes the name posted by that object (null: by any object).
    void addObserver(const void* observer, const std::string& name, const void* object, Handler handler);
    void removeObserver(const void* observer, const std::string& name, const void* object);
    // Every observation of the observer.
    void removeObserver(const void* observer);
    void post(const Notification& notification);
    int observationCount(const void* observer) const;

private:
    struct Entry {
        const void* observer;
        std::string name;
        const void* object;
        std::shared_ptr<Handler> handler;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class DeviceInput {
public:
    // An input of the camera, or null with the reason.
    static std::shared_ptr<DeviceInput> deviceInputWithDevice(const DevicePtr& device, std::string* error);
    const DevicePtr& device() const { return device_; }
    explicit DeviceInput(DevicePtr device) : device_(std::move(device)) {}

private:
    DevicePtr device_;
};
using DeviceInputPtr = std::shared_ptr<DeviceInput>;

// A connection's video orientation, with the platform's numbering (1 portrait, 2 upside down,
// 3 landscape right, 4 landscape left).
class Connection {
public:
    int videoOrientation() const { return orientation_; }
    void setVideoOrientation(int orientation) { orientation_ = orientation; }

private:
    std::atomic<int> orientation_{1};
};

class PhotoOutput;

class Session {
public:
    Session();
    // Stops a running session.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void beginConfiguration();
    void commitConfiguration();
    std::string sessionPreset() const;
    void setSessionPreset(const std::string& preset);

    // One camera input at a time.
    bool canAddInput(const DeviceInputPtr& input) const;
    void addInput(const DeviceInputPtr& input);
    void removeInput(const DeviceInputPtr& input);
    DeviceInputPtr videoInput() const;
    // One photo output at a time.
    bool canAddOutput(const PhotoOutput* output) const;
    void addOutput(PhotoOutput* output);
    PhotoOutput* photoOutput() const;

    // Opens the camera and starts the preview frames; blocks until the session runs or failed
    // (a failure is posted as a runtime error or an interruption).
    void startRunning();
    void stopRunning();
    bool isRunning() const { return running_; }
    bool isInterrupted() const { return interrupted_; }

    // Observes the "running" state: called with the new value on the thread that changed it.
    void addRunningObserver(const void* observer, std::function<void(bool running)> handler);
    void removeRunningObserver(const void* observer);

    // A photo from the open camera (an error when the session does not run).
    DevicePhoto takePhoto();

    // The newest preview frame and a counter that moves with each new one.
    QImage latestFrame() const;
    uint64_t frameNumber() const { return frameNumber_; }

private:
    void setRunning(bool running);
    void onDeviceEvent(const DevicePtr& device, DeviceEvent event, int code, const std::string& message);
    // Opens the input's camera and starts the frames; false when it did not open.
    bool openAndStream();
    void stopStreaming();
    void frameLoop(DevicePtr device);

    mutable std::mutex mutex_;
    std::string preset_ = "AVCaptureSessionPresetHigh";
    int configurationDepth_ = 0;
    DeviceInputPtr input_;
    PhotoOutput* output_ = nullptr;
    DevicePtr openDevice_;
    std::atomic<bool> running_{false};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> wantsRunning_{false};
    std::atomic<bool> stopFrames_{false};
    std::thread frameThread_;
    QImage frame_;
    std::atomic<uint64_t> frameNumber_{0};
    std::map<const void*, std::shared_ptr<std::function<void(bool)>>> runningObservers_;
    // Start, stop and the camera's events, one at a time.
    std::recursive_mutex stateMutex_;
};

}  // namespace capture
