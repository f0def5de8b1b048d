/*
 * Drives a real storage management service against a disk manager that only records its calls, to
 * pin down how queued requests run and what results they leave. Each test queues requests through
 * the service's methods, which answer at once, and then waits on the future that the service fills
 * when the request starts. The context in that future leads to the final result, while the shared
 * journal shows which disk calls were made and in what order. The fixture starts the service
 * before each test and stops it afterwards, so a held disk call has to be let go before the stop.
 */
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_impl.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/lun_lists.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using disk_testing::lunIdsOf;
using disk_testing::lunWithId;
using services_testing::finishedResult;
using services_testing::waitFor;
using Entry = std::function<int(StorageMgmtService&, const ACE_Future<ExecutionContext>&)>;

// The recording disk manager, whose offline call can be held until the test lets it go.
class HeldOfflineVdsManager : public disk_testing::RecordingVdsManager {
public:
    using RecordingVdsManager::RecordingVdsManager;
    // Waits before the base class records the call, so a held offline call is not yet in the
    // journal. The flag is a plain bool read on the service's thread, so hold() has to come before
    // the request is queued.
    int offlineLun(std::vector<LunDescriptor> luns) override
    {
        if (held_)
            released_.wait();
        return RecordingVdsManager::offlineLun(luns);
    }
    void hold() { held_ = true; }
    // May be called more than once, since a test calls it and TearDown calls it again. A second
    // set_value() on the same promise would throw std::future_error, which the releasedOnce_ flag
    // prevents. Without a hold it does nothing.
    void release()
    {
        if (held_ && !releasedOnce_) {
            releasedOnce_ = true;
            release_.set_value();
        }
    }

private:
    bool held_ = false;
    bool releasedOnce_ = false;
    std::promise<void> release_;
    // Built from release_, so it must stay declared after it: members are initialised in
    // declaration order. It is a shared future because get_future() may be taken just once, while
    // more than one offline call may wait on it.
    std::shared_future<void> released_ = release_.get_future().share();
};

class StorageMgmtServiceImplTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StorageMgmtService* created = nullptr;
        ASSERT_EQ(provider_.createStorageMgmtService(&created, nullptr), 0);
        service_.reset(created);
        ASSERT_TRUE(services_testing::startService(*service_));
    }
    // Faults are set through free functions rather than through the fixture, so they are cleared
    // here too, for a test that stopped before its own clearFaults().
    void TearDown() override
    {
        platform::clearFaults();
        disks_.release(); // a test that failed early must not leave the service thread held
        EXPECT_TRUE(services_testing::stopService(*service_));
    }
    // The 0 from the entry says only that the request was queued. The outcome comes from
    // finishedResult(), which waits for the request to end, so consecutive run() calls never
    // overlap.
    ExecutionResult run(const Entry& entry)
    {
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(entry(*service_, started), 0);
        return finishedResult(started);
    }

    // The order of these members matters: disks_ is built on journal_, and service_ comes last so
    // that it is destroyed first, while the provider it points to and the disk manager still
    // exist.
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    HeldOfflineVdsManager disks_{journal_};
    StorageMgmtServiceProvider provider_;
    std::unique_ptr<StorageMgmtService> service_;
};

const StorageMgmtService::LunList kLuns = {lunWithId("L1")};

