/*
 * Exercises the plain and the priority thread pool: results and failures through tasks, collection
 * through a bounded queue, refusal while paused, reuse after quiescing, draining at destruction
 * and order by priority. Workers report through atomics or a locked vector, which the tests read
 * once quiesce or the pool's destruction has let the jobs finish. Where the state of the queue
 * matters, a promise serves as a gate that holds the workers until the test has submitted the
 * rest.
 */
#include "hostagents/velmor/src/priority_thread_pool.h"
#include "hostagents/velmor/src/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ThreadPoolTest, RunsSubmittedFunctionsAndHandsBackResultsAndFailures)
{
    ThreadPool pool(3, ThreadPool::JobQueue::List, 0);
    std::vector<std::shared_ptr<detail::Task<int>>> tasks;
    for (int i = 0; i < 20; ++i)
        tasks.push_back(pool.submit([i] { return i * i; }));
    auto failing = pool.submit([]() -> int { throw std::runtime_error("read failed"); });
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(tasks[i]->get(), i * i);
    // The failure stays in its task and comes out at get, after the twenty squares were read
    // undisturbed. It counts as a submission too: 20 + 1 = 21.
    EXPECT_THROW(failing->get(), std::runtime_error);
    EXPECT_EQ(pool.submittedCount(), 21u);
}

TEST(ThreadPoolTest, FinishedTasksArriveInTheCompletionQueue)
{
    using Finished = BlockingQueue<std::shared_ptr<detail::Task<int>>>;
    Finished finished(Finished::Circular, 2); // smaller than the work: workers wait for the collector
    // The job queue has room for the ten jobs, so this thread reaches the collecting loop although
    // the workers stall on a completion queue of two places.
    ThreadPool pool(2, ThreadPool::JobQueue::Circular, 200);
    constexpr int kCount = 10;
    for (int i = 0; i < kCount; ++i)
        pool.submit([i] { return i; }, finished);
    // Ends the loop below: take returns false once ten tasks were taken. Without a count the
    // collector would wait for an eleventh.
    finished.setExpectedCount(kCount);
    int sum = 0, count = 0;
    std::shared_ptr<detail::Task<int>> task;
    while (finished.take(task)) {
        sum += task->get();
        ++count;
    }
    EXPECT_EQ(count, kCount);
    // 0 + 1 + ... + 9 = 45. Together with the count this shows that no task was lost or delivered
    // twice.
    EXPECT_EQ(sum, kCount * (kCount - 1) / 2);
}

TEST(ThreadPoolTest, SubmissionToAPausedPoolIsRefusedAndStillCounted)
{
    ThreadPool pool(1, ThreadPool::JobQueue::List, 0);
    pool.pause();
    try {
        pool.submit([] {});
        FAIL() << "a closed pool took a job";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ThreadPool submission failed since the thread pool is already closed");
    }
    // The refused job raised the counter, so the count tells attempts and not jobs that ran.
    EXPECT_EQ(pool.submittedCount(), 1u);
    pool.quiesce();
}

TEST(ThreadPoolTest, DestroyingThePoolRunsQueuedJobsAndEachHookOncePerWorker)
{
    // Declared outside the pool's scope because the jobs and hooks refer to them until the
    // destructor has ended the workers.
    std::atomic<int> starts{0}, stops{0}, ran{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        ThreadPool pool(
            2, ThreadPool::JobQueue::List, 0, [&] { ++starts; }, [&] { ++stops; });
        // Both workers wait at the gate, so the rest is still queued when destruction begins.
        for (int i = 0; i < 2; ++i)
            pool.submit([opened, &ran] {
                opened.wait();
                ++ran;
            });
        for (int i = 0; i < 30; ++i)
            pool.submit([&ran] { ++ran; });
        // The destructor follows at once and has to work off the queue before it ends the workers:
        // 2 gated jobs and 30 queued ones make 32.
        gate.set_value();
    }
    EXPECT_EQ(ran.load(), 32);
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(stops.load(), 2);
}

TEST(ThreadPoolTest, AQuiescedPoolHasRunEverythingAndTakesNewWork)
{
    std::atomic<int> stops{0}, ran{0};
    {
        ThreadPool pool(3, ThreadPool::JobQueue::Circular, 5, {}, [&] { ++stops; });
        for (int round = 1; round <= 3; ++round) {
            for (int i = 0; i < 40; ++i)
                pool.submit([&ran] { ++ran; });
            // pause closes the pool to submissions and quiesce waits until the queued jobs have
            // run, then lets the next round submit again. The totals are 40, 80 and 120.
            pool.pause();
            pool.quiesce();
            EXPECT_EQ(ran.load(), 40 * round);
        }
        EXPECT_EQ(stops.load(), 0); // parked workers did not end
        EXPECT_EQ(pool.submit([] { return 7; })->get(), 7);
    }
    // The stop hooks run when the pool is destroyed, one for each of the three workers.
    EXPECT_EQ(stops.load(), 3);
}

TEST(ThreadPoolTest, PriorityPoolRunsTheHighestPriorityFirst)
{
    std::vector<std::string> order;
    std::mutex orderLock;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        PriorityThreadPool pool(1);
        std::promise<void> busy;
        pool.submit([opened, &busy] {
            busy.set_value();
            opened.wait();
        });
        busy.get_future().wait(); // the one worker holds the gate job; the rest waits in the queue
        const std::pair<int32_t, const char*> jobs[] = {
            {1, "one"}, {5, "first five"}, {3, "three"}, {5, "second five"}};
        for (const auto& [priority, name] : jobs)
            pool.submit(
                [&order, &orderLock, name = std::string(name)] {
                    std::lock_guard<std::mutex> hold(orderLock);
                    order.push_back(name);
                },
                priority);
        gate.set_value();
    }
    // Priorities 5, 5, 3, 1: jobs of equal priority keep the order in which they were submitted.
    // The vector is read without its lock because the pool's destruction has ended the worker.
    EXPECT_EQ(order, (std::vector<std::string>{"first five", "second five", "three", "one"}));
}

} // namespace
