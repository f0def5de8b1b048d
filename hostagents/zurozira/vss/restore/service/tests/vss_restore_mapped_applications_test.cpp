// The restore handler's mount and unmount of a mapped image's applications, over recording application services.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/restore/service/testing/restore_fakes.h"
#include "hostagents/zurozira/vss/restore/service/testing/seven_services.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using restore_testing::applicationXml;
using restore_testing::concat;
using restore_testing::each;
using restore_testing::kLabels;
using restore_testing::kWriters;

// Checks which calls the restore handler makes to its application services when a mapped image's
// applications are mounted, renamed, given their logins and unmounted. The fakes write their calls
// to one shared journal under their own label, so a test can compare the order of calls across
// services and make one call fail by its exact text. Handlers are short-lived; the service keeps
// what must outlast them, such as the operation type, the options, the error message and the map
// of mounted applications. Tests clear journal, message and map between cases where leftovers
// would blur the result.
class VssRestoreMappedApplicationsTest : public ::testing::Test {
protected:
    VssRestoreMappedApplicationsTest()
    {
        session_.setJobName("Job_42");
        // The order of the labels matters: the handler works through the services in list order,
        // and the tests pick fakes by index, 0 for SQL Server and 4 for the file system.
        for (size_t i = 0; i < std::size(kLabels); ++i)
            fakes_.push_back(std::make_shared<restore_testing::RecordingAppService>(journal_, kLabels[i], kWriters[i]));
        // The SQL Server service attaches Sales as Sales_mount, the file-system service names E:\ after F:\mnt\.
        fakes_[0]->mounts = {{"Sales", "Sales_mount"}};
        fakes_[4]->mounts = {{"E:\\", "F:\\mnt\\"}};
        makeService(true);
    }

    // A mount of the file system E:\ and, with sql, the database Sales.
    void makeService(bool sql)
    {
        // The service takes ownership of the requestor, so the raw pointer is saved before the
        // move. It is valid only as long as the current service_, and a further call of
        // makeService replaces both.
        auto requestor = std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
        requestor_ = requestor.get();
        service_ = std::make_unique<VssRestoreService>(nullptr, &session_, std::move(requestor));
        service_->setOperationType(RestoreService::kOperationMount);
        ExecutionResult result;
        service_->initializeRestoreTargets(result,
                                           "<applications>" + (sql ? applicationXml("Sales", "SqlServerWriter") : "") +
                                               applicationXml("E:\\", "FileSystem") + "</applications>",
                                           {}, {});
        // The set is shared between the fixture and the service, so a test can still change its
        // metadata after the service is built. This one set is what the unmount expectations count
        // as sets=1.
        set_ = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "s1");
        service_->getVolumeSets().push_back(set_);
    }

    // Builds a new handler over the same fakes on each call. A mount and the unmount after it
    // therefore share state only through the service and the fakes, not through the handler.
    std::unique_ptr<VssRestoreHandler> handler()
    {
        VssRestoreHandler::AppServiceList services(fakes_.begin(), fakes_.end());
        return std::make_unique<VssIBAppRestoreHandler>(requestor_, service_.get(), services);
    }
    void provisioning(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        NameValueCollection options;
        for (const auto& [name, value] : values)
            options.add(name, value);
        service_->setProvisioningOptions(options);
    }
    // Searches everything captured since the test began. Nothing clears the capture between cases,
    // so a match does not prove that the current case logged the text.
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }
    // Passes the service's own map to be filled, which is where mountedNames() and a later unmount
    // find the mounted applications.
    int mount() { return handler()->mountMappedApplications(result_, service_->getMountedApplicationMap()); }
    // The mounted names the map holds, each with the name of the application it stands for.
    std::map<std::string, std::string> mountedNames()
    {
        // An entry links two application objects; reducing them to names makes the map comparable
        // with literals. Two mounted applications of the same name would show up as one.
        std::map<std::string, std::string> names;
        for (const auto& [mounted, backedUp] : service_->getMountedApplicationMap())
            names[mounted->getName()] = backedUp->getName();
        return names;
    }

    core_testing::TempPlatformRoot root_{"vss-restore-mapped"};
    core_testing::LogCapture capture_;
    core_testing::CallJournal journal_;
    SessionContext session_;
    restore_testing::RecordingRestoreRequestor* requestor_ = nullptr;
    std::unique_ptr<VssRestoreService> service_;
    std::shared_ptr<FakeRestoreVolumeSet> set_;
    std::vector<std::shared_ptr<restore_testing::RecordingAppService>> fakes_;
    ExecutionResult result_;
};

