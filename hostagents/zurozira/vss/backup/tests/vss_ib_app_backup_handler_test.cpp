#include "hostagents/zurozira/vss/backup/vss_ib_app_backup_handler.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// DoSnapshotSet as the in-band road meets it: on the snapshot thread, VSS either reaches the commit point (the
// agent's provider's CommitSnapshots, which holds the writers in the handler's callback), fails before it (a writer's
// veto), ends without calling the agent's provider, or never ends until the test lets it. The completion callback
// follows once, with the set's outcome, as the requestor gives it.
class SnapshotRoad : public vss_testing::FakeVssRequestor {
public:
    enum class Script { Commit, Veto, NoCommit, Hang };

    SnapshotRoad(Record& record, Script script, const GUID& setId)
        : FakeVssRequestor(record), script_(script), setId_(setId)
    {
    }

    void setSnapshotCallback(SnapshotCallback callback, void* data) override
    {
        callback_ = callback;
        data_ = data;
    }
    int activateSnapshotSet() override
    {
        int32_t status = 0;
        switch (script_) {
        case Script::Commit:
            status = commitAnswer = TalVssSwProvider::instance()->CommitSnapshots(setId_);
            break;
        case Script::Veto: status = platform::VSS_E_PROVIDER_VETO; break;
        case Script::NoCommit: break;
        case Script::Hang:
            while (!letGo)
                std::this_thread::sleep_for(1ms);
            break;
        }
        if (callback_)
            callback_(status < 0 ? status : 0, data_);
        ended = true;
        return status;
    }

    std::atomic<int32_t> commitAnswer{-1};
    std::atomic<bool> ended{false};
    std::atomic<bool> letGo{false};

private:
    Script script_;
    GUID setId_;
    SnapshotCallback callback_ = nullptr;
    void* data_ = nullptr;
};

// The handler over the set the test names, with a snapshot thread that may refuse to start.
class TestHandler : public VssIBAppBackupHandler {
public:
    TestHandler(VssRequestor* requestor, const GUID& setId, bool threadStarts = true)
        : VssIBAppBackupHandler(requestor, nullptr), threadStarts_(threadStarts)
    {
        snapshotSetId = setId;
    }

protected:
    bool startSnapshotThread(std::function<void()> work) override
    {
        return threadStarts_ && VssIBAppBackupHandler::startSnapshotThread(std::move(work));
    }

private:
    bool threadStarts_;
};

// Waits (real time, bounded) until the snapshot thread is done.
bool waitUntil(const std::atomic<bool>& flag)
{
    for (int i = 0; i < 10000 && !flag; ++i)
        std::this_thread::sleep_for(1ms);
    return flag;
}

class VssIBAppBackupHandlerTest : public ::testing::Test {
protected:
    GUID nextSet()
    {
        static uint32_t serial = 0x1b000000;
        return GUID{++serial, 0x109, 0x109, {1, 2, 3, 4, 5, 6, 7, 8}};
    }
    // Whether the provider still holds a freeze callback for the set: a commit then calls it.
    static bool stillRegistered(const GUID& setId)
    {
        return TalVssSwProvider::instance()->CommitSnapshots(setId) != platform::S_FALSE;
    }

    platform::testing::FakeClock clock_;
    core_testing::LogCapture log_;
    vss_testing::FakeVssRequestor::Record record_;
    std::shared_ptr<ExecutionResult> result_ = std::make_shared<ExecutionResult>();
};

TEST_F(VssIBAppBackupHandlerTest, TheWritersStayFrozenInTheCommitUntilTheUnfreezeThenTheSetIsTaken)
{
    const GUID setId = nextSet();
    SnapshotRoad road(record_, SnapshotRoad::Script::Commit, setId);
    TestHandler handler(&road, setId);

    ASSERT_EQ(0, handler.freezeApplications(*result_));
    // VSS waits inside the provider's commit while the job holds the freeze.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(road.ended);
    EXPECT_EQ(VssIBAppBackupHandler::kAtCommit, handler.snapshotState());
    clock_.advance(19s);

    EXPECT_EQ(0, handler.unfreezeApplications(*result_));
    EXPECT_EQ(platform::S_OK, road.commitAnswer);
    EXPECT_EQ(VssIBAppBackupHandler::kSetDone, handler.snapshotState());
    EXPECT_TRUE(waitUntil(road.ended));
}

