// The preparation for restore: an in-band restore in place shuts the databases down over the SQL*Plus stand-in
// before it stops the diskgroups; other jobs read their flags and check the target databases.
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The diskgroup stops it was asked for, and whether the database was shut down by then.
class RecordingRestoreService : public OracleRestoreService {
public:
    // Takes a function and not a text, so that the record is read afresh at each stop and shows
    // what had happened by that moment.
    RecordingRestoreService(SessionContext* session, std::function<std::string()> record)
        : OracleRestoreService(nullptr, session), record_(std::move(record))
    {}

    // Kept in the order of the calls, which the tests compare as DATA, then FRA.
    std::vector<std::string> stopped;
    // Starts true and is only ever cleared, so it also holds when nothing was stopped. It says
    // something only together with a check of stopped.
    bool shutdownBeforeEveryStop = true;

protected:
    // Replaces the base method without calling it: a stop is noted here and no diskgroup command
    // is run.
    void stopDiskgroup(const std::string& diskgroup) override
    {
        stopped.push_back(diskgroup);
        if (record_().find("shutdown immediate") == std::string::npos)
            shutdownBeforeEveryStop = false;
    }

private:
    // The function given by the fixture captures the fixture itself, so the service must be gone
    // before the fixture is.
    std::function<std::string()> record_;
};

// The content of an image's rman_<sid>.conf, written by the same class that defines its XML. With
// it the service has a user and password for the database; without it the log-on depends on the
// operating system.
std::shared_ptr<std::iostream> metadataFile(const std::string& sid)
{
    OracleBackupMetadata metadata;
    metadata.setSid(sid);
    metadata.setUserName("BACKUP");
    metadata.password = "b4ckup";
    std::string text;
    metadata.toXml(text);
    return std::make_shared<std::stringstream>(text);
}

// Two entities described as Diskgroup, DATA and FRA, nested in a staging volume. The service takes
// the names to stop from here, in this order.
const char* const kStagingDiskgroups =
    "<restore-init><hostObjectMetadata><backupHost><applicationsAndVolumesets><volumeSets><volumeSet>"
    "<stagingVolumeGroup><stagingVolume><protectableEntities>"
    "<entity entityDescription=\"Diskgroup\" entityName=\"DATA\"/>"
    "<entity entityDescription=\"Diskgroup\" entityName=\"FRA\"/>"
    "</protectableEntities></stagingVolume></stagingVolumeGroup></volumeSet></volumeSets>"
    "</applicationsAndVolumesets></backupHost></hostObjectMetadata></restore-init>";

class OracleRestorePreparationTest : public oracle_testing::OracleHost {
protected:
    void TearDown() override
    {
        // A test may have installed a manager that is a local variable, so the pointer is dropped
        // before the host is taken down.
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }

    // Operation, movement and request are set before the targets are initialized. Provisioning
    // options are left out here; a test that needs them adds them before it calls prepare.
    std::unique_ptr<RecordingRestoreService> service(int32_t operation, int32_t movement, const std::string& request,
                                                     const std::vector<std::string>& images)
    {
        auto made = std::make_unique<RecordingRestoreService>(&session_, [this] { return record(); });
        made->setOperationType(operation);
        made->setDataMovementMode(movement);
        made->setBackupMetadata(request);
        std::string applications = "<applications>";
        RestoreService::OpenFiles files;
        for (const std::string& sid : images) {
            applications += "<application type=\"Oracle\" name=\"" + sid + "\"/>";
            files["rman_" + sid + ".conf"] = metadataFile(sid);
        }
        // With no image the job still names ORCL as its application, which is all that the service
        // then has to find the database by.
        if (images.empty())
            applications += "<application type=\"Oracle\" name=\"ORCL\"/>";
        applications += "</applications>";
        ExecutionResult result;
        // EXPECT, because this function returns a value and a fatal assertion would not compile
        // here.
        EXPECT_EQ(made->initializeRestoreTargets_Impl(result, applications, {}, {}, files), 0);
        return made;
    }
    int prepare(OracleRestoreService& service)
    {
        ExecutionResult result;
        return service.prepareApplicationsForRestore_Impl(result);
    }
    // Reads the stored database again on each call, so it shows the state after the step and not a
    // copy taken before it.
    std::string status() const
    {
        platform::OracleDatabase orcl;
        std::string error;
        EXPECT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
        return orcl.status;
    }

