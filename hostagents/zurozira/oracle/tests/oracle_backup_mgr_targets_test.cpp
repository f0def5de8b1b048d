// The database manager's staging volume: its components on the disk-group and file-system roads and its sizes,
// over a SQL*Plus that answers each query script from a file, the model's fake volume set and the disk manager's
// recording fake.
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

namespace {

using oracle_testing::OracleHost;
using oracle_testing::RunningServices;
namespace fs = std::filesystem;

constexpr uint64_t kTargetsGiB = 1ull << 30;

// Answers each query script from fake/<script file> (nothing for a script without one) and records its name.
constexpr const char* kScriptAnswers = R"SH(fake=$ZUROZIRA_PLATFORM_ROOT/fake
line=$(grep '^@' | head -n 1)
name=${line#@\"}; name=${name%%\"*}; name=${name##*\\}
echo "$name" >> "$fake/asked"
[ -n "$name" ] && [ -f "$fake/$name" ] && cat "$fake/$name"
exit 0)SH";

// A volume set whose initialisation answers what the test says.
class ScriptedVolumeSet : public FakeBackupVolumeSet {
public:
    // The code is fixed when the set is made, so a test has to choose it before the manager asks
    // for a set.
    ScriptedVolumeSet(CallLogPtr log, int code) : FakeBackupVolumeSet(std::move(log), "set"), code_(code) {}
    int initializeLiveVolumeGroup() override
    {
        // The base call is made for its entry in the call log, which a test counts later; its
        // result is dropped so that code_ alone decides between success and failure.
        FakeBackupVolumeSet::initializeLiveVolumeGroup();
        return code_;
    }

private:
    int code_;
};

// Fixture that puts fakes under a real OracleDbBackupMgr. A test first writes script answers and
// volumes, then makes a manager with manager(), runs identifyBackupTargets and reads the outcome
// from the manager, the journal and the log. The order matters, because answers and failures must
// be in place before the call that meets them.
class OracleBackupTargetsTest : public OracleHost {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the lines below already use its root_ folder and tool
        // writing.
        OracleHost::SetUp();
        fs::create_directories(root_.path() / "fake");
        writeTool("sqlplus", kScriptAnswers);
        answer("validatecredentials", "talvoro");
        oracle_testing::registerDatabaseService("ORCL");
        platform::setServiceControlManager(&running_);
        // The maker captures the fixture and reads setCode_ at the moment it runs, so a test can
        // change the code between two managers and only sets made afterwards answer with it.
        setBackupVolumeSetMaker([this] {
            auto set = std::make_shared<ScriptedVolumeSet>(calls_, setCode_);
            sets_.push_back(set);
            return set;
        });
    }
    void TearDown() override
    {
        // The maker and the service manager are reached through setters outside the fixture and
        // refer to its members, so both are cleared here, before those members are destroyed.
        setBackupVolumeSetMaker({});
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
    // Opening the stream truncates the file, so a second answer for the same key replaces the
    // first. An empty text leaves an empty file, for which the fake tool prints nothing, just as
    // for a script without a file.
    void answer(const std::string& key, const std::string& text)
    {
        std::string file = key;
        getOracleScriptFile(key, file);
        std::ofstream(root_.path() / "fake" / file) << text;
    }
    bool asked(const std::string& key) const
    {
        std::string file = key;
        getOracleScriptFile(key, file);
        // The line break is part of the search so that a script name does not match a longer name
        // that merely begins with it.
        return oracle_testing::fileText(root_.path() / "fake/asked").find(file + "\n") != std::string::npos;
    }
    // A started database manager of ORCL with the discovery's sizes.
    std::shared_ptr<OracleDbBackupMgr> manager(const std::string& extra, bool asm_, uint64_t databaseSize,
                                               uint64_t computedSize)
    {
        // The manager is built without an instance and gets one from init, so the instance fields
        // can be set only after that call.
        auto made = std::make_shared<OracleDbBackupMgr>(nullptr, std::make_shared<OracleQuorlinProcessor>(""));
        // Options are key#value pairs joined by a bar. The extra text is appended as it stands, so
        // it must be empty or begin with its own bar, as in "|stagingdisksize#60".
        const std::string options = "username#BACKUP|password#" + encryptString("b4ckup") +
                                    "|userrole#sysdba|authtype#DB|servicename#orcl.example.com" + extra;
        EXPECT_EQ(made->init("ORCL", options), 0) << made->getErrorText();
        made->getInstance()->isAsmInstance = asm_;
        made->getInstance()->allocatedSize = databaseSize;
        made->getInstance()->reservedSize = computedSize;
        // Forgets the scripts that ran during init, so that asked() speaks only of those run from
        // here on. This has to stay the last step before the manager is handed out.
        fs::remove(root_.path() / "fake/asked");
        return made;
    }
    // The one staging volume of the one set the manager kept.
    static std::shared_ptr<BackupStagingVolume> stagingVolumeOf(OracleBackupMgr& made)
    {
        EXPECT_EQ(made.getVolumeSets().size(), 1u);
        // The expectation above records a failure but does not leave the function, and front() on
        // an empty list would be undefined, hence the separate return.
        if (made.getVolumeSets().size() != 1)
            return nullptr;
        auto set = std::dynamic_pointer_cast<ScriptedVolumeSet>(made.getVolumeSets().front());
        EXPECT_TRUE(set);
        EXPECT_EQ(set->VolumeSet::getUuid(), "ORCL");
        EXPECT_EQ(set->stagingVolumes.size(), 1u);
        // The result is null when the set has no volume or the volume is of another type, so
        // callers assert it before using it.
        return set->stagingVolumes.empty() ? nullptr
                                           : std::dynamic_pointer_cast<BackupStagingVolume>(set->stagingVolumes[0]);
    }
    // The components as "<name>|<display name>|<type>|<description>".
    template <class List>
    static std::vector<std::string> describe(const List& entities)
    {
        // Fields that are not set still leave their bars: an Oracle home, which has just a name,
        // reads "C:\oracle\home|||".
        std::vector<std::string> texts;
        for (const auto& entity : entities)
            texts.push_back(entity->getName() + "|" + entity->getDisplayName() + "|" + entity->getType() + "|" +
                            entity->getDescription());
        return texts;
    }
    // A volume the disk manager knows at the path.
    void knownVolume(const std::string& path, uint64_t size = 100 * kTargetsGiB)
    {
        // The looked-up identifier differs from the path on purpose: a component named
        // "vol-uuid-1" instead of "uuid-1" would show that the wrong one of the two was used.
        disks_.volumeUuids[path] = "vol-" + path;
        disks_.sizes[path] = {size, size / 2};
        disks_.lunExtents[path] = {};
        fsProp_.fsType = "NTFS";
        disks_.fsProps[path] = {fsProp_, path};
    }

    RunningServices running_{{"oracleserviceorcl"}};
    // One log is shared by the sets made in a test, so a count covers them together.
    CallLogPtr calls_ = std::make_shared<CallLog>();
    int setCode_ = 0;
    std::vector<std::shared_ptr<ScriptedVolumeSet>> sets_;
    // Must be declared before disks_, which takes it in its constructor; members are built in the
    // order of their declaration. Besides recording calls, the journal holds the failures a test
    // plants with failWith.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    FsProp fsProp_;
    ExecutionResult result_;
};

using Names = std::vector<std::string>;

TEST_F(OracleBackupTargetsTest, FileSystemRoadHasOneComponentPerDatafileVolume)
{
    // One answer line names both volumes, parted by a space, and is to yield two components.
    answer("datafileDeviceFS", "uuid-1 uuid-2");
    knownVolume("uuid-1");
    knownVolume("uuid-2");
    auto made = manager("|stagingdiskfstype#ReFS", false, 10 * kTargetsGiB, 20 * kTargetsGiB);
    ASSERT_EQ(made->identifyBackupTargets(result_, {}), 0) << made->getErrorText();
    const std::shared_ptr<BackupStagingVolume> volume = stagingVolumeOf(*made);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->getDetailsUuid(), "ORCL");
    EXPECT_EQ(volume->getRequestedFsType(), "ReFS");
    EXPECT_FALSE(volume->getAsmEnabled());
    const auto& entities = volume->getProtectableEntities();
    // Three entries: the database instance itself, always expected at the front, and one component
    // for each of the two volumes.
    ASSERT_EQ(entities.size(), 3u);
    EXPECT_EQ(entities[0], made->getInstance());
    const std::vector<std::shared_ptr<ProtectableEntity>> components(entities.begin() + 1, entities.end());
    EXPECT_EQ(describe(components), (Names{"uuid-1|uuid-1|Oracle|Volume Uuid", "uuid-2|uuid-2|Oracle|Volume Uuid"}));
    // The same components must hang on the instance as well as on the staging volume, in the same
    // order.
    EXPECT_EQ(describe(made->getInstance()->getPhysicalComponents()), describe(components));
    for (const auto& component : made->getInstance()->getPhysicalComponents()) {
        const auto fileset = component->getFilesetDesc();
        ASSERT_TRUE(fileset);
        EXPECT_EQ(fileset->getFullPath(), component->getName());
    }
    // The primary component is the first: its volume's file-system properties.
    EXPECT_TRUE(journal_.contains("getFSProp uuid-1"));
    // Together with the line above, this shows that a single component is asked for its
    // file-system properties, not both.
    EXPECT_FALSE(journal_.contains("getFSProp uuid-2"));
    EXPECT_EQ(calls_->count("initializeLiveVolumeGroup"), 1u);
    EXPECT_FALSE(made->isForceOOB());
}

