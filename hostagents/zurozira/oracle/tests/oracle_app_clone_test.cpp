// The clone script of the app-aware mount and the teardown of the job's clones, run as child processes: the
// installation's stand-ins of the clone scripts (seeded into tal_scripts\oracleclone) make the clone from the
// datafile copies of the mount, start its service and record the arguments and variables each run received.
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_clone_reconcile.h"
#include "hostagents/zurozira/oracle/oracle_clone_record.h"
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

// The service of the SID CLONE1, which kImage gives to the clone; cloneServiceState and TearDown
// ask for it by this name.
constexpr const char* kCloneService = "OracleServiceCLONE1";

// Fixture for mounts that clone the image ORCL as CLONE1. SetUp lays out the datafile copies,
// prepared() takes a restore service through the steps before the mount, and mount() runs the
// clone script. Tests then compare the arguments and variables in the clone record with the state
// left behind: the clone's XML file, its service, the agent's record of clones and the log. The
// SID is the same throughout, so a test that mounts several times removes the clone and clears the
// clone record between its rounds.
class OracleAppCloneTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        fs::create_directories(root_.path() / "drives/C/app/oracle/network/admin");
        std::ofstream(root_.path() / "drives/C/app/oracle/network/admin/tnsnames.ora") << "CLONE1 =\n";
        // The mount's datafile copies, as the RMAN stand-in names them.
        fs::create_directories(copies());
        // The names carry what the clone later reports of each file: "TS-USERS_FNO-4" becomes
        // tablespace USERS and file 4.
        std::ofstream(copies() / "data_D-ORCL_I-1234_TS-SYSTEM_FNO-1_5") << "system blocks";
        std::ofstream(copies() / "data_D-ORCL_I-1234_TS-USERS_FNO-4_6") << "user blocks";
    }
    void TearDown() override
    {
        // A clone left running by a failed check stops with its test.
        platform::ServiceStatus status;
        // The state is read only when the query returned 0; a service that is not registered
        // leaves nothing to stop.
        if (platform::serviceControlManager().queryServiceStatus(kCloneService, status) == 0 &&
            status.currentState != platform::SERVICE_STOPPED)
            platform::serviceControlManager().controlService(kCloneService, platform::SERVICE_CONTROL_STOP, status);
        OracleHost::TearDown();
    }
    fs::path clones() const { return scripts() / "oracleclone"; }
    fs::path copies() const { return root_.path() / "drives/D/mnt/job_1_db/datafile"; }
    std::string cloneRecord() const { return fileText(root_.path() / "oracle/clone-record.txt"); }
    // Removing a file that is not there is no error, so this may be called before any script has
    // run.
    void clearCloneRecord() const { fs::remove(root_.path() / "oracle/clone-record.txt"); }
    // The line is the SID, in either case of letters, and after a blank the error text the script
    // is to give; a SID alone makes it fail without a text.
    void failClone(const std::string& line) const { std::ofstream(root_.path() / "oracle/clone-fail") << line << "\n"; }
    static uint32_t cloneServiceState()
    {
        platform::ServiceStatus status;
        // A failed query gives 0, which the tests read as "no such service" after a teardown.
        if (platform::serviceControlManager().queryServiceStatus(kCloneService, status) != 0)
            return 0;
        return status.currentState;
    }
    bool cloneExists() const { return fs::exists(root_.path() / "oracle/CLONE1.xml"); }
    // Removes the clone the way an unmount would: the installation's teardown script, then the agent's record of
    // the clone.
    void tearDownClone() const
    {
        std::string output;
        runOracleCommand(quoteCommandWord(InstallationPaths::instance()->installDir +
                                          "\\tal_scripts\\oracleclone\\OracleAppTeardown.bat") +
                             " CLONE1 \"C:\\app\\oracle\"",
                         output);
        // A clone still there ends this helper before the record is forgotten, but only the
        // helper: the calling test goes on, marked as failed.
        ASSERT_FALSE(cloneExists()) << output;
        OracleCloneRecord::forget("CLONE1");
    }

    // A mount job of the image ORCL, mounted at D:\mnt\job_1_db (as the volume reports it), through the steps
    // before the mount.
    std::unique_ptr<OracleRestoreService> prepared(const std::string& request, const Values& topLevel,
                                                   const Values& image, const std::string& restoreOptions = "",
                                                   const std::string& mountedAt = "D:\\mnt\\job_1_db")
    {
        // The service keeps company with session_ by address, so it must not outlive the fixture;
        // the tests hold it in a local variable.
        auto service = std::make_unique<OracleRestoreService>(nullptr, &session_);
        service->setOperationType(RestoreService::kOperationMount);
        service->setBackupMetadata(request);
        service->setRestoreOptions(restoreOptions);
        auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, "ORCL");
        ManagedEntity entity("ORCL", "ORCL", "Oracle", "");
        std::string text;
        entity.toXml(text);
        set->entityXml.push_back(text);
        // The volume has two mount points: the one it had before and the one it has now. The paths
        // handed to the script come from the second, so mountedAt alone varies between tests.
        VolumeDetails before;
        before.setMountPoint("/u01/job_1_db");
        VolumeDetails now;
        now.setMountPoint(mountedAt);
        RestoreVolumeMetadataMap entry;
        entry.setVolumeDetails(before);
        entry.setCurrentVolumeDetails(now);
        set->metadataMaps.push_back(entry);
        RestoreService::OpenFiles files{{"rman_ORCL.conf", imageMetadata("ORCL")}};
        ExecutionResult result;
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_EQ(
            service->initializeRestoreTargets_Impl(
                result, "<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>", {set}, {}, files),
            0);
        EXPECT_EQ(service->prepareApplicationsForRestore_Impl(result), 0);
        // A mount without any provisioning option clones nothing: one option is always there.
        Values withTopLevel = topLevel;
        // emplace leaves a value that the test itself gave for rrecovery untouched.
        withTopLevel.emplace("rrecovery", "false");
        NameValueCollection provisioning = collectionOf(withTopLevel);
        // The options of the image are a collection of their own under the application's name,
        // beside the top-level ones; a name such as useexistingorapw can stand in either.
        provisioning.addCollection("ORCL", collectionOf(image));
        service->setProvisioningOptions(provisioning);
        return service;
    }
    static int mount(OracleRestoreService& service)
    {
        ExecutionResult result;
        // The map passed in is the service's own, and the tests look there afterwards for the
        // registered clone.
        return service.mountMappedApplications_Impl(result, {}, service.getMountedApplicationMap(), false);
    }

    SessionContext session_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
};