TEST_F(StorageMgmtServiceImplTest, ASecondRequestStartsOnlyAfterTheFirstHasSetItsResult)
{
    disks_.hold();
    // Gives the scan a disk for L1, so that the second request succeeds. With no scanned disk the
    // same request ends with 5062, as a later test shows.
    disks_.scannedDisks = {{"L1", "\\\\.\\PhysicalDrive3"}};
    ACE_Future<ExecutionContext> first, second;
    ASSERT_EQ(service_->removeMappedLuns(first, kLuns, {}, false), 0);
    ASSERT_EQ(service_->scanLuns(second, kLuns, {}), 0);

    ExecutionContext firstContext;
    // The future is filled when the request starts, not when it ends. That is why the context can
    // be had here while the removal is still stuck in offlineLun and its result is unset.
    ASSERT_TRUE(waitFor(first, firstContext));
    EXPECT_TRUE(firstContext.getResult()->isUnset()); // the first is still running
    EXPECT_FALSE(second.ready());
    disks_.release();

    ExecutionContext secondContext;
    ASSERT_TRUE(waitFor(second, secondContext));
    // Looked at as soon as the second request is known to have started: by then the first one's
    // event must already hold its result, without any further wait.
    EXPECT_TRUE(firstContext.getEvent()->getFuture().ready());
    EXPECT_TRUE(finishedResult(second).isSuccess());
    // The whole removal, down to unlockLuns, stands before the first scan call, so the two
    // requests did not interleave. L1 is removed twice: with stale=0 before it goes offline, and
    // with stale=1 under the lock afterwards.
    EXPECT_EQ(journal_.calls(),
              (std::vector<std::string>{"removeLun L1 stale=0 mapped=1 extra=0", "offlineLun L1", "lockLuns",
                                        "removeLun L1 stale=1 mapped=1 extra=0", "unlockLuns",
                                        "scanLuns L1 mapped=0 online=1 refresh=0 retries=50",
                                        "scanLun L1 type=0 local= mapped=0 online=1 refresh=0 retries=50",
                                        "rescanDisks vds=1 disks=0 volumes=1"}));
}

TEST_F(StorageMgmtServiceImplTest, ARefusedRequestGives5042AndNeverStarts)
{
    // One entry for each of the eight requests under test, wrapped to a common signature so that a
    // single loop can check them all. The name is only there to label a failed expectation.
    const std::vector<std::pair<const char*, Entry>> entries = {
        {"replaceLun", [](StorageMgmtService& s, auto& f) { return s.replaceLun(f, "src", "dst"); }},
        {"scanLuns", [](StorageMgmtService& s, auto& f) { return s.scanLuns(f, kLuns, {}); }},
        {"prepareVolumes", [](StorageMgmtService& s, auto& f) { return s.prepareVolumes(f, kLuns, true, true, "dg"); }},
        {"removeMappedLuns", [](StorageMgmtService& s, auto& f) { return s.removeMappedLuns(f, kLuns, {}, true); }},
        {"removeUnmappedLuns", [](StorageMgmtService& s, auto& f) { return s.removeUnmappedLuns(f, kLuns, {}, true); }},
        {"cleanupStaleDevices", [](StorageMgmtService& s, auto& f) { return s.cleanupStaleDevices(f, kLuns, {}); }},
        {"convert2Vm", [](StorageMgmtService& s,
                          auto& f) { return s.convert2Vm(f, "<applications/>", "t", "physical", "ip", "u", "o", ""); }},
        {"convert2VmCleanup", [](StorageMgmtService& s, auto& f) { return s.convert2VmCleanup(f, "t", "s", ""); }},
    };
    // The fault must last for the whole loop, as all eight entries are expected to give 5042, and
    // must be gone before the follow-up request, which has to be queued normally.
    platform::setFault("ACE_Activation_Queue::enqueue", 1);
    std::vector<ACE_Future<ExecutionContext>> refused(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].second(*service_, refused[i]), 5042) << entries[i].first;
    platform::clearFaults();

    // A request queued afterwards runs: whatever was refused would have run before it.
    EXPECT_TRUE(
        run([](StorageMgmtService& s, auto& f) { return s.removeUnmappedLuns(f, kLuns, {}, false); }).isSuccess());
    // Checked only after the follow-up has finished. Checked right after the loop, a request that
    // had been queued by mistake might simply not have started yet, and the test would pass
    // wrongly.
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_FALSE(refused[i].ready()) << entries[i].first;
    // Only the two calls of the follow-up are here, so none of the refused requests reached the
    // disk manager.
    EXPECT_EQ(journal_.calls(),
              (std::vector<std::string>{"removeLun L1 stale=1 mapped=1 extra=0", "rescanDisks vds=1 disks=1 volumes=1"}));
}

