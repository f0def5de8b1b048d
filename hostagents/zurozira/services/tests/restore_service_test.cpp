/*
 * Exercises the public entry points of the restore service, which queue a step for the service
 * thread and return at once, and the settings the service keeps. A result arrives in two stages:
 * the future given to the entry point yields an ExecutionContext, and the event in that context
 * yields the finished ExecutionResult. One table of entry points serves both a stopped service,
 * which has to refuse them, and a running one, which has to finish them. After each test the
 * service is stopped and has to report itself closed before it is destroyed.
 */
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using services_testing::eventually;
using services_testing::TestRestoreService;
using services_testing::waitFor;

// Every entry operation once, with arguments of its own kind.
struct EntryPoint {
    // Names the entry in failure messages, and is also compared to leave one entry out of a loop,
    // so the spelling matters.
    const char* name;
    // Returns what the entry point returns: 0 once the request is queued, 5042 when the queue
    // refuses it. The outcome of the step itself comes only through the future.
    std::function<int(RestoreService&, ACE_Future<ExecutionContext>&)> call;
};

// These arguments stand at namespace scope so that they outlive the lambda that passes them. A
// queued step runs later, when locals of the lambda would be gone.
std::map<std::string, bool> bootDisks;
ObjectMappings lunMappings;
std::vector<std::string> records;
RestoreService::OpenFiles openFiles;

// getRestoreConfigFiles is left out because it answers a refusal with -1 instead of 5042. The
// tests call it separately.
const EntryPoint kEntryPoints[] = {
    {"prepareApplicationsForMount",
     [](auto& s, auto& f) { return s.prepareApplicationsForMount(f, "<apps/>", {}, openFiles); }},
    {"initializeRestoreTargets", [](auto& s, auto& f) { return s.initializeRestoreTargets(f, "<apps/>", {}, {}, {}); }},
    {"prepareApplicationsForRestore", [](auto& s, auto& f) { return s.prepareApplicationsForRestore(f); }},
    {"processApplicationsPostRestore", [](auto& s, auto& f) { return s.processApplicationsPostRestore(f); }},
    {"unmountLiveVolumes", [](auto& s, auto& f) { return s.unmountLiveVolumes(f); }},
    {"exportLiveVolumes", [](auto& s, auto& f) { return s.exportLiveVolumes(f); }},
    {"importLiveVolumes", [](auto& s, auto& f) { return s.importLiveVolumes(f); }},
    {"mountLiveVolumes", [](auto& s, auto& f) { return s.mountLiveVolumes(f); }},
    {"syncLiveVolumesFromStagingVolumes", [](auto& s, auto& f) { return s.syncLiveVolumesFromStagingVolumes(f); }},
    {"restoreApplications", [](auto& s, auto& f) { return s.restoreApplications(f); }},
    {"scanMappedVolumes", [](auto& s, auto& f) { return s.scanMappedVolumes(f); }},
    {"mountMappedVolumes", [](auto& s, auto& f) { return s.mountMappedVolumes(f); }},
    {"mountMappedApplications", [](auto& s, auto& f) { return s.mountMappedApplications(f, {DiskMapDetails()}); }},
    {"unmountMappedVolumes", [](auto& s, auto& f) { return s.unmountMappedVolumes(f); }},
    {"unmountMappedApplications", [](auto& s, auto& f) { return s.unmountMappedApplications(f); }},
    {"getFsMetadataFromMappedLuns",
     [](auto& s, auto& f) {
         return s.getFsMetadataFromMappedLuns(f, bootDisks, lunMappings, records, openFiles, {}, {}, "mount");
     }},
};

class RestoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override { log_.emplace(); }
    void TearDown() override
    {
        // Also runs for tests that never started the service or have stopped it already, so a
        // repeated stop must still end in the closed state.
        service_->stop();
        // The service must not be destroyed while its thread may still use it. The log capture
        // goes last, so it also sees what the service writes while it ends.
        EXPECT_TRUE(eventually([&] { return service_->isClosed(); }));
        service_.reset();
        log_.reset();
    }
    TestRestoreService& startedService()
    {
        EXPECT_EQ(service_->start(), 0);
        // A return of 0 from start is not taken as proof that the thread is up, so the helper also
        // waits for isRunning before a test queues anything.
        EXPECT_TRUE(eventually([&] { return service_->isRunning(); }));
        return *service_;
    }
    // The finished result of a queued step.
    static ExecutionResult finished(ACE_Future<ExecutionContext>& started)
    {
        ExecutionContext context;
        ExecutionResult result;
        // The checks here are EXPECT ones because an ASSERT needs a function that returns void.
        // After a failed wait, or with a context that has no event, the caller gets a default
        // result.
        EXPECT_TRUE(waitFor(started, context));
        if (context.getEvent()) {
            EXPECT_TRUE(waitFor(context.getEvent()->getFuture(), result));
        }
        return result;
    }

    std::optional<core_testing::LogCapture> log_;
    std::unique_ptr<TestRestoreService> service_ = std::make_unique<TestRestoreService>();
};