TEST_F(OracleBackupTargetsTest, FileSystemRoadWithoutAnyResolvedVolumeAddsNoSet)
{
    answer("datafileDeviceFS", "uuid-1 uuid-2");
    // The two lookups fail with different codes so that the result tells which one is reported:
    // the first, 5101, and not the last, 5102.
    journal_.failWith("findVolumeUuid uuid-1 forceOob=0", 5101);
    journal_.failWith("findVolumeUuid uuid-2 forceOob=0", 5102);
    auto made = manager("", false, 10 * kTargetsGiB, 20 * kTargetsGiB);
    EXPECT_EQ(made->identifyBackupTargets(result_, {}), 5101);
    EXPECT_TRUE(made->getVolumeSets().empty());
    EXPECT_TRUE(made->getInstance()->getPhysicalComponents().empty());
    // A failed lookup also switches the manager to force OOB, although the options did not ask for
    // it.
    EXPECT_TRUE(made->isForceOOB());
    EXPECT_NE(log_.text().find("OracleBackupMgr.identifyBackupTargets: error initializing PCs"), std::string::npos);

    // No volume at all is no success either.
    answer("datafileDeviceFS", "");
    auto none = manager("", false, 10 * kTargetsGiB, 20 * kTargetsGiB);
    EXPECT_EQ(none->identifyBackupTargets(result_, {}), 5564);
    EXPECT_TRUE(none->getVolumeSets().empty());
}

