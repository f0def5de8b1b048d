/*
 * Runs VssBackupService against scripted discovery lists, a connector.conf in a temporary root and
 * a captured log, then checks return codes, rewritten items, handlers, counters and log text. A
 * test fills state_, makes a service through makeService and calls its steps; the FakeRequestor
 * inside the service reads and updates that same state_, so the counters add up over the services
 * of one test. Configuration and the log threshold belong to shared instances, so set-up changes
 * them and tear-down puts them back. VssBackupServiceAddTest builds on the base fixture with a
 * populated SQL Server and system state host. Most cases are table rows, run on a fresh service
 * per row where one row's cached answers or handler would affect the next.
 */
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Kind = VssBackupHandler::Kind;
namespace writers = VssWriterNames;

// Discovery as the requestor over the model answers it, from lists a test fills; the diagnostics are counted.
class FakeRequestor : public ApplicationVssRequestor {
public:
    // Kept outside the requestor because makeService gives the requestor away to the service; the
    // test still reaches the answers and counters here, and may change them between two calls on a
    // live service.
    struct State {
        ApplicationList applications;
        ApplicationList fileSystems;
        // A value other than 0 makes discovery fail with that code and leaves the caller's list
        // untouched.
        int discoverAnswer = 0;
        int discoveries = 0;
        int diagnostics = 0;
    };
    explicit FakeRequestor(State& state) : state_(state) {}

    using ApplicationVssRequestor::discoverApplications;
    // Both flags and the items are ignored, so the service gets the whole list whatever it asked
    // for and has to pick by itself. The using line above keeps the base's other overloads
    // callable, which this override would otherwise hide.
    int32_t discoverApplications(ApplicationList& list, bool, bool, const std::vector<BackupItem>&) override
    {
        // Counted ahead of the failure check, so a failed attempt shows up in the count too; the
        // cache test relies on that.
        ++state_.discoveries;
        if (state_.discoverAnswer != 0)
            return state_.discoverAnswer;
        // Appends, so whatever the caller already had in the list stays. The pointers are shared:
        // a change the service makes to an application is seen by the next service over the same
        // state.
        list.insert(list.end(), state_.applications.begin(), state_.applications.end());
        return 0;
    }
    // Volumes have a list of their own, and asking for them does not raise the discoveries counter
    // or obey discoverAnswer.
    int32_t discoverLogicalVolumes(ApplicationList& list) override
    {
        list.insert(list.end(), state_.fileSystems.begin(), state_.fileSystems.end());
        return 0;
    }
    void logVssDiagnostics() override { ++state_.diagnostics; }

private:
    // A reference, so the State must outlive the service that owns this requestor. The fixture's
    // state_ does, as the services are locals of the test bodies.
    State& state_;
};

// The one name, type and path each fill two constructor arguments, so a test application cannot
// tell the paired values apart.
std::shared_ptr<VssApplication> app(const std::string& name, const std::string& type, const std::string& path = "")
{
    return std::make_shared<VssApplication>(name, name, type, type, path, path);
}

// An application that lists databases as logical components. The component names may be longer
// than the database names: HOST\I1\db1 here has to lead to the application db1 when the instance
// is expanded.
std::shared_ptr<VssApplication> instance(const std::string& name, const std::string& type, const std::string& path,
                                         const std::vector<std::string>& databases)
{
    auto application = app(name, type, path);
    for (const std::string& database : databases)
        application->addLogicalComponent(std::make_shared<LogicalComponent>(
            database, database, writers::kSqlServerWriter, writers::kSqlServerWriter, 0, 0));
    return application;
}

// The account, mount point and subdirectory are the same fixed values for all items made here, so
// the expansion test can recognise them on the database items that the service creates from an
// instance item.
BackupItem item(const std::string& name, const std::string& type, const std::string& path = "",
                const std::string& options = "")
{
    BackupItem made;
    made.setName(name);
    made.setType(type);
    made.setPath(path);
    made.setOptions(options);
    made.setUserName("sa");
    made.setPassword("secret");
    made.setMountPoint("M:\\");
    made.setSubDir("sub");
    return made;
}

// A volume set with nothing to copy but its auxiliary volumes.
class AuxiliarySet : public FakeBackupVolumeSet {
public:
    AuxiliarySet() : FakeBackupVolumeSet(std::make_shared<CallLog>(), "set-aux") {}
    // Hands out what the test pushed into the public list, which reaches the copy step as the
    // volumes to handle.
    std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() override { return additional; }
    std::vector<std::shared_ptr<AuxVolumeDetails>> additional;
};

// A Hyper-V machine of a failover cluster.
std::shared_ptr<VssApplication> clusteredMachine()
{
    // Has the cluster record but a null cluster object, so the copy step must cope with a machine
    // that is marked as hosted while no cluster can be asked through it.
    auto machine = app("vm1", writers::kHyperVWriter);
    auto hosted = std::make_shared<Cluster::HostedApplication>();
    hosted->type = writers::kHyperVWriter;
    machine->setCluster(nullptr, hosted);
    return machine;
}

// The name of the machine running the test, needed because the Exchange cases compare a node's
// name with the local host. A failed lookup shows as an empty string, which the caller must rule
// out first.
std::string localHostName()
{
    std::string name;
    platform::socketHostName(name);
    return name;
}

