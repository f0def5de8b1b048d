/*
 * Runs WorkRunner with scripted producers and checks order, parallelism, wake-ups and the exit
 * code. A lambda wrapped by producing acts as the producer's run: it fills the queue with
 * FunctionItem objects whose functions record what happened, while the runner's workers execute
 * them. The lambdas capture test locals by reference, so these have to outlive the run, and what
 * the workers write is atomic or guarded by a mutex. The result is the producer's return value or
 * a code for its exception, unless a worker failed first.
 */
#include "hostagents/velmor/src/work_runner.h"

#include "hostagents/velmor/src/hardlink_map.h"
#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using velmor_testing::engineFailure;
using velmor_testing::FunctionItem;
using velmor_testing::FunctionProducer;

using ProducerBody = std::function<int32_t(WorkQueue&, WorkProducer&)>;

// The returned factory keeps its own copy of body and hands it, with the queue the runner
// supplies, to a new FunctionProducer.
WorkRunner::ProducerFactory producing(ProducerBody body)
{
    return [body](std::shared_ptr<WorkQueue> queue) { return std::make_shared<FunctionProducer>(queue, body); };
}

// Lets a test wait, with a generous limit, until a number of parties have arrived.
class Meeting {
public:
    explicit Meeting(int parties) : parties_(parties) {}
    // False when the others did not all arrive within a minute.
    bool arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count never goes down, so a Meeting serves once: anyone who comes after the last
        // expected party passes without waiting.
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_ >= parties_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int parties_;
    int arrived_ = 0;
};

class WorkRunnerTest : public velmor_testing::WorkItemTest {};

TEST_F(WorkRunnerTest, ChainsRunInOrderAndIndependentItemsSideBySide)
{
    uint64_t lastIdOfPreviousRun = 0;
    for (uint32_t workers : {1u, 4u, 16u}) {
        SCOPED_TRACE(workers);
        options->ioThreads = workers;
        std::mutex lock;
        std::map<int, std::vector<int>> ran; // chain -> its steps in the order they ran
        uint64_t firstId = 0, lastId = 0;
        bool allMet = true;
        constexpr int kChains = 6, kSteps = 25;
        auto meeting = std::make_shared<Meeting>(static_cast<int>(workers));

        WorkRunner runner(producing([&](WorkQueue& queue, WorkProducer&) {
            // One item per worker that only finishes once every worker holds one: they must run at the same time.
            if (workers > 1) {
                // Each item blocks its worker until all have arrived. With 4 workers, four items
                // must be running together; a runner using fewer threads would let the wait time
                // out and so clear allMet.
                for (uint32_t i = 0; i < workers; ++i) {
                    auto meet = std::make_shared<FunctionItem>([&, meeting] {
                        bool met = meeting->arriveAndWait();
                        std::lock_guard<std::mutex> guard(lock);
                        allMet = allMet && met;
                    });
                    if (firstId == 0)
                        firstId = meet->getId();
                    if (!queue.add(meet))
                        return 1;
                }
            }
            std::vector<WorkItemList> chains(kChains);
            // Steps are created round by round across the chains, so the ids of different chains
            // interleave and lastId ends as that of step 24 in chain 5.
            for (int step = 0; step < kSteps; ++step) {
                for (int chain = 0; chain < kChains; ++chain) {
                    appendChained(chains[chain], std::make_shared<FunctionItem>([&, chain, step] {
                                      std::lock_guard<std::mutex> guard(lock);
                                      ran[chain].push_back(step);
                                  }));
                    if (firstId == 0)
                        firstId = chains[chain].back()->getId();
                    lastId = chains[chain].back()->getId();
                }
            }
            for (WorkItemList& chain : chains) {
                if (!queue.addAll(chain))
                    return 1;
            }
            return 0;
        }));
        EXPECT_EQ(runner.ioThreadCount(), workers);
        EXPECT_EQ(runner.run(), 0);
        EXPECT_TRUE(allMet) << "the independent items did not run side by side";
        for (int chain = 0; chain < kChains; ++chain) {
            std::vector<int> expected;
            for (int step = 0; step < kSteps; ++step)
                expected.push_back(step);
            // Workers may mix the chains freely, but within one chain each step waits for the one
            // before, so the record must read 0 to 24.
            EXPECT_EQ(ran[chain], expected) << "chain " << chain;
        }
        EXPECT_GT(firstId, lastIdOfPreviousRun) << "ids keep growing across runners";
        lastIdOfPreviousRun = lastId;
        EXPECT_TRUE(logHas("Allocating " + std::to_string(workers) + " I/O threads"));
    }
}

