/*
 * Runs the steps of the share backup service one at a time: taking items, identifying targets,
 * copying to the staging volumes and exporting. Adding and identifying use real volume sets and
 * the platform's share files, so accounts are truly accepted or refused. The copy steps mostly use
 * fake sets and scripted syncers instead, so that results, progress and failures come in a fixed
 * order. A script is shared between the test and its syncer, which lets a test look at what
 * happened after the service has deleted the syncer. Waiting time is read from the fixture's
 * clock.
 */
#include "hostagents/zurozira/das/win_cifs_backup_service.h"

#include "hostagents/platform/network_connections.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/das/tests/das_host.h"
#include "hostagents/zurozira/das/tests/scripted_syncer.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using das_testing::kPassword;
using das_testing::kUser;
using das_testing::failed;
using das_testing::finished;
using das_testing::running;
using das_testing::ScriptedSyncer;
using das_testing::SyncerScript;

// The service with its syncers taken from scripts, in the order they are made.
class ScriptedService : public WinCifsBackupService {
public:
    explicit ScriptedService(SessionContext* session) : WinCifsBackupService(nullptr, session) {}
    // Taken from the front, one per syncer; when the queue is empty a default script is used,
    // which succeeds at its first poll.
    std::deque<std::shared_ptr<SyncerScript>> scripts;
    // The scripts in the order their syncers were made, default ones included, so its size is the
    // number of syncers the service asked for.
    std::vector<std::shared_ptr<SyncerScript>> made;

protected:
    // The service calls this for each syncer it needs. The arguments are written into the script,
    // where a test can compare them with what was configured, and no real copy engine is started.
    std::unique_ptr<SmartVolumeSyncer> makeSyncer(const std::shared_ptr<BackupVolumeSet>& set,
                                                  const SyncerVolumeMetadataMap& metadata, const std::string& user,
                                                  const std::string& password, const std::string& mountPoint,
                                                  const std::vector<std::string>& options) override
    {
        std::shared_ptr<SyncerScript> script = das_testing::takeScript(scripts, made, set->getUuid(), user, password);
        script->mountPoint = mountPoint;
        script->applicationOptions = options;
        // The syncer shares the script with the made list, so flags such as deleted, set in its
        // destructor, can still be read afterwards.
        return std::make_unique<ScriptedSyncer>(set, metadata, script);
    }
};

class WinCifsBackupServiceTest : public das_testing::DasHost {
protected:
    void SetUp() override
    {
        DasHost::SetUp();
        // The maker is a setting outside the fixture, so TearDown sets it back to nullptr;
        // otherwise it would carry over into later tests.
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        shareFolder_ = addShare("srv", "a", "CORP\\alice");
    }
    void TearDown() override
    {
        setBackupVolumeSetMaker(nullptr);
        DasHost::TearDown();
    }

    static BackupItem item(const std::string& name, const std::string& options, const std::string& type = "CIFS")
    {
        BackupItem value;
        value.setName(name);
        value.setType(type);
        value.setOptions(options);
        return value;
    }
    // Builds the option text name#value|name#value with the password in its encrypted form. A
    // password written in clear does not decrypt and is refused, as the account cases below show.
    static std::string itemCredentials(const std::string& user, const std::string& password)
    {
        return "username#" + user + "|password#" + encryptString(password);
    }
    // Adds one item directly and returns the step's own code, without the base loop that skips
    // items of other types.
    int addApp(WinCifsBackupService& service, BackupItem value)
    {
        BackupService::VirtualDisks disks;
        return service.addAppForSnapshot_Impl(value, disks);
    }
    // An out-of-band service over fake sets, each with the given number of staging volumes holding the share.
    void addFakeSets(ScriptedService& service, const std::vector<int>& volumesPerSet)
    {
        // Numbers the sets across the call: {1, 2} gives set0 with one staging volume and set1
        // with two.
        int n = 0;
        for (int volumes : volumesPerSet) {
            auto set = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "set" + std::to_string(n++));
            for (int v = 0; v < volumes; ++v) {
                auto staging = std::make_shared<StagingVolume>();
                // Some tests add no share; their staging volumes then hold no entity. A share has
                // to be added before this call to be placed in the volumes.
                if (!service.getApplications().empty())
                    staging->addProtectableEntity(service.getApplications().front());
                set->addStagingVolume(staging);
            }
            service.addVolumeSet(set);
        }
    }
    std::shared_ptr<SyncerScript> script(std::vector<ExecutionResult> polls)
    {
        auto value = std::make_shared<SyncerScript>();
        // At least one result is required, because the syncer finds its last result at size() - 1.
        value->polls = std::move(polls);
        return value;
    }

    std::filesystem::path shareFolder_;
    // Services keep a pointer to this session, so it belongs to the fixture and outlives the
    // services that the tests create locally.
    SessionContext session_;
    // Its elapsedMs tells how long the service waited; the copy step waits 1000 ms for each pass
    // over its syncers.
    common_testing::GatedClock clock_;
};

