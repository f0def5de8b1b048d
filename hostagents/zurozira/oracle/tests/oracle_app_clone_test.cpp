// The clone script of the app-aware mount and the teardown of the job's clones, run as child processes: recording
// scripts stand where the installation keeps the clone scripts, and write down the arguments and the variables
// each run received.
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_remove_path.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "oracle_app_mount_fixtures.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using oracle_testing::collectionOf;
using oracle_testing::fileText;
using oracle_testing::imageMetadata;
using oracle_testing::OracleHost;
namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

// Each run appends "<script> [arg] [arg] ..." and then "<name>=<value>" for each variable of the clone's set.
constexpr const char* kRecordingScript = R"SH(#!/bin/sh
here="$(dirname "$0")"
sid="$1"
line="$(basename "$0")"
for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$here/record.txt"
for v in isrestore prevsid hostip ouser opass opname notnsupdate useexistingorapw databasesid; do
  eval "isset=\${$v+x}"
  eval "val=\$$v"
  [ -n "$isset" ] && printf '%s=%s\n' "$v" "$val" >> "$here/record.txt"
done
if [ -f "$here/fail" ] && [ "${line#OracleAppTeardown}" = "$line" ]; then
  [ -f "$here/errtext" ] && cp "$here/errtext" "$here/${sid}_errMsg"
  exit 1
fi
exit 0
)SH";

class OracleAppCloneTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        fs::create_directories(root_.path() / "drives/C/app/oracle/network/admin");
        std::ofstream(root_.path() / "drives/C/app/oracle/network/admin/tnsnames.ora") << "CLONE1 =\n";
        fs::create_directories(clones());
        for (const char* name : {"OracleAppMount.bat", "OracleAppMount_tstamp.bat", "OracleAppTeardown.bat"}) {
            std::ofstream(clones() / name) << kRecordingScript;
            fs::permissions(clones() / name, fs::perms::owner_all);
        }
    }
    fs::path clones() const { return scripts() / "oracleclone"; }
    std::string cloneRecord() const { return fileText(clones() / "record.txt"); }

    // A mount job of the image ORCL, mounted at D:\mnt\job_1_db, through the steps before the mount.
    std::unique_ptr<OracleRestoreService> prepared(const std::string& request, const Values& topLevel,
                                                   const Values& image, const std::string& restoreOptions = "")
    {
        auto service = std::make_unique<OracleRestoreService>(nullptr, &session_);
        service->setOperationType(RestoreService::kOperationMount);
        service->setBackupMetadata(request);
        service->setRestoreOptions(restoreOptions);
        auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, "ORCL");
        ManagedEntity entity("ORCL", "ORCL", "Oracle", "");
        std::string text;
        entity.toXml(text);
        set->entityXml.push_back(text);
        VolumeDetails before;
        before.setMountPoint("/u01/job_1_db");
        VolumeDetails now;
        now.setMountPoint("D:\\mnt\\job_1_db");
        RestoreVolumeMetadataMap entry;
        entry.setVolumeDetails(before);
        entry.setCurrentVolumeDetails(now);
        set->metadataMaps.push_back(entry);
        RestoreService::OpenFiles files{{"rman_ORCL.conf", imageMetadata("ORCL")}};
        ExecutionResult result;
        EXPECT_EQ(
            service->initializeRestoreTargets_Impl(
                result, "<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>", {set}, {}, files),
            0);
        EXPECT_EQ(service->prepareApplicationsForRestore_Impl(result), 0);
        // A mount without any provisioning option clones nothing: one option is always there.
        Values withTopLevel = topLevel;
        withTopLevel.emplace("rrecovery", "false");
        NameValueCollection provisioning = collectionOf(withTopLevel);
        provisioning.addCollection("ORCL", collectionOf(image));
        service->setProvisioningOptions(provisioning);
        return service;
    }
    static int mount(OracleRestoreService& service)
    {
        ExecutionResult result;
        return service.mountMappedApplications_Impl(result, {}, service.getMountedApplicationMap(), false);
    }

    SessionContext session_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
};

const Values kImage = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};
constexpr const char* kCloneHome = "C:\\app\\oracle";

std::string withCredentials(const std::string& attributes, const std::string& inner = "")
{
    return "<restore-init " + attributes + " policyoptions=\"username#scott|password#t1ger pw\">" + inner +
           "</restore-init>";
}

