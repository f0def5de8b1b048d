/*
 * Runs the in-band VSS handler through freeze, unfreeze and size recording with scripted
 * requestors in place of real shadow copies. The handler starts activateSnapshotSet on a snapshot
 * thread, and the process-wide TalVssSwProvider joins the two sides: the handler's freeze callback
 * sits there under a set id, and a commit for the same id runs into it. Atomic flags tell the test
 * thread how far the snapshot thread has come, and a fake clock makes long limits pass quickly.
 * The last fixture takes no snapshot and checks the sizes counted from files and volumes under a
 * temporary platform root.
 */
#include "hostagents/zurozira/vss/backup/vss_ib_app_backup_handler.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

    // setId must be the id the handler works with, because the provider finds the freeze callback
    // by it; a commit for another id never reaches the handler.
    SnapshotRoad(Record& record, Script script, const GUID& setId)
        : FakeVssRequestor(record), script_(script), setId_(setId)
    {
    }

    void setSnapshotCallback(SnapshotCallback callback, void* data) override
    {
        // Plain fields without a lock: the callback has to be set before the snapshot thread
        // enters activateSnapshotSet, which reads them.
        callback_ = callback;
        data_ = data;
    }
    int activateSnapshotSet() override
    {
        // NoCommit leaves this 0, so the set reports success although the provider was never
        // called.
        int32_t status = 0;
        switch (script_) {
        case Script::Commit:
            // Blocks for as long as the handler's callback holds the writers. The answer is stored
            // before the completion callback runs, so whoever has been told of the completion can
            // read it.
            status = commitAnswer = TalVssSwProvider::instance()->CommitSnapshots(setId_);
            break;
        case Script::Veto: status = platform::VSS_E_PROVIDER_VETO; break;
        case Script::NoCommit: break;
        case Script::Hang:
            // Polls in real time, so advancing the fake clock does not end the hang.
            while (!letGo)
                std::this_thread::sleep_for(1ms);
            break;
        }
        // Failures are negative and go through unchanged; a positive success code such as S_FALSE
        // (1) is passed on as 0.
        if (callback_)
            callback_(status < 0 ? status : 0, data_);
        // Set last, so a test that sees it knows the completion callback has already returned.
        ended = true;
        return status;
    }

    // Stays -1 until a commit has answered, which is neither S_OK (0) nor the veto code the tests
    // look for.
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
    // The set id is written straight into the inherited member, since no snapshot set is created
    // here. It has to equal the id given to the SnapshotRoad.
    TestHandler(std::shared_ptr<VssRequestor> requestor, const GUID& setId, bool threadStarts = true)
        : VssIBAppBackupHandler(requestor, nullptr), threadStarts_(threadStarts)
    {
        snapshotSetId = setId;
    }

protected:
    bool startSnapshotThread(std::function<void()> work) override
    {
        // With threadStarts_ false the base is not called and work is dropped, so
        // activateSnapshotSet never runs and the road's ended flag stays false.
        return threadStarts_ && VssIBAppBackupHandler::startSnapshotThread(std::move(work));
    }

private:
    bool threadStarts_;
};

// Waits (real time, bounded) until the snapshot thread is done.
bool waitUntil(const std::atomic<bool>& flag)
{
    // 10000 rounds of at least 1 ms give the thread ten seconds or more; after that the caller's
    // check fails instead of the test hanging.
    for (int i = 0; i < 10000 && !flag; ++i)
        std::this_thread::sleep_for(1ms);
    return flag;
}