TEST_F(OracleBackupTargetsTest, FailuresOfThePrimaryComponentAndOfTheSetAddNoSet)
{
    answer("datafileDeviceFS", "uuid-1");
    knownVolume("uuid-1");
    // The -1 planted here does not come through as it is: the manager answers with its own code,
    // 5051, and keeps no set.
    journal_.failWith("getFSProp uuid-1", -1);
    auto made = manager("", false, 10 * kTargetsGiB, 20 * kTargetsGiB);
    EXPECT_EQ(made->identifyBackupTargets(result_, {}), 5051);
    EXPECT_TRUE(made->getVolumeSets().empty());
    EXPECT_NE(log_.text().find("BackupService.Oracle: failed to add staging volume ORCL"), std::string::npos);

    // Planting code 0 lifts the earlier failure, so the second manager gets past the primary
    // component and stops at the set's initialisation instead. The set's code 5044 is handed on
    // unchanged.
    journal_.failWith("getFSProp uuid-1", 0);
    setCode_ = 5044;
    auto second = manager("", false, 10 * kTargetsGiB, 20 * kTargetsGiB);
    EXPECT_EQ(second->identifyBackupTargets(result_, {}), 5044);
    EXPECT_TRUE(second->getVolumeSets().empty());
    EXPECT_NE(log_.text().find("BackupService.Oracle: adding staging volume, failed to initialize volume set ORCL "),
              std::string::npos);
}