// Base fixture: temporary root, log capture and the discovery state. Services are made by the
// tests, not in set-up, so that configuration and lists can be put in place first.
class VssBackupServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory has to exist before configure runs, since an ofstream creates a file but
        // no missing folders. The agent's path C:\Agent\config is the folder drives/C/Agent/config
        // under the root.
        std::filesystem::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        configure("false", "never");
        logger_ = TalvoroLogger::instance();
        // Read before the level is raised, so that TearDown can restore it on the shared logger.
        // TRACE is needed because some tests count DEBUG lines, which a higher threshold would
        // keep out of the log.
        threshold_ = logger_->threshold(LogChannel::GENERIC);
        logger_->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }
    void TearDown() override
    {
        logger_->setLevel(LogChannel::GENERIC, threshold_, true);
        // The configuration instance outlives the fixture, so the path into this test's root is
        // taken back.
        ConnectorConfig::instance()->setConfigDirectory("");
    }

    // Replaces the whole file, so both keys are given on each call. The stream is a temporary that
    // closes at the end of the statement, which puts the text on disk before a service is made;
    // tests wanting other values call this ahead of makeService.
    void configure(const std::string& disableTalVssProv, const std::string& hyperVRct)
    {
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf")
            << "DisableTalVssProv=" << disableTalVssProv << "\nHyperVRCT=" << hyperVRct << "\n";
    }
    // Each call builds a new service and requestor over the one state_. Handler and cached answers
    // start afresh, while the counters in state_ go on from where the last service left them.
    std::unique_ptr<VssBackupService> makeService(const std::string& policyOptions = "")
    {
        auto service = std::make_unique<VssBackupService>(nullptr, nullptr, std::make_unique<FakeRequestor>(state_));
        service->setPolicyOptions(policyOptions);
        return service;
    }
    // Counts in one copy of the log taken at the start. The search resumes one character after a
    // hit, so overlapping hits count as well: "aa" is found twice in "aaa".
    size_t occurrences(const std::string& text)
    {
        const std::string all = log_.text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    core_testing::TempPlatformRoot root_{"vss-backup-service"};
    core_testing::LogCapture log_;
    FakeRequestor::State state_;
    TalvoroLogger* logger_ = nullptr;
    int threshold_ = 0;
    ExecutionResult result_;
    BackupService::VirtualDisks disks_;
};

// Walks a service through calls and checks the handler's kind and identity after each. In the
// rows, a log job outranks the mode; otherwise mode 2 gives the in-band handler unless
// DisableTalVssProv is true, and modes 0 and 1 give the out-of-band one.
TEST_F(VssBackupServiceTest, TheHandlerFollowsTheModeTheLogDecisionAndTheProviderKey)
{
    struct Step {
        const char* call; // "get", or "mode N"
        Kind kind;
        // Not looked at in a row's first step, where there is no earlier handler to compare with.
        bool sameHandler; // the handler before the call stays in place
    };
    struct Case {
        const char* name;
        const char* policyOptions;
        const char* disableTalVssProv;
        std::vector<Step> steps;
    };
    // A log job needs quorlin to be exactly "true" and quorlintype to be "log" in either case, in
    // whichever order they stand: "True" fails, "LOG" passes. The last row goes 1, 2, 1 and
    // expects two replacements, so returning to a mode makes a new handler and does not revive the
    // first one.
    const Case cases[] = {
        {"in-band replaces the out-of-band handler made while adding",
         "",
         "false",
         {{"get", Kind::OutOfBand, false}, {"mode 2", Kind::InBand, false}, {"mode 2", Kind::InBand, true},
          {"get", Kind::InBand, true}}},
        {"the key keeps the out-of-band handler for in-band",
         "",
         "true",
         {{"get", Kind::OutOfBand, false}, {"mode 2", Kind::OutOfBand, true}}},
        {"out-of-band keeps the handler, a repeat changes nothing",
         "",
         "false",
         {{"get", Kind::OutOfBand, false}, {"mode 1", Kind::OutOfBand, true}, {"mode 1", Kind::OutOfBand, true}}},
        {"mode 0 as first mode is a repeat of the stored 0",
         "",
         "false",
         {{"mode 0", Kind::OutOfBand, false}, {"get", Kind::OutOfBand, true}, {"mode 2", Kind::InBand, false}}},
        {"a log job gets the log handler whatever the mode",
         "quorlin#true|quorlintype#LOG",
         "false",
         {{"get", Kind::Log, false}, {"mode 2", Kind::Log, true}, {"mode 1", Kind::Log, true}}},
        {"a log job's first handler may come from setMode",
         "quorlintype#log|quorlin#true",
         "true",
         {{"mode 2", Kind::Log, false}, {"get", Kind::Log, true}}},
        {"quorlin other than exactly true is no log job",
         "quorlin#True|quorlintype#log",
         "false",
         {{"get", Kind::OutOfBand, false}, {"mode 2", Kind::InBand, false}}},
        {"a database kind of log management is no log job",
         "quorlin#true|quorlintype#db",
         "false",
         {{"mode 1", Kind::OutOfBand, false}, {"mode 2", Kind::InBand, false}, {"mode 1", Kind::OutOfBand, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.disableTalVssProv, "never");
        std::unique_ptr<VssBackupService> service = makeService(c.policyOptions);
        // Holding the earlier handler keeps it alive over the next call. Were it released, a new
        // handler could land on the same address and pass for the old one in the pointer
        // comparison.
        std::shared_ptr<VssBackupHandler> before;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.call);
            const std::string call = step.call;
            // Text after the five characters of "mode " is the number: "mode 2" gives 2.
            if (call == "get")
                EXPECT_EQ(service->getHandler()->kind(), step.kind);
            else
                service->setMode(std::stoi(call.substr(5)));
            // Asked again after either kind of call, since setMode returns no handler to look at.
            // For a "get" step this also shows that two calls in a row agree on the kind.
            std::shared_ptr<VssBackupHandler> now = service->getHandler();
            EXPECT_EQ(now->kind(), step.kind);
            if (before) {
                EXPECT_EQ(now == before, step.sameHandler);
            }
            before = now;
        }
    }
}