    SessionContext session_;
};

// Diskgroups may stop only when the database that uses them is down. The test checks both effects
// and their order: the database is SHUTDOWN, DATA and FRA were stopped, and the shutdown was
// already recorded at each stop.
TEST_F(OracleRestorePreparationTest, InBandRestoreInPlaceShutsTheDatabaseDownBeforeTheDiskgroupsStop)
{
    auto restore =
        service(RestoreService::kOperationRestoreInPlace, RestoreService::kInBand, kStagingDiskgroups, {"ORCL"});
    // No provisioning options: the in-band road needs none.
    EXPECT_EQ(prepare(*restore), 0);
    EXPECT_EQ(status(), "SHUTDOWN");
    EXPECT_NE(record().find("shutdown immediate"), std::string::npos) << record();
    EXPECT_EQ(restore->stopped, (std::vector<std::string>{"DATA", "FRA"}));
    EXPECT_TRUE(restore->shutdownBeforeEveryStop);
    EXPECT_EQ(restore->getErrorMsg(), "");
}

// The shutdown command alone is not enough: the step looks at the database afterwards. If it is
// still running, the step returns 5711, names the database in the error and leaves the diskgroups
// alone.
TEST_F(OracleRestorePreparationTest, ADatabaseStillOpenAfterShutdownFailsTheStepAndStopsNoDiskgroup)
{
    platform::OracleDatabase orcl;
    std::string error;
    ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
    orcl.keepOpen = true;
    save(orcl);
    auto restore =
        service(RestoreService::kOperationRestoreInPlace, RestoreService::kInBand, kStagingDiskgroups, {"ORCL"});
    EXPECT_EQ(prepare(*restore), 5711);
    EXPECT_EQ(status(), "OPEN");
    EXPECT_NE(restore->getErrorMsg().find("database ORCL is still running after shutdown immediate"), std::string::npos)
        << restore->getErrorMsg();
    EXPECT_TRUE(restore->stopped.empty());
}

// Without an image there is no stored user or password, so the shutdown can only log on through
// the operating system. Where that works, the order is the same as with an image; where it does
// not, the step fails with 5711 before a diskgroup is stopped.
TEST_F(OracleRestorePreparationTest, WithoutAnImageTheNamedDatabaseIsShutDownBeforeItsDiskgroupsOrNoneStops)
{
    for (const bool osLogon : {true, false}) {
        SCOPED_TRACE(osLogon ? "the operating system may log on" : "no log-on without a password");
        platform::OracleDatabase orcl;
        std::string error;
        ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
        // The first pass leaves the database SHUTDOWN, so the second needs it opened again;
        // otherwise its check for OPEN would fail for the wrong reason.
        orcl.status = "OPEN";
        orcl.osAuthentication = osLogon;
        save(orcl);
        auto restore =
            service(RestoreService::kOperationRestoreInPlace, RestoreService::kInBand, kStagingDiskgroups, {});
        // Makes sure that the service really has no image, since the rest of the test would
        // otherwise follow the road with a password.
        ASSERT_TRUE(restore->getImages().empty());
        if (osLogon) {
            EXPECT_EQ(prepare(*restore), 0);
            EXPECT_EQ(status(), "SHUTDOWN");
            EXPECT_EQ(restore->stopped, (std::vector<std::string>{"DATA", "FRA"}));
            EXPECT_TRUE(restore->shutdownBeforeEveryStop);
        } else {
            EXPECT_EQ(prepare(*restore), 5711);
            EXPECT_EQ(status(), "OPEN");
            EXPECT_TRUE(restore->stopped.empty());
        }
    }
}