TEST_F(VssRestoreMappedApplicationsTest, OnlyTheirRestoreTypesAndProvisionedMountsAreWorkedOn)
{
    provisioning({{"recover", "true"}});
    struct Case {
        int type;
        bool mounts;
        bool unmounts;
    };
    // Type 2 skips the mount but runs the unmount, and types 3 to 5 skip both. A skipped call
    // still returns 0, so only the journal tells the cases apart.
    for (const Case& c : {Case{2, false, true}, Case{3, false, false}, Case{4, false, false}, Case{5, false, false}}) {
        SCOPED_TRACE(c.type);
        journal_.clear();
        service_->setOperationType(c.type);
        EXPECT_EQ(mount(), 0);
        // The SQL Server fake's line stands for the whole round of services. The prefix cannot
        // match an unmount line, because the method name follows the label directly.
        EXPECT_EQ(journal_.callsStartingWith("sql mount").size(), c.mounts ? 1u : 0u);
        EXPECT_EQ(handler()->unmountMappedApplications(result_), 0);
        EXPECT_EQ(journal_.callsStartingWith("sql unmount").size(), c.unmounts ? 1u : 0u);
    }

    // Without provisioning options an image is mapped without its applications.
    journal_.clear();
    service_->setProvisioningOptions(NameValueCollection());
    // Type 2, which did unmount above, now makes no call either, and the skip still counts as
    // success.
    for (int type : {1, 2}) {
        service_->setOperationType(type);
        EXPECT_EQ(mount(), 0);
        EXPECT_EQ(handler()->unmountMappedApplications(result_), 0);
    }
    EXPECT_TRUE(journal_.calls().empty());
    EXPECT_TRUE(logged("VssRestoreHandler::mountMappedApplications - No provisioning options specified. Skipping app "
                       "aware mount"));
    EXPECT_TRUE(logged("VssRestoreHandler::unmountMappedApplications - No provisioning options specified. Skipping "
                       "app tear down"));
}