// The handler is not fixed once made: getHandler weighs the policy options again, so options set
// after the first use still turn the job into a log job without a setMode call.
TEST_F(VssBackupServiceTest, ALogDecisionMadeLaterReplacesTheHandlerAtTheNextUse)
{
    std::unique_ptr<VssBackupService> service = makeService();
    EXPECT_EQ(service->getHandler()->kind(), Kind::OutOfBand);
    service->setPolicyOptions("quorlin#true|quorlintype#Log");
    EXPECT_EQ(service->getHandler()->kind(), Kind::Log);
}

TEST_F(VssBackupServiceTest, AReplacedHandlerHandsItsCapturedFilesAndLogMarkToItsSuccessor)
{
    std::unique_ptr<VssBackupService> service = makeService();
    std::shared_ptr<VssBackupHandler> outOfBand = service->getHandler();
    // Ownership of the stream goes to the handler with keepConfigFile, so the test must not close
    // it.
    FILE* json = std::tmpfile();
    ASSERT_NE(json, nullptr);
    std::fputs("{\"state\":1}", json);
    outOfBand->keepConfigFile("source.json", json);
    outOfBand->setLogTruncated(true);

    service->setMode(2);
    std::shared_ptr<VssBackupHandler> inBand = service->getHandler();
    ASSERT_EQ(inBand->kind(), Kind::InBand);
    // The stream has to leave the old handler's map. With both handlers listing it, the release of
    // the first would close what the second still uses.
    EXPECT_TRUE(outOfBand->getConfigFiles().empty());
    ASSERT_EQ(inBand->getConfigFiles().count("source.json"), 1u);
    FILE* held = inBand->getConfigFiles().at("source.json");
    EXPECT_EQ(held, json);
    // Still open and whole: the old handler's release did not close it.
    outOfBand.reset();
    // Writing left the position at the end, and C requires a repositioning call between writing
    // and reading on one stream.
    std::rewind(held);
    char text[32] = {};
    ASSERT_NE(std::fgets(text, sizeof text, held), nullptr);
    EXPECT_STREQ(text, "{\"state\":1}");
    EXPECT_TRUE(inBand->isLogTruncated());
    // The successor closes it with the service (the leak check would see a stream left open).
}

// Runs the items through checkApplication on one service and looks at the answer, at the type it
// leaves on the item, and at how often discovery ran.
TEST_F(VssBackupServiceTest, ProtectableItemsAreDecidedOnceAndExplained)
{
    const std::string host = localHostName();
    ASSERT_FALSE(host.empty());
    auto broken = app("Broken", writers::kSqlServerWriter, "HOST");
    // An application with a reason is refused though its name, type and path match, and the reason
    // becomes part of the error message checked at the end.
    broken->addUnprotectableReason("writer component failed");
    // An Exchange database in a DAG with two nodes. The first is a foreign node in state 3 in
    // every copy, so a refusal can come only from the second node, and only when that one is the
    // local host.
    auto exchangeCopy = [&](const std::string& name, const std::string& server, int state) {
        auto database = app(name, writers::kExchangeWriter);
        auto record = std::make_shared<Cluster::HostedApplication>();
        record->kind = Cluster::kExchangeDag;
        record->nodes.push_back({"other.example.com", 3, ""});
        record->nodes.push_back({server, state, ""});
        database->setCluster(nullptr, record);
        return database;
    };
    // On the local host state 3 leads to refusal and state 2 to acceptance. FailedShort gives the
    // host with a domain behind it, which still has to match the short local name. FailedElsewhere
    // has no local node, so its foreign state 3 does not count.
    state_.applications = {broken,
                           app("db1", writers::kSqlServerWriter, "HOST"),
                           exchangeCopy("FailedHere", host, 3),
                           exchangeCopy("FailedShort", host + ".corp.example.com", 3),
                           exchangeCopy("HealthyHere", host, 2),
                           exchangeCopy("FailedElsewhere", "elsewhere", 2),
                           app("Replicated", writers::kExchangeWriter)};
    std::unique_ptr<VssBackupService> service = makeService();

    struct Case {
        BackupItem item;
        int answer;
        // checkApplication may rewrite the item's type, and does so even when it refuses:
        // FailedHere comes back with answer 0 and the replica writer's type.
        const char* typeAfter;
    };
    // The second and third rows differ in the path alone, so name and type are not enough for a
    // match. The array is not const because the check writes to the items.
    Case cases[] = {
        {item("Broken", writers::kSqlServerWriter, "HOST"), 0, writers::kSqlServerWriter},
        {item("db1", writers::kSqlServerWriter, "HOST"), 1, writers::kSqlServerWriter},
        {item("db1", writers::kSqlServerWriter, "OTHER"), 0, writers::kSqlServerWriter},
        {item("FailedHere", writers::kExchangeWriter), 0, writers::kExchangeReplicaWriter},
        {item("FailedShort", writers::kExchangeWriter), 0, writers::kExchangeReplicaWriter},
        {item("HealthyHere", writers::kExchangeWriter), 1, writers::kExchangeWriter},
        {item("FailedElsewhere", writers::kExchangeWriter), 1, writers::kExchangeWriter},
        // Asked for as a replica, found under the Exchange writer: taken, with that writer's type.
        {item("Replicated", writers::kExchangeReplicaWriter), 1, writers::kExchangeWriter},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.item.getName() + " " + c.item.getPath());
        EXPECT_EQ(service->checkApplication(c.item), c.answer);
        EXPECT_EQ(c.item.getType(), c.typeAfter);
    }
    // Eight items, one discovery: a list that was fetched successfully serves the later checks of
    // the same service.
    EXPECT_EQ(state_.discoveries, 1);
    // The problem is told once, however often the item is looked at.
    EXPECT_TRUE(service->isProtectableApp(item("Broken", writers::kSqlServerWriter, "HOST")) == false);
    EXPECT_EQ(service->getErrorMsg(), "Application Broken cannot be protected as writer component failed. ");
}

