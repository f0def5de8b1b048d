/*
 * Runs the steps a restore handler offers around the copy (validation, mount preparation,
 * post-processing) against a requestor and application services that only record their calls. Each
 * step's return code is checked along with the exact order of calls in one shared journal, because
 * that order decides whether applications are taken offline before everyone has agreed. Failures
 * are planned by naming the journal line that is to fail and its code. The restore service carries
 * the request's state, such as operation type, options and error text, from one step to the next,
 * while the handler is mostly made afresh for each call.
 */
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/vss/restore/service/testing/restore_fakes.h"
#include "hostagents/zurozira/vss/restore/service/testing/seven_services.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using restore_testing::applicationXml;
using restore_testing::concat;
using restore_testing::each;
using restore_testing::kLabels;
using restore_testing::kWriters;

// The HRESULT has its top bit set and becomes a negative int, -2147467259. The log lines expected
// below show it as 0x80004005 again.
constexpr int kVssRestoreHandlerEFail = static_cast<int>(0x80004005u);

class VssRestoreHandlerTest : public ::testing::Test {
protected:
    VssRestoreHandlerTest()
    {
        auto requestor = std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
        // Taken before the requestor moves into the service, which owns it afterwards. Tests use
        // the pointer to read the refusal text and to add writer types.
        requestor_ = requestor.get();
        // No session is passed, unlike in the tests of the copy step; the steps here are run
        // without one.
        service_ = std::make_unique<VssRestoreService>(nullptr, nullptr, std::move(requestor));
        service_->setOperationType(RestoreService::kOperationRestoreInPlace);
        for (size_t i = 0; i < std::size(kLabels); ++i)
            fakes_.push_back(std::make_shared<restore_testing::RecordingAppService>(journal_, kLabels[i], kWriters[i]));
    }

    // The service's applications; with the backup's document unless the restore goes without VSS.
    void restoreTargets(std::initializer_list<std::string> elements, bool withDocument = true)
    {
        std::string text = "<applications>";
        for (const std::string& element : elements)
            text += element;
        RestoreService::OpenFiles files;
        // The document decides whether the restore goes through VSS for the virtual machine below:
        // with false it is left out, and the requestor's part of each step falls away.
        if (withDocument)
            files[VssRestoreService::kVssConfigFile] = std::make_shared<std::stringstream>("<doc/>");
        ExecutionResult result;
        service_->initializeRestoreTargets(result, text + "</applications>", {}, files);
    }
    // Each call builds a new handler over the same fakes, so nothing a handler remembers can leak
    // from one step into the next. What carries over lives in the service and the journal.
    std::unique_ptr<VssRestoreHandler> handler()
    {
        VssRestoreHandler::AppServiceList services(fakes_.begin(), fakes_.end());
        return std::make_unique<VssIBAppRestoreHandler>(requestor_, service_.get(), services);
    }
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"vss-restore-handler"};
    // The log is never emptied within a test, so a line found after a loop may come from any of
    // its rounds.
    core_testing::LogCapture capture_;
    core_testing::CallJournal journal_;
    restore_testing::RecordingRestoreRequestor* requestor_ = nullptr;
    std::unique_ptr<VssRestoreService> service_;
    std::vector<std::shared_ptr<restore_testing::RecordingAppService>> fakes_;
    ExecutionResult result_;
};

