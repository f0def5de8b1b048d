/*
 * Calls the step methods of OracleRestoreService directly and checks what they return. A service
 * is first given an applications document through initializeRestoreTargets_Impl, which settles
 * whether there is Oracle work; the later steps then run one after another on that same service
 * and return 0 when the job gives them nothing to do. Other tests cover the log sequences read
 * from the document, the spelling of the supported type, the answers about mounted applications
 * and the remount flag.
 */
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Step = std::function<int(OracleRestoreService&, ExecutionResult&)>;

// Pairs a step with the name shown in failure messages, and gives steps with different arguments
// one common call.
struct NamedStep {
    const char* name;
    Step run;
};

// Every step of the Oracle road after the restore-prepare step.
std::vector<NamedStep> laterSteps()
{
    // Steps that need more outputs get empty locals, which are dropped after the call, so the
    // return code is what callers look at. They run the list in this order on one service, so
    // whatever a step leaves behind is there for the next.
    return {
        {"prepare",
         [](OracleRestoreService& s, ExecutionResult& r) { return s.prepareApplicationsForRestore_Impl(r); }},
        {"sync",
         [](OracleRestoreService& s, ExecutionResult& r) { return s.syncLiveVolumesFromStagingVolumes_Impl(r); }},
        {"restore", [](OracleRestoreService& s, ExecutionResult& r) { return s.restoreApplications_Impl(r); }},
        {"mount volumes", [](OracleRestoreService& s, ExecutionResult& r) { return s.mountMappedVolumes_Impl(r); }},
        {"mount applications",
         [](OracleRestoreService& s, ExecutionResult& r) {
             RestoreService::MountedApplicationMap mounted;
             return s.mountMappedApplications_Impl(r, {}, mounted, false);
         }},
        {"unmount applications",
         [](OracleRestoreService& s, ExecutionResult& r) { return s.unmountMappedApplications_Impl(r); }},
        {"post restore",
         [](OracleRestoreService& s, ExecutionResult& r) { return s.processApplicationsPostRestore_Impl(r); }},
        {"config files",
         [](OracleRestoreService& s, ExecutionResult& r) {
             RestoreService::OpenFiles files;
             return s.getRestoreConfigFiles_Impl(r, files);
         }},
    };
}

class OracleRestoreServiceTest : public ::testing::Test {
protected:
    // Passes empty lists for everything but the applications text, so that text alone decides what
    // the service finds. The ExecutionResult is local; only the return code reaches the test.
    int initialize(const std::string& applications)
    {
        ExecutionResult result;
        return service_.initializeRestoreTargets_Impl(result, applications, {}, {}, {});
    }

    SessionContext session_;
    OracleRestoreService service_{nullptr, &session_};
};

TEST_F(OracleRestoreServiceTest, RequestsWithoutAnOracleApplicationLeaveEveryStepWithoutWork)
{
    // Unreadable text counts as no work and not as an error: empty and non-XML text give 0 just
    // like a list that holds only other applications.
    const std::vector<std::string> requests = {
        "",
        "not xml",
        "<applications><application type=\"SqlServer\" name=\"DB\"/></applications>",
        // Without a type an element is no application; without a name an Oracle one cannot be restored.
        "<applications><application name=\"PROD\"/><application type=\"Oracle\"/></applications>",
        // Only an "applications" document names applications.
        "<restore><application type=\"Oracle\" name=\"PROD\"/></restore>",
    };
    for (const std::string& request : requests) {
        // A fresh service for each request, so that an Oracle application or a list kept from an
        // earlier one cannot affect the checks.
        OracleRestoreService service(nullptr, &session_);
        ExecutionResult result;
        EXPECT_EQ(service.initializeRestoreTargets_Impl(result, request, {}, {}, {}), 0) << request;
        EXPECT_FALSE(service.hasOracleApplications()) << request;
        for (const NamedStep& step : laterSteps())
            EXPECT_EQ(step.run(service, result), 0) << step.name << " after " << request;
        EXPECT_TRUE(service.getVolumeSets().empty());
        EXPECT_TRUE(service.getConfigFiles().empty());
        EXPECT_TRUE(service.getRestoreTargets().empty());
    }
}