TEST_F(RestoreServiceTest, AnUnconfiguredServiceHasItsStartingValues)
{
    // Read through the base type, so the values come from the interface of RestoreService and not
    // from additions of the test class.
    RestoreService& service = *service_;
    EXPECT_EQ(service.getServiceType(), "RESTORE");
    EXPECT_EQ(service.getOperationType(), 0);
    EXPECT_EQ(service.getDataMovementMode(), 0);
    // Of the numbers checked here, this is the one that does not start at 0.
    EXPECT_EQ(service.getLogModel(), 1);
    EXPECT_FALSE(service.hasSupportedApplications());
    EXPECT_FALSE(service.tracksLogReplay());
    EXPECT_FALSE(service.getForce());
    EXPECT_FALSE(service.getRebootRemount());
    EXPECT_TRUE(service.getVolumeSets().empty());
    EXPECT_TRUE(service.getMountedApplicationMap().empty());
    EXPECT_EQ(service.getStatistics()[16], 0u);
}

TEST_F(RestoreServiceTest, ListSettersTakeTheListOverAndCollectionsComeBackWhole)
{
    RestoreService& service = *service_;
    std::vector<std::string> volumes{"<vol a/>", "<vol b/>"};
    service.setApplicationVolumes(volumes);
    // The setter empties the caller's vector, so a caller that needs the list afterwards has to
    // copy it first.
    EXPECT_TRUE(volumes.empty());
    EXPECT_EQ(service.getApplicationVolumes(), (std::vector<std::string>{"<vol a/>", "<vol b/>"}));
    std::vector<std::string> logVolumes{"<vol c/>"};
    service.setLogMountMapVolumes(logVolumes);
    EXPECT_TRUE(logVolumes.empty());
    EXPECT_EQ(service.getLogMountMapVolumes().size(), 1u);

    // The per-object options of a provisioning request survive the setter and the getter.
    NameValueCollection perObject;
    perObject.add("targetpath", "D:\\restored");
    NameValueCollection options;
    options.add("mountdrive", "M:");
    // A collection inside a collection. A copy that took only the flat name and value pairs would
    // keep mountdrive but lose targetpath under db1.
    options.addCollection("db1", perObject);
    service.setProvisioningOptions(options);
    NameValueCollection back = service.getProvisioningOptions();
    EXPECT_EQ(back.getValue("mountdrive", ""), "M:");
    EXPECT_EQ(back.getCollection("db1").getValue("targetpath", ""), "D:\\restored");
}

TEST_F(RestoreServiceTest, ADeactivatedQueueRefusesEveryEntryPoint)
{
    service_->stop();
    for (const EntryPoint& entry : kEntryPoints) {
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(entry.call(*service_, started), 5042) << entry.name;
        // A refused request never fills its future, so a caller has to look at the return code
        // before it waits.
        EXPECT_FALSE(started.ready()) << entry.name;
    }
    // The job tells this one's refusal by the queue's own result.
    ACE_Future<ExecutionContext> started;
    EXPECT_EQ(service_->getRestoreConfigFiles(started, openFiles), -1);
    EXPECT_FALSE(started.ready());
    // The queuing line is written even though the request is then refused, so it is no proof in a
    // log that a step ran.
    const std::string text = log_->text();
    EXPECT_NE(text.find("RestoreService::importLiveVolumes: Queuing async request "), std::string::npos);
    EXPECT_NE(text.find("unmountMappedApplications: Queuing async request "), std::string::npos);
    EXPECT_NE(text.find("RestoreService::getRestoreConfigFiles: Queuing async request"), std::string::npos);
}