// Jobs other than the in-band restore in place go through the table: which flags are read from the
// request, when a target SID is needed and when an existing instance of that name is refused.
TEST_F(OracleRestorePreparationTest, OtherJobsReadTheirFlagsAndCheckTheTargets)
{
    // Registers an Oracle service for CLONE1 for the whole test. CLONE1 is thus a name already
    // taken, even in a row where no service runs, while CLONE7 is free.
    platform::ServiceConfig config;
    config.name = "OracleServiceCLONE1";
    config.binaryPath = "\"C:\\app\\oracle\\bin\\ORACLE.EXE\" CLONE1";
    ASSERT_EQ(platform::serviceControlManager().createService(config), 0u);

    // Target SIDs by image; none: no provisioning options at all.
    using Targets = std::vector<std::pair<std::string, std::string>>;
    // Nests the target SID under the image's SID: the pair ORCL, CLONE7 becomes a collection ORCL
    // that holds databasesid=CLONE7. An empty list gives an empty collection, which the service
    // treats as a job without provisioning options.
    const auto provisioningOf = [](const Targets& targets) {
        NameValueCollection options;
        if (targets.empty())
            return options;
        options.add("standalone", "false");
        for (const auto& [sid, target] : targets) {
            NameValueCollection image;
            image.add("databasesid", target);
            options.addCollection(sid, image);
        }
        return options;
    };
    struct Case {
        const char* name;
        int32_t operation;
        std::string request;
        std::vector<std::string> images;
        Targets targets;
        // The service names reported as running, written in lower case. The target clone1 is
        // refused as well as CLONE1, so the case of the SID does not matter.
        std::set<std::string> running;
        int result;
        std::function<void(const OracleRestoreService&)> check;
        const char* logged;
    };
    // Holds the same ASM node list as asmNodes below, but with nasStaging set. The two rows
    // together show that NAS staging is what keeps the ASM mount off.
    const std::string nasAsm =
        "<restore-init nasStaging=\"true\"><restore-options><restore-option name=\"asmracnodelist\" value=\"n1,n2\"/>"
        "<restore-option name=\"volgroupname\" value=\"vg\"/></restore-options></restore-init>";
    const std::string asmNodes =
        "<restore-init><restore-options><restore-option name=\"asmracnodelist\" value=\"n1,n2\"/></restore-options>"
        "</restore-init>";
    // Three codes tell the failures apart: 5309 for an image without a target SID, 5244 for a
    // target that already exists and 5995 for options without an image. The rows that return 0
    // check a flag, a log line, or just that nothing was refused.
    const std::vector<Case> cases = {
        {"a mount without provisioning options and ASM flags is not checked",
         RestoreService::kOperationMount,
         "<restore-init/>",
         {"ORCL"},
         Targets{},
         {"oracleserviceclone1"},
         0,
         {},
         nullptr},
        {"the second of two images without a target SID",
         RestoreService::kOperationMount,
         "<restore-init/>",
         {"ORCL", "TEST"},
         Targets{{"ORCL", "CLONE7"}},
         {},
         5309,
         {},
         "multiRestore=FALSE"},
        {"a running target instance",
         RestoreService::kOperationMount,
         "<restore-init/>",
         {"ORCL"},
         Targets{{"ORCL", "clone1"}},
         {"oracleserviceclone1"},
         5244,
         {},
         "AppMount instance clone1 already exists"},
        {"a stopped target instance is another's all the same",
         RestoreService::kOperationMount,
         "<restore-init/>",
         {"ORCL"},
         Targets{{"ORCL", "CLONE1"}},
         {},
         5244,
         {},
         "AppMount instance CLONE1 already exists"},
        {"a target no service names",
         RestoreService::kOperationMount,
         "<restore-init/>",
         {"ORCL"},
         Targets{{"ORCL", "CLONE7"}},
         {},
         0,
         {},
         "prepare application for restore completed"},
        {"an out-of-band restore does not ask whether the target runs",
         RestoreService::kOperationRestoreInPlace,
         "<restore-init/>",
         {"ORCL"},
         Targets{{"ORCL", "CLONE1"}},
         {"oracleserviceclone1"},
         0,
         {},
         nullptr},
        {"no image with provisioning options",
         RestoreService::kOperationMount,
         "<restore-init/>",
         {},
         Targets{{"ORCL", "CLONE1"}},
         {},
         5995,
         {},
         "failed to load backup metadata info and causing"},
        {"mulitRestore TRUE is read, multiRestore is not",
         RestoreService::kOperationMount,
         "<restore-init mulitRestore=\"TRUE\" mulitRestoreEnd=\"true\" multiRestoreOpname=\"reprovision\"/>",
         {"ORCL"},
         Targets{},
         {},
         0,
         [](const OracleRestoreService& s) {
             // The attribute is read as mulitRestore, in just that spelling, and TRUE in capitals
             // counts as true. The next row shows that multiRestore has no effect, so changing the
             // spelling on one side alone would lose the flag.
             EXPECT_TRUE(s.isMultiRestore());
             EXPECT_TRUE(s.isMultiRestoreEnd());
             EXPECT_EQ(s.getMultiRestoreOpName(), "reprovision");
         },
         nullptr},
        {"multiRestore spelled right is not read",
         RestoreService::kOperationMount,
         "<restore-init multiRestore=\"true\"/>",
         {"ORCL"},
         Targets{},
         {},
         0,
         [](const OracleRestoreService& s) { EXPECT_FALSE(s.isMultiRestore()); },
         nullptr},
        {"NAS staging keeps the ASM mount clear",
         RestoreService::kOperationMount,
         nasAsm,
         {"ORCL"},
         Targets{},
         {},
         0,
         [](const OracleRestoreService& s) {
             // Both are checked because the request asks for both: the node list alone would make
             // this an ASM mount.
             EXPECT_TRUE(s.isNasStaging());
             EXPECT_FALSE(s.isAsmMount());
         },
         nullptr},
        {"an ASM node list makes an ASM mount",
         RestoreService::kOperationMount,
         asmNodes,
         {"ORCL"},
         Targets{},
         {},
         0,
         [](const OracleRestoreService& s) { EXPECT_TRUE(s.isAsmMount()); },
         nullptr},
        {"ASMSWITCH returns after the SID, without a target SID",
         RestoreService::kOperationMount,
         "<restore-init><restore-options><restore-option name=\"restoretype\" value=\"ASMSWITCH\"/>"
         "</restore-options></restore-init>",
         {"ORCL"},
         Targets{},
         {"oracleserviceclone1"},
         0,
         [](const OracleRestoreService& s) { EXPECT_TRUE(s.isAsmSwitch()); },
         "xSID="},
        {"a rebalance returns after the SID",
         RestoreService::kOperationMount,
         "<restore-init migrateasm=\"YES\"/>",
         {"ORCL"},
         Targets{},
         {},
         0,
         [](const OracleRestoreService& s) { EXPECT_TRUE(s.isAsmRebalance()); },
         "Rebalance = yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so that a message from an earlier job cannot satisfy this row's
        // search.
        log_.clear();
        // Lives for one pass of the loop. The platform holds only its address, so the pointer is
        // reset at the end of the pass, before the manager is destroyed.
        oracle_testing::RunningServices manager(c.running);
        platform::setServiceControlManager(&manager);
        auto restore = service(c.operation, RestoreService::kOutOfBand, c.request, c.images);
        // Must come before prepare, which decides from these options whether the targets are
        // checked at all.
        restore->setProvisioningOptions(provisioningOf(c.targets));
        EXPECT_EQ(prepare(*restore), c.result);
        if (c.check)
            c.check(*restore);
        if (c.logged)
            EXPECT_NE(log_.text().find(c.logged), std::string::npos) << log_.text();
        EXPECT_TRUE(restore->stopped.empty());
        platform::setServiceControlManager(nullptr);
    }
    // None of these jobs touched the database.
    EXPECT_EQ(status(), "OPEN");
    // The database's status alone could hide a shutdown followed by a start, so the record is
    // searched for the command as well.
    EXPECT_EQ(record().find("shutdown"), std::string::npos);
}

} // namespace