// Separates two things that are kept: the answer for an item, which holds even after a failed
// discovery, and the application list, which is fetched again as long as no attempt has succeeded.
TEST_F(VssBackupServiceTest, ASecondCheckOfAnItemIsAnsweredFromTheCache)
{
    std::unique_ptr<VssBackupService> service = makeService();
    state_.applications = {app("db1", writers::kSqlServerWriter, "HOST")};
    state_.discoverAnswer = -5; // discovery fails the first time
    BackupItem db1 = item("db1", writers::kSqlServerWriter, "HOST");
    EXPECT_EQ(service->checkApplication(db1), 0);
    state_.discoverAnswer = 0;
    EXPECT_EQ(service->checkApplication(db1), 0); // the first answer stands for the job
    EXPECT_EQ(state_.discoveries, 1);
    // Another item tries discovery again, which now works.
    BackupItem other = item("db1", writers::kSqlServerWriter, "HOST");
    // The trailing blank makes this a different item to the cache, so discovery runs a second
    // time. It also matches no application's path, so the answer is 0 again, this time from a good
    // list.
    other.setPath("HOST ");
    EXPECT_EQ(service->checkApplication(other), 0);
    EXPECT_EQ(state_.discoveries, 2);
    // The two calls disagree on purpose: the cached form repeats the stored 0, while
    // isProtectableApp looks in the list that has since been discovered and finds db1.
    EXPECT_EQ(service->isProtectableAppCached(item("db1", writers::kSqlServerWriter, "HOST")), 0);
    EXPECT_TRUE(service->isProtectableApp(db1));
}

// With HyperVRCT at "always" the machine is refused before discovery, although the list holds a
// full match for it.
TEST_F(VssBackupServiceTest, AMachineKeptByRctIsRefusedAndEndsTheDiagnostics)
{
    configure("false", "always");
    state_.applications = {app("vm1", writers::kHyperVWriter, "vm-id")};
    std::unique_ptr<VssBackupService> service = makeService();
    BackupItem machine = item("vm1", writers::kHyperVWriter, "vm-id");
    EXPECT_EQ(service->checkApplication(machine), 0);
    EXPECT_EQ(state_.discoveries, 0);
    // An item that was not added is reported as unprotected, and after the machine's refusal it no
    // longer sets off the diagnostics.
    EXPECT_FALSE(service->isAppProtected_Impl(item("C:\\", AppService::kFileSystem, "C:\\")));
    EXPECT_EQ(state_.diagnostics, 0);
}

// The writer's name is matched with its case, so "sqlserverwriter" logs nothing. An unknown writer
// does not use up the single logging: in the last row "Custom Writer" passes silently and the
// Hyper-V item after it still brings the count to 1.
TEST_F(VssBackupServiceTest, OfflineItemsOfKnownWritersLogTheDiagnosticsOnce)
{
    struct Case {
        std::vector<BackupItem> offline;
        int diagnostics;
    };
    const Case cases[] = {
        {{item("db1", writers::kSqlServerWriter), item("C:\\", AppService::kFileSystem)}, 1},
        {{item("x", "Custom Writer"), item("y", "sqlserverwriter")}, 0},
        {{item("x", "Custom Writer"), item("vm", writers::kHyperVWriter)}, 1},
    };
    for (const Case& c : cases) {
        // The counter lives in the shared state and would carry over from the row before; the
        // once-per-job memory is in the service, which is new for each row.
        state_.diagnostics = 0;
        std::unique_ptr<VssBackupService> service = makeService();
        for (const BackupItem& offline : c.offline)
            EXPECT_FALSE(service->isAppProtected_Impl(offline));
        EXPECT_EQ(state_.diagnostics, c.diagnostics);
    }
}

