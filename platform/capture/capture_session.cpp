/*
 * Implements the notification centre, device inputs and the capture session. A session holds at
 * most one input and one photo output under mutex_, while start, stop, input changes and device
 * events are serialised by the recursive stateMutex_. openAndStream installs an event sink on the
 * camera, opens it and starts a frame thread that stores each frame in frame_; stopStreaming ends
 * that thread and closes the camera. Open failures, interruptions and runtime errors become
 * notifications posted to the default centre, and each real change of running_ is passed to the
 * running observers by setRunning.
 */
#include "platform/capture/capture_session.h"

#include "platform/capture/photo_output.h"
#include "platform/foundation/log.h"

#include <algorithm>
#include <chrono>

namespace capture {

namespace {
// Posted as the runtime error code when the camera's open returns NotAuthorized.
constexpr int kErrorApplicationIsNotAuthorizedToUseDevice = -11852;
}

// Function-local static: built on first use and shared by every caller for the rest of the
// program.
NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(const void* observer, const std::string& name, const void* object, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handlers sit behind shared_ptr so post can copy them out and call them unlocked. Entries are
    // not deduplicated: registering the same observer twice for one name runs its handler twice
    // per post.
    entries_.push_back({observer, name, object, std::make_shared<Handler>(std::move(handler))});
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name, const void* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only entries matching all three keys go; an observation made with a null object is not
    // removed by passing a non-null object.
    std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer && e.name == name && e.object == object; });
}

void NotificationCenter::removeObserver(const void* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer; });
}

int NotificationCenter::observationCount(const void* observer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.observer == observer; }));
}

void NotificationCenter::post(const Notification& notification) {
    // Handlers are gathered under the lock and run after it is released, so a handler may add or
    // remove observers or post again without blocking on mutex_; one removed during the post can
    // still run once from the copy.
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null object in the entry matches any poster; otherwise the poster pointer must be the
        // same, e.g. an entry (obs, name, null) hears that name from every session.
        for (const Entry& e : entries_)
            if (e.name == notification.name && (!e.object || e.object == notification.object)) handlers.push_back(e.handler);
    }
    for (const auto& handler : handlers) (*handler)(notification);
}

DeviceInputPtr DeviceInput::deviceInputWithDevice(const DevicePtr& device, std::string* error) {
    if (!device) {
        if (error) *error = "no camera";
        return nullptr;
    }
    // The device decides and fills error with its reason.
    if (!device->canMakeInput(error)) return nullptr;
    return std::make_shared<DeviceInput>(device);
}

Session::Session() = default;

Session::~Session() {
    // Stopping first ends the frame thread and closes the camera; the photo output is then
    // detached so it no longer reaches this session.
    stopRunning();
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_) output_->setSession(nullptr);
}

void Session::beginConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++configurationDepth_;
}

void Session::commitConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A commit without a matching begin leaves the depth at zero rather than going negative.
    if (configurationDepth_ > 0) --configurationDepth_;
}

std::string Session::sessionPreset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return preset_;
}

void Session::setSessionPreset(const std::string& preset) {
    std::lock_guard<std::mutex> lock(mutex_);
    preset_ = preset;
}

bool Session::canAddInput(const DeviceInputPtr& input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input && !input_;
}

void Session::addInput(const DeviceInputPtr& input) {
    // The state lock keeps this from interleaving with a start, stop or device event; mutex_ is
    // released before openAndStream, which takes it itself.
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!input || input_) return;
        input_ = input;
    }
    // A running session goes on with the new camera.
    if (running_) openAndStream();
}

void Session::removeInput(const DeviceInputPtr& input) {
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An input other than the current one is ignored.
        if (!input || input_ != input) return;
    }
    // The stream is stopped while the input is still set, so the thread is gone before the sink is
    // cleared.
    stopStreaming();
    // The camera no longer speaks to this session, which may end before the camera does.
    input->device()->setEventSink({});
    std::lock_guard<std::mutex> lock(mutex_);
    input_.reset();
}

DeviceInputPtr Session::videoInput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_;
}

bool Session::canAddOutput(const PhotoOutput* output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output && !output_;
}

void Session::addOutput(PhotoOutput* output) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!output || output_) return;
    output_ = output;
    output->setSession(this);
}

PhotoOutput* Session::photoOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

void Session::addRunningObserver(const void* observer, std::function<void(bool)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One handler per observer key; adding again replaces the earlier handler.
    runningObservers_[observer] = std::make_shared<std::function<void(bool)>>(std::move(handler));
}

void Session::removeRunningObserver(const void* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    runningObservers_.erase(observer);
}

void Session::setRunning(bool running) {
    // exchange tests and changes in one step, so observers hear only real changes: two
    // setRunning(true) calls notify once.
    if (running_.exchange(running) == running) return;
    std::vector<std::shared_ptr<std::function<void(bool)>>> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, handler] : runningObservers_) observers.push_back(handler);
    }
    for (const auto& handler : observers) (*handler)(running);
}