TEST(VssRestoreHandlerOptionsTest, RecoverDatabasesReadsTheOptionList)
{
    struct Case {
        const char* options;
        bool recover;
    };
    // Options are separated by | and split into name and value at the first #, so
    // "note#recover#yes" is an option called note. Only lower-case yes or true counts. A
    // recoverytime entry turns recovery off wherever it stands, even with an empty value.
    const Case cases[] = {
        {"recover#yes", true},
        {"a#1|recover#true|b#2", true},
        {"recover#yes|recoverytime#1700000000", false},
        {"recoverytime#|recover#yes", false},
        {"recover#no", false},
        {"recover#YES", false},
        {"recover#", false},
        {"x#1|recover", false},
        {"recover", false},
        {"norecover#yes", false},
        {"note#recover#yes", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VssRestoreHandler::recoverDatabases(c.options), c.recover) << c.options;
}

TEST_F(VssRestoreHandlerTest, ValidateAsksEveryoneBeforeAnyServiceTakesItsApplicationsOffline)
{
    restoreTargets({applicationXml("INST\\Sales", "SqlServerWriter")});
    service_->setRestoreOptions("recover#yes");
    ASSERT_EQ(handler()->validateApplications(result_), 0);
    // The whole round of questions, services first and then the requestor, is over before the
    // first preparation. The requestor's prepareRestore comes last and carries the recover option
    // as recover=1.
    EXPECT_EQ(journal_.calls(),
              concat({{"initializeRestore INST\\Sales legacy=1"}, each("isRestoreSupported"),
                      {"isRestoreSupported INST\\Sales"}, each("prepareApplicationsForRestore"),
                      {"prepareRestore recover=1 INST\\Sales"}}));

    // Types other than the in-place restore touch nothing.
    for (int type : {1, 2, 4, 5}) {
        journal_.clear();
        // The operation type alone makes the difference: the applications are still those of the
        // in-place restore that was just validated.
        service_->setOperationType(type);
        EXPECT_EQ(handler()->validateApplications(result_), 0);
        EXPECT_TRUE(journal_.calls().empty()) << type;
    }
}

TEST_F(VssRestoreHandlerTest, ValidateFailures)
{
    struct Case {
        const char* name;
        // Must match the journal line letter for letter, including the service's label or the
        // recover flag, or nothing fails.
        const char* failing; // the journal line that fails
        int code;            // its code
        int expected;
        std::vector<std::string> calls;
        // Null where no particular log line is expected.
        const char* logLine;
    };
    const std::vector<std::string> initialize = {"initializeRestore INST\\Sales legacy=1"};
    const std::vector<std::string> supported = {"isRestoreSupported INST\\Sales"};
    // The calls end with the one that failed: the system state is the sixth service, so six
    // questions are listed, and exch the third, so three preparations. The requestor's 5571 is
    // passed on unchanged, while the other failures are turned into 5074 or 5509.
    const Case cases[] = {
        {"the requestor cannot set up the restore", "initializeRestore INST\\Sales legacy=1",
         static_cast<int>(0x80042311u), 5074, initialize,
         "Failed to validate applications to be restored: VSS_E_INVALID_XML_DOCUMENT"},
        // The system state's refusal comes before any service took its applications offline.
        {"a service refuses", "systemstate isRestoreSupported", 1, 5509,
         concat({initialize, each("isRestoreSupported", 6)}), nullptr},
        {"the requestor refuses", "isRestoreSupported INST\\Sales", 5571, 5571,
         concat({initialize, each("isRestoreSupported"), supported}), nullptr},
        {"a service cannot take its applications offline", "exch prepareApplicationsForRestore", -1, 5074,
         concat({initialize, each("isRestoreSupported"), supported, each("prepareApplicationsForRestore", 3)}),
         nullptr},
        {"PreRestore fails", "prepareRestore recover=0 INST\\Sales", kVssRestoreHandlerEFail, 5074,
         concat({initialize,
                 each("isRestoreSupported"),
                 supported,
                 each("prepareApplicationsForRestore"),
                 {"prepareRestore recover=0 INST\\Sales"}}),
         "Failed to prepare applications for restore, error - 0x80004005"},
    };
    restoreTargets({applicationXml("INST\\Sales", "SqlServerWriter")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        journal_.failWith(c.failing, c.code);
        // The service outlives the rows, and a refusal text left by an earlier one would spoil the
        // comparison below.
        service_->clearErrorMsg();
        EXPECT_EQ(handler()->validateApplications(result_), c.expected);
        EXPECT_EQ(journal_.calls(), c.calls);
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << capture_.text();
        }
        // Only the requestor's refusal says why.
        EXPECT_EQ(service_->getErrorMsg(), c.expected == 5571 ? requestor_->refusal : "");
        // Code 0 lifts the planned failure, so the next row meets only its own.
        journal_.failWith(c.failing, 0);
    }
}

TEST_F(VssRestoreHandlerTest, WithoutVssRestoreTheServicesAreStillAsked)
{
    // A virtual machine without the backup's document goes back without its writer.
    restoreTargets({applicationXml("Web", "Microsoft Hyper-V VSS Writer")}, false);
    ASSERT_FALSE(service_->getUseVssRestore());
    EXPECT_EQ(handler()->validateApplications(result_), 0);
    // Compared with the restore through VSS, the requestor's three lines are gone, while all seven
    // services still get both rounds.
    EXPECT_EQ(journal_.calls(), concat({each("isRestoreSupported"), each("prepareApplicationsForRestore")}));

    journal_.clear();
    journal_.failWith("generic isRestoreSupported", 1);
    // A service's refusal counts here as well and gives the same 5509 as with VSS.
    EXPECT_EQ(handler()->validateApplications(result_), 5509);
    journal_.clear();
    EXPECT_EQ(handler()->postProcessApplications(result_), 0);
    // No completeRestore comes first, since nothing was begun with the requestor.
    EXPECT_EQ(journal_.calls(), each("processApplicationsPostRestore"));
}

TEST_F(VssRestoreHandlerTest, TheAgentsOwnServicesRefuseTheSystemState)
{
    restoreTargets({applicationXml("HOST", "SystemState")});
    // Without a service list the handler makes the real services, which do not write to this
    // journal. The one line left shows that the requestor was set up, but neither asked for its
    // support nor told to prepare.
    VssIBAppRestoreHandler handler(requestor_, service_.get());
    EXPECT_EQ(handler.validateApplications(result_), 5509);
    EXPECT_EQ(journal_.calls(), std::vector<std::string>{"initializeRestore HOST legacy=1"});
}

TEST_F(VssRestoreHandlerTest, MountStepsReportTheServicesFailures)
{
    NameValueCollection provisioning;
    provisioning.add("dbname", "Sales2");
    struct Case {
        int code;
        int expected;
        bool text;
    };
    // The general codes 1 and -1 become the step's own 5240, whereas a specific code such as 5243
    // is passed on. The error text is expected for each failure.
    const Case cases[] = {{0, 0, false}, {1, 5240, true}, {-1, 5240, true}, {5243, 5243, true}};

    // Without provisioning options nothing is asked.
    EXPECT_EQ(handler()->prepareApplicationsForMount(result_, {}, {}), 0);
    EXPECT_TRUE(logged("No provisioning options specified. Skipping app aware mount"));
    EXPECT_TRUE(journal_.calls().empty());

    service_->setProvisioningOptions(provisioning);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        journal_.clear();
        service_->clearErrorMsg();
        journal_.failWith("exch prepareApplicationsForMount", c.code);
        // Any restore type.
        EXPECT_EQ(handler()->prepareApplicationsForMount(result_, {}, {}), c.expected);
        // Success asks all seven services; a failure ends the round at exch, the third.
        EXPECT_EQ(journal_.calls(), each("prepareApplicationsForMount", c.code == 0 ? 7 : 3));
        EXPECT_EQ(service_->getErrorMsg(), c.text ? "exch failed" : "");
    }
    journal_.failWith("exch prepareApplicationsForMount", 0);

    // Mapped volumes: the mount alone, with the services' rescan request and their failures.
    bool rescan = false;
    journal_.clear();
    // The operation type is still the in-place restore, so the services are not asked and the
    // rescan flag stays as it was.
    EXPECT_EQ(handler()->prepareMappedVolumes(result_, rescan), 0);
    EXPECT_TRUE(journal_.calls().empty());
    service_->setOperationType(RestoreService::kOperationMount);
    // One service among the seven is enough to request the rescan, and those after it that do not
    // ask must not clear the flag again.
    fakes_[3]->setsRescan = true;
    EXPECT_EQ(handler()->prepareMappedVolumes(result_, rescan), 0);
    EXPECT_TRUE(rescan);
    EXPECT_EQ(journal_.calls(), each("prepareMappedVolumes"));
    journal_.failWith("sql prepareMappedVolumes", 1);
    // The failing code 1 becomes 5241 here, not the 5240 of the mount preparation, so the two
    // steps can be told apart.
    EXPECT_EQ(handler()->prepareMappedVolumes(result_, rescan), 5241);
    EXPECT_EQ(service_->getErrorMsg(), "sql failed");
}