// The options of most mounts here. The username is not the account the script gets: that one,
// scott, comes from the policy options of the request.
const Values kImage = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};
constexpr const char* kCloneHome = "C:\\app\\oracle";

// The policy options are name#value pairs joined by "|". The password holds a blank, so it must
// survive as one value on its way to the script. Attributes and inner are put in as they are and
// must be well-formed XML.
std::string withCredentials(const std::string& attributes, const std::string& inner = "")
{
    return "<restore-init " + attributes + " policyoptions=\"username#scott|password#t1ger pw\">" + inner +
           "</restore-init>";
}

// The registered clone as the agent read it: version and log mode.
std::pair<std::string, std::string> versionAndLogMode(OracleRestoreService& service)
{
    EXPECT_EQ(service.getMountedApplicationMap().size(), 1u);
    // Without this return an empty map would have begin() dereferenced below; the failed
    // expectation above has already been noted.
    if (service.getMountedApplicationMap().empty())
        return {};
    auto instance = std::dynamic_pointer_cast<OracleInstance>(service.getMountedApplicationMap().begin()->first);
    EXPECT_TRUE(instance);
    std::string version, logMode;
    if (instance) {
        instance->getVersion(version);
        instance->getLogMode(logMode);
    }
    return {version, logMode};
}

// The version a clone is registered with when its credentials do not validate. A test compares
// with it to tell whether the agent really read the database.
constexpr const char* kUnvalidatedVersion =
    "Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production";