TEST_F(OracleBackupTargetsTest, AsmRoadWithForceOobHasOnlyTheOracleHome)
{
    knownVolume("C:\\oracle\\home");
    // The Oracle home is read from this file in the scripts folder, not from an answer of the fake
    // tool.
    std::ofstream(scripts() / "ORCL_oraclehome.ora") << "C:\\oracle\\home";
    answer("asmDatabaseCompatibility", "19.3.0.0");
    auto made = manager("|forceoobbackup#true|asmcompatibility#12.1", true, 10 * kTargetsGiB, 20 * kTargetsGiB);
    ASSERT_EQ(made->identifyBackupTargets(result_, {}), 0) << made->getErrorText();
    // With force OOB the disk groups are not even queried, so no answer for them is prepared.
    EXPECT_FALSE(asked("diskgroupNames"));
    const std::shared_ptr<BackupStagingVolume> volume = stagingVolumeOf(*made);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->getAsmEnabled());
    EXPECT_EQ(volume->getDatabaseCompatibility(), "19.3.0.0");
    EXPECT_EQ(volume->getStagingVolumeDetails().getAsmCompatibility(), "12.1");
    // The single entry is the instance. The Oracle home is a physical component of the instance
    // but is not among the volume's protectable entities.
    EXPECT_EQ(volume->getProtectableEntities().size(), 1u);
    EXPECT_EQ(describe(made->getInstance()->getPhysicalComponents()), (Names{"C:\\oracle\\home|||"}));
    EXPECT_TRUE(journal_.contains("getFSProp C:\\oracle\\home"));
}

TEST_F(OracleBackupTargetsTest, AFailingDiskgroupKeepsTheOthersAndAddsTheOracleHome)
{
    knownVolume("C:\\oracle\\home");
    std::ofstream(scripts() / "ORCL_oraclehome.ora") << "C:\\oracle\\home";
    // The names are given out of order; the expected DATA before RECO shows that the components
    // come out sorted.
    answer("diskgroupNames", "RECO DATA FRA");
    knownVolume("DATA");
    knownVolume("FRA");
    knownVolume("RECO");
    // FRA is a known volume, so the planted code is what makes its lookup fail. One bad disk group
    // is logged and left out, and the call still succeeds with the other two.
    journal_.failWith("findVolumeUuid FRA forceOob=0", 5043);
    auto made = manager("", true, 10 * kTargetsGiB, 20 * kTargetsGiB);
    ASSERT_EQ(made->identifyBackupTargets(result_, {}), 0) << made->getErrorText();
    const std::shared_ptr<BackupStagingVolume> volume = stagingVolumeOf(*made);
    ASSERT_TRUE(volume);
    const auto& entities = volume->getProtectableEntities();
    ASSERT_EQ(entities.size(), 3u);
    EXPECT_EQ(entities[0], made->getInstance());
    const Names groups{"DATA|DATA|Oracle|Diskgroup", "RECO|RECO|Oracle|Diskgroup"};
    EXPECT_EQ(describe(std::vector<std::shared_ptr<ProtectableEntity>>(entities.begin() + 1, entities.end())), groups);
    // On the instance the Oracle home follows the disk groups, so it is a third component there
    // while the volume lists just the two groups.
    Names all = groups;
    all.push_back("C:\\oracle\\home|||");
    EXPECT_EQ(describe(made->getInstance()->getPhysicalComponents()), all);
    EXPECT_TRUE(made->isForceOOB());
    EXPECT_NE(log_.text().find("OracleBackupMgr.identifyBackupTargets: error initializing PC FRA"), std::string::npos);
    // Without a compatibility answer the volume has none, but still the manager's ASM compatibility.
    EXPECT_EQ(volume->getDatabaseCompatibility(), "");
}