// What adding a job's items leaves: the job's item list, the applications added, the events, the policy options.
struct Outcome {
    // 0 also when an item could not be added; other values mean that an expansion stopped the
    // addition.
    int code;
    std::vector<std::string> items; // "name|type|options|path"
    // Can differ from the items. The group's row lists agdb and adds nothing, while the system
    // state adds Registry, which has no item.
    std::vector<std::string> added; // names of the snapshot applications
    // Event type, event id and message, joined by blanks.
    std::vector<std::string> events;
    std::string policyOptions;
};

// Fixture for adding items: one host with an instance, an availability group, system databases, a
// system writer and volumes.
class VssBackupServiceAddTest : public VssBackupServiceTest {
protected:
    void SetUp() override
    {
        // Comes first because it creates the configuration folder and raises the log level; the
        // inherited TearDown undoes both settings.
        VssBackupServiceTest::SetUp();
        // The instance I1 on HOST: db1, db2 and agdb, which belongs to the availability group AG1.
        auto agDatabase = app("agdb", writers::kSqlServerWriter, "AG1");
        // Ties agdb to the group AG1. The instance lists agdb among its components too, so its
        // expansion has to notice the membership and leave the database out.
        auto record = std::make_shared<Cluster::HostedApplication>();
        record->kind = Cluster::kSqlAvailabilityGroup;
        record->databaseName = "agdb";
        record->name = "HOST";
        record->groupName = "AG1";
        agDatabase->setCluster(nullptr, record);
        auto registry = app("Registry", "Registry Writer");
        // Registry is the one application here with this flag set.
        registry->setFlag1(true);
        // The system state takes master and MSDB, the latter in capitals, and leaves db1 and db2
        // alone, though all four are SQL Server databases on HOST.
        state_.applications = {
            instance("I1", AppService::kSqlInstance, "HOST", {"HOST\\I1\\db1", "HOST\\I1\\db2", "HOST\\I1\\agdb"}),
            instance("AG1", "SQLServerAvailabilityGroup", "HOST", {"agdb"}),
            app("db1", writers::kSqlServerWriter, "HOST"),
            app("db2", writers::kSqlServerWriter, "HOST"),
            agDatabase,
            app("master", writers::kSqlServerWriter, "HOST"),
            app("MSDB", writers::kSqlServerWriter, "HOST"),
            registry,
            app("HOST", AppService::kSystemState, "HOST"),
        };
        // The third volume occurs in no expected outcome, so expanding the system state has to
        // drop it even when no filter is given.
        state_.fileSystems = {app("C:\\", AppService::kFileSystem, "HOST"), app("E:\\", AppService::kFileSystem, "HOST"),
                              app("C:\\Windows\\tal\\stage1\\", AppService::kFileSystem, "HOST")};
    }

    // Adds the items on a new service and copies the results out before that service goes away.
    // The caller's vector is changed in place: an expanded item gives way to what it stands for.
    Outcome add(std::vector<BackupItem>& items, const std::string& policyOptions)
    {
        std::unique_ptr<VssBackupService> service = makeService(policyOptions);
        Outcome outcome;
        outcome.code = service->addAppsForSnapshot_Impl(result_, items, disks_);
        for (const BackupItem& one : items)
            outcome.items.push_back(one.getName() + "|" + one.getType() + "|" + one.getOptions() + "|" +
                                    one.getPath());
        for (const auto& added : service->getSnapshotApplications())
            outcome.added.push_back(added->getName());
        // The service keeps two application lists, and adding must extend both alike.
        EXPECT_EQ(service->getSnapshotApplications().size(), service->getApplications().size());
        for (const AgentEvent& event : service->getEvents())
            outcome.events.push_back(std::to_string(event.type) + " " + std::to_string(event.id) + " " +
                                     event.message);
        // Read after the addition, since adding a system state removes entries from the policy
        // options.
        outcome.policyOptions = service->getPolicyOptions();
        return outcome;
    }
};

// Takes the item by value, so a freshly made one can be wrapped inside a table row.
BackupItem selecting(BackupItem made, const std::string& mode, const std::vector<std::string>& names)
{
    made.setFilterMode(mode);
    made.setFilterNames(names);
    return made;
}