TEST_F(VssRestoreHandlerTest, PostProcessCompletesTheRestoreThenReplaysLogsThenAsksTheServices)
{
    restoreTargets({applicationXml("INST\\Sales", "SqlServerWriter")});
    ASSERT_EQ(handler()->postProcessApplications(result_), 0);
    // The requestor completes its part before any service does its own work on the restored
    // applications.
    EXPECT_EQ(journal_.calls(), concat({{"completeRestore 1"}, each("processApplicationsPostRestore")}));

    // Under the second log model the replay follows PostRestore: without a recovery time it replays nothing; with
    // one, no SQL Server service here can roll the databases forward and the step fails.
    journal_.clear();
    service_->setLogModel(2);
    EXPECT_EQ(handler()->postProcessApplications(result_), 0);
    EXPECT_EQ(journal_.calls(), concat({{"completeRestore 1"}, each("processApplicationsPostRestore")}));
    journal_.clear();
    // The recovery time makes the replay do real work, and its failure ends the step:
    // completeRestore has run by then, but no service is asked.
    service_->setRestoreOptions("recoverytime#1700000000000");
    EXPECT_EQ(handler()->postProcessApplications(result_), VssLogRestoreHandler::kLogReplayFailed);
    EXPECT_EQ(journal_.calls(), std::vector<std::string>{"completeRestore 1"});
    EXPECT_TRUE(logged("Application service for SQL Server not found. Aborting log backup"));
    // The recovery time and the log model are both set back, so the failures that follow come from
    // the planned lines alone.
    service_->setRestoreOptions("");

    service_->setLogModel(1);
    struct Case {
        const char* failing;
        int code;
        size_t calls;
    };
    // The counts show where the step stops: 1 when completeRestore itself fails, and 6 for fs,
    // which is completeRestore plus five services with fs as the fifth. Both give the same code.
    for (const Case& c :
         {Case{"completeRestore 1", kVssRestoreHandlerEFail, 1}, Case{"fs processApplicationsPostRestore", 3, 6}}) {
        journal_.clear();
        journal_.failWith(c.failing, c.code);
        EXPECT_EQ(handler()->postProcessApplications(result_), VssRestoreHandler::kPostRestoreFailed);
        EXPECT_EQ(journal_.calls().size(), c.calls);
        journal_.failWith(c.failing, 0);
    }
    EXPECT_TRUE(logged("Failed postprocessing restored applications, error - 0x80004005"));

    // Only the in-place restore has anything to complete.
    journal_.clear();
    service_->setOperationType(RestoreService::kOperationMount);
    EXPECT_EQ(handler()->postProcessApplications(result_), 0);
    EXPECT_TRUE(journal_.calls().empty());
}

