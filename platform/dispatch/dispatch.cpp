#include "platform/dispatch/dispatch.h"

#include "platform/foundation/log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <set>

#if defined(__SANITIZE_THREAD__)
#define LUMETTO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMETTO_THREAD_SANITIZER 1
#endif
#endif
#ifdef LUMETTO_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

namespace {

// Runs a task of a queue; what it throws is logged, never let out of the event loop or worker.
void RunLogged(const std::string& label, const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        Log("queue " + label + ": task failed: " + e.what());
    } catch (...) {
        Log("queue " + label + ": task failed");
    }
}

// A task posted to the main queue. Qt's event queue locks are futexes a race detector cannot
// see, so the hand-off from the posting thread to the main thread is declared to it.
class MainQueueEvent : public QEvent {
public:
    static QEvent::Type kind() {
        static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit MainQueueEvent(std::function<void()> task) : QEvent(kind()), task_(std::move(task)) {
#ifdef LUMETTO_THREAD_SANITIZER
        __tsan_release(this);
#endif
    }
    void run() {
#ifdef LUMETTO_THREAD_SANITIZER
        __tsan_acquire(this);
#endif
        RunLogged("main", task_);
    }

private:
    std::function<void()> task_;
};

// Receives the main queue's tasks; lives on the application's thread.
class MainQueueReceiver : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* event) override {
        if (event->type() != MainQueueEvent::kind()) return QObject::event(event);
        static_cast<MainQueueEvent*>(event)->run();
        return true;
    }
};

std::mutex g_failMutex;
std::multiset<std::string> g_failNext;

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->label = label_;
    // The worker keeps the state alive, so a queue may be dropped by its own last task.
    worker_ = std::thread([state = state_] { run(state); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    async([&] {
        task();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneWake.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return worker_.get_id() == std::this_thread::get_id(); }

void SerialQueue::run(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) return;  // stopping and drained
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        RunLogged(state->label, task);
    }
}

std::shared_ptr<SerialQueue> MakeSerialQueue(const std::string& label) {
    return std::make_shared<SerialQueue>(label);
}

void DispatchAsyncOnNewQueue(const std::string& label, std::function<void()> task) {
    auto queue = MakeSerialQueue(label);
    // The last task drops the queue's own reference; the destructor then detaches its worker.
    queue->async([queue, task = std::move(task)]() mutable {
        task();
        queue.reset();
    });
}

void DispatchAsyncOnNewQueue(const std::string& label, std::function<void()> task,
                             std::function<void(std::exception_ptr)> failed) {
    const bool fail = TaskMadeToFailForTesting(label);
    auto run = [label, fail, task = std::move(task), failed] {
        std::exception_ptr error;
        try {
            if (fail) throw std::bad_alloc();
            task();
        } catch (const std::exception& e) {
            Log("queue " + label + ": task failed: " + e.what());
            error = std::current_exception();
        } catch (...) {
            Log("queue " + label + ": task failed");
            error = std::current_exception();
        }
        if (error && failed) failed(error);
    };
    try {
        DispatchAsyncOnNewQueue(label, std::move(run));
    } catch (const std::exception& e) {
        // No thread for the queue (a process or memory limit): the task will never run.
        Log("queue " + label + ": cannot start: " + e.what());
        if (failed) failed(std::current_exception());
    }
}

void DispatchAsyncOnNewQueueOrHere(const std::string& label, std::function<void()> task) {
    std::shared_ptr<SerialQueue> queue;
    try {
        queue = MakeSerialQueue(label);
    } catch (const std::exception& e) {
        Log("queue " + label + ": cannot start, the task runs on the calling thread: " + e.what());
        RunLogged(label, task);
        return;
    }
    queue->async([queue, task = std::move(task)]() mutable {
        task();
        queue.reset();
    });
}

// Whether a task of this label is made to fail: once for each FailNextTaskForTesting, always for
// the label in LUMETTO_FAIL_TASK.
bool TaskMadeToFailForTesting(const std::string& label) {
    static const std::string always = [] {
        const char* value = std::getenv("LUMETTO_FAIL_TASK");
        return std::string(value ? value : "");
    }();
    if (!always.empty() && always == label) return true;
    std::lock_guard<std::mutex> lock(g_failMutex);
    const auto it = g_failNext.find(label);
    if (it == g_failNext.end()) return false;
    g_failNext.erase(it);
    return true;
}

void FailNextTaskForTesting(const std::string& label) {
    std::lock_guard<std::mutex> lock(g_failMutex);
    g_failNext.insert(label);
}

void LimitThreadHeaps() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    mallopt(M_ARENA_MAX, std::clamp(cores / 2, 2, 8));
}

namespace {

// The tasks that started Qt's pool threads: each counts in when its thread runs.
struct PoolArrivals {
    std::mutex mutex;
    std::condition_variable all;
    int count = 0, started = 0;
};
std::shared_ptr<PoolArrivals> g_poolArrivals;

}  // namespace

void StartQtPoolThreads() {
    QThreadPool* pool = QThreadPool::globalInstance();
    // A few are plenty for drawing the screens, and each holds a stack's address space.
    const int threads = std::clamp(pool->maxThreadCount(), 1, 4);
    pool->setExpiryTimeout(-1);
    // Each task holds its thread until all have arrived, so that each gets a thread of its own; a
    // thread that did not start is never waited for longer than a moment.
    auto arrivals = std::make_shared<PoolArrivals>();
    arrivals->started = threads;
    g_poolArrivals = arrivals;
    for (int i = 0; i < threads; ++i)
        pool->start([arrivals, threads] {
            std::unique_lock<std::mutex> lock(arrivals->mutex);
            if (++arrivals->count == threads) arrivals->all.notify_all();
            arrivals->all.wait_for(lock, std::chrono::seconds(1), [&] { return arrivals->count == threads; });
        });
    // The threads made count as the pool's whole size from now on, those that did not start
    // included, so the pool queues work for its live threads instead of making new ones.
    pool->setMaxThreadCount(threads);
}

bool QtPoolLostThreads() {
    const std::shared_ptr<PoolArrivals> arrivals = g_poolArrivals;
    if (!arrivals) return false;
    std::lock_guard<std::mutex> lock(arrivals->mutex);
    return arrivals->count < arrivals->started;
}

void DispatchAsyncMain(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        Log("main queue: no application object; task dropped");
        return;
    }
    // One receiver on the application's thread takes every task (made by the first post).
    static std::mutex receiverMutex;
    static QObject* receiver = nullptr;
    std::lock_guard<std::mutex> lock(receiverMutex);
    if (!receiver || receiver->thread() != app->thread()) {
        receiver = new MainQueueReceiver();
        receiver->moveToThread(app->thread());
    }
    QCoreApplication::postEvent(receiver, new MainQueueEvent(std::move(task)));
}

void DrainMainQueue(int maxMilliseconds) {
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (timer.elapsed() < maxMilliseconds);
}

bool IsMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void DispatchAfterMain(double seconds, std::function<void()> task) {
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    DispatchAsyncMain([ms, task = std::move(task)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), [task = std::move(task)] { RunLogged("main timer", task); });
    });
}

}  // namespace platform