TEST_F(OracleAppCloneTest, TheScriptRunsWithItsFieldsAndTheCloneIsRegistered)
{
    // The application named in the discover element is the earlier clone, which the script
    // receives as prevsid.
    const std::string discover = "<discover><applications><application name=\"OLDCLONE\"/></applications></discover>";
    // The configured address is what the script must receive as hostip.
    setConfig("PreferredIp=10.9.8.7");
    auto service = prepared(withCredentials("multiRestoreOpname=\"op7\"", discover), {}, kImage);
    ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
    const std::string record = cloneRecord();
    const std::string install = InstallationPaths::instance()->installDir;
    // The password reached the script on its standard input, never among its arguments (the record shows them as
    // given): the clone's account logs on with it (below).
    EXPECT_EQ(record.substr(0, record.find('\n') + 1),
              std::string("OracleAppMount.bat [CLONE1] [ORCL] [") + kCloneHome +
                  "] [D:\\mnt\\job_1_db\\datafile] [D:\\mnt\\job_1_db] [scott]\n");
    // The two leading blanks and the line end pin down the whole variable, so a longer name or
    // value does not match. The record shows the password as asterisks, which proves it was set
    // without revealing it.
    for (const char* variable :
         {"  hostip=10.9.8.7\n", "  isrestore=false\n", "  prevsid=OLDCLONE\n", "  ouser=scott\n", "  opass=***\n",
          "  opname=op7\n", "  useexistingorapw=false\n", "  databasesid=CLONE1\n", "  exit=0\n"})
        EXPECT_NE(record.find(variable), std::string::npos) << variable << record;
    // notnsupdate is handed on only when an option gives it, and neither the request nor kImage
    // does.
    EXPECT_EQ(record.find("notnsupdate="), std::string::npos) << record;
    EXPECT_EQ(record.find("t1ger"), std::string::npos) << record;

    const std::string log = log_.text();
    EXPECT_EQ(log.find("t1ger"), std::string::npos) << log;
    // The logged command line is cut out up to its line end, since the user's name is forbidden in
    // this line only, while the script did receive scott as its last argument.
    const size_t building = log.find("building command line: ");
    ASSERT_NE(building, std::string::npos) << log;
    const std::string line = log.substr(building, log.find('\n', building) - building);
    EXPECT_EQ(line.find("scott"), std::string::npos) << line;
    EXPECT_NE(line.find("\"D:\\mnt\\job_1_db\""), std::string::npos) << line;
    // The script's own logs, copied into the agent's.
    for (const char* text :
         {"Media recovery complete.", "DBNEWID: database name changed to CLONE1", "Database opened."})
        EXPECT_NE(log.find(text), std::string::npos) << text << log;

    // The clone runs: its service, and its database of the mount's copies, open.
    EXPECT_EQ(cloneServiceState(), platform::SERVICE_RUNNING);
    platform::OracleDatabase clone;
    std::string error;
    ASSERT_TRUE(platform::readOracleDatabase("CLONE1", clone, error)) << error;
    EXPECT_EQ(clone.status, "OPEN");
    ASSERT_EQ(clone.datafiles.size(), 2u);
    EXPECT_EQ(clone.datafiles[0].path, "D:\\mnt\\job_1_db\\datafile\\data_D-ORCL_I-1234_TS-SYSTEM_FNO-1_5");
    EXPECT_EQ(clone.datafiles[1].path, "D:\\mnt\\job_1_db\\datafile\\data_D-ORCL_I-1234_TS-USERS_FNO-4_6");
    EXPECT_EQ(clone.datafiles[1].file, "4");
    EXPECT_EQ(clone.datafiles[1].tablespace, "USERS");

    ASSERT_EQ(service->getMountedApplicationMap().size(), 1u);
    // The key of the map is the clone and the value the application it was made from.
    const auto& [registered, source] = *service->getMountedApplicationMap().begin();
    EXPECT_EQ(registered->getName(), "CLONE1");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->getName(), "ORCL");
    // Its credentials validate: what the agent holds was read from the clone (ORCL's log mode, kept by the clone).
    const auto [version, logMode] = versionAndLogMode(*service);
    // The fixed text for a clone that does not validate is ARCHIVELOG, so NOARCHIVELOG can only
    // have been read from the clone.
    EXPECT_EQ(logMode, "NOARCHIVELOG");
    EXPECT_FALSE(version.empty());
    EXPECT_NE(version, kUnvalidatedVersion);
    // The variables were meant for the child process; one left in the agent's own environment
    // would reach later scripts of other jobs.
    for (const char* name : {"isrestore", "ouser", "opass", "prevsid", "hostip"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
}

TEST_F(OracleAppCloneTest, TheEnvironment)
{
    // Each case is a complete mount, described by its request, its options and the texts its
    // record must and must not hold. In the first, the mount type "restore" alone would give
    // isrestore=true, but the image's own "yes" replaces it. In the last, scott is still the final
    // argument although neither ouser nor opass is set.
    const struct {
        const char* name;
        std::string request;
        Values topLevel;
        Values image;
        std::vector<std::string> present;
        // These carry no leading blanks, so the name is found wherever it stands in the record.
        std::vector<std::string> absent;
        bool validated; // the clone allows the operating system's log-on, not a user without a password
    } cases[] = {
        {"an image option isrestore wins",
         "<restore-init mountoptype=\"restore\"/>",
         {},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}, {"username", "oracle"}, {"isrestore", "yes"}},
         {"  isrestore=yes\n", "  useexistingorapw=false\n"},
         {"isrestore=true", "ouser=", "opass=", "prevsid=", "opname="},
         true},
        {"a restore operation, notnsupdate (as the image has it) and the existing password file",
         "<restore-init mountoptype=\"Restore\"/>",
         {{"useexistingorapw", "TRUE"}},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}, {"username", "oracle"}, {"notnsupdate", "True"}},
         {"  isrestore=true\n", "  notnsupdate=True\n", "  useexistingorapw=true\n"},
         {},
         true},
        {"a user without a password sets neither",
         "<restore-init policyoptions=\"username#scott|password#\"/>",
         {},
         kImage,
         {"  isrestore=false\n", "[D:\\mnt\\job_1_db] [scott]\n"},
         {"ouser=", "opass="},
         false},
    };
    for (const auto& c : cases) {
        // What is searched below must come from this case's run, not from the one before.
        clearCloneRecord();
        auto service = prepared(c.request, c.topLevel, c.image);
        ASSERT_EQ(mount(*service), 0) << c.name;
        const std::string record = cloneRecord();
        for (const std::string& text : c.present)
            EXPECT_NE(record.find(text), std::string::npos) << c.name << ": " << text << "\n" << record;
        for (const std::string& text : c.absent)
            EXPECT_EQ(record.find(text), std::string::npos) << c.name << ": " << text << "\n" << record;
        // A clone whose credentials do not validate is registered with the fixed texts.
        const auto [version, logMode] = versionAndLogMode(*service);
        // Both sides are truth values: the fixed version must appear exactly when the credentials
        // do not validate.
        EXPECT_EQ(version == kUnvalidatedVersion, !c.validated) << c.name << ": " << version;
        EXPECT_EQ(logMode, c.validated ? "NOARCHIVELOG" : "ARCHIVELOG") << c.name;
        EXPECT_EQ(cloneServiceState(), platform::SERVICE_RUNNING) << c.name;
        // The next case makes a clone with the same SID and service, so this one has to go first.
        tearDownClone();
    }
}

