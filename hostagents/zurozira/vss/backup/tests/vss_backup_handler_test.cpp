/*
 * Checks the VSS backup handler against a scripted requestor, disk manager and application
 * services, so no real shadow copy is made. A test adds applications with their volumes, sets the
 * mode, the provider key and the answers it wants, then calls the handler through the service. It
 * then reads back the recorded requestor calls, the staging sets left in the service, the error
 * text and the log. The fixture changes process-wide settings in SetUp and puts them back or
 * clears them in TearDown. Within a test, fresh() starts a new service, while the known volumes,
 * the log and the configuration file carry over.
 */
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace writers = VssWriterNames;
namespace fs = std::filesystem;

// Expected when DisableTalVssProv is "false": by identify, and by the snapshot set in mode 2.
constexpr char kTalProvider[] = "{c78003cb-c172-4e22-8eba-6961b45ff755}";
// The provider built into Windows. It is expected for the snapshot set in mode 1 whatever the key
// says, and in mode 2 once the key is "true".
constexpr char kSystemProvider[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
// The ull suffix keeps the product in 64 bits; sizes such as 100 * kGiB would not fit in 32.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// The backup road as the handler drives it: each call recorded in order, each answer the test's. Initialise-for-
// backup gives each application the volumes the test names for it, as the real road records them.
class RoadRequestor : public ApplicationVssRequestor {
public:
    // Kept outside the requestor because the service takes ownership of the requestor. The test
    // can so set answers before a call and read the record after it without reaching into the
    // service.
    struct State {
        std::vector<std::string> calls;
        std::map<std::string, std::vector<std::string>> volumesOf;
        int32_t initializeAnswer = 0;
        int32_t createAnswer = 0;
        int32_t prepareAnswer = 0;
        int32_t deleteAnswer = 0;
        std::string errors;
        // All sixteen bytes differ, so a swapped or dropped field would show in the text form
        // 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 that the persistent case compares.
        GUID setId{0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
    };
    explicit RoadRequestor(State& state) : state_(state) {}

    int initializeComponentsForBackup(const ApplicationList& applications, const GUID& providerId, bool fullBackup,
                                      int context) override
    {
        // The expected strings in the tests are compared whole, so a change to this wording, or to
        // the order of its parts, must be made there too.
        state_.calls.push_back("initialize " + guidToText(providerId) + " full=" + (fullBackup ? "1" : "0") +
                               " context=" + std::to_string(context));
        // Replaces whatever volumes the application had. A name missing from volumesOf gets an
        // empty list, because operator[] creates the entry. This happens even when the scripted
        // answer is a failure.
        for (const std::shared_ptr<ManagedEntity>& entity : applications)
            if (auto application = std::dynamic_pointer_cast<Application>(entity))
                application->setVolumes(state_.volumesOf[application->getName()]);
        return state_.initializeAnswer;
    }
    void setProviderId(const GUID& id) override { state_.calls.push_back("provider " + guidToText(id)); }
    int CreateVssSnapshotSet(GUID& id, bool persistent) override
    {
        state_.calls.push_back(std::string("create persistent=") + (persistent ? "1" : "0"));
        // The id is filled in before the scripted answer is returned, so a failing start still
        // hands one back.
        id = state_.setId;
        return state_.createAnswer;
    }
    int prepareSnapshotSet() override
    {
        state_.calls.push_back("prepare");
        return state_.prepareAnswer;
    }
    int32_t DeleteVssSnapshotSet(const GUID& id) override
    {
        state_.calls.push_back("delete " + guidToText(id));
        return state_.deleteAnswer;
    }
    std::string getErrorMsg() const override { return state_.errors; }
    // Left out of the record, as getErrorMsg is, so the exact call lists hold only the steps that
    // act on snapshots.
    void logVssDiagnostics() override {}

private:
    // Held by reference: the State must outlive the service that owns this requestor.
    State& state_;
};

// A disk manager that also knows the system volume.
class HostDisks : public disk_testing::RecordingVdsManager {
public:
    using RecordingVdsManager::RecordingVdsManager;
    // Empty until a test sets it.
    std::string getSystemVolume() override { return systemVolume; }
    std::string systemVolume;
};

// A Hyper-V machine whose disks on each volume add up to the test's size.
class Machine : public VssApplication {
public:
    // The Hyper-V writer given as the type is what sets a Machine apart from the applications made
    // by add().
    Machine(const std::string& name, uint64_t bytes)
        : VssApplication(name, name, writers::kHyperVWriter, writers::kHyperVWriter, name, name), bytes_(bytes)
    {}
    // Both arguments are ignored, so a machine reports the same size for whichever volume is asked
    // about.
    uint64_t computeHypervVmSize(const std::string&, const std::string&) override { return bytes_; }

private:
    uint64_t bytes_;
};

// The service with the system-state mark the test sets (the service sets it when a system-state item is added).
class StateService : public VssBackupService {
public:
    using VssBackupService::VssBackupService;
    // Reads the field in place of the base's own mark, so a test can switch the system state on
    // and off on one service without adding an item.
    bool isSystemStateRequested() const override { return systemState; }
    bool systemState = false;
};

// An application service whose preparation answers the test's code and text, and counts its calls.
class PreparingService : public AppService {
public:
    // The counter is the caller's and may be shared: three services given the same int count their
    // calls together.
    PreparingService(int code, const std::string& text, int& calls)
        : AppService(nullptr, nullptr), code_(code), calls_(calls)
    {
        if (!text.empty())
            setErrorMsg(text);
    }
    // Does not keep the service out of the preparation: the test that uses it still expects two of
    // the three to be called.
    bool supportsWriter(const std::string&) override { return false; }
    int prepareApplicationsForBackup(const ApplicationList&, const std::string&, const std::string&) override
    {
        ++calls_;
        return code_;
    }

private:
    int code_;
    int& calls_;
};

// The out-of-band handler with application services the test chooses.
class ServicesHandler : public VssOOBAppBackupHandler {
public:
    using VssOOBAppBackupHandler::VssOOBAppBackupHandler;
    using VssBackupHandler::appServices;
};

class VssBackupHandlerTest : public ::testing::Test {
protected:
    // The configuration folder must exist before configure() writes, since an output stream
    // creates a file but not its parent folders. The path C:\Agent\config is the same folder as
    // drives/C/Agent/config under the temporary root.
    void SetUp() override
    {
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        configure("false");
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        logger_ = TalvoroLogger::instance();
        // Read before the level is lowered to TRACE, so that TearDown puts back the earlier
        // threshold and not TRACE.
        threshold_ = logger_->threshold(LogChannel::GENERIC);
        logger_->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
        // Saved for every test, though only the consolidated one changes it, so TearDown can
        // restore it without knowing which test ran.
        savedInstallDir_ = InstallationPaths::instance()->installDir;
        fresh();
    }
    // The service goes first, while the settings it was running with are still in place.
    void TearDown() override
    {
        service_.reset();
        InstallationPaths::instance()->installDir = savedInstallDir_;
        setBackupVolumeSetMaker(nullptr);
        logger_->setLevel(LogChannel::GENERIC, threshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
    }
    // A new service over a new road, as for another job.
    void fresh()
    {
        // Assigned in place, so the old requestor's reference stays valid until the next line
        // destroys the old service. Scripted answers, recorded calls and volumes return to their
        // defaults, so a test sets its answers after this call, not before.
        state_ = RoadRequestor::State();
        service_ = std::make_unique<StateService>(nullptr, nullptr, std::make_unique<RoadRequestor>(state_));
    }
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the next
    // handler call finds the whole file. Opening it drops the previous content, which lets a loop
    // switch the key between cases.
    void configure(const std::string& disableTalVssProv)
    {
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf")
            << "DisableTalVssProv=" << disableTalVssProv << "\n";
    }
    // A volume the disk manager knows by one mount point of the same name.
    void volume(const std::string& name)
    {
        disks_.volumeMountPoints[name] = {name};
        disks_.volumeUuids[name] = "\\\\?\\Volume{" + name + "}\\";
        // The first figure, 10 GiB, is the data size expected when a database shares its volume
        // with machines.
        disks_.sizes[name] = {10 * kGiB, kGiB};
        disks_.lunExtents[name] = {};
        FsProp prop;
        prop.fsType = "NTFS";
        prop.blockSize = 4096;
        disks_.fsProps[name] = {prop, name};
    }
    // A stagingSize of 0 means no size was requested, and the handler then works one out.
    std::shared_ptr<Application> add(const std::string& name, const std::string& type,
                                     const std::vector<std::string>& volumes, uint64_t stagingSize = 0)
    {
        auto application = std::make_shared<VssApplication>(name, name, type, type, name, name);
        return addApplication(application, volumes, stagingSize);
    }
    std::shared_ptr<Application> addApplication(const std::shared_ptr<Application>& application,
                                                const std::vector<std::string>& volumes, uint64_t stagingSize = 0)
    {
        application->setStagingDiskSize(stagingSize);
        application->setVolumes(volumes);
        // The volumes are stored twice because there are two ways in: identify overwrites the
        // application's list from volumesOf, while tests that call the staging step directly rely
        // on setVolumes above.
        state_.volumesOf[application->getName()] = volumes;
        // A volume shared by two applications is registered again with the same values, so the
        // order of adding does not matter.
        for (const std::string& name : volumes)
            volume(name);
        service_->getApplications().push_back(application);
        return application;
    }
    // Looked up through the current service, so a reference taken before fresh() must not be used
    // after it.
    VssBackupHandler& handler() { return *service_->getHandler(); }
    // Each set as its uuid and its staging volumes' labels, in order.
    std::vector<std::string> describeSets()
    {
        std::vector<std::string> described;
        for (const std::shared_ptr<BackupVolumeSet>& set : service_->getVolumeSets()) {
            std::string text = set->getUuid() + ":";
            for (const std::shared_ptr<StagingVolume>& staging : set->getStagingVolumes())
                text += " " + staging->getProtectableEntities().front()->getName() +
                        (staging->isMarked() ? "(boot)" : "");
            described.push_back(text);
        }
        return described;
    }
    // A wrong index throws from at(), which GoogleTest reports as a failure of the test. The
    // result is null if the staging volume is of another type.
    std::shared_ptr<BackupStagingVolume> stagingVolume(size_t set, size_t index)
    {
        return std::dynamic_pointer_cast<BackupStagingVolume>(
            service_->getVolumeSets().at(set)->getStagingVolumes().at(index));
    }

    core_testing::TempPlatformRoot root_{"vss-backup-handler"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    // Built from the journal, so it must stay declared after it.
    HostDisks disks_{journal_};
    // Declared before the service, whose requestor refers to it: members are destroyed in reverse
    // order, so the State goes last.
    RoadRequestor::State state_;
    std::unique_ptr<StateService> service_;
    std::string savedInstallDir_;
    TalvoroLogger* logger_ = nullptr;
    int threshold_ = 0;
    ExecutionResult result_;
};

// Truncation needs both a full backup and one of the two Exchange writers; each false case lacks
// one of these. The last check shows that identify goes on to build the staging sets, not just to
// gather volumes.
TEST_F(VssBackupHandlerTest, IdentifyInitialisesWithTheAgentsProviderAndTruncatesExchangeLogsOnlyInAFullBackup)
{
    const struct {
        const char* name;
        int32_t incremental;
        const char* type;
        bool logTruncated;
    } cases[] = {
        {"full with Exchange", 0, writers::kExchangeWriter, true},
        {"full with the Exchange replica", 0, writers::kExchangeReplicaWriter, true},
        {"incremental with Exchange", 1, writers::kExchangeWriter, false},
        {"full without Exchange", 0, writers::kSqlServerWriter, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        service_->setIncrementalBackup(c.incremental);
        add("DB1", c.type, {"E:\\"});
        ASSERT_EQ(handler().identifyBackupTargets(result_, {}), 0);
        // Stops the case here if nothing was recorded, since the next line reads element 0.
        ASSERT_EQ(state_.calls.size(), 1u);
        EXPECT_EQ(state_.calls[0], std::string("initialize ") + kTalProvider +
                                       " full=" + (c.incremental ? "0" : "1") + " context=0");
        EXPECT_EQ(handler().isLogTruncated(), c.logTruncated);
        EXPECT_EQ(describeSets(), std::vector<std::string>{"DB1: E:\\"});
    }
}

TEST_F(VssBackupHandlerTest, AFailedInitialisationIs5020WithTheVssTextAndTheRequestorsErrors)
{
    // The value has its top bit set and is negative as an int32_t, hence the cast from an unsigned
    // literal.
    state_.initializeAnswer = static_cast<int32_t>(0x8004230Fu); // VSS_E_UNEXPECTED_PROVIDER_ERROR
    state_.errors = "Writer SqlServerWriter failed";
    add("DB1", writers::kSqlServerWriter, {"E:\\"});
    EXPECT_EQ(handler().identifyBackupTargets(result_, {}), VssBackupHandler::kDiscoverFailed);
    EXPECT_NE(log_.text().find("VssBackupHandler::identifyBackupTargets: Failed gathering logical volume list: "
                               "VSS_E_UNEXPECTED_PROVIDER_ERROR"),
              std::string::npos);
    const std::string error = service_->getErrorMsg();
    EXPECT_NE(error.find("Please check Windows application event logs for more details."), std::string::npos);
    EXPECT_NE(error.find("Writer SqlServerWriter failed"), std::string::npos);
    // The failure ends identify before any staging set is made.
    EXPECT_TRUE(service_->getVolumeSets().empty());
}

TEST_F(VssBackupHandlerTest, AFailedSystemStateCaptureEndsIdentifyAndRequestedLogBackupsFailUntilTheirStepExists)
{
    // Without a session the job has no name for the script's output folder: the capture fails before VSS is asked.
    add("HOST", "SystemState", {"C:\\"});
    // The systemState mark is still false here, yet the capture is tried: the added item of type
    // SystemState is enough.
    EXPECT_EQ(handler().identifyBackupTargets(result_, {}), VssBackupHandler::kSystemStateCaptureFailed);
    EXPECT_TRUE(state_.calls.empty());
    EXPECT_NE(log_.text().find("VssBackupHandler::identifyBackupTargets: Failed to Created SystemState Metadata: 5592"),
              std::string::npos);

    // SQL Server's own log backup is not in this build: a database's requested one fails the preparation.
    add("Sales", writers::kSqlServerWriter, {"E:\\"});

    // Options are name#value pairs joined by "|". Either log option fails the step, and "YES"
    // counts like "yes". In the third case quorlin#TRUE lifts the failure although truncatelog is
    // still yes.
    const struct {
        const char* options;
        int code;
    } cases[] = {
        {"truncatelog#yes", VssBackupHandler::kLogBackupFailed},
        {"backuplog#YES", VssBackupHandler::kLogBackupFailed},
        {"truncatelog#yes|quorlin#TRUE", 0},
        {"truncatelog#no|backuplog#no", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        service_->setPolicyOptions(c.options);
        EXPECT_EQ(handler().prepareApplications(result_), c.code);
    }
}

// Of the four combinations only mode 2 with the key "true" initialises again, now with the system
// provider. Context 9 joins the VSS flags for persistent (1) and no automatic release (8), where
// identify uses context 0.
TEST_F(VssBackupHandlerTest, PrepareReinitialisesPersistentlyOnlyInBandWithTheProviderKey)
{
    const struct {
        int32_t mode;
        const char* disableTalVssProv;
        bool reinitialised;
    } cases[] = {{2, "true", true}, {2, "false", false}, {1, "true", false}, {1, "false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.disableTalVssProv);
        configure(c.disableTalVssProv);
        // The service is kept from case to case, so the calls of the case before must be dropped.
        // The applications are not: another DB1 joins the list each time round.
        state_.calls.clear();
        service_->setMode(c.mode);
        service_->setIncrementalBackup(0);
        add("DB1", writers::kSqlServerWriter, {"E:\\"});
        ASSERT_EQ(handler().prepareApplications(result_), 0);
        if (c.reinitialised)
            EXPECT_EQ(state_.calls, std::vector<std::string>{std::string("initialize ") + kSystemProvider +
                                                             " full=1 context=9"});
        else
            EXPECT_TRUE(state_.calls.empty());
    }
    configure("true");
    service_->setMode(2);
    // A failed second initialisation gives the same code as a failed one in identify.
    state_.initializeAnswer = static_cast<int32_t>(0x80042302u);
    EXPECT_EQ(handler().prepareApplications(result_), VssBackupHandler::kDiscoverFailed);
}

TEST_F(VssBackupHandlerTest, TheFirstFailingApplicationServiceGivesThePreparationItsCodeAndText)
{
    // Built directly over the fixture's service, whose own handler is not used here. The error
    // text still lands in that service, where the checks below read it.
    ServicesHandler handler(nullptr, service_.get());
    int calls = 0;
    handler.appServices = {std::make_shared<PreparingService>(0, "", calls),
                           std::make_shared<PreparingService>(5321, "The database DB1 is offline.", calls),
                           std::make_shared<PreparingService>(5999, "Never asked.", calls)};
    add("DB1", writers::kSqlServerWriter, {"E:\\"});
    EXPECT_EQ(handler.prepareApplications(result_), 5321);
    // The first service answers 0 and the second 5321, which ends the loop: the third is not
    // called, and its text must not appear in the error.
    EXPECT_EQ(calls, 2);
    EXPECT_NE(service_->getErrorMsg().find("The database DB1 is offline."), std::string::npos);
    EXPECT_EQ(service_->getErrorMsg().find("Never asked."), std::string::npos);
    EXPECT_NE(log_.text().find("Failed preparing applications for backup: 5321"), std::string::npos);
}

// The key matters only in mode 2, where it decides both columns: "true" gives the system provider
// and a persistent set, "false" the other provider and a set that is not persistent. In mode 1
// both key values give the same result.
TEST_F(VssBackupHandlerTest, TheSnapshotSetsProviderAndPersistenceFollowTheModeAndTheKey)
{
    const struct {
        int32_t mode;
        const char* disableTalVssProv;
        const char* provider;
        bool persistent;
    } cases[] = {
        {2, "true", kSystemProvider, true},
        {2, "false", kTalProvider, false},
        {1, "true", kSystemProvider, false},
        {1, "false", kSystemProvider, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.disableTalVssProv);
        configure(c.disableTalVssProv);
        fresh();
        service_->setMode(c.mode);
        ASSERT_EQ(handler().createSnapshotSet(), 0);
        // The order is part of the check: the provider is chosen before the set is started, and
        // prepare comes last.
        EXPECT_EQ(state_.calls, (std::vector<std::string>{std::string("provider ") + c.provider,
                                                          std::string("create persistent=") +
                                                              (c.persistent ? "1" : "0"),
                                                          "prepare"}));
        // The service keeps the id only for a persistent set, written without braces.
        EXPECT_EQ(service_->getPersistentSnapshotSetId(),
                  c.persistent ? "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9" : "");
        state_.calls.clear();
        // A failing answer shows whether the requestor is asked at all: a persistent set gives one
        // call and the error code, while the others give no call and 0 despite the scripted
        // failure.
        state_.deleteAnswer = static_cast<int32_t>(0x80042308u);
        EXPECT_EQ(handler().deleteSnapshotSet(), c.persistent ? VssBackupHandler::kDeleteSnapshotSetFailed : 0);
        EXPECT_EQ(state_.calls.size(), c.persistent ? 1u : 0u);
        state_.deleteAnswer = 0;
    }
}

TEST_F(VssBackupHandlerTest, ASnapshotSetThatCannotStartOrBePreparedFailsWithItsCode)
{
    state_.createAnswer = static_cast<int32_t>(0x80042316u);
    EXPECT_EQ(handler().createSnapshotSet(), VssBackupHandler::kCreateSnapshotSetFailed);
    // The two calls are the provider and the start.
    EXPECT_EQ(state_.calls.size(), 2u); // no prepare after a failed start
    state_.createAnswer = 0;
    state_.prepareAnswer = static_cast<int32_t>(0x80042302u);
    EXPECT_EQ(handler().createSnapshotSet(), VssBackupHandler::kPrepareSnapshotSetFailed);
    EXPECT_NE(service_->getErrorMsg().find("Please check Windows application event logs"), std::string::npos);
}

TEST_F(VssBackupHandlerTest, StagingSetsGroupTheVolumesThatApplicationsSpanTogether)
{
    add("A", writers::kSqlServerWriter, {"C:\\", "D:\\"});
    add("B", writers::kSqlServerWriter, {"D:\\", "E:\\"});
    add("C2", writers::kSqlServerWriter, {"F:\\"});
    ASSERT_EQ(handler().createStagingVolumeSetForRegularBackup(), 0);
    EXPECT_EQ(describeSets(), (std::vector<std::string>{"A, B: C:\\ D:\\ E:\\", "C2: F:\\"}));
    EXPECT_NE(log_.text().find("Number of disjoint sets:2"), std::string::npos);
    // The source volume's letter stays the live volume's: the staging volume is mounted elsewhere for the copy.
    EXPECT_EQ(stagingVolume(0, 1)->getMountPoints(), std::vector<std::string>{});
}

TEST_F(VssBackupHandlerTest, StagingSetsOfOneApplicationOfNoneAndOfOneVolumeInTwoCases)
{
    add("Only", writers::kSqlServerWriter, {"E:\\"});
    ASSERT_EQ(handler().createStagingVolumeSetForRegularBackup(), 0);
    EXPECT_EQ(describeSets(), std::vector<std::string>{"Only: E:\\"});

    // No applications is a success that leaves no sets, not an error.
    fresh();
    ASSERT_EQ(handler().createStagingVolumeSetForRegularBackup(), 0);
    EXPECT_TRUE(service_->getVolumeSets().empty());

    fresh();
    // Volume names are compared with their case when sets are grouped, so {AB} and {ab} give two
    // sets.
    add("Upper", writers::kSqlServerWriter, {"\\\\?\\Volume{AB}\\"});
    add("Lower", writers::kSqlServerWriter, {"\\\\?\\Volume{ab}\\"});
    ASSERT_EQ(handler().createStagingVolumeSetForRegularBackup(), 0);
    EXPECT_EQ(service_->getVolumeSets().size(), 2u);
}

TEST_F(VssBackupHandlerTest, WithTheSystemStateTheSystemVolumeIsSkippedAndTheBootVolumeComesFirst)
{
    // Lower case on purpose of the check: the application names A:\, so the skip works only if
    // case is ignored.
    disks_.systemVolume = "a:\\";
    disks_.bootVolume = "Z:\\";
    add("Sys", writers::kSqlServerWriter, {"A:\\", "Z:\\", "M:\\"});
    const bool withSystemState[] = {true, false};
    for (bool systemState : withSystemState) {
        SCOPED_TRACE(systemState);
        // One service runs both rounds, so the sets and the log of the first must go before the
        // second is judged.
        service_->getVolumeSets().clear();
        log_.clear();
        service_->systemState = systemState;
        ASSERT_EQ(handler().createStagingVolumeSetForRegularBackup(), 0);
        if (systemState) {
            EXPECT_EQ(describeSets(), std::vector<std::string>{"Sys: Z:\\(boot) M:\\"});
            EXPECT_NE(log_.text().find("skipping system volume A:\\ from backup targets"), std::string::npos);
        } else {
            // Without the system state nothing is skipped or marked, and the volumes come sorted
            // by name, not in the added order A, Z, M.
            EXPECT_EQ(describeSets(), std::vector<std::string>{"Sys: A:\\ M:\\ Z:\\"});
        }
    }
}

TEST_F(VssBackupHandlerTest, StagingSizesOfMachinesOfRequestedSizesAndOfDatabases)
{
    const uint64_t hundred = 100 * kGiB;
    // 0.5% of 100 GiB is 536870912 bytes, exactly 2^29. The mask clears only low bits, so it takes
    // nothing away here, and the expected data size is 100.5 GiB.
    const uint64_t machineVolume = hundred + (static_cast<uint64_t>(hundred * 0.005) & ~0xDFFull);
    // The staging size of machines alone is 1.2 times their 100 GiB, not 1.2 times the padded
    // 100.5. With a database the volume's 10 GiB replaces the machines' sum and gives 12. A
    // requested size is used unchanged for both figures, with or without a database.
    const struct {
        const char* name;
        bool withDatabase;
        uint64_t requested;
        uint64_t data;
        uint64_t staging;
    } cases[] = {
        {"machines alone", false, 0, machineVolume, 120 * kGiB},
        {"a requested size wins", false, 50 * kGiB, 50 * kGiB, 50 * kGiB},
        {"a database: its volume's own size", true, 0, 10 * kGiB, 12 * kGiB},
        {"a database with a requested size", true, 30 * kGiB, 30 * kGiB, 30 * kGiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Only the first machine carries the requested size; the second asks for none, and the
        // single request still decides for the shared volume.
        addApplication(std::make_shared<Machine>("VM1", 60 * kGiB), {"V:\\"}, c.requested);
        addApplication(std::make_shared<Machine>("VM2", 40 * kGiB), {"V:\\"});
        if (c.withDatabase)
            add("DB", writers::kSqlServerWriter, {"V:\\"});
        ASSERT_EQ(handler().createStagingVolumeSetForRegularBackup(), 0);
        EXPECT_EQ(stagingVolume(0, 0)->getDataSize(), c.data);
        EXPECT_EQ(stagingVolume(0, 0)->getStagingSize(), c.staging);
    }
}

TEST_F(VssBackupHandlerTest, TheConsolidatedSetIsOneStagingVolumeForEveryApplication)
{
    // The installation folder is registered as a volume on the next line, so the disk manager can
    // answer for it.
    InstallationPaths::instance()->installDir = "C:\\Agent";
    volume("C:\\Agent");
    add("First", writers::kSqlServerWriter, {"E:\\"});
    add("Second", writers::kSqlServerWriter, {"F:\\"});
    service_->setStagingDiskSize(20 * kGiB);
    ASSERT_EQ(handler().createStagingVolumeSetForConsolidatedBackup(), 0);
    // The set and its single staging volume are both named after the first application added, with
    // _Consolidated appended.
    EXPECT_EQ(describeSets(), std::vector<std::string>{"First_Consolidated: First_Consolidated"});
    std::shared_ptr<BackupStagingVolume> staging = stagingVolume(0, 0);
    // One more than the two applications: the first entity is the one named First_Consolidated.
    EXPECT_EQ(staging->getProtectableEntities().size(), 3u);
    // The size comes from the service's own setting, since neither application requested one.
    EXPECT_EQ(staging->getStagingSize(), 20 * kGiB);
}

} // namespace
