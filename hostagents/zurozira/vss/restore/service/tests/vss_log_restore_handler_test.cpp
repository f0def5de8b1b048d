// The SQL Server log roll-forward of restored and mounted databases, over the fake SQL Server service.
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"
#include "hostagents/zurozira/vss/restore/service/testing/restore_fakes.h"
#include "hostagents/zurozira/vss/restore/service/testing/seven_services.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using restore_testing::applicationXml;
using sqlserver_testing::FakeSqlAppService;

// The time zone cases state their expected values as this moment plus or minus whole offsets in
// seconds, so the arithmetic can be read in the tables.
constexpr int64_t kMarchFirst = 1709287200; // 2024-03-01 10:00:00 UTC
// Read as local time five hours behind UTC with daylight saving on, this point is 14:00 UTC: 18000
// seconds are added for the zone and 3600 taken off for the saving hour.
const std::string kHostMetadata = "<restore><hostObjectMetadata><backupHost hostName=\"srv\" consistencyPoint=\"2024-03-01 "
                                  "10:00:00\" timeZone=\"GMT-0500\" isdst=\"True\"/></hostObjectMetadata></restore>";

// Builds a real restore service and log handler over a recording requestor and a fake SQL Server
// service. Tests set options on service_, run a handler, and read from record_ what reached SQL
// Server. The tables call makeService for each case so that nothing carries over, except the
// captured log, which grows through the whole test.
class VssLogRestoreHandlerTest : public ::testing::Test {
protected:
    VssLogRestoreHandlerTest() { makeService(RestoreService::kOperationRestoreInPlace); }

