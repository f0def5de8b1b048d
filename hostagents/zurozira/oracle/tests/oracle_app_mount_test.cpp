// The app-aware mount of Oracle images: the ways of the step, the clone settings and their checks, the pairing of
// the steps of a multi-step mount over the process-wide pending tables, and the recovery point. The clone script
// itself is recorded where it would run.
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "oracle_app_mount_fixtures.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

namespace {

using oracle_testing::collectionOf;
using oracle_testing::imageMetadata;
namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

// The clone script's place: what each image reached it with, and the clean-ups the step ran.
class RecordingMountService : public OracleRestoreService {
public:
    using OracleRestoreService::OracleRestoreService;

    // Counts the call instead of running the base clean-up, so a test can assert exactly one
    // clean-up after a failed mount and none after a good one without touching any real instance.
    void cleanupMountedApplications() override { ++cleanups; }

    // While true, cloneImage records the image and reports success. Set to false, it hands the
    // image to the base class, which is how a test reaches the real start of the clone script.
    bool recordClones = true;
    int cleanups = 0;
    // Holds copies in the order the step cloned them, so a test can still read the settings after
    // the mount has returned.
    std::vector<OracleAppMountImage> cloned;

protected:
    // Sits at the last point before the script would run, so every setting and check ahead of it
    // is the real code. A recorded clone returns 0 and adds nothing to mountedApplications; an
    // entry found in that map after a recorded mount was therefore put there by the step itself.
    int cloneImage(const OracleAppMountImage& image, MountedApplicationMap& mountedApplications) override
    {
        if (!recordClones)
            return OracleRestoreService::cloneImage(image, mountedApplications);
        cloned.push_back(image);
        return 0;
    }
};

// Gives a volume two different places: the original one under /u01/ and the current one as passed
// in. For "D:\\mnt\\job_1_db" the original is "/u01/D:\\mnt\\job_1_db". Expected mounts in the
// tests carry no /u01/ prefix, so code that read the original details by mistake would show up at
// once.
RestoreVolumeMetadataMap mountedAt(const std::string& place)
{
    VolumeDetails before;
    before.setMountPoint("/u01/" + place);
    VolumeDetails now;
    now.setMountPoint(place);
    RestoreVolumeMetadataMap entry;
    entry.setVolumeDetails(before);
    entry.setCurrentVolumeDetails(now);
    return entry;
}

// The smallest set of options that passes the checks. Leaving out databasesid ends the mount with
// 5309, orahome with 5310 and username with 5307. The home exists because SetUp creates its folder
// under the temporary root.
const Values kCloneOptions = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};

// One job of the agent: the request, its images (sid and the mount points of its set, under the set's uuid),
// the job's applications and options, taken through the steps that come before the mount.
struct Job {
    std::string request = "<restore-init/>";
    // Each pair becomes one volume set and each of its mount points one metadata map, in the order
    // given. The order matters, because for a log image with two mount points the last one is the
    // one kept.
    std::vector<std::pair<std::string, std::vector<std::string>>> sets = {{"ORCL", {"D:\\mnt\\job_1_db"}}};
    std::vector<std::string> images = {"ORCL"};
    // Inner XML for the application element of ORCL alone; other images get an empty element. The
    // log sequences of the recovery point tests travel this way.
    std::string applicationsExtra;
    std::string restoreOptions;
    Values options = kCloneOptions;
    // Options of single images, keyed by SID. Each entry becomes a sub-collection of the
    // provisioning options, beside the top-level values in options.
    std::map<std::string, Values> perImage;
    int32_t operation = RestoreService::kOperationMount;
    int32_t logModel = 1;
};

