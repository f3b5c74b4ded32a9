/*
 * Replaces the thread pool behind OpenCV's parallel loops. The thread that calls parallel_for
 * publishes a shared Job under mutex_, bumps generation_ and wakes the workers. That thread and
 * the workers then claim runs of stripes from the job's atomic next counter and add finished
 * stripes to done. The caller waits on finished_ until done reaches tasks, then rethrows the first
 * failure. Workers are started lazily from the calling thread and leave only when the destructor
 * sets stopping_; the instance UseOwnParallelLoops installs is never destroyed.
 */
#include "engine/parallel_loops.h"

#include <opencv2/core/parallel/parallel_backend.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Zero on every thread that is not a worker; worker k sets it to k, from 1 up. It is reported by
// getThreadNum, and a loop begun inside a worker's stripe runs inline.
thread_local int t_threadNum = 0;

class OwnParallelLoops : public cv::parallel::ParallelForAPI {
public:
    OwnParallelLoops() : threads_(DefaultThreads()) {}

    ~OwnParallelLoops() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        // One loop at a time on the pool; a loop started meanwhile on another thread runs there.
        std::unique_lock<std::mutex> running(running_, std::try_to_lock);
        // The whole range runs on this thread when there is nothing to split, another loop holds
        // the pool, one thread is configured, or the call comes from a worker.
        if (tasks <= 1 || !running.owns_lock() || threads_.load() <= 1 || t_threadNum != 0) {
            body(0, tasks, data);
            return;
        }
        StartWorkers();
        auto job = std::make_shared<Job>();
        job->tasks = tasks;
        job->body = body;
        job->data = data;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            // generation_ lets a worker tell a new job from the one it has already run. Without
            // it, a worker done with its stripes would take the same job_ again while the caller
            // is still waiting.
            ++generation_;
        }
        wake_.notify_all();
        RunStripes(*job);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Workers hold their own shared_ptr, so a late worker can still claim from next (and
            // find nothing) after job_ is reset here.
            finished_.wait(lock, [&] { return job->done.load() == job->tasks; });
            job_.reset();
        }
        if (job->error) std::rethrow_exception(job->error);
    }

    int getThreadNum() const override { return t_threadNum; }
    int getNumThreads() const override { return threads_.load(); }
    int setNumThreads(int nThreads) override {
        // A count of zero or less means the hardware default. Lowering the count leaves surplus
        // workers idle, and raising it starts more at the next loop.
        const int previous = threads_.exchange(nThreads > 0 ? nThreads : DefaultThreads());
        return previous;
    }
    const char* getName() const override { return "lumetto"; }

private:
    struct Job {
        int tasks = 0;
        FN_parallel_for_body_cb_t body = nullptr;
        void* data = nullptr;
        std::atomic<int> next{0};
        std::atomic<int> done{0};
        std::exception_ptr error;  // the first stripe's failure, under mutex_
    };

    static int DefaultThreads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

    // Brings the workers up to the wanted count; a thread that cannot start ends the attempt.
    void StartWorkers() {
        // The caller runs stripes too, so n threads need n - 1 workers, numbered 1 .. n - 1 like
        // t_threadNum.
        const size_t wanted = size_t(std::max(threads_.load() - 1, 0));
        std::lock_guard<std::mutex> lock(mutex_);
        while (workers_.size() < wanted) {
            const int number = int(workers_.size()) + 1;
            try {
                workers_.emplace_back([this, number] { Work(number); });
            } catch (const std::system_error&) {
                return;
            }
        }
    }

    // Takes the stripes in runs of a few, so that a loop of many small stripes costs little.
    void RunStripes(Job& job) {
        // For example, 1000 tasks on 8 threads gives runs of 1000 / 32 = 31 stripes, while 10
        // tasks gives 0, raised to 1.
        const int run = std::max(1, job.tasks / (4 * std::max(1, threads_.load())));
        // fetch_add may overshoot tasks; end clamps the last run, and a claim at or past tasks
        // ends the loop.
        for (int first; (first = job.next.fetch_add(run)) < job.tasks;) {
            const int end = std::min(first + run, job.tasks);
            try {
                job.body(first, end, job.data);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Only the first exception is kept. A failed run still counts as done below, so
                // the caller's wait ends.
                if (!job.error) job.error = std::current_exception();
            }
            // fetch_add returns the old count, so only the claimer that completes the last stripes
            // notifies. Notifying under mutex_ stops the caller from missing it between checking
            // the predicate and sleeping.
            if (job.done.fetch_add(end - first) + (end - first) == job.tasks) {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_.notify_all();
            }
        }
    }

    void Work(int number) {
        t_threadNum = number;
        unsigned long seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || (job_ && generation_ != seen); });
                if (stopping_) return;
                // For example, with the count lowered from 8 to 4, workers 1 to 3 run stripes and
                // workers 4 to 7 just mark the job as seen.
                seen = generation_;
                job = job_;
            }
            // Workers beyond a lowered thread count sit the loops out.
            if (number < threads_.load()) RunStripes(*job);
        }
    }

    std::atomic<int> threads_;
    std::mutex running_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> workers_;
    std::shared_ptr<Job> job_;
    unsigned long generation_ = 0;
    bool stopping_ = false;
};

}  // namespace

// The static shares one pool across calls, and its empty deleter keeps the pool alive.
void UseOwnParallelLoops() {
    // Never destroyed: loops may run until the very end of the program.
    static const std::shared_ptr<cv::parallel::ParallelForAPI> loops(new OwnParallelLoops(), [](auto*) {});
    cv::parallel::setParallelForBackend(loops, false);
}
