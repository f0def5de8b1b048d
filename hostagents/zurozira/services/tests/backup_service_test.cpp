/*
 * Checks the backup service's queued requests, its default step bodies, its options and its
 * statistics, and the ordering of application keys. Tests that need the service thread start the
 * service and wait for each request's result, while the others call the _Impl bodies directly on
 * the test's thread. Fake volume sets write to one shared call log, the service records its steps
 * and a fake disk manager records freezes, so expected lists pin both content and order. Log text
 * is captured for each test and can be restarted in the middle of one. The disk manager is
 * installed globally and has to be taken out again after each test.
 */
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/services/application_key.h"
#include "hostagents/zurozira/services/testing/recording_backup_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using services_testing::eventually;
using services_testing::finishedResult;
using services_testing::RecordingBackupService;
using Strings = std::vector<std::string>;

// A disk manager that can freeze every file system; records what it is asked.
class FreezingVdsManager : public OsdepVdsManager {
public:
    // Without this override the volumes would be skipped as unsupported, as the test on the host's
    // own manager shows, and freezeVolume would never be reached.
    bool isFreezeSupported(const FsProp&, const std::string&) override { return true; }
    int freezeVolume(const FsProp&, const std::string& mountPoint, int32_t timeout) override
    {
        calls.push_back("freeze " + mountPoint + " " + std::to_string(timeout));
        // A mount point without a scripted code succeeds. The count comes first because operator[]
        // alone would add an entry to the map for each volume asked about.
        return freezeCodes.count(mountPoint) ? freezeCodes[mountPoint] : 0;
    }
    int unfreezeVolume(const FsProp&, const std::string& mountPoint) override
    {
        calls.push_back("unfreeze " + mountPoint);
        return unfreezeCodes.count(mountPoint) ? unfreezeCodes[mountPoint] : 0;
    }
    void prepareNfsFreeze(const std::string& mountPoint) override { calls.push_back("prepareNfs " + mountPoint); }
    int offlineLun(std::vector<LunDescriptor> luns) override
    {
        // All LUNs of one request go into a single entry, so a test can tell one call with two
        // LUNs ("offline LUN-A LUN-B") from two calls. An empty list leaves just "offline".
        std::string call = "offline";
        for (const LunDescriptor& lun : luns)
            call += " " + lun.lunId;
        calls.push_back(call);
        return 7; // not looked at
    }

    // Filled without a lock: the tests that install this manager call the step bodies on their own
    // thread and never start the service.
    Strings calls;
    std::map<std::string, int> freezeCodes;
    std::map<std::string, int> unfreezeCodes;
};

// Holds a service that does not run until a test calls start(). The log capture is optional so
// that it can be created anew within a test, which drops the lines logged so far.
class BackupServiceTest : public ::testing::Test {
protected:
    void SetUp() override { log_.emplace(); }
    void TearDown() override
    {
        if (started_) {
            service_.stop();
            // The service thread has to end before the capture is dropped and the members are
            // destroyed, because it may still log or use the volume sets.
            EXPECT_TRUE(eventually([&] { return service_.isClosed(); }));
        }
        // Tests install managers that are locals of their own body, so the global pointer must not
        // carry over to the next test.
        setVdsManager(nullptr);
        log_.reset();
    }