    // A job over Sales and Payroll (its writer name in small letters) and the file system E:\, under log model 2
    // with the host metadata above and one mounted log volume.
    void makeService(int type)
    {
        auto requestor = std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
        // The plain pointer is taken before the service becomes the owner. It is good only while
        // this service_ lives, so a handler made before a new makeService call must not be used
        // after it.
        requestor_ = requestor.get();
        service_ = std::make_unique<VssRestoreService>(nullptr, &session_, std::move(requestor));
        service_->setOperationType(type);
        ExecutionResult result;
        // The two spellings of the SQL Server writer let the tests show that databases are chosen
        // without regard to letter case, and the file system entry that other types are not
        // replayed.
        service_->initializeRestoreTargets(result,
                                           "<applications>" + applicationXml("Sales", "SqlServerWriter") +
                                               applicationXml("E:\\", "FileSystem") +
                                               applicationXml("Payroll", "sqlserverwriter") + "</applications>",
                                           {}, {});
        service_->setLogModel(2);
        service_->setBackupMetadata(kHostMetadata);
        logVolumes({"<vol mountedmountpoint=\"L:\\logs\" mountedvolumeid=\"vol7\"/>"});
        // The record is emptied and the fake replaced together, so replays, set failures and
        // mounted names of an earlier case cannot leak into the next. A test must therefore set
        // its failures after makeService.
        record_ = FakeSqlAppService::Record();
        sql_ = std::make_shared<FakeSqlAppService>(record_);
    }
    void logVolumes(std::vector<std::string> entries) { service_->setLogMountMapVolumes(entries); }
    std::unique_ptr<VssLogRestoreHandler> handler(bool enabled = true)
    {
        auto made = std::make_unique<VssLogRestoreHandler>(requestor_, service_.get(),
                                                           VssRestoreHandler::AppServiceList{sql_});
        // The switch has to be turned on here because the handler that the service itself hands
        // out under log model 2 has it off, as the first test shows.
        made->setLogReplayEnabled(enabled);
        return made;
    }
    int replayInPlace() { return handler()->syncLiveVolumesFromStagingVolumes(result_); }
    // The names keep the order in which the databases were replayed, so comparing the list checks
    // order and count as well.
    std::vector<std::string> replayed() const
    {
        std::vector<std::string> names;
        for (const auto& replay : record_.replays)
            names.push_back(replay.database);
        return names;
    }
    void provisioning(std::initializer_list<std::pair<const char*, std::string>> values)
    {
        NameValueCollection options;
        for (const auto& [name, value] : values)
            options.add(name, value);
        service_->setProvisioningOptions(options);
    }
    // Searches everything logged since the test began, so a match does not tell which case of a
    // table wrote it.
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    // Members are destroyed in reverse order, so the service, declared after the journal and the
    // session it points to, goes before them. Keep that order when adding members.
    core_testing::TempPlatformRoot root_{"vss-log-restore"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    SessionContext session_;
    restore_testing::RecordingRestoreRequestor* requestor_ = nullptr;
    std::unique_ptr<VssRestoreService> service_;
    FakeSqlAppService::Record record_;
    std::shared_ptr<FakeSqlAppService> sql_;
    ExecutionResult result_;
};

TEST_F(VssLogRestoreHandlerTest, TheFactorysHandlerUnderLogModelTwoDoesNothing)
{
    for (int type : {RestoreService::kOperationMount, RestoreService::kOperationRestoreInPlace}) {
        SCOPED_TRACE(type);
        makeService(type);
        // Recovery time and recover are given in full for both operation types, so the zeros below
        // come from the disabled replay and not from a missing option.
        service_->setPolicyOptions("quorlin#true|quorlintype#log");
        service_->setRestoreOptions("recover#yes|recoverytime#1700000000000");
        provisioning({{"recover", "true"}});
        // The cast proves that the service chose the log handler; a different handler would give
        // null and end the test here.
        auto made = std::dynamic_pointer_cast<VssLogRestoreHandler>(service_->getRestoreHandler());
        ASSERT_TRUE(made);
        EXPECT_FALSE(made->getLogReplayEnabled());
        bool rescan = false;
        EXPECT_EQ(0, made->validateApplications(result_));
        EXPECT_EQ(0, made->prepareApplicationsForMount(result_, {}, {}));
        EXPECT_EQ(0, made->prepareMappedVolumes(result_, rescan));
        EXPECT_EQ(0, made->mountMappedApplications(result_, service_->getMountedApplicationMap()));
        EXPECT_EQ(0, made->syncLiveVolumesFromStagingVolumes(result_));
        EXPECT_EQ(0, made->postProcessApplications(result_));
        EXPECT_EQ(0, made->unmountMappedApplications(result_));
        EXPECT_TRUE(service_->getMountedApplicationMap().empty());
    }
}

// The in-place replay: the restore options' credentials, recovery time and "recover", which reads "yes".
TEST_F(VssLogRestoreHandlerTest, TheInPlaceReplayFollowsTheRestoreOptions)
{
    // The recovery time comes in milliseconds and is passed on in whole seconds, the rest cut off:
    // 1700000000999 becomes 1700000000. Without one, the replay is skipped and succeeds, while one
    // that is not a decimal number fails. The availability group is called only when recover reads
    // "yes", and its call names all three applications, the file system included.
    const struct {
        const char* name;
        std::string options;
        int code;
        std::vector<std::string> replayed;
        int64_t recoveryTime;
        bool recover;
        std::vector<std::string> groupCalls;
    } cases[] = {
        {"no recovery time", "recover#yes|username#dom\\sql", 0, {}, 0, false, {}},
        {"recover", "recover#YES|recoverytime#1700000000999", 0, {"Sales", "Payroll"}, 1700000000, true,
         {"+ Sales E:\\ Payroll"}},
        {"true is not yes", "recover#true|recoverytime#1700000000999", 0, {"Sales", "Payroll"}, 1700000000, false,
         {}},
        {"1 is not yes", "recover#1|recoverytime#1700000000999", 0, {"Sales", "Payroll"}, 1700000000, false, {}},
        {"a leading 0 is decimal", "recoverytime#01700000000000", 0, {"Sales", "Payroll"}, 1700000000, false, {}},
        {"not a number", "recoverytime#0x65535", VssLogRestoreHandler::kLogReplayFailed, {}, 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeService(RestoreService::kOperationRestoreInPlace);
        service_->setRestoreOptions(c.options);
        EXPECT_EQ(c.code, replayInPlace());
        // Checked before the loop, which would pass silently over an empty record.
        EXPECT_EQ(c.replayed, replayed());
        for (const auto& replay : record_.replays) {
            EXPECT_EQ(c.recoveryTime, replay.recoveryTime);
            EXPECT_EQ(c.recover, replay.recover);
            EXPECT_EQ(std::vector<std::string>{"L:\\logs"}, replay.logVolumes);
            // An in-place restore keeps the database names, so there is no mapping from mounted to
            // original names as a mount has.
            EXPECT_TRUE(replay.databaseMap.empty());
        }
        EXPECT_EQ(c.groupCalls, record_.availabilityGroupCalls);
    }
}

TEST_F(VssLogRestoreHandlerTest, CredentialsReachSqlServerWithThePasswordDecrypted)
{
    // The password travels encrypted in the options, as the handler expects it. The recovery time
    // matters only by being there, since without one no replay would take place and no credentials
    // be passed.
    service_->setRestoreOptions("username#dom\\sql|password#" + encryptString("s3cret") + "|recoverytime#1000");
    EXPECT_EQ(0, replayInPlace());
    ASSERT_EQ(2u, record_.replays.size());
    EXPECT_EQ("dom\\sql", record_.replays[0].userName);
    EXPECT_EQ("s3cret", record_.replays[0].password);
}

TEST_F(VssLogRestoreHandlerTest, TheFirstFailureStopsTheRollForwardWithSqlServersText)
{
    // The failing database is itself recorded, so {"Sales"} means that Payroll was never tried.
    // The group is asked after the databases, which is why both appear in the second case.
    const struct {
        const char* name;
        std::vector<std::string> failing;
        int groupAnswer;
        std::vector<std::string> replayed;
        std::string message;
    } cases[] = {
        {"a database fails", {"Sales"}, 0, {"Sales"}, "RESTORE LOG failed"},
        {"the availability group refuses", {}, 1, {"Sales", "Payroll"}, "The availability group refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeService(RestoreService::kOperationRestoreInPlace);
        // Recover must be "yes" here, or the availability group would not be called and the second
        // case could not fail.
        service_->setRestoreOptions("recover#yes|recoverytime#1700000000000");
        sql_->failingReplays = c.failing;
        sql_->availabilityGroupAnswer = c.groupAnswer;
        EXPECT_EQ(VssLogRestoreHandler::kLogReplayFailed, replayInPlace());
        EXPECT_EQ(c.replayed, replayed());
        EXPECT_NE(std::string::npos, service_->getErrorMsg().find(c.message));
    }
    EXPECT_TRUE(logged("Failed to restore transaction log for database Sales"));
}

// The appliance's log mount map names the log volumes; an entry without a mount point fails before any database.
TEST_F(VssLogRestoreHandlerTest, TheLogMountMapGivesTheLogVolumes)
{
    // An empty map is no error: the replay runs without log volumes. The entry "b" follows a good
    // one and still no database is replayed, so the whole map is read first. A missing volume id,
    // as on M:\, does no harm.
    const struct {
        const char* name;
        std::vector<std::string> entries;
        bool replays;
        std::vector<std::string> volumes;
    } cases[] = {
        {"empty map", {}, true, {}},
        {"two volumes",
         {"<vol mountedmountpoint=\"L:\\\" mountedvolumeid=\"a\"/>", "<vol mountedmountpoint=\"M:\\\"/>"},
         true,
         {"L:\\", "M:\\"}},
        {"no mount point", {"<vol mountedmountpoint=\"L:\\\"/>", "<vol mountedvolumeid=\"b\"/>"}, false, {}},
        {"empty entry", {""}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeService(RestoreService::kOperationRestoreInPlace);
        service_->setRestoreOptions("recoverytime#1700000000000");
        logVolumes(c.entries);
        EXPECT_EQ(c.replays ? 0 : VssLogRestoreHandler::kLogReplayFailed, replayInPlace());
        // Stops the test on a wrong count, since the next lines index the first replay.
        ASSERT_EQ(c.replays ? 2u : 0u, record_.replays.size());
        if (c.replays) {
            EXPECT_EQ(c.volumes, record_.replays[0].logVolumes);
        }
    }
    EXPECT_TRUE(logged("Failed to find the mounted transcation log volumes"));
    EXPECT_TRUE(logged("getMountedLogVolumes - found log volume a mounted at L:\\"));
}

TEST_F(VssLogRestoreHandlerTest, TheConsistencyPointIsTheBackupHostsLocalTimeInUtc)
{
    // UTC is the local time minus the zone's offset, less another hour under daylight saving. For
    // GMT+0530 that takes off 19800 seconds. A sign other than plus or minus and a zone too short
    // for hours and minutes both count as offset zero, so "GMT+05" loses only the saving hour. A
    // non-digit in the offset fails, and fractions of a second are dropped.
    const struct {
        const char* point;
        const char* zone;
        bool isdst;
        bool reads;
        int64_t seconds;
    } cases[] = {
        {"2024-03-01 10:00:00", "GMT-0500", true, true, kMarchFirst + 18000 - 3600},
        {"2024-03-01 10:00:00", "GMT-0500", false, true, kMarchFirst + 18000},
        {"2024-03-01 10:00:00", "GMT+0530", false, true, kMarchFirst - 19800},
        {"2024-03-01 10:00:00.750", "GMT*0530", false, true, kMarchFirst},
        {"2024-03-01 10:00:00", "GMT+05", true, true, kMarchFirst - 3600},
        {"2024-03-01 10:00:00", "GMT-05x0", false, false, 0},
        {"yesterday", "GMT-0500", false, false, 0},
        {"", "", false, false, 0},
    };
    auto made = handler();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.zone);
        int64_t seconds = -1;
        EXPECT_EQ(c.reads, made->computeConsistencyPointTime(c.point, c.zone, c.isdst, seconds));
        if (c.reads) {
            EXPECT_EQ(c.seconds, seconds);
        }
    }
    // The handler made earlier follows the change, as it asks the service for the log model at
    // each call. Under model 1 the unreadable point is not looked at, and the answer is true with
    // time 0.
    service_->setLogModel(1);
    int64_t seconds = -1;
    EXPECT_TRUE(made->computeConsistencyPointTime("yesterday", "GMT-0500", true, seconds));
    EXPECT_EQ(0, seconds);
}

// The roll-forward passes the host metadata's time; without a consistency point that reads, nothing is replayed
// under log model 2 (it would replay from a wrong time), while log model 1 does not use it.
TEST_F(VssLogRestoreHandlerTest, TheHostMetadataGivesTheConsistencyPoint)
{
    // Only "true", in any letter case, turns daylight saving on; "yes" reads as off, so the
    // expected time keeps the full 18000 seconds. A host element that is missing fails like
    // missing metadata.
    const struct {
        const char* name;
        int32_t logModel;
        std::string metadata;
        int code;
        int64_t consistencyPoint;
        std::string timeZone;
        bool isdst;
    } cases[] = {
        {"model 2", 2, kHostMetadata, 0, kMarchFirst + 18000 - 3600, "GMT-0500", true},
        {"isdst in any letter case", 2,
         "<r><hostObjectMetadata><backupHost consistencyPoint=\"2024-03-01 10:00:00\" timeZone=\"GMT-0500\" "
         "isdst=\"true\"/></hostObjectMetadata></r>",
         0, kMarchFirst + 18000 - 3600, "GMT-0500", true},
        {"isdst neither true nor false", 2,
         "<r><hostObjectMetadata><backupHost consistencyPoint=\"2024-03-01 10:00:00\" timeZone=\"GMT-0500\" "
         "isdst=\"yes\"/></hostObjectMetadata></r>",
         0, kMarchFirst + 18000, "GMT-0500", false},
        {"no metadata", 2, "", VssLogRestoreHandler::kLogReplayFailed, 0, "", false},
        {"no backupHost", 2, "<r><hostObjectMetadata/></r>", VssLogRestoreHandler::kLogReplayFailed, 0, "", false},
        {"model 1 without metadata", 1, "", 0, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeService(RestoreService::kOperationRestoreInPlace);
        service_->setLogModel(c.logModel);
        service_->setBackupMetadata(c.metadata);
        service_->setRestoreOptions("recoverytime#1700000000000");
        EXPECT_EQ(c.code, replayInPlace());
        // The failing cases must leave no replay at all, and skip the checks below, which index
        // the first one.
        if (c.code != 0) {
            EXPECT_TRUE(record_.replays.empty());
            EXPECT_NE(std::string::npos, service_->getErrorMsg().find("does not read as a time"));
            continue;
        }
        ASSERT_EQ(2u, record_.replays.size());
        EXPECT_EQ(c.consistencyPoint, record_.replays[0].consistencyPointTime);
        EXPECT_EQ(c.timeZone, record_.replays[0].timeZone);
        EXPECT_EQ(c.isdst, record_.replays[0].isdst);
        // Model 1 drops the consistency point but still passes the mounted log volume on.
        if (c.logModel == 1) {
            EXPECT_EQ(1u, record_.replays[0].logVolumes.size());
        }
    }
}

// A mount rolls the mounted databases forward with the provisioning options, whose "recover" reads "true".
TEST_F(VssLogRestoreHandlerTest, AMountRollsTheMountedDatabasesForward)
{
    // The opposite of the in-place table, where "yes" recovers and "true" does not: the two option
    // sets spell the same choice differently.
    const struct {
        const char* recover;
        bool recovered;
    } cases[] = {{"True", true}, {"yes", false}, {"1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recover);
        makeService(RestoreService::kOperationMount);
        // The recovery time is still taken from the restore options, even for a mount; only
        // recover and the credentials come from the provisioning options.
        service_->setRestoreOptions("recoverytime#1700000000000");
        sql_->mountedNames = {{"Sales", "Sales_mount"}, {"Payroll", "Payroll_mount"}};
        provisioning({{"recover", c.recover}, {"username", "dom\\sql"}, {"password", encryptString("pw")}});
        RestoreService::MountedApplicationMap mounted;
        EXPECT_EQ(0, handler()->mountMappedApplications(result_, mounted));
        // The mounted databases are replayed in the order of the job, Sales before Payroll, and
        // not sorted by name.
        EXPECT_EQ((std::vector<std::string>{"Sales_mount", "Payroll_mount"}), replayed());
        ASSERT_EQ(2u, record_.replays.size());
        const auto& first = record_.replays[0];
        EXPECT_EQ(c.recovered, first.recover);
        EXPECT_EQ("dom\\sql", first.userName);
        EXPECT_EQ("pw", first.password);
        // The map leads from each mounted name back to its original databases, and the first
        // replay already carries the entries of both.
        EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"Sales_mount", {"Sales"}},
                                                                   {"Payroll_mount", {"Payroll"}}}),
                  first.databaseMap);
        EXPECT_EQ(2u, mounted.size());
        // A mount does not call the availability group, not even in the case that recovers.
        EXPECT_TRUE(record_.availabilityGroupCalls.empty());
    }
}