TEST_F(RestoreServiceTest, QueuedStepsRunOnTheServiceThreadWithWhatTheEntryPointCopied)
{
    TestRestoreService& service = startedService();
    auto log = std::make_shared<CallLog>();
    auto set = std::make_shared<FakeRestoreVolumeSet>(log, "vs-1");
    ACE_Future<ExecutionContext> init;
    RestoreService::OpenFiles configFiles = {{"a.xml", std::make_shared<std::stringstream>("abc")}};
    ASSERT_EQ(service.initializeRestoreTargets(init, "<applications/>", {set}, {{"lun-9", "local-9"}}, configFiles),
              0);
    // The request holds its own copy of the map.
    configFiles.clear();
    EXPECT_TRUE(finished(init).isSuccess());
    // These fields are filled on the service thread, so they may be read only after finished() has
    // returned for the request.
    EXPECT_EQ(service.lastApplications, "<applications/>");
    ASSERT_EQ(service.getVolumeSets().size(), 1u);
    EXPECT_EQ(service.getObjectMappings().at("lun-9"), "local-9");
    EXPECT_EQ(service.targetConfigFileNames, std::vector<std::string>{"a.xml"});

    // A step's code reaches the job in the finished result, with the step's texts.
    service.syncResult = 5061;
    ACE_Future<ExecutionContext> sync;
    ASSERT_EQ(service.syncLiveVolumesFromStagingVolumes(sync), 0);
    ExecutionResult failed = finished(sync);
    EXPECT_EQ(failed.getErrorCode(), 5061);
    EXPECT_EQ(failed.getMessage(), "sync failed");

    // Every other entry point runs its default step: nothing to do here, so each succeeds.
    service.getVolumeSets().clear();
    for (const EntryPoint& entry : kEntryPoints) {
        if (std::string(entry.name) == "syncLiveVolumesFromStagingVolumes")
            continue;
        // An ACE_Future takes a value only once, so each request needs a new one. Waiting for each
        // step before queuing the next also keeps the shared arguments from being used by two
        // steps.
        ACE_Future<ExecutionContext> started;
        ASSERT_EQ(entry.call(service, started), 0) << entry.name;
        EXPECT_TRUE(finished(started).isSuccess()) << entry.name;
    }
    ACE_Future<ExecutionContext> files;
    ASSERT_EQ(service.getRestoreConfigFiles(files, openFiles), 0);
    EXPECT_TRUE(finished(files).isSuccess());
    EXPECT_TRUE(openFiles.empty());
}

TEST_F(RestoreServiceTest, MaskedMetadataHidesEverySecretAndKeepsTheTrimmedLength)
{
    // A secret after "password#" is masked up to the next bar, or to the end of the text if none
    // follows, with one star for each character: abcd gives four, a and bc give one and two. For
    // the encrypted element the stars also cover the brackets around the text, so ">enc<" becomes
    // five stars and the result is no longer well-formed XML.
    const struct {
        const char* metadata;
        const char* masked;
    } cases[] = {
        {"  <m o=\"password#abcd|x#1\"/>\n", "<m o=\"password#****|x#1\"/>"},
        {"no markers at all\t", "no markers at all"},
        {"<m o=\"password#abc", "<m o=\"password#***"},
        {"<m o=\"password#a|password#bc|\"/>", "<m o=\"password#*|password#**|\"/>"},
        {"<r password=\"pw1\" x=\"1\"/>", "<r password=\"***\" x=\"1\"/>"},
        {"<p><password type=\"encrypt\">enc</password></p>", "<p><password type=\"encrypt\"*****/password></p>"},
        // Names and spellings that the markers miss, found by name as in a logged request.
        {"<r AppPassword='s3' user=\"u\"/>", "<r AppPassword='**' user=\"u\"/>"},
        {"<r options=\"user#u|chapsecret#c1\"/>", "<r options=\"user#u|chapsecret#**\"/>"},
        {"<r><secretKey>k1</secretKey></r>", "<r><secretKey>**</secretKey></r>"},
    };
    for (const auto& c : cases) {
        service_->setBackupMetadata(c.metadata);
        EXPECT_EQ(service_->getMaskedBackupMetadata(), c.masked) << c.metadata;
        // Masking works on a copy. The stored metadata keeps its secrets and also the outer blanks
        // that the masked form drops.
        EXPECT_EQ(service_->getBackupMetadata(), c.metadata);
    }
}

} // namespace
