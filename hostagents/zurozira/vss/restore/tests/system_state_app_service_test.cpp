// The system-state service over the platform's writer and volume fixtures: the volumes it prepares through the
// disk manager and the requestor, and the database files it leaves out of a volume's copy for its backup.
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using discovery_testing::kVolumeC;
using discovery_testing::kVolumeE;
using discovery_testing::kVolumeMounted;

// A disk manager whose system and boot volumes are flagged in its cache as enumeration flags them, whose boot
// disk's partitioning the test sets, and whose volume onlining is recorded and answered with the test's code.
class SystemVolumesManager : public OsdepVdsManager {
public:
    // Reports success without enumerating anything, so the cache holds just the volumes a test
    // puts there with flag().
    int reenumerate(bool, bool, bool, bool) override { return 0; }
    bool isBootDiskGPT() override
    {
        calls.push_back("isBootDiskGPT");
        return gpt;
    }
    // On success, changed receives offline; on a failure code the caller's variable is left
    // untouched. With the defaults the call returns 0 and sets changed to true, which the service
    // then shows through getSystemVolumeOnlined().
    int onlineVolume(std::string volumeName, bool& changed) override
    {
        calls.push_back("onlineVolume " + volumeName);
        if (onlineCode == 0)
            changed = offline;
        return onlineCode;
    }
    // Puts a volume straight into the inherited cache. It has to run before the service prepares
    // anything, because reenumerate() here will not add volumes later.
    void flag(const std::string& name, bool system, bool boot)
    {
        auto volume = std::make_shared<VolumeObject>(name, 1 << 20);
        volume->setSystemVolume(system);
        volume->setBootVolume(boot);
        cacheVolume(volume);
    }

    // The defaults describe an MBR boot disk whose volume comes online without error and was
    // offline before, so a test sets only what differs from that.
    bool gpt = false;
    bool offline = true;
    int onlineCode = 0;
    std::vector<std::string> calls;
};

// An owner that is no backup (as a restore service is).
class RestoreOwner : public AppServiceOwner {};