TEST_F(VssIBAppBackupHandlerTest, AnUnfreezeLaterThan20SecondsFindsTheCommitRefused)
{
    const GUID setId = nextSet();
    SnapshotRoad road(record_, SnapshotRoad::Script::Commit, setId);
    TestHandler handler(&road, setId);

    ASSERT_EQ(0, handler.freezeApplications(*result_));
    clock_.advance(21s);
    ASSERT_TRUE(waitUntil(road.ended));
    EXPECT_EQ(platform::VSS_E_PROVIDER_VETO, road.commitAnswer);

    EXPECT_EQ(VssIBAppBackupHandler::kFreezeTimedOut, handler.unfreezeApplications(*result_));
    EXPECT_NE(std::string::npos, log_.text().find("VSS DoSnapshotSet() Async operation timed out, snapshotSate 4"));
}

TEST_F(VssIBAppBackupHandlerTest, ASetThatNeverReachesTheCommitFailsTheFreezeAndLeavesNoCallback)
{
    struct Case {
        const char* name;
        SnapshotRoad::Script script;
        bool threadStarts;
        int code;
        const char* logged;
    };
    const Case cases[] = {
        {"writer veto", SnapshotRoad::Script::Veto, true, 5023, "VSS DoSnapshotSet() Async operation timed out"},
        {"no call to the provider", SnapshotRoad::Script::NoCommit, true, 5000,
         "Illegal snapshotstate in freezeApplications_Impl = 2 "},
        {"no thread", SnapshotRoad::Script::Commit, false, 5023, "the snapshot thread did not start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GUID setId = nextSet();
        SnapshotRoad road(record_, c.script, setId);
        TestHandler handler(&road, setId, c.threadStarts);
        EXPECT_EQ(c.code, handler.freezeApplications(*result_));
        EXPECT_NE(std::string::npos, log_.text().find(c.logged));
        EXPECT_FALSE(stillRegistered(setId));
        if (c.threadStarts) {
            EXPECT_TRUE(waitUntil(road.ended));
        }
    }
}

TEST_F(VssIBAppBackupHandlerTest, ADoSnapshotSetThatNeverEndsFailsTheFreezeAfterTheAsyncLimit)
{
    const GUID setId = nextSet();
    SnapshotRoad road(record_, SnapshotRoad::Script::Hang, setId);
    std::atomic<bool> stop{false};
    std::thread ticking([&] {
        while (!stop) {
            clock_.advance(60s);
            std::this_thread::sleep_for(1ms);
        }
    });
    {
        TestHandler handler(&road, setId);
        EXPECT_EQ(VssIBAppBackupHandler::kFreezeTimedOut, handler.freezeApplications(*result_));
        EXPECT_FALSE(stillRegistered(setId));
    }
    stop = true;
    ticking.join();
    // The set ends after its handler is gone: its callback writes into the handshake the thread still holds.
    road.letGo = true;
    EXPECT_TRUE(waitUntil(road.ended));
}

TEST_F(VssIBAppBackupHandlerTest, AHandlerGoneWhileTheWritersAreHeldRefusesTheCommit)
{
    const GUID setId = nextSet();
    SnapshotRoad road(record_, SnapshotRoad::Script::Commit, setId);
    {
        TestHandler handler(&road, setId);
        ASSERT_EQ(0, handler.freezeApplications(*result_));
    }
    ASSERT_TRUE(waitUntil(road.ended));
    EXPECT_EQ(platform::VSS_E_PROVIDER_VETO, road.commitAnswer);
}

TEST_F(VssIBAppBackupHandlerTest, HandlersMadeInOneMillisecondHaveTheirOwnEvents)
{
    SnapshotRoad road(record_, SnapshotRoad::Script::NoCommit, nextSet());
    const std::string stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        TestHandler handler(&road, nextSet());
        EXPECT_EQ(0u, handler.jobEventName().rfind("jobevent_msec_" + stamp + "_", 0));
        EXPECT_EQ(0u, handler.providerEventName().rfind("providerevent_msec_" + stamp + "_", 0));
        names.insert(handler.jobEventName());
        names.insert(handler.providerEventName());
    }
    EXPECT_EQ(4u, names.size());
}

} // namespace