// The roads take record_ by reference and run on a snapshot thread, so a test that starts one
// waits for its ended flag before the fixture is destroyed.
class VssIBAppBackupHandlerTest : public ::testing::Test {
protected:
    // The provider instance is shared by the tests of the process, so an id must not come back: a
    // callback left under it could answer another test's commit. The first id starts with
    // 0x1b000001, as the serial is raised before use.
    GUID nextSet()
    {
        static uint32_t serial = 0x1b000000;
        return GUID{++serial, 0x109, 0x109, {1, 2, 3, 4, 5, 6, 7, 8}};
    }
    // Whether the provider still holds a freeze callback for the set: a commit then calls it.
    static bool stillRegistered(const GUID& setId)
    {
        // S_FALSE is the answer for a set without a callback. The probe is a real commit and would
        // run a callback it found, so it belongs after a freeze that has already failed.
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
    auto road = std::make_shared<SnapshotRoad>(record_, SnapshotRoad::Script::Commit, setId);
    TestHandler handler(road, setId);

    ASSERT_EQ(0, handler.freezeApplications(*result_));
    // VSS waits inside the provider's commit while the job holds the freeze.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(road->ended);
    EXPECT_EQ(VssIBAppBackupHandler::kAtCommit, handler.snapshotState());
    // 19 s stays just inside the 20 second limit, so the commit must still be held and then
    // succeed; the next test crosses the limit with 21 s.
    clock_.advance(19s);

    EXPECT_EQ(0, handler.unfreezeApplications(*result_));
    EXPECT_EQ(platform::S_OK, road->commitAnswer);
    EXPECT_EQ(VssIBAppBackupHandler::kSetDone, handler.snapshotState());
    // The road reports completion before it sets ended, so the unfreeze can return a moment
    // earlier than this flag turns true.
    EXPECT_TRUE(waitUntil(road->ended));
}

TEST_F(VssIBAppBackupHandlerTest, AnUnfreezeLaterThan20SecondsFindsTheCommitRefused)
{
    const GUID setId = nextSet();
    auto road = std::make_shared<SnapshotRoad>(record_, SnapshotRoad::Script::Commit, setId);
    TestHandler handler(road, setId);

    ASSERT_EQ(0, handler.freezeApplications(*result_));
    // No unfreeze has been asked for yet: the held commit has to give up by itself once the clock
    // passes the limit, which the wait on the road confirms.
    clock_.advance(21s);
    ASSERT_TRUE(waitUntil(road->ended));
    EXPECT_EQ(platform::VSS_E_PROVIDER_VETO, road->commitAnswer);

    // The commit was refused before this call, so the unfreeze has to report the timeout even
    // though nothing is waiting any more.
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
    // The veto and the missing thread share code 5023 and are told apart by their log text. A
    // DoSnapshotSet that ends well without a commit gets 5000: its completion reports 0, yet the
    // writers were never held, so the freeze must not count as done.
    const Case cases[] = {
        {"writer veto", SnapshotRoad::Script::Veto, true, 5023, "VSS DoSnapshotSet() Async operation timed out"},
        {"no call to the provider", SnapshotRoad::Script::NoCommit, true, 5000,
         "Illegal snapshotstate in freezeApplications_Impl = 2 "},
        {"no thread", SnapshotRoad::Script::Commit, false, 5023, "the snapshot thread did not start"},
    };
    // log_ is not emptied between rows, so each row looks for a text of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GUID setId = nextSet();
        auto road = std::make_shared<SnapshotRoad>(record_, c.script, setId);
        TestHandler handler(road, setId, c.threadStarts);
        EXPECT_EQ(c.code, handler.freezeApplications(*result_));
        EXPECT_NE(std::string::npos, log_.text().find(c.logged));
        EXPECT_FALSE(stillRegistered(setId));
        // Without a thread the road never runs; waiting for it would use up the whole bound and
        // then fail.
        if (c.threadStarts) {
            EXPECT_TRUE(waitUntil(road->ended));
        }
    }
}

TEST_F(VssIBAppBackupHandlerTest, ADoSnapshotSetThatNeverEndsFailsTheFreezeAfterTheAsyncLimit)
{
    const GUID setId = nextSet();
    auto road = std::make_shared<SnapshotRoad>(record_, SnapshotRoad::Script::Hang, setId);
    std::atomic<bool> stop{false};
    // The freeze blocks the test thread and the fake clock does not move by itself, so another
    // thread advances it, 60 s for about every millisecond of real time.
    std::thread ticking([&] {
        while (!stop) {
            clock_.advance(60s);
            std::this_thread::sleep_for(1ms);
        }
    });
    {
        TestHandler handler(road, setId);
        // EXPECT and not ASSERT while ticking runs: an ASSERT would return from the test with the
        // thread unjoined, and the destructor of a joinable std::thread ends the process.
        EXPECT_EQ(VssIBAppBackupHandler::kFreezeTimedOut, handler.freezeApplications(*result_));
        EXPECT_FALSE(stillRegistered(setId));
    }
    stop = true;
    ticking.join();
    // The set ends after its handler is gone: its callback writes into the handshake the thread still holds.
    road->letGo = true;
    EXPECT_TRUE(waitUntil(road->ended));
}