bool Session::openAndStream() {
    // Any earlier stream is stopped first, so at most one frame thread and one open camera exist
    // at a time.
    stopStreaming();
    DeviceInputPtr input = videoInput();
    Notification failure;
    failure.object = this;
    if (!input) {
        failure.name = kSessionRuntimeErrorNotification;
        failure.errorCode = kErrorDeviceNotConnected;
        failure.errorMessage = "the session has no camera";
        NotificationCenter::defaultCenter().post(failure);
        return false;
    }
    DevicePtr device = input->device();
    // The device keeps its sink: a strong reference to itself in it would keep it for good.
    device->setEventSink([this, weak = std::weak_ptr<Device>(device)](DeviceEvent event, int code,
                                                                      const std::string& message) {
        // Events reach the session only while the device still exists; stopRunning and removeInput
        // clear the sink.
        if (DevicePtr held = weak.lock()) onDeviceEvent(held, event, code, message);
    });
    std::string error;
    const OpenResult result = device->open(&error);
    if (result != OpenResult::Ok) {
        if (result == OpenResult::InUse) {
            // A busy camera counts as an interruption, posted once: if interrupted_ was already
            // set, nothing more is posted.
            if (interrupted_.exchange(true)) return false;  // announced already
            failure.name = kSessionWasInterruptedNotification;
            failure.reason = InterruptionReasonVideoDeviceInUseByAnotherClient;
        } else {
            failure.name = kSessionRuntimeErrorNotification;
            // NotAuthorized maps to the not-authorized code, every other failure to
            // kErrorDeviceNotConnected, with the device's error text.
            failure.errorCode =
                result == OpenResult::NotAuthorized ? kErrorApplicationIsNotAuthorizedToUseDevice : kErrorDeviceNotConnected;
            failure.errorMessage = error;
        }
        NotificationCenter::defaultCenter().post(failure);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only after a successful open; takePhoto and stopStreaming read it.
        openDevice_ = device;
    }
    interrupted_ = false;
    // Must be cleared before the thread starts, or the new loop would exit at once.
    stopFrames_ = false;
    // The thread holds its own shared_ptr, keeping the device alive while the loop runs.
    frameThread_ = std::thread([this, device] { frameLoop(device); });
    return true;
}

void Session::stopStreaming() {
    // Set first so the loop sees it and leaves before the join.
    stopFrames_ = true;
    if (frameThread_.joinable()) {
        // Reached on the frame thread itself when its own failure report stops streaming; joining
        // itself is impossible, so the thread is detached.
        if (frameThread_.get_id() == std::this_thread::get_id())
            frameThread_.detach();
        else
            frameThread_.join();
    }
    DevicePtr device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The device is taken out under the lock and closed outside it; a second call finds no
        // thread and no device.
        device.swap(openDevice_);
    }
    if (device) device->close();
}

void Session::frameLoop(DevicePtr device) {
    while (!stopFrames_) {
        QImage frame;
        if (!device->readFrame(&frame)) {
            // A stop that holds the state lock waits for this thread: give way to it.
            while (!stateMutex_.try_lock()) {
                // Polled every millisecond instead of blocking; a stop requested meanwhile ends
                // the thread without a report.
                if (stopFrames_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // onDeviceEvent takes the recursive lock again on this thread and may call
            // stopStreaming, which then detaches this thread.
            if (!stopFrames_)
                onDeviceEvent(device, DeviceEvent::RuntimeError, kErrorDeviceNotConnected,
                              "the camera stopped delivering frames");
            stateMutex_.unlock();
            return;
        }
        // Null frames are skipped, so frameNumber_ rises only with a stored frame.
        if (!frame.isNull()) {
            std::lock_guard<std::mutex> lock(mutex_);
            frame_ = frame;
            ++frameNumber_;
        }
    }
}

void Session::startRunning() {
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    // The wish is recorded even if the open fails, so a later InterruptionEnded retries.
    wantsRunning_ = true;
    if (running_) return;
    if (openAndStream()) setRunning(true);
}

void Session::stopRunning() {
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    wantsRunning_ = false;
    interrupted_ = false;
    stopStreaming();
    // After the stream is stopped the camera's events no longer reach this session.
    if (DeviceInputPtr input = videoInput()) input->device()->setEventSink({});
    setRunning(false);
}

void Session::onDeviceEvent(const DevicePtr& device, DeviceEvent event, int code, const std::string& message) {
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    DeviceInputPtr input = videoInput();
    // Events from a camera that is no longer the input are dropped.
    if (!input || input->device() != device) return;
    Notification note;
    note.object = this;
    switch (event) {
    case DeviceEvent::Interrupted:
        // Counts only while running is wanted, and once per interruption.
        if (!wantsRunning_ || interrupted_) return;
        interrupted_ = true;
        stopStreaming();
        setRunning(false);
        note.name = kSessionWasInterruptedNotification;
        note.reason = code;
        break;
    case DeviceEvent::InterruptionEnded:
        if (!interrupted_) return;
        interrupted_ = false;
        note.name = kSessionInterruptionEndedNotification;
        NotificationCenter::defaultCenter().post(note);
        // The end is posted first, then the stream reopens if still wanted; a failed reopen posts
        // its own notification.
        if (wantsRunning_ && openAndStream()) setRunning(true);
        return;
    case DeviceEvent::RuntimeError:
        // Ignored when not running, e.g. a frame failure that arrives after a stop.
        if (!running_) return;
        stopStreaming();
        setRunning(false);
        note.name = kSessionRuntimeErrorNotification;
        note.errorCode = code;
        note.errorMessage = message;
        break;
    case DeviceEvent::SubjectAreaDidChange:
        note.name = kSubjectAreaDidChangeNotification;
        // Posted with the device as object, so observers filtering on the session do not receive
        // it.
        note.object = device.get();
        break;
    }
    NotificationCenter::defaultCenter().post(note);
}

DevicePhoto Session::takePhoto() {
    DevicePtr device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = openDevice_;
    }
    // Both an open camera and running_ are needed; otherwise an error photo comes back.
    if (!device || !running_) {
        DevicePhoto none;
        none.error = "the session is not running";
        return none;
    }
    // Runs on the caller's thread, outside mutex_.
    return device->takePhoto();
}

QImage Session::latestFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

}  // namespace capture