TEST_F(OracleAppCloneTest, TheMountPointFieldsHoldNoDoubledOrTrailingBackslash)
{
    // A volume mounted on a folder reports it with a trailing backslash; a drive's root keeps its own.
    struct Case {
        const char* name;
        const char* mountedAt;
        // Null means that the copies laid out by SetUp already lie where the mount point leads.
        const char* copies; // below the platform root
        // The tail of the script's first record line, from the datafile folder on:
        // "D:\mnt\job_1_db\" loses its last backslash, while "D:\" keeps it and joins to
        // "D:\datafile" without doubling it.
        const char* fields;
    } cases[] = {
        {"a folder with its trailing backslash", "D:\\mnt\\job_1_db\\", nullptr,
         "[D:\\mnt\\job_1_db\\datafile] [D:\\mnt\\job_1_db] [scott]\n"},
        {"a drive's root", "D:\\", "drives/D/datafile", "[D:\\datafile] [D:\\] [scott]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearCloneRecord();
        if (c.copies) {
            // The script makes the clone from the datafile folder below the mount point, which for
            // a drive's root is directly on the drive.
            fs::create_directories(root_.path() / c.copies);
            fs::copy(copies(), root_.path() / c.copies, fs::copy_options::recursive);
        }
        auto service = prepared(withCredentials(""), {}, kImage, "", c.mountedAt);
        ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
        const std::string record = cloneRecord();
        EXPECT_EQ(record.substr(0, record.find('\n') + 1),
                  std::string("OracleAppMount.bat [CLONE1] [ORCL] [") + kCloneHome + "] " + c.fields);
        platform::OracleDatabase clone;
        std::string error;
        ASSERT_TRUE(platform::readOracleDatabase("CLONE1", clone, error)) << error;
        ASSERT_EQ(clone.datafiles.size(), 2u);
        // The clone's own datafile paths must follow the same rule as the arguments, as they are
        // built from the folder the script was given.
        const std::string folder = c.copies ? "D:\\datafile\\" : "D:\\mnt\\job_1_db\\datafile\\";
        EXPECT_EQ(clone.datafiles[0].path, folder + "data_D-ORCL_I-1234_TS-SYSTEM_FNO-1_5");
        tearDownClone();
    }
}

TEST_F(OracleAppCloneTest, ARecoveryPointRunsTheTimeStampScript)
{
    // 2026-01-02 03:04:05 UTC, shown in the image's zone GMT+0100.
    const std::string request = withCredentials(
        "", "<hostObjectMetadata><backupHost timeZone=\"GMT+0100\" isdst=\"False\"/></hostObjectMetadata>");
    // The time is in milliseconds since 1970. 1767323045000 is 03:04:05 UTC; one hour ahead gives
    // 04:04:05, hence 20260102040405 in the arguments below.
    auto service = prepared(request, {}, kImage, "recoverytime#1767323045000");
    ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
    const std::string record = cloneRecord();
    // This script takes two more fields than the plain one, before the user: an empty one, which
    // must still be passed to keep the later ones in place, and the recovery time.
    EXPECT_EQ(record.substr(0, record.find('\n') + 1),
              std::string("OracleAppMount_tstamp.bat [CLONE1] [ORCL] [") + kCloneHome +
                  "] [D:\\mnt\\job_1_db\\datafile] [D:\\mnt\\job_1_db] [] [20260102040405] [scott]\n");
    EXPECT_EQ(cloneServiceState(), platform::SERVICE_RUNNING);
    EXPECT_EQ(log_.text().find("t1ger"), std::string::npos);
}

TEST_F(OracleAppCloneTest, AFailingScriptGivesItsErrorAndTearsTheCloneDown)
{
    // Both ways of failing must end in the same code and the same teardown; only the error message
    // differs.
    for (const bool withText : {true, false}) {
        clearCloneRecord();
        // The SID in small letters still selects CLONE1, and it is not part of the message
        // expected below.
        failClone(withText ? "clone1 ORA-01034: not available" : "CLONE1");
        auto service = prepared(withCredentials(""), {{"useexistingorapw", "TRUE"}}, kImage);
        EXPECT_EQ(mount(*service), 5241);
        EXPECT_EQ(service->getErrorMsg(), withText ? "ORA-01034: not available" : "");
        // The file through which the script hands over its error must not remain, or a later
        // failure of the same SID could show an old text.
        EXPECT_FALSE(fs::exists(clones() / "CLONE1_errMsg"));
        EXPECT_TRUE(service->getMountedApplicationMap().empty());
        const std::string record = cloneRecord();
        const size_t failed = record.find(withText ? "  exit=1 ORA-01034: not available\n" : "  exit=1\n");
        const size_t teardown = record.find(std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]\n");
        ASSERT_NE(teardown, std::string::npos) << record;
        // npos is the largest value, so this also fails when the script's failing exit line is
        // missing from the record.
        EXPECT_LT(failed, teardown) << record;
        // Searching from the teardown's position on makes sure that the variable and the exit code
        // belong to the teardown, not to the failed clone script before it.
        EXPECT_NE(record.find("  useexistingorapw=true\n", teardown), std::string::npos) << record;
        EXPECT_NE(record.find("  exit=0\n", teardown), std::string::npos) << record;
        // The half-made clone (mounted, its service registered) is gone with the teardown.
        EXPECT_FALSE(cloneExists());
        EXPECT_EQ(cloneServiceState(), 0u);
        // The clean-up of the failed job (phase 11) finds nothing of its own left to tear down.
        ExecutionResult result;
        EXPECT_EQ(service->unmountMappedApplications_Impl(result), 0);
        // An unchanged record means that the second clean-up started no script at all.
        EXPECT_EQ(cloneRecord(), record);
    }
}

TEST_F(OracleAppCloneTest, AScriptThatMakesNothingLeavesNoLogs)
{
    // The copies are missing: the script fails before it makes anything.
    fs::remove_all(copies());
    auto service = prepared(withCredentials(""), {}, kImage);
    EXPECT_EQ(mount(*service), 5241);
    // The script's own message comes through as the service's error, with the folder as a Windows
    // path.
    EXPECT_EQ(service->getErrorMsg(), "no datafile copies in D:\\mnt\\job_1_db\\datafile");
    const std::string log = log_.text();
    const std::string install = InstallationPaths::instance()->installDir;
    // Each log that the script would have written is looked for and reported as missing; its
    // absence must not change the error of the mount.
    for (const char* name : {"dbrecover_CLONE1.txt", "openDBlog_CLONE1.txt", "nid_CLONE1.log"})
        EXPECT_NE(log.find(std::string("log not found ") + install + "\\tal_scripts\\oracleclone\\" + name),
                  std::string::npos)
            << name << log;
    EXPECT_FALSE(cloneExists());
    // Nothing was made, so the teardown that followed found nothing of its own to remove: nothing holds the SID.
    EXPECT_NE(cloneRecord().find("  exit=1 no clone CLONE1 was made here; nothing torn down\n"), std::string::npos)
        << cloneRecord();
    // The teardown script itself ended with 1, yet the line leaves the record, because no clone is
    // left that it could stand for.
    EXPECT_FALSE(OracleCloneRecord::isRecorded("CLONE1"));
}

TEST_F(OracleAppCloneTest, TheRecordKeepsWhatTheTeardownNeedsButNoSecret)
{
    Values image = kImage;
    // The same password as in the policy options, here as an option of the image, so it would
    // reach the record along with the other options if it were not left out.
    image.emplace("password", "t1ger pw");
    // The percent sign, the equals sign and the tab must come back from the record exactly as they
    // went in.
    image.emplace("note", "50% = half\tof it");
    auto service = prepared(withCredentials(""), {{"useexistingorapw", "TRUE"}}, image);
    ASSERT_EQ(mount(*service), 0) << log_.text();
    // Starts as false so that the check below shows that reading the record set it.
    bool believed = false;
    const std::vector<OracleCloneRecord::Clone> clones = OracleCloneRecord::recorded(believed);
    ASSERT_EQ(clones.size(), 1u);
    EXPECT_TRUE(believed);
    EXPECT_EQ(clones[0].teardown.oracleHome, kCloneHome);
    // The top-level options and those of the image are kept as one set: rrecovery and
    // useexistingorapw come from the first, the latter turned from "TRUE" into "true", and the
    // password is missing.
    EXPECT_EQ(clones[0].teardown.environment,
              (Values{{"databasesid", "CLONE1"}, {"note", "50% = half\tof it"}, {"orahome", kCloneHome},
                      {"rrecovery", "false"}, {"useexistingorapw", "true"}, {"username", "oracle"}}));
    // The file is read as raw text as well, since a password could lie in it without appearing
    // among the fields read back.
    EXPECT_EQ(fileText(fs::path(platform::hostPath(InstallationPaths::instance()->tmpDataDir)) / "oracle_app_clones")
                  .find("t1ger"),
              std::string::npos);
    tearDownClone();
}

TEST_F(OracleAppCloneTest, TheStartMakesTheRecordAgreeWithTheClonesBeforeUnreportedMountsGo)
{
    using OracleCloneReconcile::ImageMount;
    // Each case pairs a state of the clone with what the agent's jobs say of its mount. Only an
    // unreported mount has its clone torn down. With no mount at all the outcome hangs on the
    // clone: the line of a running one stays, the line of one that is gone is dropped.
    const struct {
        const char* name;
        bool cloneMade;
        ImageMount mount;
        bool teardownRuns;
        bool lineStays;
        bool teardownFails = false; // and the volumes the clone runs on are kept
    } cases[] = {
        {"a running clone of an unreported mount is torn down", true, ImageMount::Unreported, true, false},
        {"a clone of an unreported mount that was never made", false, ImageMount::Unreported, true, false},
        {"a clone of an unreported mount that cannot be torn down keeps its volumes", true, ImageMount::Unreported,
         true, true, true},
        {"a running clone of a reported mount stays", true, ImageMount::Reported, false, true},
        {"a reported mount's line stays for its unmount", false, ImageMount::Reported, false, true},
        {"a clone with nothing left that no job holds", false, ImageMount::None, false, false},
        {"a running clone that no job holds stays", true, ImageMount::None, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cloneMade) {
            auto service = prepared(withCredentials(""), {}, kImage);
            ASSERT_EQ(mount(*service), 0) << log_.text();
        } else {
            // Writes the agent's line alone, as if the job had stopped between noting the clone
            // and making it.
            ASSERT_TRUE(OracleCloneRecord::remember("CLONE1", "ORCL", "Image_1",
                                                    {kCloneHome, {{"orahome", kCloneHome}}}));
        }
        clearCloneRecord();
        // Makes the teardown of CLONE1 fail with this error, so that the clone and its line both
        // survive.
        if (c.teardownFails)
            std::ofstream(root_.path() / "oracle/teardown-fail") << "CLONE1 ORA-01013: user requested cancel\n";
        // The log as it was before the start; the search further down begins at its end, so
        // messages of the mount or of earlier cases do not count.
        const std::string log = log_.text();
        std::vector<std::string> kept;
        // The first function answers how the image's mount stands; the second is told of an image
        // whose volumes must be kept, which is noted here for counting.
        const OracleCloneReconcile::ImageMountQuery mounts{[&](const std::string&) { return c.mount; },
                                                       [&](const std::string& image) {
                                                           kept.push_back(image);
                                                           return true;
                                                       }};
        // One line is in the record, so the result is 1 when it leaves and 0 when it stays.
        EXPECT_EQ(OracleCloneReconcile::atStart(mounts), c.lineStays ? 0 : 1);
        EXPECT_EQ(kept.size(), c.teardownFails ? 1u : 0u);
        // Has to go before tearDownClone below, whose run of the same script would otherwise fail
        // too.
        fs::remove(root_.path() / "oracle/teardown-fail");
        const std::string record = cloneRecord();
        // Position 0 asks for more than presence: the teardown must be the first thing recorded
        // since the record was cleared.
        EXPECT_EQ(record.find(std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]\n") == 0,
                  c.teardownRuns)
            << record;
        EXPECT_EQ(OracleCloneRecord::isRecorded("CLONE1"), c.lineStays);
        EXPECT_EQ(log_.text().size() > log.size() &&
                      log_.text().find("its line leaves the clone record", log.size()) != std::string::npos,
                  !c.lineStays);
        EXPECT_EQ(cloneExists(), c.cloneMade && c.lineStays);
        if (cloneExists())
            tearDownClone();
        // Needed where a line stays without a clone, as with a reported mount whose clone was
        // never made: tearDownClone is skipped then and the line would pass into the next case.
        OracleCloneRecord::forget("CLONE1");
    }
}

TEST_F(OracleAppCloneTest, TheTeardownSkipsWhatItCannotNameAndWhatTheJobNeverMarked)
{
    // A mount whose script succeeded marked its image; the teardown's own settings come from the options then.
    const struct {
        const char* name;
        Values topLevel;
        Values image;
        std::string variable; // of the teardown run, or empty for none
        std::string warning;  // of a skipped image
    } cases[] = {
        {"the option of the image wins",
         {{"useexistingorapw", "TRUE"}},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}, {"useexistingorapw", "no"}},
         "  useexistingorapw=no\n",
         ""},
        {"missing reads as false",
         {},
         {{"databasesid", "CLONE1"}, {"orahome", kCloneHome}},
         "  useexistingorapw=false\n",
         ""},
        {"no SID", {}, {{"orahome", kCloneHome}}, "", "cleanupMountedApplications: missing database name"},
        {"no home", {}, {{"databasesid", "CLONE1"}}, "", "cleanupMountedApplications: Missing ORACLE_HOME"},
        {"a SID that is no Oracle name",
         {},
         {{"databasesid", "CLONE1 & x"}, {"orahome", kCloneHome}},
         "",
         "cleanupMountedApplications: database name is not an Oracle name; ORCL skipped"},
        {"a home with a quote",
         {},
         {{"databasesid", "CLONE1"}, {"orahome", "C:\\a\" & x"}},
         "",
         "cleanupMountedApplications: ORACLE_HOME of CLONE1 holds a double quote; skipped"},
    };
    for (const auto& c : cases) {
        // The clone is made with good options first, so the job has marked its image and the
        // clean-up gets as far as looking at the options.
        auto service = prepared(withCredentials(""), {}, kImage);
        ASSERT_EQ(mount(*service), 0) << c.name;
        clearCloneRecord();
        NameValueCollection provisioning = collectionOf(c.topLevel);
        provisioning.addCollection("ORCL", collectionOf(c.image));
        // Replaces the options after the mount, so that only the clean-up sees those of the case.
        service->setProvisioningOptions(provisioning);
        service->cleanupMountedApplications();
        const std::string record = cloneRecord();
        if (c.variable.empty()) {
            // An empty record shows that the teardown script was not started; the warning tells
            // which check stopped it.
            EXPECT_EQ(record, "") << c.name;
            EXPECT_NE(log_.text().find(c.warning), std::string::npos) << c.name;
            EXPECT_EQ(cloneServiceState(), platform::SERVICE_RUNNING) << c.name;
            // The clean-up skipped the image, so the clone still runs and would stand in the way
            // of the next case.
            tearDownClone();
            continue;
        }
        EXPECT_EQ(record.substr(0, record.find('\n') + 1),
                  std::string("OracleAppTeardown.bat [CLONE1] [") + kCloneHome + "]\n")
            << c.name;
        EXPECT_NE(record.find(c.variable), std::string::npos) << c.name << "\n" << record;
        EXPECT_FALSE(cloneExists()) << c.name;
        EXPECT_EQ(cloneServiceState(), 0u) << c.name;
    }
    // A job that cloned nothing tears nothing down, not even another job's clone of the same name.
    auto other = prepared(withCredentials(""), {}, kImage);
    ASSERT_EQ(mount(*other), 0);
    // Has the same image, SID and home as the job above but is never mounted, so no mark says that
    // the running clone is its own.
    auto untouched = prepared(withCredentials(""), {}, kImage);
    clearCloneRecord();
    untouched->cleanupMountedApplications();
    EXPECT_EQ(cloneRecord(), "");
    EXPECT_EQ(cloneServiceState(), platform::SERVICE_RUNNING);
    tearDownClone();
}