TEST_F(VssIBAppBackupHandlerTest, AHandlerGoneWhileTheWritersAreHeldRefusesTheCommit)
{
    const GUID setId = nextSet();
    auto road = std::make_shared<SnapshotRoad>(record_, SnapshotRoad::Script::Commit, setId);
    {
        TestHandler handler(road, setId);
        // The clock is never advanced in this test, so the veto below comes from the handler's
        // destruction and not from the 20 second limit.
        ASSERT_EQ(0, handler.freezeApplications(*result_));
    }
    ASSERT_TRUE(waitUntil(road->ended));
    EXPECT_EQ(platform::VSS_E_PROVIDER_VETO, road->commitAnswer);
}

TEST_F(VssIBAppBackupHandlerTest, HandlersMadeInOneMillisecondHaveTheirOwnEvents)
{
    auto road = std::make_shared<SnapshotRoad>(record_, SnapshotRoad::Script::NoCommit, nextSet());
    const std::string stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
    std::set<std::string> names;
    // The fake clock stands still, so both handlers get the same millisecond stamp and the part
    // after it has to differ. The first handler is already gone when the second is made, so its
    // names must not be reused either.
    for (int i = 0; i < 2; ++i) {
        TestHandler handler(road, nextSet());
        // rfind with position 0 matches at the start only, so 0 means the name begins with this
        // prefix.
        EXPECT_EQ(0u, handler.jobEventName().rfind("jobevent_msec_" + stamp + "_", 0));
        EXPECT_EQ(0u, handler.providerEventName().rfind("providerevent_msec_" + stamp + "_", 0));
        names.insert(handler.jobEventName());
        names.insert(handler.providerEventName());
    }
    // Two handlers with two names each; a repeated name would leave fewer than 4 in the set.
    EXPECT_EQ(4u, names.size());
}

// A DoSnapshotSet that ends only when the test lets it, in a requestor that says when it is gone.
class HangingRequestor : public ApplicationVssRequestor {
public:
    // The flags belong to the test and are held by reference, because gone_ must still be readable
    // after this object has been destroyed.
    HangingRequestor(std::atomic<bool>& letGo, std::atomic<bool>& gone) : letGo_(letGo), gone_(gone) {}
    ~HangingRequestor() override { gone_ = true; }

    void setSnapshotCallback(SnapshotCallback callback, void* data) override
    {
        callback_ = callback;
        data_ = data;
    }
    int activateSnapshotSet() override
    {
        while (!letGo_)
            std::this_thread::sleep_for(1ms);
        // What the real road does after the wait: its own members and the completion callback.
        finished_ = true;
        if (callback_)
            callback_(0, data_);
        // Reads a member once more after the callback, so the requestor has to live until this
        // function returns and not just until the wait ends.
        return finished_ ? 0 : -1;
    }

private:
    std::atomic<bool>& letGo_;
    std::atomic<bool>& gone_;
    SnapshotCallback callback_ = nullptr;
    void* data_ = nullptr;
    bool finished_ = false;
};