    // A failing ASSERT here leaves only this helper, not the calling test. The flag is set last,
    // once the thread is known to run, and tells TearDown to stop the service.
    void start()
    {
        ASSERT_EQ(service_.start(), 0);
        ASSERT_TRUE(eventually([&] { return service_.isRunning(); }));
        started_ = true;
    }
    // Every set made here writes to the same log, which makes the order of calls across sets
    // visible. The test shares ownership with the service and can script results after the set was
    // added.
    std::shared_ptr<FakeBackupVolumeSet> addSet(const std::string& uuid)
    {
        auto set = std::make_shared<FakeBackupVolumeSet>(calls_, uuid);
        service_.addVolumeSet(set);
        return set;
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    size_t loggedCount(const std::string& text)
    {
        std::string all = log_->text();
        size_t count = 0;
        // The search resumes one character after the start of the last match, so overlapping
        // occurrences count too.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    std::optional<core_testing::LogCapture> log_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    RecordingBackupService service_;
    bool started_ = false;
    ExecutionResult result_;
};

BackupItem item(const std::string& name, const std::string& type, const std::string& options = "")
{
    BackupItem item;
    item.setName(name);
    item.setType(type);
    item.setOptions(options);
    return item;
}

// A freeze handles applications first and file systems second, an unfreeze goes the other way, and
// a flag changes only when its step succeeds. A failed file-system unfreeze (5119) therefore
// leaves both flags set and the applications untouched. Clean-up undoes just what is still
// flagged: after a file-system freeze failing with 5118 it unfreezes the applications but not the
// file systems.
TEST_F(BackupServiceTest, FrozenFlagsFollowTheFreezeUnfreezeAndCleanupRequests)
{
    enum Request { Freeze, Unfreeze, Cleanup };
    struct Case {
        const char* name;
        std::map<std::string, int> codes;
        std::vector<Request> requests;
        // The result of the last request alone; the codes of earlier ones are not compared. A
        // freeze that failed with 5118 and was then cleaned up is expected to end with 0.
        int lastCode;
        bool applicationsFrozen, filesystemsFrozen;
        Strings steps;
    } cases[] = {
        {"freeze", {}, {Freeze}, 0, true, true, {"freezeApplications", "freezeFilesystems"}},
        {"failed file-system freeze",
         {{"freezeFilesystems", 5118}},
         {Freeze},
         5118,
         true,
         false,
         {"freezeApplications", "freezeFilesystems"}},
        {"failed file-system freeze, then clean-up",
         {{"freezeFilesystems", 5118}},
         {Freeze, Cleanup},
         0,
         false,
         false,
         {"freezeApplications", "freezeFilesystems", "unfreezeApplications", "cleanupPostSnapshot"}},
        {"failed application freeze, then clean-up",
         {{"freezeApplications", 9}},
         {Freeze, Cleanup},
         0,
         false,
         false,
         {"freezeApplications", "cleanupPostSnapshot"}},
        {"freeze, then clean-up",
         {},
         {Freeze, Cleanup},
         0,
         false,
         false,
         {"freezeApplications", "freezeFilesystems", "unfreezeFilesystems", "unfreezeApplications",
          "cleanupPostSnapshot"}},
        {"failed file-system unfreeze",
         {{"unfreezeFilesystems", 5119}},
         {Freeze, Unfreeze},
         5119,
         true,
         true,
         {"freezeApplications", "freezeFilesystems", "unfreezeFilesystems"}},
        {"failed application unfreeze",
         {{"unfreezeApplications", 4}},
         {Freeze, Unfreeze},
         4,
         true,
         false,
         {"freezeApplications", "freezeFilesystems", "unfreezeFilesystems", "unfreezeApplications"}},
        {"unfreeze, then clean-up",
         {},
         {Freeze, Unfreeze, Cleanup},
         0,
         false,
         false,
         {"freezeApplications", "freezeFilesystems", "unfreezeFilesystems", "unfreezeApplications",
          "cleanupPostSnapshot"}},
    };
    for (const Case& c : cases) {
        // A new service for each case, since the flags, the scripted codes and the recorded steps
        // would otherwise carry over.
        RecordingBackupService service;
        for (const auto& [step, code] : c.codes)
            service.setCode(step, code);
        ASSERT_EQ(service.start(), 0);
        ASSERT_TRUE(eventually([&] { return service.isRunning(); }));
        ExecutionResult last;
        for (Request request : c.requests) {
            // Waits for the request to finish before the next is queued, so after the loop the
            // flags and steps can be compared without racing the service thread.
            last = finishedResult([&](const BackupService::Started& started) {
                switch (request) {
                case Freeze: return service.freezeApplications(started);
                case Unfreeze: return service.unfreezeApplications(started);
                default: return service.cleanupPostSnapshot(started, 1);
                }
            });
        }
        EXPECT_EQ(last.getErrorCode(), c.lastCode) << c.name;
        EXPECT_EQ(last.isSuccess(), c.lastCode == 0) << c.name;
        EXPECT_EQ(service.areApplicationsFrozen(), c.applicationsFrozen) << c.name;
        EXPECT_EQ(service.areFilesystemsFrozen(), c.filesystemsFrozen) << c.name;
        EXPECT_EQ(service.steps(), c.steps) << c.name;
        service.stop();
        // The service is destroyed at the end of this pass, so its thread must have ended by then.
        EXPECT_TRUE(eventually([&] { return service.isClosed(); }));
    }
}

// A check answering 1 has the item added, and one above 5000 ends the step at once with that code.
// The other answers tried, 0, 2 and 5000, merely skip the item. Failing adds do not stop the loop:
// adds answering 3 and 4 give 3, the first failure, but 3 followed by a check answering 5011 gives
// 5011.
TEST_F(BackupServiceTest, AddingApplicationsKeepsTheFirstFailureUnlessAnItemIsRefused)
{
    struct Case {
        const char* name;
        // Keyed by step and item name, so each item can answer differently. The expected steps
        // below list only the adds; the checks are not among them.
        std::map<std::string, int> codes;
        int expected;
        Strings steps;
    } cases[] = {
        {"none of ours", {}, 0, {}},
        {"all added",
         {{"checkApplication a", 1}, {"checkApplication b", 1}},
         0,
         {"addAppForSnapshot a", "addAppForSnapshot b"}},
        {"first failing add kept",
         {{"checkApplication a", 1}, {"checkApplication b", 1}, {"addAppForSnapshot a", 3}, {"addAppForSnapshot b", 4}},
         3,
         {"addAppForSnapshot a", "addAppForSnapshot b"}},
        {"a later refusal wins",
         {{"checkApplication a", 1}, {"addAppForSnapshot a", 3}, {"checkApplication b", 5011}},
         5011,
         {"addAppForSnapshot a"}},
        {"a refusal of 5000 or less is a skip", {{"checkApplication a", 5000}, {"checkApplication b", 2}}, 0, {}},
    };
    for (const Case& c : cases) {
        RecordingBackupService service;
        for (const auto& [step, code] : c.codes)
            service.setCode(step, code);
        BackupService::Items items = {item("a", "T"), item("b", "T")};
        BackupService::VirtualDisks disks;
        ExecutionResult result;
        EXPECT_EQ(service.addAppsForSnapshot_Impl(result, items, disks), c.expected) << c.name;
        EXPECT_EQ(service.steps(), c.steps) << c.name;
    }
}

// Each secret is replaced by as many asterisks as it has characters: "hunter2" becomes seven, "x"
// one and "abc" three. An empty password stays empty and the user name stays readable.
TEST_F(BackupServiceTest, LoggedItemOptionsHaveEverySecretMasked)
{
    start();
    BackupService::Items items = {item("db1", "SqlServerWriter", "user#sa|password#hunter2|apppassword#x|key#abc"),
                                  item("db2", "SqlServerWriter", "password#")};
    BackupService::VirtualDisks disks;
    ExecutionResult result =
        finishedResult([&](const BackupService::Started& s) { return service_.addAppsForSnapshot(s, items, disks); });
    EXPECT_TRUE(result.isSuccess());
    // The line break closing the expected text matters: it proves that nothing follows the masked
    // options on that line.
    EXPECT_TRUE(logged("BackupService::addAppsForSnapshot: appname db1 apptype SqlServerWriter options "
                       "user#sa|password#*******|apppassword#*|key#***\n"));
    EXPECT_TRUE(logged("appname db2 apptype SqlServerWriter options password#\n"));
    EXPECT_FALSE(logged("hunter2"));

    // No items: nothing logged, and the request still runs and succeeds.
    BackupService::Items none;
    // A new capture, because "appname" from the first request would otherwise still be found
    // below.
    log_.emplace();
    result =
        finishedResult([&](const BackupService::Started& s) { return service_.addAppsForSnapshot(s, none, disks); });
    EXPECT_TRUE(result.isSuccess());
    EXPECT_FALSE(logged("appname"));
}

// The name and the type must both match as a whole: "Pay" does not match "Payroll", and the right
// name with another type is not protected either.
TEST_F(BackupServiceTest, AppProtectionComparesNameAndTypeIgnoringCase)
{
    service_.getApplications().push_back(std::make_shared<Application>("Payroll", "", "Generic", "Generic", ""));
    EXPECT_TRUE(service_.isAppProtected(item("PAYROLL", "generic")));
    EXPECT_FALSE(service_.isAppProtected(item("Payroll", "Oracle")));
    EXPECT_FALSE(service_.isAppProtected(item("Pay", "Generic")));
}

TEST_F(BackupServiceTest, PreparingStagingVolumesScansUnmountsAndPreparesEachSetInOrder)
{
    // In-band: nothing but the NOOP line.
    std::shared_ptr<FakeBackupVolumeSet> first = addSet("vs1");
    std::shared_ptr<FakeBackupVolumeSet> second = addSet("vs2");
    // Mode 2 is in-band and mode 1 out-of-band, as the log texts of these steps show.
    service_.setMode(2);
    EXPECT_EQ(service_.prepareStagingVolumes_Impl(result_), 0);
    EXPECT_TRUE(logged("prepareStagingVolumes_Impl: NOOP for INBAND\n"));
    EXPECT_TRUE(calls_->calls.empty());

    // Out-of-band, not mapped: the first scan passes "remove stale" and "mapped" as not-mapped and mapped; every
    // later set is scanned as mapped. Volumes are prepared with the negation of no-unmap.
    service_.setMode(1);
    EXPECT_EQ(service_.prepareStagingVolumes_Impl(result_), 0);
    EXPECT_EQ(calls_->calls, (Strings{"scanVolumes vs1 1 0", "unmountVolumes vs1 0", "prepareVolumes vs1 1",
                                      "scanVolumes vs2 1 1", "unmountVolumes vs2 0", "prepareVolumes vs2 1"}));

    // Mapped, no-unmount and no-unmap.
    calls_->calls.clear();
    // Mapped turns the scan flags from "1 0" into "0 1" for the first set and from "1 1" into "0
    // 1" for the second. No-unmount drops the unmount calls, and no-unmap changes the flag of
    // prepareVolumes from 1 to 0.
    service_.setMapped(true);
    service_.setNoUnmount(true);
    service_.setNoUnmap(true);
    EXPECT_EQ(service_.prepareStagingVolumes_Impl(result_), 0);
    EXPECT_EQ(calls_->calls,
              (Strings{"scanVolumes vs1 0 1", "prepareVolumes vs1 0", "scanVolumes vs2 0 1", "prepareVolumes vs2 0"}));
}

// A set's -1 is turned into a code that tells the phases apart, 5576 for the scan and 5577 for the
// preparation, while other codes such as 87 and 31 pass through. The log line keeps the raw -1.
TEST_F(BackupServiceTest, PreparingStagingVolumesStopsAtTheFirstFailingSet)
{
    struct Case {
        const char* name;
        int scan, prepare, expected;
        Strings calls;
        const char* line;
    } cases[] = {
        {"scan without staging disks",
         -1,
         0,
         5576,
         {"scanVolumes vs1 1 0"},
         "Failed scanning mapped volumes for volumeset vs1, err -1\n"},
        {"scan failure",
         87,
         0,
         87,
         {"scanVolumes vs1 1 0"},
         "Failed scanning mapped volumes for volumeset vs1, err 87\n"},
        {"prepare without staging disks",
         0,
         -1,
         5577,
         {"scanVolumes vs1 1 0", "unmountVolumes vs1 0", "prepareVolumes vs1 1"},
         "Failed preparing mapped volumes for volumeset vs1, err -1\n"},
        {"prepare failure",
         0,
         31,
         31,
         {"scanVolumes vs1 1 0", "unmountVolumes vs1 0", "prepareVolumes vs1 1"},
         "Failed preparing mapped volumes for volumeset vs1, err 31\n"},
    };
    for (const Case& c : cases) {
        RecordingBackupService service;
        // Each case has its own call log, so its list is compared whole. The captured log text is
        // shared by the cases, which works because their four expected lines differ.
        auto calls = std::make_shared<CallLog>();
        auto first = std::make_shared<FakeBackupVolumeSet>(calls, "vs1");
        first->scanResult = c.scan;
        first->prepareResult = c.prepare;
        service.addVolumeSet(first);
        service.addVolumeSet(std::make_shared<FakeBackupVolumeSet>(calls, "vs2"));
        service.setMode(1);
        EXPECT_EQ(service.prepareStagingVolumes_Impl(result_), c.expected) << c.name;
        EXPECT_EQ(calls->calls, c.calls) << c.name; // the second set is left alone
        EXPECT_TRUE(logged(c.line)) << c.name;
    }
}

TEST_F(BackupServiceTest, FreezeStepsDoNothingOutOfBandOrWhenThePolicyDisablesThem)
{
    // Installed although no call is expected: as this manager supports every volume, an empty call
    // list proves that the steps ended before asking it.
    FreezingVdsManager manager;
    setVdsManager(&manager);
    std::shared_ptr<FakeBackupVolumeSet> set = addSet("vs1");
    set->addLiveVolume("v1", "C:\\");

    service_.setMode(1);
    EXPECT_EQ(service_.freezeFilesystems_Impl(result_), 0);
    EXPECT_EQ(service_.unfreezeFilesystems_Impl(result_), 0);
    EXPECT_TRUE(logged("BackupService::freezeFilesystems_Impl: Freeze NOOP for oob"));
    EXPECT_TRUE(logged("BackupService::unfreezeFilesystems_Impl: Unfreeze NOOP for oob"));

    service_.setMode(2);
    // Options are name#value pairs separated by "|". The unrelated first pair shows that the
    // freeze option is found behind others.
    service_.setPolicyOptions("a#b|fsfreeze#disable");
    EXPECT_EQ(service_.freezeFilesystems_Impl(result_), 0);
    EXPECT_EQ(service_.unfreezeFilesystems_Impl(result_), 0);
    EXPECT_TRUE(logged("BackupService::freezeFilesystems_Impl: App/policy option disables freeze"));
    EXPECT_TRUE(logged("BackupService::unfreezeFilesystems_Impl: App/policy option disables freeze"));

    // Not even the live volumes' metadata was fetched, which would have been recorded in this log.
    EXPECT_TRUE(calls_->calls.empty());
    EXPECT_TRUE(manager.calls.empty());
}

// No fake manager is installed here, so the steps meet the host's own one. Volumes it cannot
// freeze are skipped with a log line and both steps still succeed.
TEST_F(BackupServiceTest, OnThisHostNoFileSystemIsFrozen)
{
    std::shared_ptr<FakeBackupVolumeSet> set = addSet("vs1");
    set->addLiveVolume("v1", "C:\\", "NTFS");
    // A log volume is passed over before the support check, which is why three volumes give only
    // two "not supported" lines for the freeze.
    set->addLiveVolume("journal", "D:\\", "NTFS")->logDevice = true;
    set->addLiveVolume("v3", "E:\\", "ReFS");
    service_.setMode(2);
    EXPECT_EQ(service_.freezeFilesystems_Impl(result_), 0);
    EXPECT_EQ(service_.unfreezeFilesystems_Impl(result_), 0);
    EXPECT_TRUE(logged("Freeze not supported on C:\\ of type NTFS, skipping"));
    EXPECT_TRUE(logged("Freeze not supported on E:\\ of type ReFS, skipping"));
    EXPECT_TRUE(logged("BackupService::freezeFilesystems_Impl: Skipping freeze for log Volume journal"));
    EXPECT_TRUE(logged("Unfreeze not supported on C:\\ of type NTFS, skipping"));
    EXPECT_TRUE(logged("BackupService::unfreezeFilesystems_Impl: Skipping unfreeze for log Volume journal"));
    // The search respects case, so the "Unfreeze not supported" lines, with their small f, are not
    // counted.
    EXPECT_EQ(loggedCount("Freeze not supported"), 2u);
    // The freeze refreshes every live volume's metadata first; the unfreeze does not.
    EXPECT_EQ(calls_->count("fetchVolumeMetadata"), 3u);

    // Asked anyway, the disk manager refuses rather than pretends. A LUN whose disk this host does not have holds
    // nothing to let go of: taking it offline is no failure.
    OsdepVdsManager* manager = getVdsManager();
    EXPECT_EQ(manager->freezeVolume(FsProp(), "C:\\", 30), 1);
    EXPECT_EQ(manager->unfreezeVolume(FsProp(), "C:\\"), 1);
    std::vector<LunDescriptor> luns;
    EXPECT_EQ(manager->offlineLun(luns), 0);
    luns.resize(1);
    EXPECT_EQ(manager->offlineLun(luns), 0);
    EXPECT_TRUE(logged("offlineLun - findLunVolumes failed for "));
}

// The prefix decides the base: 0x3c is 60, 45 is decimal and 010 is octal, hence 8. A missing
// option, text that is no number and an explicit 0 all fall back to 30.
TEST_F(BackupServiceTest, FreezeTimeoutIsReadInCNotation)
{
    struct Case {
        const char* options;
        int timeout;
    } cases[] = {{"", 30},
                 {"fsfreezetimeout#0x3c", 60},
                 {"fsfreezetimeout#45", 45},
                 {"fsfreezetimeout#010", 8},
                 {"fsfreezetimeout#none", 30},
                 {"fsfreezetimeout#0", 30}};
    FreezingVdsManager manager;
    setVdsManager(&manager);
    addSet("vs1")->addLiveVolume("v1", "C:\\");
    service_.setMode(2);
    for (const Case& c : cases) {
        // Emptied for each case because the whole list is compared with a single freeze.
        manager.calls.clear();
        service_.setPolicyOptions(c.options);
        EXPECT_EQ(service_.freezeFilesystems_Impl(result_), 0) << c.options;
        EXPECT_EQ(manager.calls, Strings{"freeze C:\\ " + std::to_string(c.timeout)}) << c.options;
    }
}

TEST_F(BackupServiceTest, AFreezeFailureInAnySetFailsTheStepAndEveryVolumeIsStillUnfrozen)
{
    FreezingVdsManager manager;
    setVdsManager(&manager);
    std::shared_ptr<FakeBackupVolumeSet> first = addSet("vs1");
    first->addLiveVolume("a", "A:\\");
    first->addLiveVolume("b", "B:\\");
    std::shared_ptr<FakeBackupVolumeSet> second = addSet("vs2");
    second->addLiveVolume("n", "N:\\", "nfs");
    // Only A: fails. B: comes later in the same set and is left out, while N: in the next set is
    // still frozen, after the extra preparation for its nfs type. The step answers its own 5118,
    // not the manager's 13.
    manager.freezeCodes["A:\\"] = 13;
    service_.setMode(2);

    // The failed set's later volumes are not frozen; the next set is, and its success does not hide the failure.
    EXPECT_EQ(service_.freezeFilesystems_Impl(result_), 5118);
    EXPECT_EQ(manager.calls, (Strings{"freeze A:\\ 30", "prepareNfs N:\\", "freeze N:\\ 30"}));
    EXPECT_TRUE(logged("BackupService::freezeFilesystems_Impl: Failed to freeze A:\\ err 13"));

    manager.calls.clear();
    // The unfreeze carries on past this failure and also covers B:, which was never frozen. Again
    // the step's own code, 5119, is returned in place of the 5.
    manager.unfreezeCodes["A:\\"] = 5;
    EXPECT_EQ(service_.unfreezeFilesystems_Impl(result_), 5119);
    EXPECT_EQ(manager.calls, (Strings{"unfreeze A:\\", "unfreeze B:\\", "unfreeze N:\\"}));
    EXPECT_TRUE(logged("BackupService::unfreezeFilesystems_Impl: Failed to unfreeze A:\\ err 5"));
}

// Errors in clean-up are logged and ignored, so the step answers 0 throughout. The two sets fail
// at different points to show how far each gets.
TEST_F(BackupServiceTest, CleanupKeepsOrOfflinesTheMappedVolumesAndNeverFails)
{
    FreezingVdsManager manager;
    setVdsManager(&manager);
    std::shared_ptr<FakeBackupVolumeSet> first = addSet("vs1");
    // A set whose unmount fails is not exported: the expected calls have no export for vs1, while
    // vs2 is unmounted, exported and only then fails.
    first->unmountResult = 3;
    std::shared_ptr<FakeBackupVolumeSet> second = addSet("vs2");
    second->exportResult = 4;
    StagingVolumeDetails volume;
    StagingDiskDetails disk;
    disk.setStagingLun("LUN-A");
    volume.addStagingDisk(disk);
    // One local serves for both disks because the volume keeps its own copy, as the two LUN ids in
    // the expected offline call confirm.
    disk.setStagingLun("LUN-B");
    volume.addStagingDisk(disk);
    second->stagingDetails = {volume};

    service_.setMode(1);
    service_.setNoUnmap(true);
    service_.setOfflineLuns(true);
    EXPECT_EQ(service_.cleanupPostSnapshot_Impl(result_, 1), 0);
    EXPECT_EQ(calls_->calls, (Strings{"unmountVolumes vs1 0", "unmountVolumes vs2 0", "exportVolumes vs2"}));
    EXPECT_TRUE(logged("Skip removing mapped volumes as no-unmap flags are set\n"));
    EXPECT_TRUE(logged("Failed unmounting mapped mapped volumes for volume set with uuid vs1, ignoring the error 3\n"));
    EXPECT_TRUE(logged("Failed exporting mapped mapped volumes for volume set with uuid vs2, ignoring the error 4\n"));
    EXPECT_TRUE(logged("Marking lun LUN-A offline\n"));
    // The LUNs go to the manager in one request. The 7 it answers does not change the step's
    // result.
    EXPECT_EQ(manager.calls, Strings{"offline LUN-A LUN-B"});

    // In-band with no-unmap keeps nothing; offline with no sets still asks the disk manager, with no LUN.
    RecordingBackupService empty;
    empty.setNoUnmap(true);
    empty.setOfflineLuns(true);
    manager.calls.clear();
    // Drops the earlier lines, among them the "Skip removing" that must not show up for this
    // second service.
    log_.emplace();
    EXPECT_EQ(empty.cleanupPostSnapshot_Impl(result_, 0), 0);
    EXPECT_EQ(manager.calls, Strings{"offline"});
    EXPECT_FALSE(logged("Skip removing"));
}

TEST_F(BackupServiceTest, ConfigFilesAreCollectedBeforeAnOutOfBandExport)
{
    start();
    std::shared_ptr<FakeBackupVolumeSet> first = addSet("vs1");
    // The failure is ignored: the second set is still collected and the export succeeds.
    first->collectResult = 5053;
    addSet("vs2");

    service_.setMode(2);
    EXPECT_TRUE(
        finishedResult([&](const BackupService::Started& s) { return service_.exportStagingVolumes(s); }).isSuccess());
    // Nothing is collected in-band, so the shared log is still empty and the out-of-band calls can
    // be compared as a complete list.
    EXPECT_EQ(calls_->count("collectConfigFiles"), 0u);

    service_.setMode(1);
    EXPECT_TRUE(
        finishedResult([&](const BackupService::Started& s) { return service_.exportStagingVolumes(s); }).isSuccess());
    EXPECT_EQ(calls_->calls, (Strings{"collectConfigFiles vs1", "collectConfigFiles vs2"}));
    EXPECT_TRUE(logged("Failed saving config files for volume set with uuid vs1, ignoring the error 5053"));
    // The export step runs in both modes; only the collection before it depends on the mode.
    EXPECT_EQ(service_.steps(), (Strings{"exportStagingVolumes", "exportStagingVolumes"}));
}

// The service is stopped without ever having been started. A refused request does not set its
// future, so a caller has to look at the -1 before waiting for it.
TEST_F(BackupServiceTest, AStoppedServiceRefusesEveryRequestWithMinusOne)
{
    service_.stop();
    BackupService::Started started;
    BackupService::Items items;
    BackupService::VirtualDisks disks;
    ConfigFileTable files;
    EXPECT_EQ(service_.addAppsForSnapshot(started, items, disks), -1);
    EXPECT_EQ(service_.identifyBackupTargets(started, files), -1);
    EXPECT_EQ(service_.freezeApplications(started), -1);
    EXPECT_EQ(service_.cleanupPostSnapshot(started, 0), -1);
    EXPECT_EQ(service_.getBackupConfigFiles(started, files), -1);
    EXPECT_FALSE(started.ready());
    EXPECT_TRUE(service_.steps().empty());
}

// The failing set's own code is returned unchanged, and vs3, behind it, is never asked.
TEST_F(BackupServiceTest, LogicalVolumeMetadataStopsAtTheFirstFailingSet)
{
    addSet("vs1");
    addSet("vs2")->computeResult = 22;
    addSet("vs3");
    EXPECT_EQ(service_.saveLogicalVolumeMetadataSync(), 22);
    EXPECT_EQ(calls_->calls, (Strings{"computeLogicalVolumeMetadata vs1", "computeLogicalVolumeMetadata vs2"}));
    EXPECT_TRUE(logged("Failed saving logical volume metadata for volume set with uuid vs2, err 22\n"));
}

// Identifiers 0 to 63 are accepted. The cases take both ends of the range and the nearest values
// outside it, 64 and -1.
TEST_F(BackupServiceTest, StatisticsOutsideTheCountersAreRefused)
{
    struct Case {
        int32_t identifier;
        bool accepted;
    } cases[] = {{0, true}, {16, true}, {63, true}, {64, false}, {-1, false}, {1000, false}};
    for (const Case& c : cases) {
        uint64_t before[BackupService::kStatisticCount];
        // The cases share one service whose counters keep growing, so each is compared with a
        // snapshot taken just before it.
        std::copy(service_.getStatistics(), service_.getStatistics() + BackupService::kStatisticCount, before);
        service_.addStatistic(c.identifier, 5);
        // Two additions, 5 and 6, must give 11 more, which tells adding from overwriting.
        service_.addStatistic(c.identifier, 6);
        // All counters are compared, not just the addressed one, so a refused identifier that
        // changed a neighbouring counter would be noticed.
        for (int i = 0; i < BackupService::kStatisticCount; ++i)
            EXPECT_EQ(service_.getStatistics()[i], before[i] + (c.accepted && i == c.identifier ? 11 : 0))
                << c.identifier << " " << i;
    }
    EXPECT_TRUE(logged("BackupService::addStatistic - statistic identifier 64 is out of range"));
    EXPECT_TRUE(logged("BackupService::addStatistic - statistic identifier -1 is out of range"));
}

TEST_F(BackupServiceTest, HintsAndConnectorOptions)
{
    uint64_t size = 10;
    service_.setFreezeRestartHint("b", size);
    size = 20;
    service_.setFreezeRestartHint("a", size);
    size = 30;
    // A second hint for the same name replaces the first, so "b" ends at 30 instead of 10. "a"
    // stays 20 although the variable has changed since, so the value was copied.
    service_.setFreezeRestartHint("b", size);
    EXPECT_EQ(service_.getFreezeRestartHints(), (std::map<std::string, uint64_t>{{"a", 20}, {"b", 30}}));

    struct Case {
        const char* options;
        bool set;
    } cases[] = {{"", false},
                 {"connectoroptions#--verbose --fix-unaligned-partitions", true},
                 {"connectoroptions#--FIX-UNALIGNED-PARTITIONS", false},
                 {"other#--fix-unaligned-partitions", false}};
    // The option may stand among others in the connectoroptions value, but it must match in case
    // and is not accepted under another name.
    for (const Case& c : cases) {
        service_.setPolicyOptions(c.options);
        EXPECT_EQ(service_.isFixUnalignedPartitionsSet(), c.set) << c.options;
    }
}

// In the braces the third text outranks the second: with equal names, "z", "t1" sorts before "a",
// "t2". Case counts, so "A" comes before "a", and equal keys are not less than each other, as an
// ordered map requires.
TEST(ApplicationKeyTest, OrdersByNameThenTypeThenPath)
{
    struct Case {
        ApplicationKey a, b;
        bool less;
    } cases[] = {
        {{"a", "z", "z"}, {"b", "a", "a"}, true},   {{"b", "a", "a"}, {"a", "z", "z"}, false},
        {{"a", "z", "t1"}, {"a", "a", "t2"}, true}, {{"a", "a", "t"}, {"a", "b", "t"}, true},
        {{"a", "b", "t"}, {"a", "a", "t"}, false},  {{"A", "p", "t"}, {"a", "p", "t"}, true},
        {{"a", "p", "t"}, {"a", "p", "t"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a < c.b, c.less) << c.a.name << "/" << c.a.type << "/" << c.a.path;
}

// A small file system of its own, so that nothing else writes to it between the agent's and df's readings.
class UpdateStatsTest : public BackupServiceTest {
protected:
    void SetUp() override
    {
        BackupServiceTest::SetUp();
        // The process id keeps test processes running at the same time out of each other's
        // folders. A folder left by an earlier process with the same id is removed next.
        root_ = fs::temp_directory_path() / ("zur-stats-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The folders under drives stand for the drive letters: C: lies on the file system of the
        // temporary folder and V: can receive a mount of its own. Q: has none, which makes it
        // unmeasurable.
        fs::create_directories(root_ / "drives/C");
        fs::create_directories(root_ / "drives/V");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // Unmounted before the folder is removed, because a directory that is still a mount point
        // cannot be deleted.
        if (mounted_)
            ::umount((root_ / "drives/V").c_str());
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        // The base comes last, after the folder is gone. That is possible because the tests of
        // this class never start the service, so no thread is reading the folder.
        BackupServiceTest::TearDown();
    }
    bool mountVolume()
    {
        std::string folder = (root_ / "drives/V").string();
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m") == 0;
        // Gives the new file system some used bytes to count. The stream is a temporary and closes
        // at the end of the statement, so the data is written before anything is measured.
        if (mounted_)
            std::ofstream(folder + "/data", std::ios::binary) << std::string(300000, 'd');
        return mounted_;
    }
    // What df shows for the folder: total and used bytes.
    static std::pair<uint64_t, uint64_t> df(const fs::path& folder)
    {
        std::string command = "df -B1 --output=size,used '" + folder.string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string text;
        char buffer[256];
        // If df cannot be started the text stays empty and both numbers end up 0, which the
        // calling test catches by requiring used bytes above 0.
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        if (pipe)
            ::pclose(pipe);
        // Skips df's heading line. Without a line break, find gives npos, and npos + 1 wraps to 0,
        // so substr still gets a valid position.
        std::istringstream in(text.substr(text.find('\n') + 1));
        uint64_t size = 0, used = 0;
        in >> size >> used;
        return {size, used};
    }

    fs::path root_;
    bool mounted_ = false;
};

TEST_F(UpdateStatsTest, CountsTheLiveFileSystemsAsDfShowsThem)
{
    // Checked first so that a run without root is reported as skipped, while a mount that fails
    // for root fails the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file system of the test's own needs root to mount";
    ASSERT_TRUE(mountVolume());
    addSet("vs1")->addLiveVolume("v1", "V:\\");
    // The same mount point in a second set is counted again, hence the factor 2 in the expected
    // counters.
    addSet("vs2")->addLiveVolume("v2", "V:\\");
    auto [size, used] = df(root_ / "drives/V");
    ASSERT_GT(used, 0u);

    EXPECT_EQ(service_.updateStats(), 0);
    // Points at the service's live counters, so the checks after the second call see the new
    // values through it.
    const uint64_t* counters = service_.getStatistics();
    EXPECT_EQ(counters[39], 2 * size);
    EXPECT_EQ(counters[40], 2 * used);
    EXPECT_EQ(counters[37], counters[39]);
    EXPECT_EQ(counters[38], counters[39]);
    EXPECT_TRUE(logged("updateStats: mntPoint V:\\ total_space " + std::to_string(size)));

    // The counters accumulate over calls.
    EXPECT_EQ(service_.updateStats(), 0);
    EXPECT_EQ(counters[39], 4 * size);
    // 39 grows with each call and is then copied to 37. Had it been added there, 37 would be at 6
    // * size by now.
    EXPECT_EQ(counters[37], 4 * size);
}

TEST_F(UpdateStatsTest, StopsAtAMountPointItCannotMeasure)
{
    RecordingBackupService none;
    EXPECT_EQ(none.updateStats(), 0); // no sets: 39 (zero) copied into 37 and 38
    EXPECT_EQ(none.getStatistics()[37], 0u);

    std::shared_ptr<FakeBackupVolumeSet> set = addSet("vs1");
    set->addLiveVolume("c", "C:\\");
    // Comes after C:, so it has index 1 in the logged message, which counts from 0.
    set->extraLiveMountPoints = {""};
    EXPECT_EQ(service_.updateStats(), 1);
    EXPECT_TRUE(logged("updateStats: Empty mountpoint at 1\n"));
    uint64_t measured = service_.getStatistics()[39];
    EXPECT_GT(measured, 0u);                     // C: was added before the stop
    EXPECT_EQ(service_.getStatistics()[37], 0u); // not copied

    // C: is measured again before this drive fails. Unlike the empty mount point, the message
    // names the path that could not be measured.
    set->extraLiveMountPoints = {"Q:\\"};
    EXPECT_EQ(service_.updateStats(), 1);
    EXPECT_TRUE(logged("updateStats: Failed to get disk space for Q:\\: "));
}

} // namespace
