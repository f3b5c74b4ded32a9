/*
 * Tests the dispatch layer. SerialQueue runs posted tasks one after another on a single worker
 * thread, and sync blocks until the queue reaches its own task. DispatchAsyncOnNewQueue makes a
 * fresh queue for one task, optionally with a handler for what the task throws. Hooks from
 * testing_support force failures, either of one labelled task or of thread creation. Posts and
 * timers on the main queue run only when the main thread calls DrainMainQueue, which goes on past
 * tasks that throw.
 */
#include "platform/dispatch/dispatch.h"
#include "tests/support/threads_cannot_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Two hundred tasks posted from the test thread must run in posting order, on one thread that is
// not the test thread.
TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        platform::SerialQueue queue("test queue");
        EXPECT_EQ(queue.label(), "test queue");
        for (int i = 0; i < 200; ++i)
            queue.async([&, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        // Because the queue is serial, it runs this empty task only after all 200 before it, so
        // the results are complete when sync returns.
        queue.sync([] {});
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Nothing keeps these queues alive, yet each must finish its task; the loop waits up to 200 times
// 5 ms.
TEST(SerialQueue, AQueueDroppedByItsOwnTaskFinishes) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) platform::DispatchAsyncOnNewQueue("apply effect", [&] { ++ran; });
    for (int i = 0; i < 200 && ran < 20; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 20);
}

TEST(SerialQueue, AFailingTaskDoesNotStopTheQueue) {
    platform::SerialQueue queue("failing");
    int after = 0;
    // This exception has no handler; the queue must still go on, so the sync after it returns.
    queue.async([] { throw std::runtime_error("boom"); });
    queue.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

// A task posted with a failure handler: what it throws reaches the handler (a task made to fail
// throws std::bad_alloc without running, once); a task that finishes never calls it.
TEST(SerialQueue, WhatATaskThrowsReachesItsFailureHandler) {
    // Each case sets the promise exactly once: from the task with an empty string, or from the
    // handler with the error text. So the handler counts as called exactly when ran stays false.
    struct Case {
        const char* label;
        bool failNext;
        std::function<void()> task;
        const char* expected;  // what the handler hears; null: not called
    };
    const Case cases[] = {
        {"throws", false, [] { throw std::runtime_error("broken"); }, "broken"},
        {"throws other", false, [] { throw 7; }, "not a std::exception"},
        {"made to fail", true, [] {}, "std::bad_alloc"},
        {"made to fail", false, [] {}, nullptr},  // only the next task of the label
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // FailNextTaskForTesting arms only the next task with this label, so the second
        // made-to-fail case runs normally.
        if (c.failNext) platform::FailNextTaskForTesting(c.label);
        std::promise<std::string> heard;
        std::atomic<bool> ran{false};
        platform::DispatchAsyncOnNewQueue(
            c.label,
            [&] {
                c.task();
                ran = true;
                heard.set_value("");
            },
            [&](std::exception_ptr error) {
                // Rethrowing is how the handler reads the exception_ptr; anything not derived from
                // std::exception gets a fixed text.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    heard.set_value(e.what());
                } catch (...) {
                    heard.set_value("not a std::exception");
                }
            });
        auto answer = heard.get_future();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        // A null expected means that the task ran and set the empty string.
        EXPECT_EQ(answer.get(), c.expected ? c.expected : "");
        EXPECT_EQ(ran.load(), c.expected == nullptr);
    }
}

// A queue whose thread cannot be made: its task never runs, and the failure handler hears the
// error at once, on the posting thread; the queues after the limit work again.
TEST(SerialQueue, AQueueWhoseThreadCannotStartRunsItsFailureHandler) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers map their shadow memory for a thread's stack beside the cap";
#endif
    std::atomic<bool> ran{false};
    std::exception_ptr heard;
    std::thread::id heardOn;
    {
        // While limit lives, new threads cannot start. heard is checked after the block, so the
        // handler must have run on this thread before the post returned.
        testing_support::ThreadsCannotStart limit;
        platform::DispatchAsyncOnNewQueue(
            "objet detection", [&] { ran = true; },
            [&](std::exception_ptr error) {
                heard = error;
                heardOn = std::this_thread::get_id();
            });
    }
    ASSERT_TRUE(heard);
    EXPECT_EQ(heardOn, std::this_thread::get_id());
    try {
        std::rethrow_exception(heard);
    } catch (const std::system_error& e) {
        // std::thread reports a thread that could not start as a std::system_error with this code.
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    } catch (...) {
        ADD_FAILURE() << "not the error std::thread throws";
    }

    // Work that is better done late: without a thread it runs before the post returns.
    std::thread::id importedOn;
    {
        testing_support::ThreadsCannotStart limit;
        // The OrHere variant runs the task on the calling thread when its queue cannot start.
        platform::DispatchAsyncOnNewQueueOrHere("photo import", [&] { importedOn = std::this_thread::get_id(); });
    }
    EXPECT_EQ(importedOn, std::this_thread::get_id());

    std::promise<void> done;
    // Once the limit is gone, the same label gets a working queue; ran still being false shows the
    // first task was dropped, not deferred.
    platform::DispatchAsyncOnNewQueue("objet detection", [&] { done.set_value(); }, [](std::exception_ptr) {});
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ran.load());
}

// Ten tasks are posted to the main queue from a worker thread; the sync below makes sure every
// post has happened before the first check.
TEST(MainQueue, PostsFromOtherThreadsRunOnTheMainThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    platform::SerialQueue queue("poster");
    for (int i = 0; i < 10; ++i)
        queue.async([&, i] {
            platform::DispatchAsyncMain([&, i] {
                if (!platform::IsMainThread()) allOnMain = false;
                order.push_back(i);
            });
        });
    queue.sync([] {});
    EXPECT_TRUE(order.empty());  // nothing runs until the main queue is drained
    // Draining runs the tasks on this thread, as IsMainThread confirms, in posting order.
    platform::DrainMainQueue();
    ASSERT_EQ(order.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST(MainQueue, AFailingTaskOrTimerIsLoggedAndTheQueueGoesOn) {
    int after = 0;
    platform::DispatchAsyncMain([] { throw std::runtime_error("main boom"); });
    platform::DispatchAfterMain(0, [] { throw 7; });
    platform::DispatchAsyncMain([&] { ++after; });
    platform::DispatchAfterMain(0.01, [&] { ++after; });
    // A task that throws and a timer that throws a value outside std::exception must not stop the
    // two later increments. The loop drains up to 40 times until both have run.
    for (int i = 0; i < 40 && after < 2; ++i) platform::DrainMainQueue(25);
    EXPECT_EQ(after, 2);
}

// Delays are in seconds: 0.05 is 50 ms, and the 45 ms floor below allows a little timer slack.
TEST(MainQueue, OneShotTimerFiresOnceAfterItsDelay) {
    int fired = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firedAfter{};
    platform::DispatchAfterMain(0.05, [&] {
        ++fired;
        firedAfter = std::chrono::steady_clock::now() - start;
    });
    // Drains until the first firing, for at most 100 rounds.
    for (int i = 0; i < 100 && fired == 0; ++i) platform::DrainMainQueue(50);
    platform::DrainMainQueue(100);  // a second firing would show now
    EXPECT_EQ(fired, 1);
    EXPECT_GE(firedAfter, 45ms);
}