TEST_F(OracleAppCloneTest, TheScriptRunsWithItsFieldsAndTheCloneIsRegistered)
{
    const std::string discover = "<discover><applications><application name=\"OLDCLONE\"/></applications></discover>";
    setConfig("PreferredIp=10.9.8.7");
    auto service = prepared(withCredentials("multiRestoreOpname=\"op7\"", discover), {}, kImage);
    ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
    const std::string record = cloneRecord();
    const std::string install = InstallationPaths::instance()->installDir;
    EXPECT_NE(record.find(std::string("OracleAppMount.bat [CLONE1] [ORCL] [") + kCloneHome +
                          "] [D:\\mnt\\job_1_db\\datafile] [D:\\mnt\\job_1_db] [scott] [t1ger pw]\n"),
              std::string::npos)
        << record;
    for (const char* variable :
         {"hostip=10.9.8.7\n", "isrestore=false\n", "prevsid=OLDCLONE\n", "ouser=scott\n", "opass=t1ger pw\n",
          "opname=op7\n", "useexistingorapw=false\n", "databasesid=CLONE1\n"})
        EXPECT_NE(record.find(variable), std::string::npos) << variable << record;
    EXPECT_EQ(record.find("notnsupdate="), std::string::npos) << record;

    const std::string log = log_.text();
    EXPECT_EQ(log.find("t1ger"), std::string::npos) << log;
    const size_t building = log.find("building command line: ");
    ASSERT_NE(building, std::string::npos) << log;
    const std::string line = log.substr(building, log.find('\n', building) - building);
    EXPECT_EQ(line.find("scott"), std::string::npos) << line;
    EXPECT_NE(line.find("\"D:\\mnt\\job_1_db\""), std::string::npos) << line;
    for (const char* name : {"dbrecover_CLONE1.txt", "openDBlog_CLONE1.txt", "nid_CLONE1.log"})
        EXPECT_NE(log.find(std::string("log not found ") + install + "\\tal_scripts\\oracleclone\\" + name),
                  std::string::npos)
            << name << log;

    ASSERT_EQ(service->getMountedApplicationMap().size(), 1u);
    const auto& [clone, source] = *service->getMountedApplicationMap().begin();
    EXPECT_EQ(clone->getName(), "CLONE1");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->getName(), "ORCL");
    auto instance = std::dynamic_pointer_cast<OracleInstance>(clone);
    ASSERT_TRUE(instance);
    // CLONE1 is no database of the stand-in: its credentials cannot validate.
    std::string version, logMode;
    instance->getVersion(version);
    instance->getLogMode(logMode);
    EXPECT_EQ(version, "Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production");
    EXPECT_EQ(logMode, "ARCHIVELOG");
    for (const char* name : {"isrestore", "ouser", "opass", "prevsid", "hostip"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
}

TEST_F(OracleAppCloneTest, ACloneWhoseCredentialsValidateIsReadFromTheDatabase)
{
    platform::OracleDatabase clone;
    clone.sid = "CLONE1";
    clone.services = "clone1.example.com";
    clone.logmode = "NOARCHIVELOG";
    clone.users.push_back({"scott", "t1ger pw", "sysdba"});
    save(clone);
    auto service = prepared(withCredentials(""), {}, kImage);
    ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
    ASSERT_EQ(service->getMountedApplicationMap().size(), 1u);
    auto registered = std::dynamic_pointer_cast<OracleInstance>(service->getMountedApplicationMap().begin()->first);
    ASSERT_TRUE(registered);
    std::string version, logMode;
    registered->getVersion(version);
    registered->getLogMode(logMode);
    EXPECT_EQ(logMode, "NOARCHIVELOG");
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(version.find("11.2.0.1.0"), std::string::npos) << version;
    EXPECT_EQ(log_.text().find("t1ger"), std::string::npos);
}

TEST_F(OracleAppCloneTest, TheEnvironment)
{
    const struct {
        const char* name;
        std::string request;
        Values topLevel;
        Values image;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"an image option isrestore wins",
         "<restore-init mountoptype=\"restore\"/>",
         {},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}, {"username", "oracle"}, {"isrestore", "yes"}},
         {"isrestore=yes\n", "useexistingorapw=false\n"},
         {"isrestore=true", "ouser=", "opass=", "prevsid=", "opname="}},
        {"a restore operation, notnsupdate (as the image has it) and the existing password file",
         "<restore-init mountoptype=\"Restore\"/>",
         {{"useexistingorapw", "TRUE"}},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}, {"username", "oracle"}, {"notnsupdate", "True"}},
         {"isrestore=true\n", "notnsupdate=True\n", "useexistingorapw=true\n"},
         {}},
        {"a user without a password sets neither",
         "<restore-init policyoptions=\"username#scott|password#\"/>",
         {},
         kImage,
         {"isrestore=false\n"},
         {"ouser=", "opass="}},
    };
    for (const auto& c : cases) {
        fs::remove(clones() / "record.txt");
        auto service = prepared(c.request, c.topLevel, c.image);
        ASSERT_EQ(mount(*service), 0) << c.name;
        const std::string record = cloneRecord();
        for (const std::string& text : c.present)
            EXPECT_NE(record.find(text), std::string::npos) << c.name << ": " << text << "\n" << record;
        for (const std::string& text : c.absent)
            EXPECT_EQ(record.find(text), std::string::npos) << c.name << ": " << text << "\n" << record;
    }
    // The user without a password: the user, then an empty last field.
    EXPECT_NE(cloneRecord().find("[D:\\mnt\\job_1_db] [scott] []\n"), std::string::npos) << cloneRecord();
}