// Runs each test against a temporary platform root, a captured log and empty pending tables. Those
// tables are static and outlive a service, so they are cleared both before and after a test;
// otherwise a mount point left by one test would be paired with a step of the next.
class OracleAppMountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three homes come out of these folders. C:\app\oracle has network\admin with tnsnames.ora
        // and passes; C:\app\bare has the folder without the file and gives 5539; C:\app has no
        // network\admin at all and gives 5538.
        fs::create_directories(root_.path() / "drives/C/app/oracle/network/admin");
        std::ofstream(root_.path() / "drives/C/app/oracle/network/admin/tnsnames.ora") << "CLONE1 =\n";
        fs::create_directories(root_.path() / "drives/C/app/bare/network/admin");
        forgetPending();
    }
    // The service of an instance CLONE1 that another job made, as the service control manager keeps it.
    static void registerOtherClone()
    {
        // The service is created in whichever manager is installed at the time of the call, so a
        // test that installs its own manager has to do that first.
        platform::ServiceConfig config;
        config.name = "OracleServiceCLONE1";
        config.binaryPath = "\"C:\\app\\oracle\\bin\\ORACLE.EXE\" CLONE1";
        // A fatal assertion in a helper leaves the helper alone; the calling test goes on.
        ASSERT_EQ(platform::serviceControlManager().createService(config), 0u);
    }
    void TearDown() override
    {
        // Also covers a test that a fatal assertion ended while its own manager, a local object,
        // was still installed.
        platform::setServiceControlManager(nullptr);
        forgetPending();
    }
    static void forgetPending()
    {
        // Both source and clone SIDs are listed, because an entry is stored under the clone's SID
        // when the options name one and under the source SID when there are no options. A test
        // that stores entries under a further SID has to add it here.
        for (const char* sid : {"ORCL", "TEST", "CLONE1", "CLONE2"}) {
            OracleRestoreService::pendingMountPoints.erase(sid);
            OracleRestoreService::pendingConsistencyTimes.erase(sid);
        }
    }

    // Takes a service through the calls that come before the mount, in the order they need:
    // settings first, then the targets, then the preparation, and the provisioning options last.
    // Each call builds a new service, so two steps of one mount share nothing but the static
    // pending tables.
    std::unique_ptr<RecordingMountService> prepared(const Job& job)
    {
        // The service is given the address of the fixture's session, so it must not outlive the
        // test.
        auto service = std::make_unique<RecordingMountService>(nullptr, &session_);
        service->setOperationType(job.operation);
        service->setBackupMetadata(job.request);
        service->setRestoreOptions(job.restoreOptions);
        service->setLogModel(job.logModel);
        RestoreService::VolumeSetList sets;
        for (const auto& [uuid, places] : job.sets) {
            auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, uuid);
            ManagedEntity entity(uuid, uuid, "Oracle", "");
            std::string text;
            entity.toXml(text);
            set->entityXml.push_back(text);
            for (const std::string& place : places)
                set->metadataMaps.push_back(mountedAt(place));
            sets.push_back(set);
        }
        std::string applications = "<applications>";
        RestoreService::OpenFiles files;
        // For the images ORCL and TEST this yields two application elements and the files
        // rman_ORCL.conf and rman_TEST.conf, each holding metadata with its own SID.
        for (const std::string& sid : job.images) {
            applications += "<application type=\"Oracle\" name=\"" + sid + "\">" +
                            (sid == "ORCL" ? job.applicationsExtra : std::string()) + "</application>";
            files["rman_" + sid + ".conf"] = imageMetadata(sid);
        }
        applications += "</applications>";
        ExecutionResult result;
        EXPECT_EQ(service->initializeRestoreTargets_Impl(result, applications, sets, {}, files), 0);
        // The preparation reads the request's flags; without provisioning options it checks no target.
        EXPECT_EQ(service->prepareApplicationsForRestore_Impl(result), 0);
        NameValueCollection provisioning = collectionOf(job.options);
        for (const auto& [sid, values] : job.perImage)
            provisioning.addCollection(sid, collectionOf(values));
        service->setProvisioningOptions(provisioning);
        // Drops what the preparation logged, so that searches and counts in the tests see the
        // mount's own lines.
        log_.clear();
        return service;
    }
    // Passes the service's own map as the output, which lets a test read the mounted applications
    // through the same getter afterwards. The ExecutionResult is discarded; tests judge the mount
    // by the returned code.
    int mount(RecordingMountService& service)
    {
        ExecutionResult result;
        return service.mountMappedApplications_Impl(result, {}, service.getMountedApplicationMap(), false);
    }
    // The source application of the job named `sid`.
    static std::shared_ptr<Application> application(RecordingMountService& service, const std::string& sid)
    {
        // Returns the very object the service holds, so a test can compare pointers to check which
        // source an entry belongs to. The result is null when no target has that name.
        for (const auto& application : service.getRestoreTargets())
            if (application->getName() == sid)
                return application;
        return nullptr;
    }
    static std::string pending(OraclePendingTable& table, const std::string& sid)
    {
        // The marker survives when find has nothing to write, so a missing entry stays distinct
        // from one that holds an empty string.
        std::string value = "<none>";
        table.find(sid, value);
        return value;
    }
    void writeSidMap(const std::string& text)
    {
        const fs::path file = platform::hostPath("/tal/tmpdata/sidmap");
        fs::create_directories(file.parent_path());
        // Binary mode keeps the line ends as given, which the case with "\r\n" depends on. The
        // temporary stream closes at the end of the statement, so the text is on disk before the
        // permissions are set and the mount reads it.
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    }

    // Declared first and so destroyed last: the temporary root outlasts the other members.
    core_testing::TempPlatformRoot root_{"oracle-app-mount"};
    core_testing::LogCapture log_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    SessionContext session_;
};