TEST_F(WorkRunnerTest, ChainsLinksAndItemsEndingOutsideTheWorkersNeverLeaveARunWaiting)
{
    // Files as the analyzer queues them (chains of five), every tenth with a further link that waits for another
    // file's last item, and every seventh item also held by the producer and let go of by a thread of its own at
    // a random moment: the ends the workers do not see themselves must still wake them.
    constexpr int kRuns = 40, kFiles = 300, kSteps = 5;
    std::mt19937 random(87);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        // Cycles through 1 to 8 workers: run 0 uses one, run 7 eight, run 8 one again.
        options->ioThreads = 1 + run % 8;
        std::atomic<int> executed{0};
        std::atomic<bool> ordered{true};
        std::vector<std::atomic<int>> progress(kFiles);
        std::vector<std::thread> releasers;
        const unsigned seed = random();
        WorkRunner runner(producing([&](WorkQueue& queue, WorkProducer&) {
            std::mt19937 local(seed);
            // Keeps the last item of recent files alive so that a later link can still depend on
            // it.
            std::vector<std::shared_ptr<WorkItem>> lastItems(kFiles);
            for (int file = 0; file < kFiles; ++file) {
                WorkItemList chain;
                for (int step = 0; step < kSteps; ++step)
                    appendChained(chain, std::make_shared<FunctionItem>([&, file, step] {
                                      // fetch_add returns the count before this step, which must
                                      // equal step if the file's items run in order.
                                      if (progress[file].fetch_add(1) != step)
                                          ordered = false;
                                      ++executed;
                                  }));
                if (file % 10 == 9) {
                    auto link = std::make_shared<FunctionItem>([&] { ++executed; });
                    // File 9 links to the last item of file 4, file 19 to that of file 14. The
                    // entry is still set here because it is reset only at the end of this same
                    // pass.
                    link->addDependency(lastItems[file - 5]->getId());
                    chain.push_back(link);
                }
                // Indexed by kSteps because back() would be the extra link in every tenth file.
                lastItems[file] = chain[kSteps - 1];
                WorkItemList held;
                // Must come before addAll, which empties the list on success. File 0 holds step 0,
                // since 0 % 7 is 0; file 1 holds step 2, since (5 + 2) % 7 is 0.
                for (size_t i = 0; i < chain.size(); ++i)
                    if ((file * kSteps + i) % 7 == 0)
                        held.push_back(chain[i]);
                if (!queue.addAll(chain))
                    return 1;
                if (!held.empty()) {
                    const auto pause = std::chrono::microseconds(local() % 300);
                    // Moved, not copied, so the producer keeps no reference through held and the
                    // clear in this thread can be what ends the item.
                    releasers.emplace_back([held = std::move(held), pause]() mutable {
                        std::this_thread::sleep_for(pause);
                        held.clear();
                    });
                }
                if (file >= 5)
                    lastItems[file - 5].reset();
            }
            return 0;
        }));
        auto finished = std::async(std::launch::async, [&] { return runner.run(); });
        if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the run waits with items left: a wake-up was lost";
            std::abort(); // the run's threads cannot be ended otherwise
        }
        EXPECT_EQ(finished.get(), 0);
        for (std::thread& releaser : releasers)
            releaser.join();
        // 300 files of 5 steps plus 30 links make 1530 items.
        EXPECT_EQ(executed.load(), kFiles * kSteps + kFiles / 10);
        EXPECT_TRUE(ordered.load());
    }
}

TEST_F(WorkRunnerTest, AnEmptyRunEndsWithZeroAndNoIdleTime)
{
    options->ioThreads = 3;
    WorkRunner runner(producing([](WorkQueue&, WorkProducer&) { return 0; }));
    EXPECT_EQ(runner.run(), 0);
    std::string text = log.text();
    size_t closed = 0;
    for (size_t at = text.find("Queue has been closed, worker thread exiting"); at != std::string::npos;
         at = text.find("Queue has been closed, worker thread exiting", at + 1))
        ++closed;
    EXPECT_EQ(closed, 3u);
    // Idle time is added only when an item enters an empty queue, and nothing is added here.
    EXPECT_TRUE(logHas("Work queue was empty for 0 out of"));
    EXPECT_TRUE(logHas("seconds (0.0% of the time)"));
    EXPECT_TRUE(logHas("All worker threads have finished"));
    EXPECT_TRUE(logHas("Producer thread has completed"));
}

TEST_F(WorkRunnerTest, EachRunStartsWithAnEmptyHardlinkMap)
{
    // The map is a shared instance, so this entry would still be counted after the run if the run
    // did not clear it.
    HardlinkMap::instance()->findOrInsert(FileIdentity{0, 42});
    WorkRunner runner(producing([](WorkQueue&, WorkProducer&) { return 0; }));
    runner.run();
    EXPECT_EQ(HardlinkMap::instance()->size(), 0u);
}