TEST_F(WinCifsBackupServiceTest, OnlyCifsItemsAreTaken)
{
    ScriptedService service(&session_);
    // The item has no account, which does not matter here: the check looks at the type and
    // connects to nothing.
    BackupItem cifs = item("\\\\srv\\a", "");
    EXPECT_EQ(service.checkApplication(cifs), 1);
    EXPECT_TRUE(logged("WinCifsBackupService::isProtectableApp: Supported appname \\\\srv\\a apptype CIFS"));
    // The type is compared with its case, so "cifs" is not taken.
    for (const char* type : {"cifs", "NFS", "FileSystem", ""}) {
        SCOPED_TRACE(type);
        BackupItem other = item("\\\\srv\\a", "", type);
        EXPECT_EQ(service.checkApplication(other), 0);
        // Called directly, the step reports an item of another type as error 22; through the base
        // loop below the same kind of item is passed over and the result is 0.
        EXPECT_EQ(addApp(service, item("\\\\srv\\a", "", type)), 22);
    }
    // The base loop skips them without a failure.
    BackupService::Items items{item("\\\\srv\\x", "", "NFS")};
    BackupService::VirtualDisks disks;
    ExecutionResult result;
    EXPECT_EQ(service.addAppsForSnapshot_Impl(result, items, disks), 0);
    EXPECT_TRUE(service.getApplications().empty());
}