TEST_F(StorageMgmtServiceImplTest, TheBodysCodeBecomesTheResult)
{
    // The failure is tied to the exact journal text, so it hits only L2 in its first pass with
    // stale=0. The L1 case still succeeds, and the disk manager's 87 reaches the caller as 5060.
    journal_.failWith("removeLun L2 stale=0 mapped=1 extra=0", 87);
    const struct {
        const char* name;
        Entry entry;
        int32_t status;
        int32_t code;
    } cases[] = {
        {"a body answering 0", [](StorageMgmtService& s, auto& f) { return s.removeMappedLuns(f, kLuns, {}, false); },
         ExecutionResult::kStatusSuccess, 0},
        {"a body answering 5060",
         [](StorageMgmtService& s, auto& f) { return s.removeMappedLuns(f, {lunWithId("L2")}, {}, false); },
         ExecutionResult::kStatusFailed, 5060},
        {"a scan that finds no disk", [](StorageMgmtService& s, auto& f) { return s.scanLuns(f, kLuns, {}); },
         ExecutionResult::kStatusFailed, 5062},
        {"LUN replacement of a LUN the host does not see",
         [](StorageMgmtService& s, auto& f) { return s.replaceLun(f, "src", "dst"); }, ExecutionResult::kStatusFailed,
         -1},
        {"conversion without a job name to make its folder of",
         [](StorageMgmtService& s, auto& f) {
             return s.convert2Vm(f, "<applications/>", "t", "physical", "ip", "u", "o", "");
         },
         ExecutionResult::kStatusFailed, 5313},
        {"conversion clean-up, whose failures are only logged",
         [](StorageMgmtService& s, auto& f) { return s.convert2VmCleanup(f, "t", "physical", ""); },
         ExecutionResult::kStatusSuccess, 0},
    };
    // The cases share one service and run one after another, so this also shows that a failed
    // request does not keep the next one from running.
    for (const auto& c : cases) {
        ExecutionResult result = run(c.entry);
        EXPECT_EQ(result.getStatus(), c.status) << c.name;
        EXPECT_EQ(result.getErrorCode(), c.code) << c.name;
    }
    EXPECT_EQ(service_->getServiceType(), "STORAGEMGMT");
    // The result of the failed replacement carries only -1, so the log line is the place that
    // tells which step and which LUN failed.
    EXPECT_NE(log_.text().find("ReplaceLun - scanLun failed for source lun src, error -1"), std::string::npos);
}

TEST_F(StorageMgmtServiceImplTest, TheStaleListHoldsWhatTheLastCleanupFound)
{
    const Entry cleanup = [](StorageMgmtService& s, auto& f) { return s.cleanupStaleDevices(f, kLuns, {}); };
    disks_.staleLunsFound = {lunWithId("S1"), lunWithId("S2")};
    EXPECT_TRUE(run(cleanup).isSuccess());
    EXPECT_EQ(lunIdsOf(service_->getStaleLuns()), (std::vector<std::string>{"S1", "S2"}));

    disks_.staleLunsFound = {lunWithId("S3")};
    EXPECT_TRUE(run(cleanup).isSuccess());
    // The second cleanup replaces the list instead of adding to it: after S1 and S2, finding S3
    // leaves S3 alone.
    EXPECT_EQ(lunIdsOf(service_->getStaleLuns()), std::vector<std::string>{"S3"});

    // The disk manager's code 1 comes out as 5095. The list is emptied as well, although
    // staleLunsFound still holds S3, so a failed cleanup does not leave the previous findings
    // behind.
    journal_.failWith("cleanupStaleDevices L1 ports=", 1);
    ExecutionResult failed = run(cleanup);
    EXPECT_EQ(failed.getErrorCode(), 5095);
    EXPECT_TRUE(service_->getStaleLuns().empty());
}

} // namespace