TEST_F(OracleRestoreServiceTest, OracleApplicationsAreCountedWithTheirLogSequences)
{
    core_testing::LogCapture log;
    // ORACLE in capitals is accepted from the request, though supportsApplicationType takes only
    // the spelling Oracle. Three sequences go in and two come out: the second has no endPIT and is
    // dropped, so index 1 holds the one of thread 2. The backslash in the FileSystem name does not
    // escape the quote, as XML knows no such escape.
    initialize("<applications>"
               "<application type=\"ORACLE\" name=\"PROD\" DBTimeZone=\"+01:00\"><LogSequences>"
               "<LogSequence Thread=\"1\" beginLSN=\"10\" endLSN=\"20\" beginPIT=\"1700000000\" endPIT=\"1700000600\"/>"
               "<LogSequence Thread=\"1\" beginLSN=\"21\" endLSN=\"30\" beginPIT=\"1700000600\"/>"
               "<LogSequence Thread=\"2\" beginLSN=\"5\" endLSN=\"6\" beginPIT=\"-1\" endPIT=\"4102444800\"/>"
               "</LogSequences></application>"
               "<application type=\"FileSystem\" name=\"C:\\\"/>"
               "</applications>");
    EXPECT_TRUE(service_.hasOracleApplications());
    auto sequences = service_.getLogSequences("PROD");
    // The one without an end point in time is no sequence.
    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_EQ(sequences[0]->thread, "1");
    EXPECT_EQ(sequences[0]->beginLSN, "10");
    EXPECT_EQ(sequences[0]->endLSN, "20");
    EXPECT_EQ(sequences[0]->beginPIT, 1700000000u);
    EXPECT_EQ(sequences[0]->endPIT, 1700000600u);
    // A begin of -1 reads as 0 and does not wrap to a huge unsigned number.
    EXPECT_EQ(sequences[1]->beginPIT, 0u);
    // Times after 2038 keep every bit.
    EXPECT_EQ(sequences[1]->endPIT, 4102444800u);
}

TEST_F(OracleRestoreServiceTest, StepsNotInThisBuildFailWith5002WhenThereIsOracleWorkToDo)
{
    core_testing::LogCapture log;
    // One Oracle application but no volume sets and no files: hasOracleApplications no longer ends
    // the steps early, yet they find nothing to act on.
    EXPECT_EQ(initialize("<applications><application type=\"Oracle\" name=\"PROD\"/></applications>"), 0);
    ExecutionResult result;
    for (const NamedStep& step : laterSteps()) {
        // Held as a std::string so that the comparisons below compare text and not the addresses
        // of literals.
        const std::string name = step.name;
        service_.clearErrorMsg();
        // The mount of applications is built: a job that is no mount has nothing for it to do.
        if (name == "restore" || name == "prepare" || name == "mount applications") {
            EXPECT_EQ(step.run(service_, result), 0) << name;
            continue;
        }
        // The restore in place, its post-restore, the mapped-volume mount and the configuration files are built:
        // this job (no restore in place, no mount of a database) gives them nothing to do.
        if (name == "sync" || name == "post restore" || name == "mount volumes" || name == "config files" ||
            name == "unmount applications") {
            EXPECT_EQ(step.run(service_, result), 0) << name;
            continue;
        }
        EXPECT_EQ(step.run(service_, result), 5002) << name;
        EXPECT_NE(service_.getErrorMsg().find("not available in this build"), std::string::npos) << name;
    }
}

TEST_F(OracleRestoreServiceTest, OnlyOracleSpelledSoIsSupported)
{
    // The match is exact: another case or a single trailing blank is enough for a refusal.
    const std::vector<std::pair<std::string, bool>> types = {
        {"Oracle", true}, {"oracle", false}, {"ORACLE", false}, {"Oracle ", false}, {"", false}, {"SqlServer", false}};
    for (const auto& [type, supported] : types)
        EXPECT_EQ(service_.supportsApplicationType(ManagedEntity("PROD", "PROD", type, "")), supported) << type;
}

TEST_F(OracleRestoreServiceTest, MountedApplicationQueriesGiveNothingAndLogReplayIsTracked)
{
    ManagedEntity entity("PROD", "PROD", "Oracle", "");
    // Even with a mapped path and an Oracle entity the answer is a null pointer, so a caller has
    // to check it before use.
    EXPECT_EQ(service_.getMountedAppInstance({{"/mnt/a", "/u01"}}, entity, NameValueCollection(), true), nullptr);
    EXPECT_EQ(service_.createSourceApplication(entity), nullptr);
    EXPECT_FALSE(service_.checkMountedApplication());
    EXPECT_TRUE(service_.tracksLogReplay());
}

TEST_F(OracleRestoreServiceTest, RemountFlagIsTheServicesOwn)
{
    // The service and its base each keep a flag, and the accessors are virtual. A call through a
    // base reference therefore lands on the service's flag, while the qualified call further down
    // skips the dispatch and reads the base's, which is still false after setRemount(true).
    EXPECT_FALSE(service_.getRemount());
    service_.setRemount(true);
    EXPECT_TRUE(service_.getRemount());
    // Reached through the base, the flag is the same one; the base's own stays as it was.
    RestoreService& base = service_;
    EXPECT_TRUE(base.getRemount());
    EXPECT_FALSE(service_.RestoreService::getRemount());
    base.setRemount(false);
    EXPECT_FALSE(service_.getRemount());
}

} // namespace