// Checks what instance, group and system state items turn into, including the cases where a filter
// leaves nothing or names something that does not exist.
TEST_F(VssBackupServiceAddTest, InstanceGroupAndSystemStateItemsExpandIntoTheirApplications)
{
    BackupItem systemState = item("HOST", AppService::kSystemState, "HOST", "startpaths#C:\\data|appconsistency#crash");
    systemState.addChildItem(item("C:\\", AppService::kFileSystem, "", "excludepatterns#*.tmp"));
    // A successful system state addition cuts this down to "quorlin#false", dropping prunepaths
    // and includepatterns. Instance and group items, and a failed system state, leave the text as
    // it is.
    const std::string policy = "prunepaths#C:\\x|quorlin#false|includepatterns#*.doc";
    struct Case {
        const char* name;
        std::vector<BackupItem> items;
        Outcome expected;
    };
    // A partly missing include adds what exists and raises an event; a selection that ends up
    // empty gives 5631 and an unknown instance 5630. After a failure the item list is as before
    // and nothing is added, not even db1, which stands ahead of the unknown I9. A missing file
    // system gives -1.
    const Case cases[] = {
        {"an instance becomes its databases, in order, less those of a group",
         {item("I1", AppService::kSqlInstance, "HOST", "stagingdisksize#5")},
         {0, {"db1|SqlServerWriter|stagingdisksize#5|HOST", "db2|SqlServerWriter|stagingdisksize#5|HOST"},
          {"db1", "db2"}, {}, policy}},
        {"the group's item brings the group's database",
         {item("AG1", "SQLServerAvailabilityGroup", "HOST")},
         {0, {"agdb|SqlServerWriter||HOST"}, {}, {}, policy}},
        {"an include with a missing name adds the found ones and tells the missing",
         {selecting(item("I1", AppService::kSqlInstance, "HOST"), "include", {"db1", "x"})},
         {0, {"db1|SqlServerWriter||HOST"}, {"db1"},
          {"2 43958 Included database(s) x not found for SQL Instance I1."}, policy}},
        {"an include of missing names only adds nothing",
         {selecting(item("I1", AppService::kSqlInstance, "HOST"), "include", {"x", "y"})},
         {5631, {"I1|SqlInstance||HOST"}, {}, {}, policy}},
        {"an exclude of every database adds nothing",
         {selecting(item("I1", AppService::kSqlInstance, "HOST"), "exclude", {"db1", "db2"})},
         {5631, {"I1|SqlInstance||HOST"}, {}, {}, policy}},
        {"an unknown instance stops the whole addition",
         {item("db1", writers::kSqlServerWriter, "HOST"), item("I9", AppService::kSqlInstance, "HOST")},
         {5630, {"db1|SqlServerWriter||HOST", "I9|SqlInstance||HOST"}, {}, {}, policy}},
        {"the system state brings the file systems, the system databases and the system writers",
         {systemState},
         {0,
          {"C:\\|FileSystem|excludepatterns#*.tmp|HOST", "E:\\|FileSystem||HOST",
           "master|SqlServerWriter|appconsistency#crash|HOST", "MSDB|SqlServerWriter|appconsistency#crash|HOST",
           "HOST|SystemState||HOST"},
          {"C:\\", "E:\\", "master", "MSDB", "HOST", "Registry"},
          {},
          "quorlin#false"}},
        {"an include of file systems ignores case",
         {selecting(item("HOST", AppService::kSystemState, "HOST"), "include", {"e:\\"})},
         {0, {"E:\\|FileSystem||HOST", "master|SqlServerWriter||HOST", "MSDB|SqlServerWriter||HOST",
              "HOST|SystemState||HOST"},
          {"E:\\", "master", "MSDB", "HOST", "Registry"}, {}, "quorlin#false"}},
        {"an exclude of a file system leaves it out",
         {selecting(item("HOST", AppService::kSystemState, "HOST"), "exclude", {"C:\\"})},
         {0, {"E:\\|FileSystem||HOST", "master|SqlServerWriter||HOST", "MSDB|SqlServerWriter||HOST",
              "HOST|SystemState||HOST"},
          {"E:\\", "master", "MSDB", "HOST", "Registry"}, {}, "quorlin#false"}},
        {"an include of a missing file system stops the addition and keeps the options",
         {selecting(item("HOST", AppService::kSystemState, "HOST"), "include", {"Q:\\"})},
         {-1, {"HOST|SystemState||HOST"}, {}, {}, policy}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the addition rewrites the vector and the table is const.
        std::vector<BackupItem> items = c.items;
        Outcome outcome = add(items, policy);
        EXPECT_EQ(outcome.code, c.expected.code);
        EXPECT_EQ(outcome.items, c.expected.items);
        EXPECT_EQ(outcome.added, c.expected.added);
        EXPECT_EQ(outcome.events, c.expected.events);
        EXPECT_EQ(outcome.policyOptions, c.expected.policyOptions);
    }
}

// The database items are created by the service, so place and account must be carried over from
// the instance item; without them the databases would lack the login given for the instance.
TEST_F(VssBackupServiceAddTest, ExpandedDatabasesCarryTheInstanceItemsPlaceAndAccount)
{
    std::vector<BackupItem> items = {item("I1", AppService::kSqlInstance, "HOST", "truncatelog#yes")};
    std::unique_ptr<VssBackupService> service = makeService();
    ASSERT_EQ(service->addAppsForSnapshot_Impl(result_, items, disks_), 0);
    ASSERT_EQ(items.size(), 2u);
    for (const BackupItem& database : items) {
        EXPECT_EQ(database.getMountPoint(), "M:\\");
        EXPECT_EQ(database.getSubDir(), "sub");
        EXPECT_EQ(database.getUserName(), "sa");
        EXPECT_EQ(database.getPassword(), "secret");
    }
    // Each application keeps the item it was added for.
    EXPECT_EQ(service->getSnapshotApplications().at(1)->getBackupItem().getName(), "db2");
}

TEST_F(VssBackupServiceAddTest, VirtualMachinesAloneGoStraightToTheLoop)
{
    std::vector<BackupItem> items = {item("vm1", writers::kHyperVWriter, "vm-id")};
    std::unique_ptr<VssBackupService> service = makeService();
    // No discovered application is called vm1, and still the answer is 0: an item that finds
    // nothing does not fail the list.
    EXPECT_EQ(service->addAppsForSnapshot_Impl(result_, items, disks_), 0);
    // Only the machine's own check discovered, for that one item.
    EXPECT_EQ(state_.discoveries, 1);
    // An empty list answers 0 without discovering. The counter stays at 1 even though a new
    // service, with nothing cached, was asked.
    std::vector<BackupItem> none;
    EXPECT_EQ(makeService()->addAppsForSnapshot_Impl(result_, none, disks_), 0);
    EXPECT_EQ(state_.discoveries, 1);
}

TEST_F(VssBackupServiceAddTest, AnItemThatCannotBeAddedAnswers22AndTheOthersAreStillAdded)
{
    std::unique_ptr<VssBackupService> service = makeService();
    BackupItem missing = item("gone", writers::kSqlServerWriter, "HOST");
    // Added singly, the missing item answers 22. The list call further down meets an item it
    // cannot add as well, but goes on and answers 0.
    EXPECT_EQ(service->addAppForSnapshot_Impl(missing, disks_), 22);
    std::vector<BackupItem> items = {item("db1", writers::kSqlServerWriter, "HOST"),
                                     item("replica", writers::kExchangeReplicaWriter)};
    EXPECT_EQ(service->addAppsForSnapshot_Impl(result_, items, disks_), 0);
    ASSERT_EQ(service->getSnapshotApplications().size(), 1u);
    // Protection here means that the item was added: db1 is in the snapshot list, the replica is
    // not.
    EXPECT_TRUE(service->isAppProtected_Impl(items[0]));
    EXPECT_FALSE(service->isAppProtected_Impl(items[1]));
}

// Each row adds db1 with other options and compares the size in bytes, the overhead in percent,
// the logged text and the warning.
TEST_F(VssBackupServiceAddTest, StagingDiskOptionsAreReadAsUnsignedLeadingDigits)
{
    struct Case {
        const char* options;
        uint64_t bytes;
        const char* shown; // the DEBUG line's size text
        // 20 is what holds when the option is absent or refused; the log then says "not set" and
        // does not show the 20.
        int32_t overhead;
        const char* warning; // empty: none
    };
    // Sizes are in GB of 2^30 bytes: 50 gives 53687091200. Leading digits suffice, so "50GB" is
    // 50. 4294967296 is 2^32 and gives 2^62 bytes, which needs 64-bit arithmetic throughout. A
    // negative, non-numeric or too large value counts as not set and warns; an empty one counts as
    // not set without a warning. For the overhead 3000000000 is too large, as it exceeds the
    // int32_t maximum of 2147483647.
    const Case cases[] = {
        {"stagingdisksize#50", 53687091200ull, "staging disk size: 50GB,", 20, ""},
        {"stagingdisksize#", 0, "staging disk size: not set,", 20, ""},
        {"appconsistency#crash", 0, "staging disk size: not set,", 20, ""},
        {"stagingdisksize#50GB|stagingdiskoverheadallocationpercentage#35", 53687091200ull,
         "staging disk size: 50GB, overhead allocation %: 35,", 35, ""},
        {"stagingdisksize#-1", 0, "staging disk size: not set,", 20, "Option stagingdisksize"},
        {"stagingdisksize#many", 0, "staging disk size: not set,", 20, "Option stagingdisksize"},
        {"stagingdisksize#99999999999999999999", 0, "staging disk size: not set,", 20, "Option stagingdisksize"},
        {"stagingdisksize#4294967296", 4611686018427387904ull, "staging disk size: 4294967296GB,", 20, ""},
        {"stagingdiskoverheadallocationpercentage#-5", 0, "overhead allocation %: not set,", 20,
         "Option stagingdiskoverheadallocationpercentage"},
        {"stagingdiskoverheadallocationpercentage#3000000000", 0, "overhead allocation %: not set,", 20,
         "Option stagingdiskoverheadallocationpercentage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The lines are expected exactly once, so those of the row before have to go.
        log_.clear();
        std::unique_ptr<VssBackupService> service = makeService();
        BackupItem db1 = item("db1", writers::kSqlServerWriter, "HOST", c.options);
        ASSERT_EQ(service->addAppForSnapshot_Impl(db1, disks_), 0);
        EXPECT_EQ(service->getSnapshotApplications().at(0)->getStagingDiskSize(), c.bytes);
        EXPECT_EQ(service->getStagingDiskOverhead(), c.overhead);
        EXPECT_EQ(occurrences(c.shown), 1u) << log_.text();
        if (*c.warning)
            EXPECT_EQ(occurrences(c.warning), 1u) << log_.text();
        else // SQL Server's service asks each database's recovery model meanwhile, which may warn of its own
            EXPECT_EQ(occurrences("Option "), 0u) << log_.text();
    }
}

// Two job-wide values are gathered from two items. The later mount point S:\two replaces S:\one,
// but the later empty bootvolumesnapshot does not wipe out the "yes".
TEST_F(VssBackupServiceAddTest, TheLastItemsMountPointAndBootSnapshotHoldForTheJob)
{
    std::vector<BackupItem> items = {
        item("db1", writers::kSqlServerWriter, "HOST", "stagingdiskmountpoint#S:\\one|bootvolumesnapshot#yes"),
        item("db2", writers::kSqlServerWriter, "HOST", "stagingdiskmountpoint#S:\\two|bootvolumesnapshot#"),
    };
    std::unique_ptr<VssBackupService> service = makeService();
    ASSERT_EQ(service->addAppsForSnapshot_Impl(result_, items, disks_), 0);
    EXPECT_EQ(service->getStagingDiskMountPoint(), "S:\\two");
    EXPECT_EQ(service->getBootVolumeSnapshot(), "yes");
    // Each application keeps its own item's value, so db2 has an empty one although the job as a
    // whole says "yes".
    EXPECT_EQ(service->getSnapshotApplications().at(0)->getBootVolumeSnapshot(), "yes");
    EXPECT_EQ(service->getSnapshotApplications().at(1)->getBootVolumeSnapshot(), "");
}

// The size statistics must be right even for a copy that fails, since the failing volume here does
// not keep them from being set.
TEST_F(VssBackupServiceTest, TheCopyStepReportsTheReservedSizeAsTheDeviceSizesEvenWhenItFails)
{
    std::unique_ptr<VssBackupService> service = makeService();
    service->addStatistic(BackupService::kStatApplicationReservedSize, 7340032);
    service->addStatistic(BackupService::kStatDeviceSize, 11);
    // An auxiliary volume of a kind no syncer copies fails the copy.
    auto volumeSet = std::make_shared<AuxiliarySet>();
    // Type 3 is the kind no syncer takes; the number comes back in the log line checked below.
    volumeSet->additional.push_back(std::make_shared<AuxVolumeDetails>("\\\\?\\Volume{5e}\\", "staging-sys", 3));
    service->getVolumeSets().push_back(volumeSet);
    EXPECT_EQ(service->syncStagingVolumes_Impl(result_), VssBackupHandler::kStepNotAvailable);
    // The reserved size replaces the 11 recorded before; adding them up would give 7340043.
    EXPECT_EQ(service->getStatistics()[BackupService::kStatDeviceSize], 7340032u);
    EXPECT_EQ(service->getStatistics()[BackupService::kStatAllocatedDeviceSize], 7340032u);
    EXPECT_EQ(occurrences("is an auxiliary volume of unknown type 3 and cannot be copied"), 1u);
}

TEST_F(VssBackupServiceTest, InBandCleanUpWithTheAgentsProviderLeavesTheHandlerAlone)
{
    struct Case {
        int32_t mode;
        const char* disableTalVssProv;
        // The number of log lines expected, not a return code: the step itself answers 0 in all
        // three rows.
        int code;
    };
    // In band with DisableTalVssProv the out-of-band handler serves the job: its clean-up deletes the persistent
    // snapshot set (which this host does not have) and never fails the job.
    const Case cases[] = {{2, "false", 0}, {2, "true", 1}, {1, "false", 0}};
    // The line appears just for mode 2 with the key set. Mode 1 is served by an out-of-band
    // handler too, yet logs no such deletion.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        configure(c.disableTalVssProv, "never");
        log_.clear();
        std::unique_ptr<VssBackupService> service = makeService();
        service->setMode(c.mode);
        EXPECT_EQ(service->cleanupPostSnapshot_Impl(result_, 0), 0);
        EXPECT_EQ(occurrences("VssOOBAppBackupHandler::cleanupPostSnapshot deleteSnapshotSet returned 5638"),
                  static_cast<size_t>(c.code));
    }
}

TEST_F(VssBackupServiceTest, AClusteredMachineIsCopiedAndStepsBeforeAFreezeHaveNothingToDo)
{
    // Off a cluster only this node answers, and it has followed no cluster resource: the copy goes on, reading every
    // block.
    std::unique_ptr<VssBackupService> service = makeService();
    // Put straight into the service's list, so neither a check nor an addition takes place before
    // the copy step meets the machine.
    service->getApplications().push_back(clusteredMachine());
    EXPECT_EQ(service->syncStagingVolumes_Impl(result_), 0);
    EXPECT_EQ(occurrences("Not all cluster nodes responded to FindWhereResourceRan()"), 0u);
    EXPECT_EQ(occurrences("Hyper-V VM vm1 [] ran on "), 1u);
    EXPECT_EQ(service->getErrorMsg(), "");
    // Nothing of the VSS road runs before a freeze chose a handler, so a thaw then has nothing to release.
    std::unique_ptr<VssBackupService> fresh = makeService();
    // Neither setMode nor getHandler was called on this service. The three steps answer 0 in that
    // state, and the thaw does so without a freeze before it.
    EXPECT_EQ(fresh->unfreezeApplications_Impl(result_), 0);
    EXPECT_EQ(fresh->preFreezeApplications_Impl(result_), 0);
    EXPECT_EQ(fresh->doSnapshot_Impl(result_), 0);
}

} // namespace