TEST_F(VssLogRestoreHandlerTest, AMountWithoutWhatItNeedsFailsOrSkips)
{
    // The steps below share one service and one record and build on each other, so their order
    // matters.
    makeService(RestoreService::kOperationMount);
    service_->setRestoreOptions("recoverytime#1700000000000");
    RestoreService::MountedApplicationMap mounted;

    // No provisioning options: no application-aware mount, nothing to roll forward.
    EXPECT_EQ(0, handler()->mountMappedApplications(result_, mounted));
    EXPECT_TRUE(logged("No provisioning options are specified. Skipping log restore"));

    // None of the databases on the image.
    provisioning({{"recover", "true"}});
    // The fake has no mounted names yet, so it mounts neither database, and a mount that finds
    // none is a failure and not a skip.
    EXPECT_EQ(VssRestoreHandler::kPrepareForMountFailed, handler()->mountMappedApplications(result_, mounted));

    // A failed database.
    sql_->mountedNames = {{"Sales", "Sales_mount"}};
    sql_->failingReplays = {"Sales_mount"};
    EXPECT_EQ(VssRestoreHandler::kPrepareForMountFailed, handler()->mountMappedApplications(result_, mounted));

    // Not a mount, or the replay disabled.
    EXPECT_EQ(0, handler(false)->mountMappedApplications(result_, mounted));
    service_->setOperationType(RestoreService::kOperationRestoreInPlace);
    EXPECT_EQ(0, handler()->mountMappedApplications(result_, mounted));
    // The one replay is the failed Sales_mount from above, which shows that neither of the two
    // skipped calls reached SQL Server.
    EXPECT_EQ(1u, record_.replays.size());

    // Without the SQL Server service.
    service_->setOperationType(RestoreService::kOperationMount);
    VssLogRestoreHandler none(requestor_, service_.get(), VssRestoreHandler::AppServiceList{});
    none.setLogReplayEnabled(true);
    // The same missing service is reported with a different code by each entry point: the mount's
    // own failure code here, the log replay's in the next call.
    EXPECT_EQ(VssRestoreHandler::kPrepareForMountFailed, none.mountMappedApplications(result_, mounted));
    EXPECT_EQ(VssLogRestoreHandler::kLogReplayFailed, none.syncLiveVolumesFromStagingVolumes(result_));
    EXPECT_TRUE(logged("Application service for SQL Server not found. Aborting log backup"));
}

// Under log model 2 the regular handler's in-place post-processing replays the logs through a temporary log
// handler over its own services.
TEST_F(VssLogRestoreHandlerTest, TheRegularHandlerReplaysAfterAnInPlaceRestore)
{
    // The recovery time is what starts the replay; the fixture already supplies the in-place
    // operation and log model 2.
    service_->setRestoreOptions("recoverytime#1700000000000");
    VssIBAppRestoreHandler regular(requestor_, service_.get(), VssRestoreHandler::AppServiceList{sql_});
    // No switch is set on this handler, so the temporary log handler it creates must have the
    // replay turned on by the regular one.
    EXPECT_EQ(0, regular.postProcessApplications(result_));
    EXPECT_EQ((std::vector<std::string>{"Sales", "Payroll"}), replayed());
}

} // namespace
