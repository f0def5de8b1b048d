/*
 * Tests the registry that lets a shutdown end the child processes still running, first through its
 * bare functions and then with real sh and sleep processes. The registry is shared state behind
 * free functions, so the fixture empties it after each test to keep the counts independent. In the
 * runner tests run() blocks on its own thread, while the test thread polls until the processes
 * exist, calls endRunningChildren() and joins before reading the results. Other tests cover an
 * entry whose owner is already destroyed and one whose process starts only after the shutdown.
 */
#include "hostagents/zurozira/common/running_children.h"

#include "child_process_test_support.h"
#include "hostagents/zurozira/common/child_process_runner.h"

#include <atomic>
#include <thread>

namespace {

using childtest::ChildTest;

class RunningChildrenTest : public ChildTest {
protected:
    void TearDown() override
    {
        // Must come before the base teardown, so that a test that stopped early leaves neither a
        // sleeping process nor an entry that would spoil the next test's count.
        endRunningChildren();
        ChildTest::TearDown();
    }
};

// Takes the grandchild's process id from the first line of output.
class PidReceiver : public ChildProcessIOReceiver {
public:
    void attach(ChildProcess&, ChildProcessRunner&) override {}
    void write(const std::string& text) override
    {
        // Zero means that no id has arrived yet. The field is atomic because the test thread polls
        // it while the runner works on another thread.
        if (grandchild == 0)
            grandchild = std::atoi(text.c_str());
        collected += text;
    }
    std::string getText() override { return collected; }
    std::atomic<int> grandchild{0};
    std::string collected;
};

TEST_F(RunningChildrenTest, RegisterUnregisterAndReset)
{
    ChildProcess a, b;
    registerRunningChild(a);
    // Registering the same child twice keeps one entry, so a, a, b count as 2 and a single removal
    // of a leaves 1.
    registerRunningChild(a);
    registerRunningChild(b);
    EXPECT_EQ(runningChildCount(), 2u);
    unregisterRunningChild(a);
    EXPECT_EQ(runningChildCount(), 1u);
    RunningChildren former = resetRunningChildren();
    EXPECT_EQ(former.size(), 1u);
    EXPECT_EQ(former.count(b.runningChild()), 1u);
    EXPECT_EQ(runningChildCount(), 0u);
    unregisterRunningChild(b); // nothing left to erase
    EXPECT_EQ(runningChildCount(), 0u);
    // Members never started end as "nothing to do".
    for (const auto& child : former)
        EXPECT_EQ(child->terminate(), 0);
}

TEST_F(RunningChildrenTest, ShutDownEndsARunningRunnerAndItsGrandchild)
{
    PidReceiver receiver;
    // The shell puts sleep in the background, prints its id through $! and then waits, so child
    // and grandchild are both alive when the shutdown comes.
    ChildProcessRunner runner({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, nullptr, &receiver);
    int status = -1;
    std::thread driver([&] { status = runner.run(0); });

    // Waits at most 1500 times 10 ms, about 15 seconds, for both signs: the printed id proves that
    // the grandchild exists, the count that the runner has registered its child.
    for (int i = 0; i < 1500 && (receiver.grandchild == 0 || runningChildCount() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(receiver.grandchild.load(), 0);
    ASSERT_EQ(runningChildCount(), 1u);
    pid_t child = runner.getChildPid();

    EXPECT_EQ(endRunningChildren(), 1u);
    // The thread writes status through a reference, so it may be read only after the join.
    driver.join();
    // The runner saw its child end by itself.
    EXPECT_EQ(status, ChildProcessRunner::kExited);
    EXPECT_TRUE(processGone(child));
    EXPECT_TRUE(processGone(receiver.grandchild));
    EXPECT_EQ(runningChildCount(), 0u);
}

TEST_F(RunningChildrenTest, ShutDownEndsAChildWhoseOwnerIsGone)
{
    pid_t pid;
    {
        auto owner = std::make_unique<ChildProcess>();
        registerRunningChild(*owner);
        pid = owner->start({"/bin/sleep", "300"});
        ASSERT_GT(pid, 0);
        // The owner is destroyed without removing its entry.
    }
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(runningChildCount(), 1u);
    EXPECT_EQ(endRunningChildren(), 1u);
    EXPECT_TRUE(processGone(pid));
}

TEST_F(RunningChildrenTest, ChildStartedAfterShutDownEndsAtOnce)
{
    ChildProcess child;
    // An entry counts from its registration, even with no process behind it. The shutdown
    // therefore reports 1 here, and the later start still returns a real id, but of a process that
    // ends at once.
    registerRunningChild(child);
    EXPECT_EQ(endRunningChildren(), 1u);
    int pid = child.start({"/bin/sleep", "300"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processGone(pid));
    std::string text;
    int code = -1, result = ChildProcess::kRunning;
    for (int turn = 0; turn < 1000 && result == ChildProcess::kRunning; ++turn)
        result = child.readOutput(text, &code);
    EXPECT_EQ(result, ChildProcess::kEnded);
}

TEST_F(RunningChildrenTest, ShutDownWhileOwnersPollFromSeveralThreads)
{
    constexpr int kRunners = 4;
    std::vector<std::unique_ptr<ChildProcessRunner>> runners;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<int> statuses(kRunners, -1);
    for (int i = 0; i < kRunners; ++i)
        runners.push_back(
            std::make_unique<ChildProcessRunner>(std::vector<std::string>{"/bin/sleep", "300"}, nullptr, nullptr));
    for (int i = 0; i < kRunners; ++i)
        threads.emplace_back([&, i] { statuses[i] = runners[i]->run(0); });
    for (int i = 0; i < 1500 && runningChildCount() < kRunners; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Wait until every child exists before shutting down.
    for (int i = 0; i < 1500; ++i) {
        // The count alone is not enough, since a child can be registered before it is started; a
        // positive id shows that its process exists.
        bool allStarted = true;
        for (auto& r : runners)
            allStarted = allStarted && r->getChildPid() > 0;
        if (allStarted)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(endRunningChildren(), static_cast<size_t>(kRunners));
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kRunners; ++i) {
        EXPECT_EQ(statuses[i], ChildProcessRunner::kExited);
        EXPECT_TRUE(processGone(runners[i]->getChildPid()));
    }
}

} // namespace