TEST_F(OracleBackupTargetsTest, AnOracleHomeWithoutASizeFallsBackToTheInstallationFolder)
{
    // The disk-group target flag takes the disk-group road for a database on file systems too.
    std::ofstream(scripts() / "ORCL_oraclehome.ora") << "C:\\oracle\\home";
    const std::string install = InstallationPaths::instance()->installDir;
    // Only the installation folder is made known to the disk manager. The Oracle home therefore
    // has no size, which is what forces the fallback.
    knownVolume(install);
    // No disk group is no error on this road, unlike an empty volume list on the file-system road,
    // because the home or its fallback still gives a component.
    answer("diskgroupNames", "");
    auto made = manager("", false, 10 * kTargetsGiB, 20 * kTargetsGiB);
    made->setDiskgroupTarget(true);
    ASSERT_EQ(made->identifyBackupTargets(result_, {}), 0) << made->getErrorText();
    EXPECT_TRUE(journal_.contains("computeSize C:\\oracle\\home"));
    // The installation folder takes the place of the Oracle home; it is not added beside it.
    EXPECT_EQ(describe(made->getInstance()->getPhysicalComponents()), (Names{install + "|||"}));
    EXPECT_TRUE(asked("diskgroupNames"));
    EXPECT_FALSE(asked("datafileDeviceFS"));
}

TEST_F(OracleBackupTargetsTest, SizesFollowTheDatabaseAndTheRequest)
{
    // Sizes are in bytes. The disk is the expected staging size, the data the expected size of the
    // volume on it.
    struct Case {
        const char* extra;
        uint64_t databaseSize;
        uint64_t computedSize;
        uint64_t disk;
        uint64_t data;
    };
    // In the first case 15 GiB is raised to 50 GiB for the disk, and 10 GiB plus a tenth gives 11
    // GiB of data. In the second, 110 GiB of data is cut to the 50 GiB disk. In the third, the
    // request of 200 GiB beats the database's 100, and the data takes the whole disk instead of
    // 110 GiB. In the fourth, the odd 1000 bytes become 512 for the disk, while for the data 1100
    // go up to 1536.
    const Case cases[] = {
        {"", 10 * kTargetsGiB, 15 * kTargetsGiB, 53687091200ull, 11811160064ull},
        // The request is not larger than the database: the computed size, raised to 50 GiB.
        {"|stagingdisksize#60", 100 * kTargetsGiB, 30 * kTargetsGiB, 53687091200ull, 53687091200ull},
        {"|stagingdisksize#200", 100 * kTargetsGiB, 30 * kTargetsGiB, 214748364800ull, 214748364800ull},
        // Above 50 GiB the computed size stands, down to whole sectors; the volume grows a tenth, up to whole
        // sectors and at most the disk.
        {"", 60 * kTargetsGiB + 1000, 90 * kTargetsGiB + 1000, 90 * kTargetsGiB + 512, 66 * kTargetsGiB + 1536},
        {"", 90 * kTargetsGiB, 91 * kTargetsGiB, 91 * kTargetsGiB, 91 * kTargetsGiB},
    };
    for (const Case& c : cases) {
        answer("datafileDeviceFS", "uuid-1");
        knownVolume("uuid-1");
        auto made = manager(c.extra, false, c.databaseSize, c.computedSize);
        ASSERT_EQ(made->identifyBackupTargets(result_, {}), 0) << c.extra << made->getErrorText();
        const std::shared_ptr<BackupStagingVolume> volume = stagingVolumeOf(*made);
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->getStagingSize(), c.disk) << c.extra << " " << c.databaseSize;
        EXPECT_EQ(volume->getDataSize(), c.data) << c.extra << " " << c.databaseSize;
        // The chosen disk size must also reach the instance and the metadata, so that the three
        // places agree.
        EXPECT_EQ(made->getInstance()->stagingDiskSize, c.disk);
        EXPECT_EQ(made->getMetadata()->stagingDiskSize, c.disk);
        // These two check the table itself, so that a new case cannot expect a size that is not a
        // whole number of 512-byte sectors.
        EXPECT_EQ(c.disk % 512, 0u);
        EXPECT_EQ(c.data % 512, 0u);
    }
}

} // namespace