TEST_F(VssRestoreMappedApplicationsTest, RecoverRecoveryTimeAndLogModelDecideTheRollForwardAndTheReplayFlag)
{
    struct Case {
        const char* name;
        const char* recover; // nullptr: no such option
        const char* restoreOptions;
        int logModel;
        bool sqlDatabase; // the restore holds a SQL Server database
        int expected;
        bool recoverPassed;
        bool logReplayed;
    };
    // The services get recover=1 only when the option is true, in either letter case, and no
    // recovery time is given. The replay flag needs log model 2 together with either that
    // recover=1 or a restore without a SQL Server database, so the last row sets it although
    // recover is 0.
    const Case cases[] = {
        {"recover in any case", "TRUE", "", 1, true, 0, true, false},
        {"a recovery time leaves the databases unrecovered", "TRUE", "recoverytime#1700000000", 1, true, 0, false,
         false},
        {"not recovering", "false", "", 1, true, 0, false, false},
        // Under log model 2 a recovery time rolls the logs forward, which no SQL Server service does here.
        {"roll-forward", "true", "a#1|recoverytime#1700000000", 2, true, 5240, false, false},
        {"model 2 with recovered databases", "true", "", 2, true, 0, true, true},
        {"model 2 with unrecovered databases", nullptr, "", 2, true, 0, false, false},
        {"model 2 without databases", nullptr, "", 2, false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        // A new service for each case keeps the log model, the replay flag and the mounted
        // applications of the previous row out of this one.
        makeService(c.sqlDatabase);
        service_->setLogModel(c.logModel);
        service_->setRestoreOptions(c.restoreOptions);
        // A row without the recover option still sets another one, because a mount with no
        // provisioning options at all is skipped and would leave the journal empty.
        if (c.recover)
            provisioning({{"recover", c.recover}});
        else
            provisioning({{"dbname", "Sales2"}});
        EXPECT_EQ(mount(), c.expected);
        const std::string recover = std::string("mountMappedApplications recover=") + (c.recoverPassed ? "1" : "0");
        std::vector<std::string> calls = each(recover);
        if (c.expected != 0) {
            // The mounted applications were taken down again, by every service.
            const std::string mounted = c.sqlDatabase ? "unmountMappedApplications [F:\\mnt\\,Sales_mount] sets=0"
                                                      : "unmountMappedApplications [F:\\mnt\\] sets=0";
            auto takeDown = each(mounted);
            calls.insert(calls.end(), takeDown.begin(), takeDown.end());
        }
        // Comparing the full list also fixes the order: the mount round is complete before the
        // first take-down call.
        EXPECT_EQ(journal_.calls(), calls);
        EXPECT_EQ(service_->getLogReplayed(), c.logReplayed);
    }
    EXPECT_TRUE(logged("Application service for SQL Server not found. Aborting log backup"));
}

TEST_F(VssRestoreMappedApplicationsTest, RenameAndUserLoginsFollowTheirOptions)
{
    struct Case {
        const char* rename;
        const char* logins;
        bool renames;
        bool restoresLogins;
    };
    // The rename option is accepted in mixed case, while the logins need the exact text "true".
    // The first row therefore renames without restoring logins, and the third does the reverse.
    const Case cases[] = {
        {"True", "True", true, false}, // "userlogins" is compared exactly
        {"TRUE", "true", true, true},
        {"no", "true", false, true},
        {"", "yes", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rename) + "/" + c.logins);
        journal_.clear();
        provisioning({{"renamedatabasefiles", c.rename}, {"userlogins", c.logins}});
        EXPECT_EQ(mount(), 0);
        // No recover option is given here, so the services see recover=0. A step goes through all
        // services before the next one begins: the second row expects a full round of mounts, then
        // one of renames, then one of logins.
        std::vector<std::string> calls = each("mountMappedApplications recover=0");
        if (c.renames)
            calls = concat({calls, each("renameSqlDatabaseFiles job=Job_42")});
        if (c.restoresLogins)
            calls = concat({calls, each("restoreSqlSecurities job=Job_42")});
        EXPECT_EQ(journal_.calls(), calls);
    }
}