TEST_F(WinCifsBackupServiceTest, StagingOptionsOfTheItem)
{
    // Each case gives the item's options, the three settings expected from them and one line that
    // the log must contain.
    struct Case {
        std::string options;
        uint64_t bytes;
        int32_t overhead;
        std::string mountPoint;
        const char* line;
    };
    // Sizes are given in GB and kept in bytes: 10 becomes 10 * 2^30 = 10737418240, and a "GB"
    // behind the number is ignored. 17179869184 is 2^34, which times 2^30 is 2^64, one more than
    // 64 bits hold. The percentage is a signed 32-bit number, so 2147483648, which is 2^31, is the
    // first value out of range. An option that cannot be used leaves its default, size 0 or
    // overhead 20.
    const Case cases[] = {
        {"stagingdisksize#10", 10737418240ull, 20, "", "WinCifsBackupService: staging disk size: 10"},
        {"stagingdisksize#50GB|stagingdiskoverheadallocationpercentage#35", 50ull << 30, 35, "",
         "staging disk overhead allocation percentage: 35"},
        {"stagingdisksize#", 0, 20, "", "WinCifsBackupService: no staging disk size set"},
        {"", 0, 20, "", "WinCifsBackupService: no staging disk mount point set"},
        {"stagingdisksize#-5", 0, 20, "", "Option stagingdisksize has no usable number"},
        {"stagingdisksize#GB", 0, 20, "", "Option stagingdisksize has no usable number"},
        // Past what the bytes can hold, and past the largest number.
        {"stagingdisksize#17179869184", 0, 20, "", "Option stagingdisksize is out of range"},
        {"stagingdisksize#99999999999999999999999", 0, 20, "", "Option stagingdisksize is out of range"},
        {"stagingdiskoverheadallocationpercentage#-1", 0, 20, "",
         "Option stagingdiskoverheadallocationpercentage has no usable number"},
        {"stagingdiskoverheadallocationpercentage#2147483648", 0, 20, "",
         "Option stagingdiskoverheadallocationpercentage is out of range"},
        {"stagingdiskmountpoint#C:\\stage", 0, 20, "C:\\stage",
         "WinCifsBackupService: staging disk mount point: C:\\stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The log is emptied for each case, so the expected line cannot come from an earlier one.
        log_->clear();
        // A new service for each case, since overhead and mount point are kept on the service and
        // would carry over.
        ScriptedService service(&session_);
        // The items name no account, so the host's is used to connect; adding a share needs a
        // working connection.
        service.setAuthUserName(kUser);
        service.setAuthPassword(kPassword);
        // Bad staging options are logged but do not refuse the share: the result is 0 for every
        // row.
        ASSERT_EQ(addApp(service, item("\\\\srv\\a", c.options)), 0) << logText();
        ASSERT_EQ(service.getApplications().size(), 1u);
        EXPECT_EQ(service.getApplications().front()->getStagingDiskSize(), c.bytes);
        EXPECT_EQ(service.getStagingDiskOverhead(), c.overhead);
        EXPECT_EQ(service.getStagingDiskMountPoint(), c.mountPoint);
        EXPECT_TRUE(logged(c.line)) << logText();
    }
}

TEST_F(WinCifsBackupServiceTest, TheShareBecomesAnApplicationWithOneComponentAndItsAccount)
{
    ScriptedService service(&session_);
    // A host account that differs from the item's and does not exist on this platform, so the add
    // can succeed only with the item's account.
    service.setAuthUserName("HOST\\admin");
    service.setAuthPassword("host-pw");
    ASSERT_EQ(addApp(service, item("\\\\srv\\a", itemCredentials(kUser, kPassword) + "|stagingdisksize#1")), 0)
        << logText();
    ASSERT_EQ(service.getApplications().size(), 1u);
    // The service keeps applications by their base type; the account can be read only through the
    // share's own class.
    auto share = std::dynamic_pointer_cast<CIFS>(service.getApplications().front());
    ASSERT_TRUE(share);
    EXPECT_EQ(share->getName(), "\\\\srv\\a");
    EXPECT_EQ(share->getUser(), kUser);
    EXPECT_EQ(share->getPassword(), kPassword);
    // The options are emptied once they have been read, so the encrypted password does not travel
    // on with the application.
    EXPECT_EQ(share->getBackupItem().getOptions(), "");
    ASSERT_EQ(share->getPhysicalComponents().size(), 1u);
    const auto& component = share->getPhysicalComponents().front();
    EXPECT_EQ(component->getName(), "\\\\srv\\a");
    EXPECT_EQ(component->getDisplayName(), "\\\\srv\\a");
    EXPECT_EQ(component->getType(), "Mountpoint");
    EXPECT_EQ(component->getDescription(), "Filesystem Mountpoint");
    EXPECT_TRUE(component->isInitialized());
    // The size was filled in while the share was connected; the exact figure depends on the disk
    // beneath the test, so only non-zero is checked.
    EXPECT_GT(component->getTotalSize(), 0u);
    ASSERT_TRUE(component->getFilesetDesc());
    EXPECT_EQ(component->getFilesetDesc()->getFullPath(), "\\\\srv\\a");
    EXPECT_EQ(component->getFilesetDesc()->getSpec(), "*");
    EXPECT_TRUE(component->getFilesetDesc()->isRecursive());
    EXPECT_TRUE(component->getFilesetDesc()->isWholePartition());
    // The connection was made with the item's account and is not kept.
    EXPECT_TRUE(logged("Connected to \\\\srv\\a as user 'CORP\\alice'")) << logText();
}

TEST_F(WinCifsBackupServiceTest, AccountChoicesAndTheirFailures)
{
    // An item user and a host user are never mixed: each is used with its own password or refused.
    // An empty error means that the service's message must stay empty and only the log tells the
    // reason.
    struct Case {
        std::string share;
        std::string options;
        std::string hostUser;
        std::string hostPassword;
        int code;
        std::string error;   // the service's error message
        std::string logLine; // in the log
    };
    const Case cases[] = {
        // The item's user without a password, and with one that does not decrypt: refused before any connection.
        {"\\\\srv\\a", "username#" + std::string(kUser), "", "", -1, "",
         "WinCifsBackupService: no password for user CORP\\alice"},
        {"\\\\srv\\a", "username#CORP\\alice|password#not-protected", "HOST\\admin", kPassword, -1, "",
         "WinCifsBackupService: no password for user CORP\\alice"},
        // The host's account, when the item has none.
        {"\\\\srv\\a", "", kUser, kPassword, 0, "", "Connected to \\\\srv\\a as user 'CORP\\alice'"},
        // The item's user is never combined with the host's password.
        {"\\\\srv\\a", "username#CORP\\bob", kUser, kPassword, -1, "", "no password for user CORP\\bob"},
        {"\\\\srv\\a", "", "", "", -1, ". Both the host username and the Policy Option username are both blank.",
         "no user specified for backup"},
        {"\\\\srv\\a", itemCredentials(kUser, "wrong"), "", "", -1,
         ". Unable to connect to \\\\srv\\a as user CORP\\alice: ",
         "WinNetDrive::connect(\\\\srv\\a, CORP\\alice) failed"},
        {"\\\\srv\\missing", itemCredentials(kUser, kPassword), "", "", -1,
         ". Unable to connect to \\\\srv\\missing as user CORP\\alice: ", "failed"},
        // A name that could lead out of its share.
        {"\\\\srv\\a\\..\\b", itemCredentials(kUser, kPassword), "", "", -1,
         ". \\\\srv\\a\\..\\b is not the UNC path of a share", "is not a share path"},
        // A host user with an empty password is refused too, never tried as a guest.
        {"\\\\srv\\open", "", "HOST\\guest", "", -1, "", "WinCifsBackupService: no password for user HOST\\guest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share + " " + c.options + " host " + c.hostUser);
        log_->clear();
        ScriptedService service(&session_);
        service.setAuthUserName(c.hostUser);
        service.setAuthPassword(c.hostPassword);
        EXPECT_EQ(addApp(service, item(c.share, c.options)), c.code) << logText();
        // A refused share leaves no application behind, so later steps have nothing half-prepared
        // to work on.
        EXPECT_EQ(service.getApplications().size(), c.code == 0 ? 1u : 0u);
        if (c.error.empty())
            EXPECT_EQ(service.getErrorMsg(), "");
        else
            EXPECT_EQ(service.getErrorMsg().rfind(c.error, 0), 0u) << service.getErrorMsg();
        EXPECT_TRUE(logged(c.logLine)) << logText();
    }
}

TEST_F(WinCifsBackupServiceTest, IdentifyGivesEachShareASetNamedAfterIt)
{
    addShare("srv", "b", "CORP\\alice");
    ScriptedService service(&session_);
    // Neither item sets an overhead, so this value stays and must reach each staging volume as its
    // growth percentage.
    service.setStagingDiskOverhead(35);
    // Only the first share gets a staging size, which is checked on its volume at the end.
    ASSERT_EQ(addApp(service, item("\\\\srv\\a", itemCredentials(kUser, kPassword) + "|stagingdisksize#10")), 0);
    ASSERT_EQ(addApp(service, item("\\\\srv\\b", itemCredentials(kUser, kPassword))), 0);
    ExecutionResult result;
    ConfigFileTable targets;
    ASSERT_EQ(service.identifyBackupTargets_Impl(result, targets), 0) << logText();
    ASSERT_EQ(service.getVolumeSets().size(), 2u);
    const char* names[] = {"\\\\srv\\a", "\\\\srv\\b"};
    // Sets come in the order in which the shares were added, so index i is the same share in
    // names, sets and applications.
    for (size_t i = 0; i < 2; ++i) {
        const auto& set = service.getVolumeSets()[i];
        EXPECT_EQ(set->getUuid(), names[i]);
        ASSERT_EQ(set->getStagingVolumes().size(), 1u);
        auto staging = std::dynamic_pointer_cast<BackupStagingVolume>(set->getStagingVolumes().front());
        ASSERT_TRUE(staging);
        EXPECT_EQ(staging->getSizeGrowthPercent(), 35);
        ASSERT_EQ(staging->getProtectableEntities().size(), 1u);
        // Compares pointers: the staging volume refers to the service's own application and not to
        // a copy of it.
        EXPECT_EQ(staging->getProtectableEntities().front(), service.getApplications()[i]);
        // The share itself is the one live mount point the copy reads from.
        std::vector<std::string> mountPoints;
        set->getLiveMountPoints(mountPoints);
        EXPECT_EQ(mountPoints, std::vector<std::string>{names[i]});
    }
    auto first = std::dynamic_pointer_cast<BackupStagingVolume>(service.getVolumeSets()[0]->getStagingVolumes()[0]);
    // The item's 10 GB arrive as the data size of the volume, 10 * 2^30 bytes.
    EXPECT_EQ(first->getDataSize(), 10737418240ull);
    EXPECT_TRUE(logged("WinCifsBackupService::identifyBackupTargets_Impl: stagingvolume uuid ")) << logText();
}

TEST_F(WinCifsBackupServiceTest, IdentifyStopsAtAShareThatCannotBeConnected)
{
    addShare("srv", "b", "CORP\\alice");
    ScriptedService service(&session_);
    // Both shares are added while both still accept the account, because adding connects as well
    // and would already fail.
    ASSERT_EQ(addApp(service, item("\\\\srv\\a", itemCredentials(kUser, kPassword))), 0);
    ASSERT_EQ(addApp(service, item("\\\\srv\\b", itemCredentials(kUser, kPassword))), 0);
    // The second share no longer accepts her.
    std::filesystem::remove(root_->path() / "network" / "shares" / "srv" / "b.conf");
    ExecutionResult result;
    ConfigFileTable targets;
    // Identifying connects again instead of relying on the earlier connection, so the withdrawn
    // permission is noticed here.
    EXPECT_EQ(service.identifyBackupTargets_Impl(result, targets), -1);
    // The set made before the failure stays in the service; the step does not take it back.
    ASSERT_EQ(service.getVolumeSets().size(), 1u);
    EXPECT_EQ(service.getVolumeSets().front()->getUuid(), "\\\\srv\\a");
}

TEST_F(WinCifsBackupServiceTest, InBandTheCopyOnlyCountsSpaceAndExportDoesNothing)
{
    // Of the modes used in these tests only 1 is out of band; 0, 2 and 7 all behave as in band.
    for (int mode : {0, 2, 7}) {
        SCOPED_TRACE(mode);
        ScriptedService service(&session_);
        service.setMode(mode);
        auto set = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "set");
        // The share is the set's live mount point, which gives the step a real folder whose space
        // it can count.
        set->extraLiveMountPoints = {"\\\\srv\\a"};
        service.addVolumeSet(set);
        ExecutionResult result;
        EXPECT_EQ(service.syncStagingVolumes_Impl(result), 0) << logText();
        // In band the service copies nothing itself, so no syncer is asked for.
        EXPECT_TRUE(service.made.empty());
        // The reserved size is measured on the share's disk and varies from host to host; what is
        // fixed is that it is not zero and that the device size is the same figure.
        EXPECT_GT(service.getStatistics()[BackupService::kStatApplicationReservedSize], 0u);
        EXPECT_EQ(service.getStatistics()[BackupService::kStatDeviceSize],
                  service.getStatistics()[BackupService::kStatApplicationReservedSize]);
        EXPECT_EQ(service.exportStagingVolumes_Impl(result), 0);
        // The step succeeds without passing the export on to the set.
        EXPECT_EQ(set->log->count("exportVolumes"), 0u);
        EXPECT_TRUE(logged("syncStagingVolumes in INBAND configuration"));
        EXPECT_TRUE(logged("exportStagingVolumes in INBAND configuration"));
    }
}

TEST_F(WinCifsBackupServiceTest, OutOfBandWithNoSetStillWaitsOneSecond)
{
    ScriptedService service(&session_);
    service.setMode(1);
    ExecutionResult result;
    // A leftover value that the step must replace: with no syncers to average, progress is
    // reported as 0.
    result.setProgress(33);
    EXPECT_EQ(service.syncStagingVolumes_Impl(result), 0);
    // The wait comes before the syncers are looked at, so even an empty list costs one pass of
    // 1000 ms.
    EXPECT_EQ(clock_.elapsedMs(), 1000);
    EXPECT_EQ(result.getProgress(), 0);
    EXPECT_TRUE(logged("syncStagingVolumes in OUT-OF-BAND configuration"));
}

TEST_F(WinCifsBackupServiceTest, ProgressIsTheAverageOfTheSyncers)
{
    ScriptedService service(&session_);
    service.setMode(1);
    addFakeSets(service, {1, 1});
    // The first syncer needs three polls, while the second is done at its first and keeps
    // repeating that result. The passes therefore see 50 and 100, 50 and 100, then 100 and 100.
    service.scripts = {script({running(50, 1000, 2.0), running(50, 3000, 4.0), finished(5000, 8.0)}),
                       script({finished(3000, 6.0)})};
    std::vector<int32_t> reported;
    ExecutionResult result;
    // The result holder the job polls: its progress after the first pass is what the appliance sees.
    struct Watch : ExecutionResult {
        std::vector<int32_t>* seen;
        void setProgress(int32_t percentage) override
        {
            // Notes the value, then stores it as the base class does, so the service sees an
            // ordinary result holder.
            seen->push_back(percentage);
            ExecutionResult::setProgress(percentage);
        }
    } watch;
    watch.seen = &reported;
    EXPECT_EQ(service.syncStagingVolumes_Impl(watch), 0);
    // (50 + 100) / 2 = 75 in the first two passes and 100 in the third. Progress is reported once
    // per pass, also when it has not changed.
    EXPECT_EQ(reported, (std::vector<int32_t>{75, 75, 100}));
    EXPECT_EQ(clock_.elapsedMs(), 3000);
    // Bytes and duration are averaged as well, not summed: (5000 + 3000) / 2 = 4000 and (8.0 +
    // 6.0) / 2 = 7.0.
    EXPECT_EQ(watch.getBytesCopied(), 4000u);
    EXPECT_DOUBLE_EQ(watch.getDuration(), 7.0);
    // After a normal end the syncers are waited for and deleted, but not asked to stop.
    for (const auto& made : service.made) {
        EXPECT_TRUE(made->waited);
        EXPECT_FALSE(made->stopRequested);
        EXPECT_TRUE(made->deleted);
    }
}

TEST_F(WinCifsBackupServiceTest, AFailingSyncerStopsTheWaitAndEverySyncerIsStopped)
{
    ScriptedService service(&session_);
    service.setMode(1);
    // One set with two staging volumes: a syncer is made for each volume, not for each set.
    addFakeSets(service, {2});
    service.scripts = {script({running(10)}), script({failed(5255)})};
    ExecutionResult result;
    EXPECT_EQ(service.syncStagingVolumes_Impl(result), 5255);
    // The failure is seen in the first pass and ends the waiting, although the other syncer still
    // reports 10 percent.
    EXPECT_EQ(clock_.elapsedMs(), 1000);
    ASSERT_EQ(service.made.size(), 2u);
    // The stop goes to the failed syncer as well as the running one, and each is waited for before
    // it is deleted, so no copy goes on after the step has returned.
    for (const auto& made : service.made) {
        EXPECT_TRUE(made->stopRequested);
        EXPECT_TRUE(made->waited);
        EXPECT_TRUE(made->deleted);
    }
    EXPECT_TRUE(logged("DasBackupService: syncer returned err:5255 and triggers quit notification"));
}

TEST_F(WinCifsBackupServiceTest, ACancelledJobEndsWith5140)
{
    ScriptedService service(&session_);
    service.setMode(1);
    addFakeSets(service, {1});
    service.scripts = {script({running(10)})};
    // Cancelled before the step begins: the syncer is still made, then stopped, and the step ends
    // with the cancel code instead of polling on.
    session_.setCancelled();
    ExecutionResult result;
    EXPECT_EQ(service.syncStagingVolumes_Impl(result), 5140);
    EXPECT_TRUE(service.made.front()->stopRequested);
    EXPECT_TRUE(logged("DasBackupService:DasBackupService::syncStagingVolumes_Impl cancel requested"));
}

TEST_F(WinCifsBackupServiceTest, ASyncerThatCannotStartStopsTheOthers)
{
    ScriptedService service(&session_);
    service.setMode(1);
    addFakeSets(service, {1, 1, 1});
    auto refused = std::make_shared<SyncerScript>();
    // The syncer is made but its open fails, so it has no thread that would have to be stopped or
    // waited for.
    refused->openResult = -1;
    // Two scripts for three sets: had the service gone on to the third, a default script would
    // have been used and made would hold three entries.
    service.scripts = {script({running(10)}), refused};
    ExecutionResult result;
    EXPECT_EQ(service.syncStagingVolumes_Impl(result), -1);
    // The third set got no syncer; the refused one was deleted at once, the started one stopped and waited for.
    ASSERT_EQ(service.made.size(), 2u);
    EXPECT_TRUE(service.made[0]->stopRequested);
    EXPECT_TRUE(service.made[0]->waited);
    EXPECT_TRUE(service.made[1]->deleted);
    EXPECT_FALSE(service.made[1]->waited);
    EXPECT_TRUE(logged("Failed syncing volumes, err -1"));
}

TEST_F(WinCifsBackupServiceTest, FiguresEventsAndTheFullDiskHintAreCollected)
{
    ScriptedService service(&session_);
    service.setMode(1);
    addFakeSets(service, {1, 1});
    // The first syncer fails and the second is still running, yet the figures of both are expected
    // below: they are collected on the failing path too.
    auto first = script({failed(5078)});
    first->bytesCopied = 100;
    first->applicationSize = 1000;
    first->reservedSize = 4000;
    first->events = {SyncerEvent{1, 43, "skipped a"}};
    auto second = script({running(5)});
    second->bytesCopied = 20;
    second->applicationSize = 200;
    second->reservedSize = 600;
    second->events = {SyncerEvent{1, 43, "skipped b"}};
    service.scripts = {first, second};
    ExecutionResult result;
    EXPECT_EQ(service.syncStagingVolumes_Impl(result), 5078);
    // Each figure is the sum over the syncers: 100 + 20 = 120 bytes copied in slot 16, 1000 + 200
    // = 1200 application size and 4000 + 600 = 4600 reserved. Device size and allocated device
    // size take the reserved sum.
    const uint64_t* statistics = service.getStatistics();
    EXPECT_EQ(statistics[16], 120u);
    EXPECT_EQ(statistics[BackupService::kStatApplicationSize], 1200u);
    EXPECT_EQ(statistics[BackupService::kStatApplicationReservedSize], 4600u);
    EXPECT_EQ(statistics[BackupService::kStatDeviceSize], 4600u);
    EXPECT_EQ(statistics[BackupService::kStatAllocatedDeviceSize], 4600u);
    // After this failure each set gets a hint under its uuid, also set1, whose own syncer did not
    // fail.
    std::map<std::string, uint64_t> hints = service.getFreezeRestartHints();
    EXPECT_EQ(hints, (std::map<std::string, uint64_t>{{"set0", 0}, {"set1", 0}}));
    // Only the messages are compared, in the order of the syncers they came from.
    std::vector<std::string> events;
    for (const AgentEvent& event : service.getEvents())
        events.push_back(event.message);
    EXPECT_EQ(events, (std::vector<std::string>{"skipped a", "skipped b"}));
}

TEST_F(WinCifsBackupServiceTest, CredentialsAndMountPointGivenToTheSyncers)
{
    // The three possible sources of an account, which are item, policy and host, followed by the
    // code and the account that the syncer must receive.
    struct Case {
        std::string itemOptions;
        std::string policy;
        std::string hostUser;
        std::string hostPassword;
        int code;
        std::string user;
        std::string password;
    };
    const std::string aliceItem = itemCredentials(kUser, kPassword);
    // The policy's account comes first, then the one the share was added with. A name is used only
    // with the password from the same source. CORP\carol has no account on this host, which does
    // no harm because a scripted syncer connects to nothing.
    const Case cases[] = {
        // The account the share was added with: the item's, not the host's ...
        {aliceItem, "", "HOST\\admin", "host-pw", 0, kUser, kPassword},
        // ... or the host's when the item named none.
        {"", "", kUser, kPassword, 0, kUser, kPassword},
        // The policy's user with its own password.
        {aliceItem, "username#CORP\\carol|password#" + encryptString("policy-pw"), "HOST\\admin", "host-pw", 0,
         "CORP\\carol", "policy-pw"},
        // A policy user without a policy password never gets the host's or the share's password.
        {aliceItem, "username#CORP\\carol", "HOST\\admin", "host-pw", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.itemOptions + " policy " + c.policy + " host " + c.hostUser);
        log_->clear();
        ScriptedService service(&session_);
        service.setMode(1);
        service.setAuthUserName(c.hostUser);
        service.setAuthPassword(c.hostPassword);
        service.setStagingDiskMountPoint("C:\\stage");
        ASSERT_EQ(addApp(service, item("\\\\srv\\a", c.itemOptions)), 0) << logText();
        // Set only after the share was added, so adding uses the item's or the host's account and
        // the policy bears on the copy alone.
        service.setPolicyOptions(c.policy);
        // Called after the share was added, so that the staging volume holds it and its options
        // reach the syncer.
        addFakeSets(service, {1});
        ExecutionResult result;
        EXPECT_EQ(service.syncStagingVolumes_Impl(result), c.code) << logText();
        if (c.code != 0) {
            // The missing password is noticed before any syncer is made, so nothing has to be
            // stopped.
            EXPECT_TRUE(service.made.empty());
            EXPECT_TRUE(logged("DasBackupService: no password for user CORP\\carol")) << logText();
            continue;
        }
        ASSERT_EQ(service.made.size(), 1u);
        EXPECT_EQ(service.made[0]->user, c.user);
        EXPECT_EQ(service.made[0]->password, c.password);
        EXPECT_EQ(service.made[0]->mountPoint, "C:\\stage");
        // The share's own (empty) item options, one per entity of the staging volume.
        EXPECT_EQ(service.made[0]->applicationOptions, std::vector<std::string>{""});
    }
}

TEST_F(WinCifsBackupServiceTest, TwoSharesGiveTheSyncersNoMountPoint)
{
    addShare("srv", "b", "CORP\\alice");
    ScriptedService service(&session_);
    service.setMode(1);
    service.setStagingDiskMountPoint("C:\\stage");
    ASSERT_EQ(addApp(service, item("\\\\srv\\a", itemCredentials(kUser, kPassword))), 0);
    ASSERT_EQ(addApp(service, item("\\\\srv\\b", itemCredentials(kUser, kPassword))), 0);
    // One set with one volume: only the number of shares differs from the case where the mount
    // point is passed on.
    addFakeSets(service, {1});
    ExecutionResult result;
    EXPECT_EQ(service.syncStagingVolumes_Impl(result), 0);
    ASSERT_EQ(service.made.size(), 1u);
    // A single mount point cannot serve two shares, so the configured one is held back and the
    // syncer gets an empty string.
    EXPECT_EQ(service.made[0]->mountPoint, "");
}

TEST_F(WinCifsBackupServiceTest, OutOfBandExportStopsAtTheFirstFailure)
{
    ScriptedService service(&session_);
    service.setMode(1);
    // All three sets write to the same call log, so the order across the sets can be checked, not
    // only the calls within one.
    auto log = std::make_shared<CallLog>();
    std::vector<std::shared_ptr<FakeBackupVolumeSet>> sets;
    for (const char* name : {"s1", "s2", "s3"}) {
        sets.push_back(std::make_shared<FakeBackupVolumeSet>(log, name));
        service.addVolumeSet(sets.back());
    }
    // The second of three fails, which shows both that the first was exported and that the third
    // is never reached.
    sets[1]->exportResult = 5045;
    ExecutionResult result;
    // The set's own error code becomes the result of the step.
    EXPECT_EQ(service.exportStagingVolumes_Impl(result), 5045);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"exportVolumes s1", "exportVolumes s2"}));
    EXPECT_TRUE(logged("exportStagingVolumes_Impl failed exporting volumes for volumeset s2, err 5045"));
}

TEST_F(WinCifsBackupServiceTest, TheStepsWithNothingToDoSucceed)
{
    // No mode, share or volume set is given: these steps succeed on a bare service, since a share
    // is copied live and nothing is frozen or snapshotted.
    ScriptedService service(&session_);
    ExecutionResult result;
    ConfigFileTable files;
    EXPECT_EQ(service.prepareApplications_Impl(result), 0);
    EXPECT_EQ(service.preFreezeApplications_Impl(result), 0);
    EXPECT_EQ(service.freezeApplications_Impl(result), 0);
    EXPECT_EQ(service.freezeFilesystems_Impl(result), 0);
    EXPECT_EQ(service.doSnapshot_Impl(result), 0);
    EXPECT_EQ(service.unfreezeFilesystems_Impl(result), 0);
    EXPECT_EQ(service.unfreezeApplications_Impl(result), 0);
    EXPECT_EQ(service.getBackupConfigFiles_Impl(result, files), 0);
    EXPECT_TRUE(files.empty());
    // The path comes back unchanged, because the copy reads from the share itself and not from a
    // snapshot elsewhere.
    EXPECT_EQ(service.getFilesetPath("\\\\srv\\a"), "\\\\srv\\a");
}

} // namespace