TEST_F(VssIBAppBackupHandlerTest, AServiceGoneWhileItsTimedOutDoSnapshotSetRunsLeavesTheRequestorToTheSnapshotThread)
{
    core_testing::TempPlatformRoot root("vss-ib-service-gone");
    std::atomic<bool> letGo{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> stop{false};
    // The freeze waits VssAsyncTimeout on the clock: let it pass.
    std::thread ticking([&] {
        while (!stop) {
            clock_.advance(60s);
            std::this_thread::sleep_for(1ms);
        }
    });
    {
        // The service is handed sole ownership, so its end would delete the requestor unless the
        // snapshot thread keeps a share of it.
        VssBackupService service(nullptr, nullptr, std::make_unique<HangingRequestor>(letGo, gone));
        service.setMode(2); // in band
        EXPECT_EQ(service.freezeApplications_Impl(*result_), VssIBAppBackupHandler::kFreezeTimedOut);
    }
    stop = true;
    ticking.join();
    EXPECT_FALSE(gone) << "the requestor went while its DoSnapshotSet still ran";
    letGo = true;
    // Turns true once the snapshot thread lets go of the requestor, which shows that it is
    // released in the end and not leaked. letGo and gone are locals, so the test must not return
    // earlier.
    EXPECT_TRUE(waitUntil(gone));
}

// The sizes an in-band job reports: nothing is copied, so they come from the applications' files where the live
// volume holds some, else from the volume's space.
class VssIBAppSizesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service_ = std::make_unique<VssBackupService>(nullptr, nullptr, createApplicationVssRequestor());
        set_ = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "set1");
        service_->getVolumeSets().push_back(set_);
        // A database whose files are C:\data\*.mdf.
        auto database = std::make_shared<VssApplication>("DB1", "DB1", VssWriterNames::kSqlServerWriter,
                                                         VssWriterNames::kSqlServerWriter, "HOST", "HOST\\DB1");
        auto logical = std::make_shared<LogicalComponent>("DB1", "DB1", VssWriterNames::kSqlServerWriter,
                                                          VssWriterNames::kSqlServerWriter, 0, 0);
        logical->addPhysicalComponent(std::make_shared<PhysicalComponent>(
            "db", "db", "file", "", 0, 0, std::make_shared<FilesetDesc>("C:\\data", "*.mdf", false, false)));
        database->addLogicalComponent(logical);
        service_->getApplications().push_back(database);
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        // The two .mdf files match the database's pattern. The .ldf file lies in the same folder
        // and is the largest, so counting it by mistake would show in the sums.
        write("drives/C/data/a.mdf", 70000);
        write("drives/C/data/b.mdf", 5000);
        write("drives/C/data/c.ldf", 90000);
    }
    void write(const std::string& relative, size_t bytes)
    {
        const std::filesystem::path path = root_.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << std::string(bytes, 'x');
    }
    // What `du -B1` says the file takes.
    uint64_t allocated(const std::string& relative)
    {
        struct stat status {};
        EXPECT_EQ(::lstat((root_.path() / relative).c_str(), &status), 0);
        // st_blocks counts 512-byte units whatever the block size of the file system. With
        // 4096-byte blocks a 5000-byte file takes two blocks, so 16 units or 8192 bytes.
        return static_cast<uint64_t>(status.st_blocks) * 512;
    }
    // Each call makes a new handler, but the statistics are read from service_, which lives for
    // the whole test. The requestor is null, as recording sizes takes no snapshot.
    int sync(std::vector<std::string> mountPoints)
    {
        set_->extraLiveMountPoints = std::move(mountPoints);
        VssIBAppBackupHandler handler(nullptr, service_.get());
        ExecutionResult result;
        return handler.syncStagingVolumes(result);
    }
    uint64_t stat(int identifier) const { return service_->getStatistics()[identifier]; }

    core_testing::TempPlatformRoot root_{"vss-ib-sizes"};
    core_testing::LogCapture log_;
    std::unique_ptr<VssBackupService> service_;
    std::shared_ptr<FakeBackupVolumeSet> set_;
};

TEST_F(VssIBAppSizesTest, ApplicationFilesCountWhereTheVolumeHasThemAndTheVolumesSpaceElsewhere)
{
    // C: holds files of the database, so their allocated size goes into both statistics. E: holds
    // none, so its total space goes into the reserved size and its used space into the application
    // size.
    ASSERT_EQ(sync({"C:\\", "E:\\"}), 0);
    struct statvfs volume {};
    ASSERT_EQ(::statvfs((root_.path() / "drives/E").c_str(), &volume), 0);
    const uint64_t total = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
    // f_bfree also counts the free blocks reserved for the superuser, so used means blocks really
    // taken and not blocks an ordinary user cannot get.
    const uint64_t used = total - static_cast<uint64_t>(volume.f_bfree) * volume.f_frsize;
    const uint64_t files = allocated("drives/C/data/a.mdf") + allocated("drives/C/data/b.mdf");
    EXPECT_EQ(stat(BackupService::kStatApplicationReservedSize), files + total);
    // The host's free space moves while the test runs; the used bytes are those of that moment.
    const int64_t usedCounted = static_cast<int64_t>(stat(BackupService::kStatApplicationSize) - files);
    // Signed values, since the counted bytes may lie on either side of the measured ones. The
    // allowed gap is 1 << 30 bytes, or 1 GiB.
    EXPECT_LT(std::llabs(usedCounted - static_cast<int64_t>(used)), int64_t{1} << 30);
}

TEST_F(VssIBAppSizesTest, AnEmptyMountPointOrAVolumeWithoutSpaceStopsTheRecording)
{
    EXPECT_EQ(sync({"C:\\", "", "E:\\"}), 1);
    EXPECT_NE(log_.text().find("syncStagingVolumes: Empty mountpoint at 1"), std::string::npos) << log_.text();
    // What was added before the stop stays.
    EXPECT_EQ(stat(BackupService::kStatApplicationSize),
              allocated("drives/C/data/a.mdf") + allocated("drives/C/data/b.mdf"));

    EXPECT_EQ(sync({"Q:\\"}), 1);
    EXPECT_NE(log_.text().find("syncStagingVolumes: Failed to get disk space for Q:\\"), std::string::npos)
        << log_.text();
}

} // namespace
