#pragma once
// Serial queues (one worker thread each, tasks run in order), posts to the main queue
// (the Qt event loop of the application) and one-shot timers on the main queue.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Waits for the queued tasks, then ends the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> task);
    // Runs the task on the queue and waits for it.
    void sync(const std::function<void()>& task);
    // True when called from this queue's worker.
    bool isCurrent() const;

private:
    struct State {
        std::string label;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

// A new serial queue that lives until its last task has run and its last reference is gone
// (the per-request queues: "objet detection", "apply effect").
std::shared_ptr<SerialQueue> MakeSerialQueue(const std::string& label);
// Runs the task on a new detached serial queue of that label.
void DispatchAsyncOnNewQueue(const std::string& label, std::function<void()> task);

// Posts the task to the main queue. Needs a QCoreApplication; runs when the event loop
// (or a test's DrainMainQueue) processes events.
void DispatchAsyncMain(std::function<void()> task);
// Runs pending main-queue posts (tests and modal waits): processes events until none are left.
void DrainMainQueue(int maxMilliseconds = 50);
bool IsMainThread();

// A one-shot timer on the main queue, firing after the given seconds.
void DispatchAfterMain(double seconds, std::function<void()> task);

}  // namespace platform