// A step marked this way stores its mount point for a later step and clones nothing; the step
// marked as the last one takes that entry and clones.
constexpr const char* kNotLastStep = "mulitRestore=\"true\" mulitRestoreEnd=\"false\"";
constexpr const char* kLastStep = "mulitRestore=\"true\" mulitRestoreEnd=\"true\"";

// Builds a request such as <restore-init migrateasm="YES"
// policyoptions="quorlintype#log"></restore-init>. An empty policy leaves the attribute out
// altogether instead of writing an empty one.
std::string restoreInit(const std::string& attributes, const std::string& policy, const std::string& inner = "")
{
    std::string text = "<restore-init " + attributes;
    if (!policy.empty())
        text += " policyoptions=\"" + policy + "\"";
    return text + ">" + inner + "</restore-init>";
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Moves on by one character, not by the length of the part, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(OracleAppMountTest, TheWaysOfTheStep)
{
    const std::string asmSwitch =
        "<restore-options><restore-option name=\"restoretype\" value=\"asmswitch\"/></restore-options>";
    struct Case {
        const char* name;
        Job job;
        int result;
        std::function<void(RecordingMountService&, const std::string&)> check;
    };
    Job unmount;
    unmount.operation = RestoreService::kOperationUnmount;
    Job switchLog;
    switchLog.request = restoreInit("", "quorlintype#log", asmSwitch);
    // Asks for a switch and a rebalance at once. The switch is taken first and ends the step with
    // 5712, so neither the rebalance nor the clone is reached.
    Job switchAndRebalanceDb;
    switchAndRebalanceDb.request = restoreInit("migrateasm=\"yes\"", "quorlintype#db", asmSwitch);
    Job rebalanceLog;
    rebalanceLog.request = restoreInit("migrateasm=\"YES\"", "quorlintype#log");
    // The two mount points belong to one log set. Without options there is no clone SID, so the
    // entry is stored under ORCL, and the second point, job_7_arch, replaces or outranks
    // job_7_log.
    Job noProvisioning;
    noProvisioning.request = restoreInit("", "quorlintype#log");
    noProvisioning.sets = {{"ORCL_log", {"D:\\mnt\\job_7_log", "D:\\mnt\\job_7_arch"}}};
    noProvisioning.options = {};
    // Being a step that is not the last, it clones nothing, and what is left to observe is the
    // flag. modelZero differs in the log model alone, which shows that the model decides whether
    // rrecovery is taken over.
    Job replayed;
    replayed.request = restoreInit(kNotLastStep, "quorlintype#db");
    replayed.logModel = 2;
    replayed.options["rrecovery"] = "TRUE";
    Job modelZero = replayed;
    modelZero.logModel = 0;
    const std::vector<Case> cases = {
        {"an unmount returns after its two first lines", unmount, 0,
         [](RecordingMountService& s, const std::string& log) {
             EXPECT_EQ(occurrences(log, "mountMappedApplications_Impl"), 2u) << log;
             EXPECT_NE(log.find("mountMappedApplications_Impl.restoreType 2"), std::string::npos) << log;
             EXPECT_TRUE(s.cloned.empty());
         }},
        {"a switch of a log image goes on to the clone", switchLog, 0,
         [](RecordingMountService& s, const std::string& log) {
             EXPECT_NE(log.find("Switch Operation"), std::string::npos) << log;
             ASSERT_EQ(s.cloned.size(), 1u);
             EXPECT_EQ(s.cloned[0].targetSid, "CLONE1");
         }},
        {"a switch of a db image with a rebalance takes the switch only", switchAndRebalanceDb, 5712,
         [](RecordingMountService& s, const std::string& log) {
             EXPECT_EQ(log.find("Rebalance Operation"), std::string::npos) << log;
             EXPECT_NE(log.find("Switch starting ASM switch"), std::string::npos) << log;
             EXPECT_TRUE(s.cloned.empty());
         }},
        {"a rebalance alone clones nothing", rebalanceLog, 0,
         [](RecordingMountService& s, const std::string& log) {
             EXPECT_NE(log.find("Rebalance Operation"), std::string::npos) << log;
             EXPECT_TRUE(s.cloned.empty());
         }},
        {"no provisioning options leave the log image's last mount point", noProvisioning, 0,
         [](RecordingMountService& s, const std::string&) {
             EXPECT_TRUE(s.cloned.empty());
             EXPECT_TRUE(s.getMountedApplicationMap().empty());
             EXPECT_EQ(pending(OracleRestoreService::pendingMountPoints, "ORCL"), "D:\\mnt\\job_7_arch");
         }},
        {"log model 2 stores rrecovery", replayed, 0,
         [](RecordingMountService& s, const std::string&) { EXPECT_TRUE(s.getLogReplayed()); }},
        {"log model 0 leaves the flag", modelZero, 0,
         [](RecordingMountService& s, const std::string&) { EXPECT_FALSE(s.getLogReplayed()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the SIDs ORCL and CLONE1, so an entry left by one case would otherwise
        // be visible to the next.
        forgetPending();
        platform::setServiceControlManager(nullptr);
        auto service = prepared(c.job);
        EXPECT_EQ(mount(*service), c.result);
        c.check(*service, log_.text());
    }
}

TEST_F(OracleAppMountTest, CloneSettingsAndTheirChecks)
{
    // A null sidMap means that no map file exists, an empty running set that no manager service is
    // registered, and a null warned that the log is not checked. The check runs for cases with
    // result 0 alone, since a failed mount has no image to look at.
    struct Case {
        const char* name;
        std::function<void(Job&)> edit;
        const char* sidMap;
        std::set<std::string> running;
        int result;
        const char* warned;
        std::function<void(const OracleAppMountImage&)> check;
    };
    // The lambdas capture the pointers, not the text. Any string passed through c_str() must
    // therefore live until the case has run, as thirty and thirtyOne do. A null value removes the
    // option instead of setting it.
    const auto option = [](const char* name, const char* value) {
        return [=](Job& job) {
            if (value)
                job.options[name] = value;
            else
                job.options.erase(name);
        };
    };
    const auto standalone = [](const char* value) { return [=](Job& job) { job.options["standalone"] = value; }; };
    // The two sides of the length limit: 30 characters reach the clone, 31 end the step with 5479.
    const std::string thirty(30, 'A');
    const std::string thirtyOne(31, 'A');
    // Except where noted, a case changes one thing in a job that would pass, so its code can be
    // put down to that change. The map saved with CR line ends shows that the SID is taken with
    // its trailing "\r" and then refused as a name, with the character logged as \x0d.
    const std::vector<Case> cases = {
        {"all set",
         {},
         nullptr,
         {},
         0,
         nullptr,
         [](const OracleAppMountImage& i) {
             EXPECT_EQ(i.targetSid, "CLONE1");
             EXPECT_EQ(i.sourceSid, "ORCL");
             // No tnsadmindir is given, so the folder is derived from the Oracle home by adding
             // network\admin.
             EXPECT_EQ(i.tnsAdminFolder, "C:\\app\\oracle\\network\\admin");
             EXPECT_FALSE(i.noTnsUpdate);
             EXPECT_FALSE(i.standalone);
             EXPECT_EQ(i.environment, kCloneOptions);
             ASSERT_NE(i.sourceApplication, nullptr);
             EXPECT_EQ(i.sourceApplication->getName(), "ORCL");
         }},
        {"a SID map entry wins",
         {},
         "ORCL CLONE2\n",
         {},
         0,
         nullptr,
         [](const OracleAppMountImage& i) { EXPECT_EQ(i.targetSid, "CLONE2"); }},
        {"no target SID", option("databasesid", nullptr), nullptr, {}, 5309, "missing database name", {}},
        {"31 characters", option("databasesid", thirtyOne.c_str()), nullptr, {}, 5479, "longer than 30", {}},
        {"30 characters",
         option("databasesid", thirty.c_str()),
         nullptr,
         {},
         0,
         nullptr,
         [&](const OracleAppMountImage& i) { EXPECT_EQ(i.targetSid, thirty); }},
        {"a SID map saved with CR line ends",
         {},
         "ORCL CLONE1\r\n",
         {},
         5309,
         "database name 'CLONE1\\x0d' is not an Oracle name",
         {}},
        {"a space", option("databasesid", "a b"), nullptr, {}, 5309, "'a b' is not an Oracle name", {}},
        {"a digit first", option("databasesid", "1ABC"), nullptr, {}, 5309, "'1ABC' is not an Oracle name", {}},
        {"a path", option("databasesid", "X..\\Y"), nullptr, {}, 5309, "'X..\\Y' is not an Oracle name", {}},
        {"no Oracle home", option("orahome", nullptr), nullptr, {}, 5310, "missing ORACLE_HOME", {}},
        {"a missing Oracle home",
         option("orahome", "C:\\app\\none"),
         nullptr,
         {},
         5311,
         "ORACLE_HOME provided does not exist, C:\\app\\none",
         {}},
        {"no OS user", option("username", nullptr), nullptr, {}, 5307, "missing Oracle OS username", {}},
        {"a missing TNS admin folder", option("tnsadmindir", "C:\\tns\\none"), nullptr, {}, 5538, nullptr, {}},
        {"a home without network\\admin", option("orahome", "C:\\app"), nullptr, {}, 5538, nullptr, {}},
        {"a home's network\\admin without tnsnames.ora",
         option("orahome", "C:\\app\\bare"),
         nullptr,
         {},
         5539,
         nullptr,
         {}},
        {"a TNS admin folder without tnsnames.ora",
         option("tnsadmindir", "C:\\app\\oracle"),
         nullptr,
         {},
         5539,
         nullptr,
         {}},
        {"a missing diagnostic_dest of a db image",
         [](Job& job) {
             job.request = restoreInit("", "quorlintype#db");
             job.options["diagnostic_dest"] = "C:\\diag\\none";
         },
         nullptr,
         {},
         5991,
         nullptr,
         {}},
        {"a missing diagnostic_dest of a log image",
         [](Job& job) {
             // The folder is as absent as in the db case before, yet the mount succeeds:
             // diagnostic_dest is checked for a db image and not for a log image.
             job.request = restoreInit("", "quorlintype#log");
             job.sets = {{"ORCL_log", {"D:\\mnt\\job_1_log"}}};
             job.options["diagnostic_dest"] = "C:\\diag\\none";
         },
         nullptr,
         {},
         0,
         nullptr,
         {}},
        {"notnsupdate TRUE, standalone yes",
         [](Job& job) {
             // The flags do not accept every affirmative word: "TRUE" in capitals switches
             // notnsupdate on, while "yes" leaves standalone off.
             job.options["notnsupdate"] = "TRUE";
             job.options["standalone"] = "yes";
         },
         nullptr,
         {},
         0,
         nullptr,
         [](const OracleAppMountImage& i) {
             EXPECT_TRUE(i.noTnsUpdate);
             EXPECT_FALSE(i.standalone);
         }},
        {"a running clone, standalone",
         standalone("true"),
         nullptr,
         {"oracleserviceclone1"},
         5244,
         "AppMount instance CLONE1 already exists",
         {}},
        {"a running clone, not standalone",
         standalone("false"),
         nullptr,
         {"oracleserviceclone1"},
         5244,
         "AppMount instance CLONE1 already exists",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The map wins over databasesid, so a file left by an earlier case would change the later
        // ones. With "ORCL CLONE2" still in place, the case without a target SID would find one.
        // Removing a file that does not exist is no error.
        fs::remove(platform::hostPath("/tal/tmpdata/sidmap"));
        if (c.sidMap)
            writeSidMap(c.sidMap);
        // The manager lives for one pass of the loop, so the global pointer to it has to be reset
        // before the pass ends. The running service is given in lower case while the registered
        // one is OracleServiceCLONE1, so the match must not depend on case.
        oracle_testing::RunningServices manager(c.running);
        platform::setServiceControlManager(&manager);
        if (!c.running.empty())
            registerOtherClone();
        Job job;
        if (c.edit)
            c.edit(job);
        auto service = prepared(job);
        EXPECT_EQ(mount(*service), c.result);
        if (c.result != 0) {
            EXPECT_EQ(service->cleanups, 1);
            EXPECT_TRUE(service->cloned.empty());
        } else {
            EXPECT_EQ(service->cleanups, 0);
            ASSERT_EQ(service->cloned.size(), 1u);
            if (c.check)
                c.check(service->cloned[0]);
        }
        if (c.warned) {
            const std::string log = log_.text();
            const size_t at = log.find(c.warned);
            EXPECT_NE(at, std::string::npos) << log;
            // Looks backwards from the message, so a WARN has to stand ahead of it in the log.
            EXPECT_NE(log.rfind("WARN", at), std::string::npos) << log;
        }
        // Has to come before the manager is reset, as the service was created in the installed
        // one.
        if (!c.running.empty())
            platform::serviceControlManager().deleteService("OracleServiceCLONE1");
        platform::setServiceControlManager(nullptr);
    }
}

// The service is created but never started, and the step still ends with 5244. The mere existence
// of an instance with the clone's SID is enough to refuse the mount, and the refusal comes before
// the script could touch it.
TEST_F(OracleAppMountTest, AStoppedInstanceOfTheCloneSidIsAnothersAndEndsTheStepBeforeTheScript)
{
    registerOtherClone();
    auto service = prepared(Job{});
    EXPECT_EQ(mount(*service), 5244);
    EXPECT_EQ(service->cleanups, 1);
    EXPECT_TRUE(service->cloned.empty());
    EXPECT_NE(log_.text().find("AppMount instance CLONE1 already exists"), std::string::npos) << log_.text();
}

TEST_F(OracleAppMountTest, EveryImageSeesAllOptionsWithoutASubCollectionOfItsOwn)
{
    Job job;
    job.images = {"ORCL", "TEST"};
    job.sets = {{"ORCL", {"D:\\mnt\\orcl"}}, {"TEST", {"D:\\mnt\\test"}}};
    // TEST overrides the SID alone. Its home has to come from the top level, while ORCL, which has
    // no sub-collection, must see exactly the top-level options and nothing of TEST's.
    job.perImage = {{"TEST", {{"databasesid", "CLONE2"}}}};
    auto service = prepared(job);
    EXPECT_EQ(mount(*service), 0);
    ASSERT_EQ(service->cloned.size(), 2u);
    EXPECT_EQ(service->cloned[0].targetSid, "CLONE1");
    EXPECT_EQ(service->cloned[0].environment, kCloneOptions);
    // Each image gets the mount point of the set whose uuid matches its SID, not simply the first
    // set.
    EXPECT_EQ(service->cloned[0].databaseMount, "D:\\mnt\\orcl");
    // The sub-collection is completed by the top level's values it lacks.
    EXPECT_EQ(service->cloned[1].targetSid, "CLONE2");
    EXPECT_EQ(service->cloned[1].oracleHome, "C:\\app\\oracle");
    EXPECT_EQ(service->cloned[1].databaseMount, "D:\\mnt\\test");
}

TEST_F(OracleAppMountTest, TheStepsOfAMultiStepMountArePairedAndTheRecoveryPointChosen)
{
    // Sequence times are in seconds and the recovery time is in milliseconds: the first endPIT,
    // 1714557600, becomes 1714557600000. The second sequence ends later, at 1714560000, so taking
    // the last or the latest end would fail the test.
    const std::string sequences =
        "<LogSequences><LogSequence Thread=\"1\" beginLSN=\"10\" endLSN=\"12\" beginPIT=\"1714550000\" "
        "endPIT=\"1714557600\"/><LogSequence Thread=\"1\" beginLSN=\"13\" endLSN=\"14\" beginPIT=\"1714557600\" "
        "endPIT=\"1714560000\"/></LogSequences>";
    struct Case {
        const char* name;
        // The earlier step of the mount, or empty when the last step runs without one.
        std::optional<Job> first;
        Job last;
        std::function<void()> before;
        const char* database;
        const char* archive;
        bool hasRecoveryPoint;
        const char* recoveryTime;
        const char* mountType;
    };
    // Paired with lastDb, this gives the paths job_1234_log and job_1234_db. The expected archive
    // mount, D:\mnt\job_1234_, is the part both share, whichever of the two steps came first.
    Job firstLog;
    firstLog.request = restoreInit(kNotLastStep, "quorlintype#log");
    firstLog.sets = {{"ORCL_log", {"D:\\mnt\\job_1234_log"}}};
    Job lastDb;
    lastDb.request = restoreInit(kLastStep, "quorlintype#db");
    lastDb.sets = {{"ORCL", {"D:\\mnt\\job_1234_db"}}};
    Job firstDb = lastDb;
    firstDb.request = restoreInit(kNotLastStep, "quorlintype#db");
    firstDb.sets = {{"ORCL", {"D:\\mnt\\job_9_db"}}};
    Job lastLog = firstLog;
    lastLog.request = restoreInit(kLastStep, "quorlintype#log");
    lastLog.sets = {{"ORCL_log", {"D:\\mnt\\job_9_log"}}};
    Job childLog = lastLog;
    childLog.request = restoreInit(kLastStep, "quorlintype#log|oraclechildbackup#true");
    childLog.applicationsExtra = sequences;
    // Three sources compete here: recoverytime 1700000000000, the sequence end 1714557600000 and
    // the stored consistency time 1714557000000. The first one wins.
    Job withTime = childLog;
    withTime.restoreOptions = "recoverytime#1700000000000|imagerecoverystart#2024.5";
    Job remount = childLog;
    remount.request =
        restoreInit(std::string(kLastStep) + " remount=\"true\"", "quorlintype#log|oraclechildbackup#true");
    // Clearing the sequences leaves the stored consistency time as the one source of a recovery
    // point.
    Job consistency = childLog;
    consistency.applicationsExtra.clear();
    // Carries the same policy options as childLog but under a different root element. They are not
    // picked up: the mount type stays empty and the child-backup flag false.
    Job otherRoot;
    otherRoot.request =
        "<restore-other mountoptype=\"restore\" policyoptions=\"quorlintype#log|oraclechildbackup#true\"/>";
    // Stored under the clone's SID, not the source's. It runs after forgetPending, which would
    // erase the entry, and before the last step, which reads it.
    const auto storeConsistency = [] { OracleRestoreService::pendingConsistencyTimes.put("CLONE1", "1714557000000"); };
    const std::vector<Case> cases = {
        {"a log step, then the db step",
         firstLog,
         lastDb,
         {},
         "D:\\mnt\\job_1234_db",
         "D:\\mnt\\job_1234_",
         false,
         "",
         "db"},
        {"a db step, then the log step",
         firstDb,
         lastLog,
         {},
         "D:\\mnt\\job_9_db",
         "D:\\mnt\\job_9_",
         false,
         "",
         "log"},
        {"a last step without an entry", std::nullopt, lastDb, {}, "D:\\mnt\\job_1234_db", "", false, "", "db"},
        {"a child-backup log mount takes the first sequence's end", std::nullopt, childLog, storeConsistency,
         "D:\\mnt\\job_9_log", "", true, "1714557600000", "log"},
        {"recoverytime wins over sequences and the table", std::nullopt, withTime, storeConsistency,
         "D:\\mnt\\job_9_log", "", true, "1700000000000", "log"},
        {"a remount takes no recovery point", std::nullopt, remount, storeConsistency, "D:\\mnt\\job_9_log", "", false,
         "", "log"},
        {"a consistency entry without sequences", std::nullopt, consistency, storeConsistency, "D:\\mnt\\job_9_log", "",
         true, "1714557000000", "log"},
        {"another root", std::nullopt, otherRoot, {}, "D:\\mnt\\job_1_db", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetPending();
        if (c.first) {
            // This service is gone before the last step is prepared, so the mount point can reach
            // that step through the pending table alone.
            auto first = prepared(*c.first);
            ASSERT_EQ(mount(*first), 0);
            EXPECT_TRUE(first->cloned.empty());
        }
        if (c.before)
            c.before();
        auto last = prepared(c.last);
        ASSERT_EQ(mount(*last), 0);
        ASSERT_EQ(last->cloned.size(), 1u);
        const OracleAppMountImage& image = last->cloned[0];
        EXPECT_EQ(image.databaseMount, c.database);
        EXPECT_EQ(image.archiveLogMount, c.archive);
        EXPECT_EQ(image.hasRecoveryPoint, c.hasRecoveryPoint);
        EXPECT_EQ(image.recoveryTime, c.recoveryTime);
        EXPECT_EQ(image.mountType, c.mountType);
        // Holds for each case: the last step removes the entry it was paired with, and a step that
        // found none leaves none behind.
        EXPECT_EQ(pending(OracleRestoreService::pendingMountPoints, "CLONE1"), "<none>");
        // The extra checks are chosen by the case's name, so a renamed case needs the same change
        // here and at the comparison below.
        const bool tookConsistency = std::string(c.name) == "a consistency entry without sequences";
        EXPECT_EQ(last->getLogConsistencyTime(), tookConsistency ? "1714557000000" : "");
        if (tookConsistency) {
            EXPECT_EQ(pending(OracleRestoreService::pendingConsistencyTimes, "CLONE1"), "<none>");
        }
        if (std::string(c.name) == "another root") {
            EXPECT_FALSE(image.restoreOperation);
            EXPECT_FALSE(image.fromChildBackup);
        }
    }
}

TEST_F(OracleAppMountTest, AFirstStepRegistersAPlaceholderAndAFailingSecondImageEndsTheStep)
{
    Job job;
    job.request = restoreInit(kNotLastStep, "quorlintype#db");
    job.images = {"ORCL", "TEST"};
    job.sets = {{"ORCL", {"D:\\mnt\\job_5_db"}}, {"TEST", {"D:\\mnt\\job_6_db"}}};
    // The first image passes its checks and the second fails on its home. This shows what the step
    // has already done for ORCL by the time TEST ends it.
    job.perImage = {{"TEST", {{"databasesid", "CLONE2"}, {"orahome", "C:\\app\\none"}}}};
    auto service = prepared(job);
    EXPECT_EQ(mount(*service), 5311);
    EXPECT_EQ(service->cleanups, 1);
    EXPECT_TRUE(service->cloned.empty());
    const auto& mounted = service->getMountedApplicationMap();
    // The one entry maps the placeholder instance, named after the clone, to the source
    // application it stands for. It remains in the map even though the step failed.
    ASSERT_EQ(mounted.size(), 1u);
    auto placeholder = std::dynamic_pointer_cast<OracleInstance>(mounted.begin()->first);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->getName(), "CLONE1");
    std::string version, logMode;
    placeholder->getVersion(version);
    placeholder->getLogMode(logMode);
    EXPECT_EQ(version, "Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production");
    EXPECT_EQ(logMode, "ARCHIVELOG");
    EXPECT_EQ(mounted.begin()->second, application(*service, "ORCL"));
    // The failed step leaves no mount point for a later job to pair with.
    EXPECT_EQ(pending(OracleRestoreService::pendingMountPoints, "CLONE1"), "<none>");

    // The same first step succeeding keeps its entry for the last step.
    job.perImage.clear();
    // The volume sets still include TEST's, so the stored entry also shows that ORCL was matched
    // to job_5_db and not to job_6_db.
    job.images = {"ORCL"};
    auto again = prepared(job);
    EXPECT_EQ(mount(*again), 0);
    EXPECT_EQ(pending(OracleRestoreService::pendingMountPoints, "CLONE1"), "D:\\mnt\\job_5_db");
}

TEST_F(OracleAppMountTest, ALastStepWhoseCloneScriptCannotStartFailsAfterTheCleanUp)
{
    Job job;
    auto service = prepared(job);
    // Lets the base class try to start the script. The failure has to come back as 5241 with one
    // clean-up, no error text and no application listed as mounted.
    service->recordClones = false;
    EXPECT_EQ(mount(*service), 5241);
    EXPECT_EQ(service->cleanups, 1);
    EXPECT_EQ(service->getErrorMsg(), "");
    EXPECT_TRUE(service->getMountedApplicationMap().empty());
}

TEST_F(OracleAppMountTest, ImageConsistencyTime)
{
    const struct {
        const char* name;
        std::string request;
        int result;
        // Null means that the method must log nothing at all, which is expected when there is no
        // request to read.
        const char* logged;
    } cases[] = {
        {"no request", "", 1, nullptr},
        {"no consistency point", "<restore-init><hostObjectMetadata><backupHost/></hostObjectMetadata></restore-init>",
         1, "failed to get imageBeginTime"},
        {"not a time",
         "<restore-init><hostObjectMetadata><backupHost consistencyPoint=\"abc\"/></hostObjectMetadata></restore-init>",
         1, "failed to convert imageBeginTime=abc to time_t"},
        {"a time",
         "<restore-init><hostObjectMetadata><backupHost consistencyPoint=\"2024-05-01 10:00:00\"/>"
         "</hostObjectMetadata></restore-init>",
         0, "imageBeginTime=2024-05-01 10:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plain service is enough here, because the method reads the request alone and no
        // mount takes place.
        OracleRestoreService service(nullptr, &session_);
        service.setBackupMetadata(c.request);
        log_.clear();
        EXPECT_EQ(service.processImageConsistencyTime(), c.result);
        const std::string log = log_.text();
        if (!c.logged) {
            EXPECT_EQ(log.find("processImageConsistencyTime"), std::string::npos) << log;
            continue;
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The warning and the result have to agree: a failed conversion such as "abc" logs a WARN
        // and returns 1, while a valid time logs the value without one and returns 0.
        EXPECT_EQ(log.find("WARN") != std::string::npos, c.result != 0) << log;
    }
}

} // namespace
