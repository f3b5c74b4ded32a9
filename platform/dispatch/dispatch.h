#pragma once
// Serial queues (one worker thread each, tasks run in order), posts to the main queue
// (the Qt event loop of the application) and one-shot timers on the main queue.
#include <condition_variable>
#include <deque>
#include <exception>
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
// The same, and when the task throws, failed runs on that queue with what was thrown (after the
// queue's log line), so that the one who posted it learns that it will not finish. When the
// queue's thread cannot be made (a process or memory limit), failed runs at once on the calling
// thread with that error (std::system_error, as std::thread throws it).
void DispatchAsyncOnNewQueue(const std::string& label, std::function<void()> task,
                             std::function<void(std::exception_ptr)> failed);
// Runs the task on a new detached serial queue of that label, or, when no thread can be made for
// it, on the calling thread before returning (work that is better done late than not at all).
void DispatchAsyncOnNewQueueOrHere(const std::string& label, std::function<void()> task);
// Trials of the failure roads: the next task posted with a failure handler to a queue of this
// label throws std::bad_alloc instead of running. The variable LUMETTO_FAIL_TASK names such a
// label for the whole run of the program.
void FailNextTaskForTesting(const std::string& label);
// Whether a step of this label is to fail in place of running, as above (steps that run on no
// queue of their own ask it themselves).
bool TaskMadeToFailForTesting(const std::string& label);

// Bounds the address space the program's threads reserve: the C library's allocator shares a
// few heaps, about one for two cores, among all threads instead of making one for each thread
// (64 MB of address space apiece), unless MALLOC_ARENA_MAX says otherwise. Call it first in main,
// before any thread starts.
void LimitThreadHeaps();

// Starts all the threads of Qt's global pool now and keeps them for the program's life, the pool
// never asking for another. Qt's drawing and image conversions hand bands of rows to that pool and
// wait for them; a pool thread that cannot start (a process or memory limit) never runs its band,
// so the drawing would wait for ever. Threads that cannot start now only leave the pool smaller.
void StartQtPoolThreads();
// Whether a thread of that pool never started. Qt's application object then waits for ever at its
// end for that thread to finish its task, so the program must end without destroying it.
bool QtPoolLostThreads();

// Posts the task to the main queue. Needs a QCoreApplication; runs when the event loop
// (or a test's DrainMainQueue) processes events.
void DispatchAsyncMain(std::function<void()> task);
// Runs pending main-queue posts (tests and modal waits): processes events until none are left.
void DrainMainQueue(int maxMilliseconds = 50);
bool IsMainThread();

// A one-shot timer on the main queue, firing after the given seconds.
void DispatchAfterMain(double seconds, std::function<void()> task);

}  // namespace platform