// Installs manager_ as the process-wide disk manager for the length of one test. The services
// under test are locals of the test bodies, so they are gone before the requestor_ they point to.
class SystemStateAppServiceTest : public discovery_testing::DiscoveryHost {
protected:
    void SetUp() override
    {
        DiscoveryHost::SetUp();
        setVdsManager(&manager_);
    }
    void TearDown() override
    {
        // The global pointer is cleared while manager_ still exists; left in place, it would
        // dangle once the fixture is destroyed.
        setVdsManager(nullptr);
        DiscoveryHost::TearDown();
    }
    // Returns the whole shadow storage file. A file that was never written cannot be opened and
    // reads as an empty string, so "" means that no diff area was added.
    std::string diffAreas() const
    {
        std::ifstream in(root_.path() / "vss" / "diffareas.conf");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The same word fills both the third and the fourth constructor argument, so
    // app("systemstate") carries the lower-case spelling in both.
    static std::shared_ptr<Application> app(const std::string& type)
    {
        return std::make_shared<VssApplication>("HOST1", "", type, type, "", "");
    }

    SystemVolumesManager manager_;
    ApplicationVssRequestor requestor_;
};

TEST_F(SystemStateAppServiceTest, ASeparateSystemVolumeOfAnMbrBootDiskIsOnlinedAndGetsShadowStorage)
{
    // The mounted volume stands for the system partition, C: holds Windows.
    manager_.flag(kVolumeMounted, true, false);
    // System and boot flags have to sit on two different volumes here; with both on C: nothing
    // would be onlined, as the table in the next test shows.
    manager_.flag(kVolumeC, false, true);
    SystemStateAppService service(&requestor_, nullptr);
    // The type is compared in any case here, though not when a restore is judged.
    const AppService::ApplicationList applications = {app("FileSystem"), app("systemstate")};
    EXPECT_EQ(service.prepareApplicationsForBackup(applications, "policy", "job"), 0);
    // The whole list is compared, so this fixes the order too: partitioning is asked first, then
    // one volume is onlined, and C: is never touched.
    EXPECT_EQ(manager_.calls, (std::vector<std::string>{"isBootDiskGPT", "onlineVolume " + kVolumeMounted}));
    EXPECT_TRUE(service.getSystemVolumeOnlined());
    EXPECT_EQ(diffAreas(), kVolumeMounted + " " + kVolumeMounted + " -1\n");
    EXPECT_TRUE(service.isRestoreSupported(applications));

    // A volume that was online already is recorded as such; its diff area is left as it is.
    manager_.offline = false;
    // A new service is used so that the true left in the first one cannot pass for the result of
    // this run.
    SystemStateAppService again(&requestor_, nullptr);
    EXPECT_EQ(again.prepareApplicationsForBackup({app("SystemState")}, "", ""), 0);
    EXPECT_FALSE(again.getSystemVolumeOnlined());
    // The file still has its single line: preparing the same volume twice does not add a second
    // one.
    EXPECT_EQ(diffAreas(), kVolumeMounted + " " + kVolumeMounted + " -1\n");
}

TEST_F(SystemStateAppServiceTest, NoVolumeIsTouchedWithoutASeparateSystemVolumeOfAnMbrBootDisk)
{
    // Each row breaks one condition and keeps the others. The GPT row, for instance, still has a
    // separate system volume and a SystemState application.
    struct Case {
        const char* label;
        std::string system; // flagged volume names, empty for none
        std::string boot;
        bool gpt;
        const char* type;
    } cases[] = {
        {"GPT boot disk", kVolumeMounted, kVolumeC, true, "SystemState"},
        {"the system volume is the boot volume", kVolumeC, kVolumeC, false, "SystemState"},
        {"no system volume", "", kVolumeC, false, "SystemState"},
        {"no system state", kVolumeMounted, kVolumeC, false, "FileSystem"},
    };
    for (const Case& c : cases) {
        // A manager per row keeps recorded calls and cached volumes of one row out of the next.
        SystemVolumesManager manager;
        manager.gpt = c.gpt;
        // A volume that is both system and boot is cached once with both flags: for C: and C: this
        // calls flag(C:, true, true) and the branch below is skipped.
        if (!c.system.empty())
            manager.flag(c.system, true, c.system == c.boot);
        if (c.system != c.boot)
            manager.flag(c.boot, false, true);
        setVdsManager(&manager);
        SystemStateAppService service(&requestor_, nullptr);
        EXPECT_EQ(service.prepareApplicationsForBackup({app(c.type)}, "", ""), 0) << c.label;
        // Asking for the partitioning is allowed in any row. rfind with position 0 matches only at
        // the start of the entry, so npos means the entry is not an onlining.
        for (const std::string& call : manager.calls)
            EXPECT_EQ(call.rfind("onlineVolume", 0), std::string::npos) << c.label;
        EXPECT_FALSE(service.getSystemVolumeOnlined()) << c.label;
        // The file is shared by all rows, so a line written by an earlier row would fail the later
        // ones as well.
        EXPECT_EQ(diffAreas(), "") << c.label;
        // The fixture's manager goes back in before the row's own one is destroyed at the end of
        // the iteration.
        setVdsManager(&manager_);
    }
}

TEST_F(SystemStateAppServiceTest, OnlineFailureEndsThePreparationAShadowStorageFailureDoesNot)
{
    manager_.flag(kVolumeMounted, true, false);
    manager_.flag(kVolumeC, false, true);
    manager_.onlineCode = 21;
    SystemStateAppService service(&requestor_, nullptr);
    // The manager's code 21 is returned unchanged, and the preparation stops before shadow storage
    // is added.
    EXPECT_EQ(service.prepareApplicationsForBackup({app("SystemState")}, "", ""), 21);
    EXPECT_TRUE(logged("SystemStateAppService - prepareApplicationsForBackup failed to online system volume " +
                       kVolumeMounted + " err: 21"));
    // On failure the manager never writes changed, and the service must not report the volume as
    // onlined.
    EXPECT_FALSE(service.getSystemVolumeOnlined());
    EXPECT_EQ(diffAreas(), "");

    manager_.onlineCode = 0;
    platform::setFault("AddDiffArea", 0x80042302);
    // The same service runs again with onlining repaired. The injected AddDiffArea error is only
    // logged, so the result is 0 although the file stays empty.
    EXPECT_EQ(service.prepareApplicationsForBackup({app("SystemState")}, "", ""), 0);
    EXPECT_TRUE(logged("SystemStateAppService - prepareApplicationsForBackup failed to add shadowstorage for system "
                       "volume " +
                       kVolumeMounted + " err: 0x80042302"));
    EXPECT_EQ(diffAreas(), "");
}

TEST_F(SystemStateAppServiceTest, OnlyTheSystemStateIsRefusedARestore)
{
    SystemStateAppService service(&requestor_, nullptr);
    // One exact "SystemState" anywhere in the list refuses the restore of the whole list, and an
    // empty list is supported.
    struct Case {
        std::vector<const char*> types;
        bool supported;
    } cases[] = {
        {{"SystemState"}, false},
        {{"FileSystem", "SystemState"}, false},
        {{"systemstate"}, true},
        {{"FileSystem"}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        AppService::ApplicationList applications;
        for (const char* type : c.types)
            applications.push_back(app(type));
        EXPECT_EQ(service.isRestoreSupported(applications), c.supported) << c.types.size();
    }
    // Writer names are matched with their case, as in the restore check and unlike the
    // preparation.
    EXPECT_TRUE(service.supportsWriter("SystemState"));
    EXPECT_FALSE(service.supportsWriter("systemstate"));
}

// SQL Server's writer with a system database spelt in capitals, msdb, a user database whose folder is named with
// "*" (and a second file on C:), and one with a file pattern; Exchange's replica writer with a "*" folder.
constexpr char kSqlWriter[] = "name=SqlServerWriter\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
                              "instance={00000000-0000-0000-0000-0000000000a1}\n"
                              "component=Master\nlogicalpath=HOST1\nselectable=true\nfile=E:\\sys\\|master.mdf|false\n"
                              "component=msdb\nlogicalpath=HOST1\nselectable=true\nfile=E:\\msdb\\|*|false\n"
                              "component=sales\nlogicalpath=HOST1\nselectable=true\nfile=E:\\sales\\|*|false\n"
                              "file=C:\\salesc\\|sales.ldf|false\n"
                              "component=db2\nlogicalpath=HOST1\nselectable=true\nfile=E:\\sql\\|db2.mdf|false\n"
                              "file=E:\\sql\\|*.ldf|false\n";
// Its component DB2 differs from SQL Server's db2 only in case, so the two writers have databases
// of nearly the same name on E:.
constexpr char kReplicaWriter[] = "name=Microsoft Exchange Replica Writer\nid={76fe1ac4-15f7-4bcd-987e-8e1acb462fb8}\n"
                                  "instance={00000000-0000-0000-0000-0000000000e2}\n"
                                  "component=DB2\nlogicalpath=Microsoft Exchange Server\\Replica\\DB2\n"
                                  "selectable=true\nfile=E:\\replica\\|*|true\n";

// Builds a real backup service over the two writers above, so that the service under test has a
// backup as its owner and discovered databases to work from.
class SystemStateExclusionTest : public SystemStateAppServiceTest {
protected:
    void SetUp() override
    {
        SystemStateAppServiceTest::SetUp();
        // The file name prefixes set the writers' order: 15-replica sorts before 40-sql, and the
        // expected list starts with the replica folder.
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "40-sql", kSqlWriter));
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "15-replica", kReplicaWriter));
        for (const char* file : {"E/mail/db1.edb", "E/sys/master.mdf", "E/msdb/msdbdata.mdf", "E/sales/sales.mdf",
                                 "C/salesc/sales.ldf", "E/sql/db2.mdf", "E/sql/db2.ldf", "E/replica/r.log"}) {
            // The folder must exist first, since an output stream creates the file but not its
            // directories. Each file holds its own relative path as content.
            fs::create_directories((root_.path() / "drives" / file).parent_path());
            std::ofstream(root_.path() / "drives" / file) << file;
        }
        manager_.flag(kVolumeC, false, true);
        auto requestor = std::make_unique<ApplicationVssRequestor>();
        // The raw pointer is taken before ownership moves into backup_, and is valid only as long
        // as backup_ lives.
        backupRequestor_ = requestor.get();
        backup_ = std::make_unique<VssBackupService>(nullptr, nullptr, std::move(requestor));
        // Checking the system-state item runs the job's discovery.
        BackupItem item;
        item.setName("HOST1");
        item.setType("SystemState");
        // This has to come before getDiscoveredApplications(), which is read for the results.
        backup_->checkApplication(item);
        for (const std::shared_ptr<Application>& application : backup_->getDiscoveredApplications())
            if (application->getType() == "SystemState")
                systemState_ = application;
        // Without a discovered system state the pointer stays null, and the tests below would have
        // nothing to ask about.
        ASSERT_TRUE(systemState_);
        // Taken from the backup's own handler rather than constructed here, so it comes with the
        // owner the backup gave it.
        service_ = backup_->getHandler()->getAppService("SystemState");
        ASSERT_TRUE(std::dynamic_pointer_cast<SystemStateAppService>(service_));
    }

    ApplicationVssRequestor* backupRequestor_ = nullptr;
    std::unique_ptr<VssBackupService> backup_;
    std::shared_ptr<Application> systemState_;
    std::shared_ptr<AppService> service_;
};