TEST_F(VssRestoreHandlerTest, LaterStepsFailUntilTheyAreBuilt)
{
    RestoreService::MountedApplicationMap mounted;
    std::unique_ptr<VssRestoreHandler> base = handler();
    // An in-place restore mounts no applications.
    EXPECT_EQ(base->mountMappedApplications(result_, mounted), 0);
    EXPECT_EQ(base->unmountMappedApplications(result_), 0);
    // Targets are set up by the service, not by the handler, so this call answers with an error
    // and a log line instead of passing for success.
    EXPECT_EQ(base->initializeRestoreTargets(result_, "", {}, {}), 5000);
    EXPECT_TRUE(logged("VssRestoreHandler::initializeRestoreTargets - This shouldn't be called"));
    // The in-band handler has nothing to copy back from staging volumes, so the step succeeds
    // without a single call.
    EXPECT_EQ(base->syncLiveVolumesFromStagingVolumes(result_), 0);
    EXPECT_TRUE(journal_.calls().empty());
}

TEST_F(VssRestoreHandlerTest, FindsTheFirstServiceOfAWriter)
{
    VssIBAppRestoreHandler handler(requestor_, service_.get());
    ASSERT_EQ(handler.getAppServices().size(), 7u);
    EXPECT_EQ(handler.findAppService("SqlServerWriter"), handler.getAppServices()[0]);
    // The first service answers to both names, so a lookup by instance leads to the same object as
    // one by writer.
    EXPECT_EQ(handler.findAppService("SqlInstance"), handler.getAppServices()[0]);
    EXPECT_EQ(handler.findAppService("Microsoft Exchange Replica Writer"), handler.getAppServices()[2]);
    EXPECT_EQ(handler.findAppService("SystemState"), handler.getAppServices()[5]);
    EXPECT_EQ(handler.findAppService("Unknown Writer"), nullptr);
    // The last service takes writers that the requestor knows. The same lookup that gave null a
    // line earlier now finds it, which shows that the answer is not fixed when the handler is
    // built.
    requestor_->knownTypes.insert("Unknown Writer");
    EXPECT_EQ(handler.findAppService("Unknown Writer"), handler.getAppServices()[6]);

    // No server known for SQL Server's databases: the document and their full paths stay as they were.
    restoreTargets({applicationXml("INST\\Sales", "SqlServerWriter")});
    // Copied before the call, which is given the applications themselves and could change their
    // paths in place.
    const std::string fullPath = service_->getApplications()[0]->getFullPath();
    EXPECT_EQ(handler.modifyBackupComponentsForSql(service_->getApplications(), "<doc/>"), "<doc/>");
    EXPECT_EQ(service_->getApplications()[0]->getFullPath(), fullPath);
}

} // namespace