// The clone of an ASM mount lives in the mounted volume group: its teardown takes the group out of the cluster.
TEST_F(OracleAppCloneTest, AnAsmCloneIsTornDownWithItsDiskgroup)
{
    // Both ways dismount the group, but a remount must not drop it, as dropping would take the
    // data with it.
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
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), asmState), 0);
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
        // The database depends on two groups. Only the clone's may be taken out:
        // "hard(ora.CLONEDG.dg,ora.DATA.dg)" must become "hard(ora.DATA.dg)".
        database.attributes = {{"START_DEPENDENCIES", "hard(ora.CLONEDG.dg,ora.DATA.dg)"}};
        cluster.resources = {groupResource, database};
        ASSERT_EQ(platform::writeCrsState(platform::CrsStateLock(), cluster), 0);
        // The agent's folder for the group, filled with a file so that its removal has to take the
        // contents too.
        const fs::path metadata = root_.path() / "drives/C/tal/touch/CLONEDG";
        fs::create_directories(metadata);
        std::ofstream(metadata / "incar.current") << "1\n";

        // The volume group named here is what turns the job into an ASM mount and tells the
        // teardown which group to remove.
        const std::string options =
            "<restore-options><restore-option name=\"volgroupname\" value=\"CLONEDG\"/></restore-options>";
        auto service = prepared(withCredentials(remount ? "remount=\"true\"" : "", options), {}, kImage);
        ASSERT_TRUE(service->isAsmMount());
        ASSERT_EQ(mount(*service), 0) << service->getErrorMsg();
        // The host's record already holds the commands of the mount; the order is checked only on
        // what the clean-up adds after this point.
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
        // Once the dismount is known to be there, the comparison that follows also fails if the
        // dependency change is missing, as npos is larger than any position.
        ASSERT_NE(dismount, std::string::npos) << runs;
        EXPECT_LT(dependencies, dismount) << runs;
        // The drop must be absent on a remount and present otherwise.
        EXPECT_EQ(drop == std::string::npos, remount) << runs;
        EXPECT_LT(remount ? dismount : drop, resource) << runs;
        if (!remount)
            EXPECT_LT(dismount, drop) << runs;
        // The instance is shared by the whole process, so the account and the versions must not
        // stay behind for the next round or the next test.
        asmInstance->setUser("");
        asmInstance->setPassword("");
        asmInstance->clearVersions();
        EXPECT_FALSE(cloneExists());
        clearCloneRecord();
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
    // The link lies inside the tree and leads out of it: its removal must take the link alone, and
    // the file behind it shows whether that held.
    fs::create_directory_symlink(outside, tree / "link");
    EXPECT_TRUE(OracleUtil::removePath("C:\\tree"));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(fileText(outside / "kept"), "kept");
    // A path that is already gone counts as removed.
    EXPECT_TRUE(OracleUtil::removePath("C:\\tree"));
}

} // namespace