TEST_F(WorkRunnerTest, AWorkerFailureBeatsTheProducersLaterResultAndStopsTheOthers)
{
    options->ioThreads = 2;
    options->snapshotPath = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    options->snapshotJob = true;
    std::atomic<int> lateItemsRun{0};
    std::atomic<bool> stopSeen{false};
    // The two parties are the long item and the producer: the failing item is queued only once one
    // worker is occupied, so the other worker has to run it.
    Meeting longItemStarted(2);
    std::mutex releaseLock;
    std::condition_variable released;
    bool releaseLong = false;

    WorkRunner runner(producing([&](WorkQueue& queue, WorkProducer& self) {
        // A long item on one worker, then the failing item on the other.
        queue.add(std::make_shared<FunctionItem>([&] {
            longItemStarted.arriveAndWait();
            std::unique_lock<std::mutex> guard(releaseLock);
            released.wait_for(guard, std::chrono::seconds(60), [&] { return releaseLong; });
        }));
        longItemStarted.arriveAndWait();
        queue.add(std::make_shared<FunctionItem>([] { throw engineFailure(5, "WriteFile", L"E:\\stage\\a"); }));
        while (self.stopRequested.load() == 0)
            std::this_thread::yield();
        stopSeen = true;
        {
            // The flag is set under the mutex, so the long item cannot miss it between testing the
            // predicate and starting to wait.
            std::lock_guard<std::mutex> guard(releaseLock);
            releaseLong = true;
        }
        released.notify_all();
        // Whatever is still added after the stop request never runs.
        for (int i = 0; i < 5; ++i)
            queue.add(std::make_shared<FunctionItem>([&] { ++lateItemsRun; }));
        return 46;
    }));
    // The worker's failure gives 29 and wins although the producer returns 46 afterwards; the 46
    // is only logged.
    EXPECT_EQ(runner.run(), 29);
    EXPECT_TRUE(stopSeen.load());
    EXPECT_EQ(lateItemsRun.load(), 0);
    EXPECT_TRUE(logHas("Worker thread exiting because another worker thread failed"));
    EXPECT_TRUE(logHas("WorkProducer::run() failed: 46"));
}

TEST_F(WorkRunnerTest, AFailingProducerStillLetsEveryQueuedItemRun)
{
    options->ioThreads = 4;
    std::atomic<int> itemsRun{0};
    WorkRunner runner(producing([&](WorkQueue& queue, WorkProducer&) {
        WorkItemList chain;
        for (int i = 0; i < 300; ++i)
            appendChained(chain, std::make_shared<FunctionItem>([&] { ++itemsRun; }));
        queue.addAll(chain);
        return 7;
    }));
    // The producer's 7 becomes the result, yet the queue is still drained, in contrast to a worker
    // failure, after which queued items are dropped.
    EXPECT_EQ(runner.run(), 7);
    EXPECT_EQ(itemsRun.load(), 300);
    EXPECT_TRUE(logHas("WorkProducer::run() failed: 7"));
}

TEST_F(WorkRunnerTest, WhatTheProducerThrowsBecomesTheRunsResult)
{
    // From a producer, engine error 1392 gives 50 and error 5 gives 46, while error 5 thrown in a
    // worker gives 29 in the test above. IgnoredErrorException and ShutdownException bring their
    // own result; the standard exception and the thrown int become -1.
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int32_t result;
        const char* line;
    } cases[] = {
        {"corrupt file system", [] { throw engineFailure(1392, "FindNextFile", L"E:\\stage"); }, 50, ""},
        {"other engine failure", [] { throw engineFailure(5, "FindFirstFile", L"C:\\src"); }, 46,
         "WorkProducer::run() failed: FindFirstFile failed for C:\\src"},
        {"ignored errors", [] { throw IgnoredErrorException(33); }, 33,
         "Error: WorkProducer::run() failed: IgnoredError with exit code 33"},
        {"shutdown", [] { throw ShutdownException(26); }, 26, "WorkProducer::run() failed: Shutdown with exit code 26"},
        {"standard exception", [] { throw std::runtime_error("out of sorts"); }, -1,
         "WorkProducer::run() failed: out of sorts"},
        {"anything else", [] { throw 1; }, -1, "WorkProducer::run() threw an unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        WorkRunner runner(producing([&](WorkQueue&, WorkProducer&) -> int32_t {
            c.thrower();
            return 0;
        }));
        EXPECT_EQ(runner.run(), c.result);
        EXPECT_TRUE(logHas(c.line)) << log.text();
    }
}

TEST_F(WorkRunnerTest, TheProducerTheOptionsChooseRunsAndGivesTheResult)
{
    options->sourcePath = L"C:\\src";
    options->targetPath = L"E:\\stage";
    options->changeListFile = "C:\\lists\\changes.txt";
    // Without a factory the runner picks its producer from the options, here the one for the
    // change list, which ends with 51 as the file is missing.
    WorkRunner runner;
    EXPECT_EQ(runner.run(), 51);
    EXPECT_TRUE(logHas("Changelist C:\\lists\\changes.txt does not exist"));
}

} // namespace