TEST_F(SystemStateExclusionTest, TheBackupsUserAndExchangeDatabasesAreLeftOutOfTheVolume)
{
    // In discovery's order (the writers by name); Master and msdb add nothing, a trailing "\\*" is cut.
    const std::vector<std::string> onE = {"E:\\replica", "E:\\mail\\db1.edb", "E:\\sales", "E:\\sql\\db2.mdf",
                                          "E:\\sql\\*.ldf"};
    // The sales database has files on both volumes, and each query returns only the paths on the
    // volume asked for: E:\sales here, C:\salesc\sales.ldf below. E:\sql\*.ldf keeps its pattern
    // because only a bare "*" is cut.
    EXPECT_EQ(service_->getExcludeFileList({systemState_}, "E:\\"), onE);
    EXPECT_EQ(service_->getExcludeFileList({systemState_}, "C:\\"), (std::vector<std::string>{"C:\\salesc\\sales.ldf"}));

    // Once per system-state application, whatever the case of its type; nothing for the other applications.
    auto lowerCase = std::make_shared<VssApplication>("HOST1", "", "systemstate", "systemstate", "", "");
    std::vector<std::string> twice = onE;
    // Repeated paths are not merged: two system-state applications with five paths each give ten
    // entries, one full list after the other.
    twice.insert(twice.end(), onE.begin(), onE.end());
    const std::shared_ptr<Application> fileSystem = std::make_shared<VssApplication>("E:\\", "", "FileSystem",
                                                                                     "FileSystem", "", "");
    EXPECT_EQ(service_->getExcludeFileList({systemState_, fileSystem, lowerCase}, "E:\\"), twice);
    EXPECT_TRUE(service_->getExcludeFileList({fileSystem}, "E:\\").empty());
}

TEST_F(SystemStateExclusionTest, NothingIsLeftOutForAnOwnerThatIsNoBackup)
{
    RestoreOwner restore;
    // The requestor is the one that ran the discovery, so the databases are known to it; the empty
    // result comes from the owner alone.
    SystemStateAppService forRestore(backupRequestor_, &restore);
    EXPECT_TRUE(forRestore.getExcludeFileList({systemState_}, "E:\\").empty());
    // A null owner counts as no backup and must not be dereferenced.
    SystemStateAppService unowned(backupRequestor_, nullptr);
    EXPECT_TRUE(unowned.getExcludeFileList({systemState_}, "E:\\").empty());
}

} // namespace