TEST_F(VssRestoreMappedApplicationsTest, AFailedStepAfterTheMountTakesEveryMountedApplicationDown)
{
    struct Case {
        const char* failing;
        int expected;
        const char* warning;
        const char* cleanup;
    };
    // The result is the code of the failed step, 5635 for the rename and 5270 for the logins, not
    // the 1 that the fake returns. The log texts are matched character by character, including the
    // double space in the first warning.
    const Case cases[] = {
        {"exch renameSqlDatabaseFiles job=Job_42", 5635,
         "mountMappedApplications - Failed to rename  sql database files",
         "mountMappedApplications - while cleanup unmountMappedApplications failed 7"},
        {"shp restoreSqlSecurities job=Job_42", 5270,
         "mountMappedApplications - Failed to restore user logins of the applications",
         "VssRestoreHandler::mountMappedApplications - while cleanup unmountMappedApplications failed 7"},
    };
    // With both options on, the first case also shows that a failed rename keeps the logins step
    // from starting, and the second that the logins run only after a complete rename round.
    provisioning({{"renamedatabasefiles", "true"}, {"userlogins", "true"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        journal_.clear();
        service_->clearErrorMsg();
        service_->getMountedApplicationMap().clear();
        journal_.failWith(c.failing, 1);
        // The take-down fails in the first service and still goes on through the others.
        const std::string takeDown = "unmountMappedApplications [F:\\mnt\\,Sales_mount] sets=0";
        // The 7 appears only in the cleanup warning; it does not replace the result of the mount.
        journal_.failWith("sql " + takeDown, 7);
        EXPECT_EQ(mount(), c.expected);
        std::vector<std::string> calls = journal_.calls();
        const size_t failed = std::find(calls.begin(), calls.end(), c.failing) - calls.begin();
        // If the failing call is missing, the index equals the size, and the range built below
        // would start past the end of the vector.
        ASSERT_LT(failed, calls.size());
        // Nothing but the take-down may follow the failing call: no later service gets the failed
        // step. The take-down itself reaches all services although the first one fails.
        EXPECT_EQ(std::vector<std::string>(calls.begin() + failed + 1, calls.end()), each(takeDown));
        EXPECT_TRUE(logged(c.warning));
        EXPECT_TRUE(logged(c.cleanup)) << capture_.text();
        const std::string failing = c.failing;
        // The expected text is the label before the first space, so the first case gives "exch
        // failed". The message of the failed step survives the later failure of the SQL Server
        // take-down.
        EXPECT_EQ(service_->getErrorMsg(), failing.substr(0, failing.find(' ')) + " failed");
        // Code 0 lets these calls succeed again. A rename failure left over from the first case
        // would stop the second before it reached the logins.
        journal_.failWith(c.failing, 0);
        journal_.failWith("sql " + takeDown, 0);
    }
}

TEST_F(VssRestoreMappedApplicationsTest, AFailedMountIsReportedAndLeftToTheUnmount)
{
    provisioning({{"recover", "true"}, {"renamedatabasefiles", "true"}});
    struct Case {
        int code;
        int expected;
    };
    // The codes -1 and 1 both come back as 5241, the mount step's own code, while 5243 is passed
    // on unchanged.
    for (const Case& c : {Case{-1, 5241}, Case{1, 5241}, Case{5243, 5243}}) {
        SCOPED_TRACE(c.code);
        journal_.clear();
        service_->clearErrorMsg();
        service_->getMountedApplicationMap().clear();
        journal_.failWith("hyperv mountMappedApplications recover=1", c.code);
        EXPECT_EQ(mount(), c.expected);
        // The round ends at the fourth service, the one that failed. The file-system service at
        // index 4 is not asked, no rename follows although it is switched on, and no take-down
        // runs.
        EXPECT_EQ(journal_.calls(), each("mountMappedApplications recover=1", 4));
        EXPECT_EQ(service_->getErrorMsg(), "hyperv failed");
        // What the SQL Server service mounted stays for the job's unmount.
        EXPECT_EQ(mountedNames(), (std::map<std::string, std::string>{{"Sales_mount", "Sales"}}));
    }
}

TEST_F(VssRestoreMappedApplicationsTest, AMountJobsUnmountTakesDownOnlyItsDatabases)
{
    provisioning({{"recover", "true"}});
    ASSERT_EQ(mount(), 0);
    ASSERT_EQ(mountedNames(), (std::map<std::string, std::string>{{"Sales_mount", "Sales"}, {"F:\\mnt\\", "E:\\"}}));
    journal_.clear();
    EXPECT_EQ(handler()->unmountMappedApplications(result_), 0);
    EXPECT_EQ(journal_.calls(), each("unmountMappedApplications [Sales_mount] sets=1"));
    EXPECT_TRUE(logged("Found 1 application for unmounting"));

    // Nothing mounted: every service is still asked.
    journal_.clear();
    service_->getMountedApplicationMap().clear();
    EXPECT_EQ(handler()->unmountMappedApplications(result_), 0);
    EXPECT_EQ(journal_.calls(), each("unmountMappedApplications [] sets=1"));
    EXPECT_TRUE(logged("Found 0 application for unmounting"));

    struct Case {
        int code;
        int expected;
    };
    // As with the mount, -1 and 1 turn into the step's own code, here 5242, and 5243 passes as it
    // is.
    for (const Case& c : {Case{-1, 5242}, Case{1, 5242}, Case{5243, 5243}}) {
        journal_.clear();
        service_->clearErrorMsg();
        journal_.failWith("exch unmountMappedApplications [] sets=1", c.code);
        EXPECT_EQ(handler()->unmountMappedApplications(result_), c.expected);
        // The round stops at the failing third service. This differs from the take-down inside a
        // failed mount, which goes on through the remaining services.
        EXPECT_EQ(journal_.calls(), each("unmountMappedApplications [] sets=1", 3));
        EXPECT_EQ(service_->getErrorMsg(), "exch failed");
    }
}

TEST_F(VssRestoreMappedApplicationsTest, AnUnmountJobPassesEveryApplicationOfItsRequest)
{
    service_->setOperationType(RestoreService::kOperationUnmount);
    provisioning({{"recover", "true"}});
    // The second text does not load: it still stands for an application, with an empty identity.
    std::vector<std::string> texts = {applicationXml("Sales", "SqlServerWriter"), "<not-an-application", ""};
    // An unmount job takes its applications from these texts; no mount ran in this test, so the
    // map of mounted applications has nothing to offer.
    service_->setDiscoveredApplications(texts);
    EXPECT_EQ(handler()->unmountMappedApplications(result_), 0);
    // Both texts that do not load appear as "()", so three applications are passed for three
    // texts. The journal does not keep the order of the request, where Sales came first.
    EXPECT_EQ(journal_.calls(), each("unmountMappedApplications [(),(),Sales] sets=1"));
    EXPECT_TRUE(logged("Found 3 application for unmounting"));
}

TEST_F(VssRestoreMappedApplicationsTest, TheFileSystemServiceNamesEachFileSystemAfterItsMountedVolume)
{
    provisioning({{"recover", "true"}});
    VssRestoreHandler::AppServiceList services(fakes_.begin(), fakes_.end());
    // Puts the real file-system service in the place of its fake while the others go on recording.
    // The handler is built by hand because handler() would use the fakes alone.
    services[4] = std::make_shared<WindowsFSAppService>(requestor_, service_.get());
    VssIBAppRestoreHandler handler(requestor_, service_.get(), services);
    VolumeDetails backedUp;
    backedUp.setMountPoint("E:\\");
    VolumeDetails mountedOn;
    mountedOn.setMountPoint("F:\\mnt\\");
    // One entry pairs the volume as it was backed up, E:\, with the place where it is mounted now,
    // F:\mnt\. The service looks up the first and names the mounted application after the second.
    RestoreVolumeMetadataMap map;
    map.setVolumeDetails(backedUp);
    map.setCurrentVolumeDetails(mountedOn);
    set_->metadataMaps = {map};
    ASSERT_EQ(handler.mountMappedApplications(result_, service_->getMountedApplicationMap()), 0);
    EXPECT_EQ(mountedNames(), (std::map<std::string, std::string>{{"Sales_mount", "Sales"}, {"F:\\mnt\\", "E:\\"}}));
    EXPECT_TRUE(logged("WindowsFSAppService::mountMappedApplications - adding mounted volume F:\\mnt\\ for backedup "
                       "volume E:\\"));

    // A file system without a mounted volume fails the mount with the step's code; a set's code passes as it is.
    struct Case {
        const char* mountPoint;
        int mapsResult;
        int expected;
    };
    for (const Case& c : {Case{"D:\\", 0, 5241}, Case{"E:\\", 22, 22}}) {
        SCOPED_TRACE(c.expected);
        service_->getMountedApplicationMap().clear();
        backedUp.setMountPoint(c.mountPoint);
        map.setVolumeDetails(backedUp);
        set_->metadataMaps = {map};
        set_->metadataMapsResult = c.mapsResult;
        EXPECT_EQ(handler.mountMappedApplications(result_, service_->getMountedApplicationMap()), c.expected);
        // The SQL Server service ran before the failure, and its entry stays, as a failed mount
        // does not undo what earlier services attached.
        EXPECT_EQ(mountedNames(), (std::map<std::string, std::string>{{"Sales_mount", "Sales"}}));
    }
}

} // namespace