TEST_F(OracleAppCloneTest, ARecoveryPointRunsTheTimeStampScript)
{
    // 2026-01-02 03:04:05 UTC, shown in the image's zone GMT+0100.
    const std::string request = withCredentials(
        "", "<hostObjectMetadata><backupHost timeZone=\"GMT+0100\" isdst=\"False\"/></hostObjectMetadata>");
    auto service = prepared(request, {}, kImage, "recoverytime#1767323045000");
    ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
    const std::string record = cloneRecord();
    EXPECT_NE(
        record.find(std::string("OracleAppMount_tstamp.bat [CLONE1] [ORCL] [") + kCloneHome +
                    "] [D:\\mnt\\job_1_db\\datafile] [D:\\mnt\\job_1_db] [] [20260102040405] [scott] [t1ger pw]\n"),
        std::string::npos)
        << record;
    EXPECT_EQ(log_.text().find("t1ger"), std::string::npos);
}

TEST_F(OracleAppCloneTest, AFailingScriptGivesItsErrorAndTearsTheCloneDown)
{
    for (const bool withText : {true, false}) {
        fs::remove(clones() / "record.txt");
        std::ofstream(clones() / "fail").close();
        if (withText)
            std::ofstream(clones() / "errtext") << "ORA-01034: not available";
        else
            fs::remove(clones() / "errtext");
        auto service = prepared(withCredentials(""), {{"useexistingorapw", "TRUE"}}, kImage);
        EXPECT_EQ(mount(*service), 5241);
        EXPECT_EQ(service->getErrorMsg(), withText ? "ORA-01034: not available" : "");
        EXPECT_FALSE(fs::exists(clones() / "CLONE1_errMsg"));
        EXPECT_TRUE(service->getMountedApplicationMap().empty());
        const std::string record = cloneRecord();
        const size_t teardown = record.find(std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]\n");
        ASSERT_NE(teardown, std::string::npos) << record;
        EXPECT_NE(record.find("useexistingorapw=true\n", teardown), std::string::npos) << record;
        EXPECT_LT(record.find("OracleAppMount.bat"), teardown);
    }
}

TEST_F(OracleAppCloneTest, TheTeardownSkipsWhatItCannotNameAndWhatTheJobNeverMarked)
{
    // A mount whose script succeeded marked its image; the teardown's own settings come from the options then.
    const struct {
        const char* name;
        Values topLevel;
        Values image;
        std::string expected; // the teardown line, or empty for none
    } cases[] = {
        {"the option of the image wins",
         {{"useexistingorapw", "TRUE"}},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}, {"useexistingorapw", "no"}},
         std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]\nuseexistingorapw=no\n"},
        {"missing reads as false",
         {},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}},
         std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]\nuseexistingorapw=false\n"},
        {"no SID", {}, {{"orahome", kCloneHome}}, ""},
        {"no home", {}, {{"databasesid", "CLONE1"}}, ""},
        {"a SID that is no Oracle name", {}, {{"databasesid", "CLONE1 & x"}, {"orahome", kCloneHome}}, ""},
        {"a home with a quote", {}, {{"databasesid", "CLONE1"}, {"orahome", "C:\\a\" & x"}}, ""},
    };
    for (const auto& c : cases) {
        auto service = prepared(withCredentials(""), {}, kImage);
        ASSERT_EQ(mount(*service), 0) << c.name;
        fs::remove(clones() / "record.txt");
        NameValueCollection provisioning = collectionOf(c.topLevel);
        provisioning.addCollection("ORCL", collectionOf(c.image));
        service->setProvisioningOptions(provisioning);
        service->cleanupMountedApplications();
        const std::string record = fs::exists(clones() / "record.txt") ? cloneRecord() : "";
        if (c.expected.empty())
            EXPECT_EQ(record, "") << c.name;
        else
            EXPECT_NE(record.find(c.expected), std::string::npos) << c.name << "\n" << record;
    }
    // A job that cloned nothing tears nothing down.
    auto untouched = prepared(withCredentials(""), {}, kImage);
    fs::remove(clones() / "record.txt");
    untouched->cleanupMountedApplications();
    EXPECT_FALSE(fs::exists(clones() / "record.txt"));
}

// The clone of an ASM mount lives in the mounted volume group: its teardown takes the group out of the cluster.
TEST_F(OracleAppCloneTest, AnAsmCloneIsTornDownWithItsDiskgroup)
{
    for (const bool remount : {false, true}) {
        platform::AsmInstanceState asmState;
        asmState.owner = oracle_testing::ownLinuxUser();
        platform::AsmDiskgroup group;
        group.name = "CLONEDG";
        platform::AsmDisk disk;
        disk.path = "/dev/talvoro_clone";
        disk.name = "CLONEDG_0000";
        disk.osMb = 1024;
        group.disks = {disk};
        asmState.diskgroups = {group};
        ASSERT_EQ(platform::writeAsmInstance(asmState), 0);
        ASMInstance* asmInstance = ASMInstance::instance();
        oracle_testing::useGridAccount(*asmInstance);
        asmInstance->clearVersions();
        platform::CrsState cluster;
        cluster.nodes = {"n1"};
        platform::CrsResource groupResource;
        groupResource.name = "ora.CLONEDG.dg";
        groupResource.type = "ora.diskgroup.type";
        platform::CrsResource database;
        database.name = "ora.clone1.db";
        database.type = "ora.database.type";
        database.attributes = {{"START_DEPENDENCIES", "hard(ora.CLONEDG.dg,ora.DATA.dg)"}};
        cluster.resources = {groupResource, database};
        ASSERT_EQ(platform::writeCrsState(cluster), 0);
        const fs::path metadata = root_.path() / "drives/C/tal/touch/CLONEDG";
        fs::create_directories(metadata);
        std::ofstream(metadata / "incar.current") << "1\n";

        const std::string options =
            "<restore-options><restore-option name=\"volgroupname\" value=\"CLONEDG\"/></restore-options>";
        auto service = prepared(withCredentials(remount ? "remount=\"true\"" : "", options), {}, kImage);
        ASSERT_TRUE(service->isAsmMount());
        ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
        const size_t before = record().size();
        service->cleanupMountedApplications();
        const std::string runs = record().substr(before);

        EXPECT_NE(cloneRecord().find(std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(metadata));
        platform::CrsState after;
        std::string error;
        ASSERT_TRUE(platform::readCrsState(after, error)) << error;
        const platform::CrsResource* left = after.resource("ora.clone1.db");
        ASSERT_TRUE(left);
        EXPECT_EQ(*left->attribute("START_DEPENDENCIES"), "hard(ora.DATA.dg)");
        EXPECT_EQ(after.resource("ora.CLONEDG.dg"), nullptr);
        // In order: the databases' dependencies, the dismount, the drop, the group's own resource.
        const size_t dependencies = runs.find("[modify] [resource] [ora.clone1.db]");
        const size_t dismount = runs.find("alter diskgroup CLONEDG dismount");
        const size_t drop = runs.find("drop diskgroup CLONEDG");
        const size_t resource = runs.find("[status] [resource] [-t]");
        ASSERT_NE(dismount, std::string::npos) << runs;
        EXPECT_LT(dependencies, dismount) << runs;
        EXPECT_EQ(drop == std::string::npos, remount) << runs;
        EXPECT_LT(remount ? dismount : drop, resource) << runs;
        if (!remount)
            EXPECT_LT(dismount, drop) << runs;
        asmInstance->setUser("");
        asmInstance->setPassword("");
        asmInstance->clearVersions();
        fs::remove(clones() / "record.txt");
    }
}

TEST_F(OracleAppCloneTest, RemovePathTakesAFolderWithItsContentsAndNeverFollowsALink)
{
    const fs::path tree = root_.path() / "drives/C/tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub/file") << "x";
    const fs::path outside = root_.path() / "drives/C/outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "kept";
    fs::create_directory_symlink(outside, tree / "link");
    EXPECT_TRUE(OracleUtil::removePath("C:\\tree"));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(fileText(outside / "kept"), "kept");
    EXPECT_TRUE(OracleUtil::removePath("C:\\tree"));
}

} // namespace
