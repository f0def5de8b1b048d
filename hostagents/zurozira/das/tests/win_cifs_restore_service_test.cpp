/*
 * Drives the CIFS restore service through its two main steps, with the copying itself replaced by
 * scripts. initializeRestoreTargets_Impl picks volume sets by their entities and reads share
 * accounts from an XML document. syncLiveVolumesFromStagingVolumes_Impl then checks targets and
 * credentials, makes a syncer per staging volume and polls until they end, one fails or the job is
 * cancelled. A test puts mode, credentials and scripts in place before the copy, and afterwards
 * reads the recorded scripts, the log and a controlled clock. The last tests cover mounting,
 * source lookup and the steps with nothing to do.
 */
#include "hostagents/zurozira/das/win_cifs_restore_service.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/das/tests/das_host.h"
#include "hostagents/zurozira/das/tests/scripted_syncer.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using das_testing::failed;
using das_testing::finished;
using das_testing::kPassword;
using das_testing::kUser;
using das_testing::running;
using das_testing::ScriptedSyncer;
using das_testing::SyncerScript;

// The values go in without escaping, so a name with a quote or an ampersand would give broken XML.
// Backslashes need no escaping there.
std::string entityXml(const std::string& name, const std::string& type)
{
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
}

// The service with its syncers taken from scripts, in the order they are made.
class ScriptedService : public WinCifsRestoreService {
public:
    explicit ScriptedService(SessionContext* session) : WinCifsRestoreService(nullptr, session) {}
    // The order must follow the sets and, within a set, its staging volumes. Tests that leave this
    // empty still expect a syncer to be made and the copy to return 0.
    std::deque<std::shared_ptr<SyncerScript>> scripts;
    // Shared with the syncers, so the flags and the account noted in a script can still be read
    // after the service has released its syncer.
    std::vector<std::shared_ptr<SyncerScript>> made;

protected:
    // Stands in for the real syncer at the point where the service has settled the account. User
    // and password go to the script lookup, not to the syncer, which lets tests read them from the
    // made list.
    std::unique_ptr<VolumeSyncer> makeSyncer(const std::shared_ptr<RestoreVolumeSet>& set,
                                             const SyncerVolumeMetadataMap& metadata, const std::string& user,
                                             const std::string& password) override
    {
        return std::make_unique<ScriptedSyncer>(set, metadata,
                                                das_testing::takeScript(scripts, made, set->getUuid(), user, password));
    }
};

class WinCifsRestoreServiceTest : public das_testing::DasHost {
protected:
    // A set whose staging volumes each hold the entities; the set lists them as its protectable entities.
    static std::shared_ptr<FakeRestoreVolumeSet> makeSet(const std::string& uuid, const std::vector<std::string>& xmls,
                                                         int volumes = 1)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), uuid);
        // The entities are kept in two places for a reason: sets are chosen by the set's own list,
        // while the restore target comes from the staging volume. The test of refused targets
        // makes the two differ.
        set->entityXml = xmls;
        for (int v = 0; v < volumes; ++v) {
            auto staging = std::make_shared<StagingVolume>();
            for (const std::string& xml : xmls)
                staging->addProtectableEntityXml(xml);
            set->addStagingVolume(staging);
        }
        return set;
    }
    static std::shared_ptr<FakeRestoreVolumeSet> shareSet(const std::string& uuid, const std::string& share,
                                                          int volumes = 1)
    {
        return makeSet(uuid, {entityXml(share, "CIFS")}, volumes);
    }
    static std::string application(const std::string& attributes)
    {
        return "<application " + attributes + "/>";
    }
    static std::string document(const std::vector<std::string>& elements)
    {
        std::string text = "<applications>";
        for (const std::string& element : elements)
            text += element;
        return text + "</applications>";
    }
    static std::string shareApplication(const std::string& share, const std::string& user, const std::string& password)
    {
        // The key holds the password in protected form while the tests compare with the plain one,
        // so the service has to undo the protection on the way.
        return application("type=\"CIFS\" name=\"" + share + "\" username=\"" + user + "\" key=\"" +
                           encryptString(password) + "\"");
    }
    // An out-of-band service over the sets, initialised as the job does it.
    void initialise(WinCifsRestoreService& service, const RestoreService::VolumeSetList& sets,
                    const std::string& applications = "")
    {
        service.setDataMovementMode(RestoreService::kOutOfBand);
        ExecutionResult result;
        // A fatal check in a helper leaves only the helper. The test goes on after a failure here,
        // so its later checks may fail as well.
        ASSERT_EQ(service.initializeRestoreTargets_Impl(result, applications, sets, {}, {}), 0);
    }
    std::shared_ptr<SyncerScript> script(std::vector<ExecutionResult> polls)
    {
        // One result is used per poll, so the number of entries decides how many passes the copy
        // step needs for this syncer.
        auto value = std::make_shared<SyncerScript>();
        value->polls = std::move(polls);
        return value;
    }
    int copy(WinCifsRestoreService& service)
    {
        ExecutionResult result;
        return service.syncLiveVolumesFromStagingVolumes_Impl(result);
    }

    // GoogleTest builds the fixture anew for each test, so a cancel set on the session in one test
    // does not reach the next.
    SessionContext session_;
    // The waits of the copy step show up here in milliseconds. The clock is not reset within a
    // test, so a loop compares with an earlier reading.
    common_testing::GatedClock clock_;
};

TEST_F(WinCifsRestoreServiceTest, SetsWhoseFirstEntityIsAShareAreTaken)
{
    ScriptedService service(&session_);
    auto first = shareSet("share", "\\\\srv\\a");
    // Only the first entity counts: this set is dropped although its second entity is a share, and
    // the set named "second" is kept although its second entity is a volume.
    auto vss = makeSet("vss", {entityXml("C:\\", "vssvolume"), entityXml("\\\\srv\\b", "CIFS")});
    auto empty = makeSet("empty", {});
    auto second = makeSet("second", {entityXml("\\\\srv\\c", "CIFS"), entityXml("E:\\", "vssvolume")});
    auto lower = makeSet("lower", {entityXml("\\\\srv\\d", "cifs")});
    initialise(service, {first, vss, empty, second, lower});
    ASSERT_EQ(service.getVolumeSets().size(), 2u);
    EXPECT_EQ(service.getVolumeSets()[0], first);
    EXPECT_EQ(service.getVolumeSets()[1], second);
}

TEST_F(WinCifsRestoreServiceTest, ShareApplicationsNeedNameTypeUserAndKey)
{
    const std::string good = shareApplication("\\\\srv\\a", kUser, kPassword);
    // The rows from "no type" to "no key" lack one attribute each and yield no application. A
    // wrong root element, text that is no XML and an empty document yield none either, and
    // initialise still demands a return of 0.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> shares; // name user password of each application kept
    } cases[] = {
        {"all four", document({good}), {"\\\\srv\\a CORP\\alice pass word #1"}},
        {"no type", document({application("name=\"\\\\srv\\a\" username=\"u\" key=\"" + encryptString("p") + "\"")}),
         {}},
        {"no name", document({application("type=\"CIFS\" username=\"u\" key=\"" + encryptString("p") + "\"")}), {}},
        {"no user", document({application("type=\"CIFS\" name=\"\\\\srv\\a\" key=\"" + encryptString("p") + "\"")}),
         {}},
        {"no key", document({application("type=\"CIFS\" name=\"\\\\srv\\a\" username=\"u\"")}), {}},
        {"another type", document({application("type=\"FileSystem\" name=\"D:\\\" username=\"u\" key=\"k\"")}), {}},
        {"other elements", document({"<share type=\"CIFS\" name=\"x\" username=\"u\" key=\"k\"/>", good}),
         {"\\\\srv\\a CORP\\alice pass word #1"}},
        {"two", document({good, shareApplication("\\\\srv\\b", "CORP\\bob", "b pw")}),
         {"\\\\srv\\a CORP\\alice pass word #1", "\\\\srv\\b CORP\\bob b pw"}},
        {"another root", "<apps>" + good + "</apps>", {}},
        {"no XML", "not xml at all", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService service(&session_);
        auto set = shareSet("share", "\\\\srv\\a");
        initialise(service, {set}, c.text);
        // The sets are chosen whatever the document holds.
        EXPECT_EQ(service.getVolumeSets().size(), 1u);
        std::vector<std::string> shares;
        for (const std::shared_ptr<Application>& app : service.getRestoreTargets()) {
            auto share = std::dynamic_pointer_cast<CIFS>(app);
            ASSERT_TRUE(share);
            EXPECT_EQ(share->getType(), "CIFS");
            // Joining the three values lets one comparison cover them. The first row gives \\srv\a
            // CORP\alice pass word #1, with the password out of its protected form.
            shares.push_back(share->getName() + " " + share->getUser() + " " + share->getPassword());
        }
        EXPECT_EQ(shares, c.shares);
    }
}

TEST_F(WinCifsRestoreServiceTest, TheMappingsOfTheRequestReplaceTheServicesOwn)
{
    ScriptedService service(&session_);
    ExecutionResult result;
    ASSERT_EQ(service.initializeRestoreTargets_Impl(result, "", {}, {{"a", "1"}, {"b", "2"}}, {}), 0);
    // Were the maps merged, a and b would still be there beside c.
    ASSERT_EQ(service.initializeRestoreTargets_Impl(result, "", {}, {{"c", "3"}}, {}), 0);
    EXPECT_EQ(service.getObjectMappings(), (ObjectMappings{{"c", "3"}}));
}

TEST_F(WinCifsRestoreServiceTest, InBandTheCopyStepDoesNothing)
{
    for (int32_t mode : {0, 2, 3, -1}) {
        SCOPED_TRACE(mode);
        log_->clear();
        ScriptedService service(&session_);
        initialise(service, {shareSet("share", "\\\\srv\\a")});
        // This has to follow initialise, which sets the out-of-band mode itself.
        service.setDataMovementMode(mode);
        const int64_t before = clock_.elapsedMs();
        EXPECT_EQ(copy(service), 0);
        EXPECT_TRUE(service.made.empty());
        EXPECT_EQ(clock_.elapsedMs(), before);
        EXPECT_TRUE(logged("syncLiveVolumesFromStagingVolumes_Impl NOOP for INBAND ")) << logText();
    }
}

TEST_F(WinCifsRestoreServiceTest, OutOfBandWithNoSetStillWaitsOneSecond)
{
    ScriptedService service(&session_);
    // The set is dropped because its entity is no share, which leaves the copy step with nothing
    // to start. The wait of one pass, 1000 ms, is made all the same.
    initialise(service, {makeSet("vss", {entityXml("C:\\", "vssvolume")})});
    EXPECT_EQ(copy(service), 0);
    EXPECT_EQ(clock_.elapsedMs(), 1000);
    EXPECT_TRUE(service.made.empty());
    EXPECT_TRUE(logged("DasRestoreService: syncLiveVolumesFromStagingVolumes_Impl in OUT-OF-BAND configuration "));
}

TEST_F(WinCifsRestoreServiceTest, OneSyncerPerStagingVolumeOfEverySetAllRunningTogether)
{
    ScriptedService service(&session_);
    initialise(service, {shareSet("one", "\\\\srv\\a", 2), shareSet("two", "\\\\srv\\b")},
               document({shareApplication("\\\\srv\\a", kUser, kPassword),
                         shareApplication("\\\\srv\\b", "CORP\\bob", "b pw")}));
    // Set one has two staging volumes and takes the first two scripts; set two takes the third.
    // The scripts need three polls, one and two, so the step ends with the third pass: 3 times
    // 1000 ms gives the 3000 checked below.
    service.scripts = {script({running(10), running(50), finished()}), script({finished()}),
                       script({running(0), finished()})};
    EXPECT_EQ(copy(service), 0);
    ASSERT_EQ(service.made.size(), 3u);
    const char* sets[] = {"one", "one", "two"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(service.made[i]->setUuid, sets[i]);
        EXPECT_TRUE(service.made[i]->waited);
        EXPECT_FALSE(service.made[i]->stopRequested);
        EXPECT_TRUE(service.made[i]->deleted);
    }
    // Each set with the account of its own share.
    EXPECT_EQ(service.made[0]->user, kUser);
    EXPECT_EQ(service.made[2]->user, "CORP\\bob");
    EXPECT_EQ(service.made[2]->password, "b pw");
    // Polled until the slowest ended, once a second.
    EXPECT_EQ(clock_.elapsedMs(), 3000);
    EXPECT_TRUE(logged("DasRestoreService: Syncing volumes of volume set with uuid two "));
}

TEST_F(WinCifsRestoreServiceTest, PolicyThenRequestThenShareCredentials)
{
    // The options are name#value pairs parted by a bar. The password value has to be protected,
    // and the row with a plain one is refused.
    const std::string policyBoth = "username#CORP\\policy|password#" + encryptString("policy pw");
    // User and password have to come from the same source. Once the policy names a user, a missing
    // policy password ends the step with -1 even though the request has one. Likewise, a request
    // user without a password does not fall back to the share's account.
    const struct {
        const char* name;
        std::string policy;
        std::string hostUser;
        std::string hostPassword;
        bool shareAccount;
        int code;
        std::string user;
        std::string password;
    } cases[] = {
        {"policy wins over all", policyBoth, "HOST\\admin", "host pw", true, 0, "CORP\\policy", "policy pw"},
        {"the request's user over the share's", "", "HOST\\admin", "host pw", true, 0, "HOST\\admin", "host pw"},
        {"the share's when neither gives a user", "", "", "", true, 0, kUser, kPassword},
        {"none at all", "", "", "", false, 0, "", ""},
        // Never the host's password under the policy's account, never a guest connection.
        {"policy user without password", "username#CORP\\policy", "HOST\\admin", "host pw", true, -1, "", ""},
        {"policy password not protected", "username#CORP\\policy|password#plain", "", "", true, -1, "", ""},
        {"request user without password", "", "HOST\\admin", "", true, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        ScriptedService service(&session_);
        service.setPolicyOptions(c.policy);
        service.setAuthUserName(c.hostUser);
        service.setAuthPassword(c.hostPassword);
        initialise(service, {shareSet("one", "\\\\srv\\a")},
                   c.shareAccount ? document({shareApplication("\\\\srv\\a", kUser, kPassword)}) : "");
        EXPECT_EQ(copy(service), c.code) << logText();
        if (c.code != 0) {
            // Refused before any syncer was made.
            EXPECT_TRUE(service.made.empty());
            EXPECT_TRUE(logged("ERROR")) << logText();
            EXPECT_TRUE(logged("DasRestoreService: no password for user ")) << logText();
            EXPECT_FALSE(logged("host pw"));
            continue;
        }
        ASSERT_EQ(service.made.size(), 1u);
        // In the row without any account the syncer is still made, with an empty user and
        // password.
        EXPECT_EQ(service.made[0]->user, c.user);
        EXPECT_EQ(service.made[0]->password, c.password);
    }
}

TEST_F(WinCifsRestoreServiceTest, TheShareAccountMatchesByNameAndType)
{
    ScriptedService service(&session_);
    // A share of another name, then the set's own.
    initialise(service, {shareSet("one", "\\\\srv\\a")},
               document({shareApplication("\\\\srv\\ab", "CORP\\bob", "b pw"),
                         shareApplication("\\\\srv\\a", kUser, kPassword)}));
    EXPECT_EQ(copy(service), 0);
    ASSERT_EQ(service.made.size(), 1u);
    // The other share's name starts with the set's own, \\srv\ab against \\srv\a, and is listed
    // first, so matching by prefix would have picked CORP\bob.
    EXPECT_EQ(service.made[0]->user, kUser);
}

TEST_F(WinCifsRestoreServiceTest, TargetsThatCouldLeadOutOfTheirShareAreRefusedBeforeAnyCopy)
{
    // Dot and dot-dot parts are refused after the share or as the share itself, with forward
    // slashes too. The rest are a drive path, a server without a share, nothing at all, and an
    // empty part between server and share.
    const char* targets[] = {"\\\\srv\\a\\..\\..\\etc", "\\\\srv\\..", "\\\\srv\\a\\.\\b", "\\\\srv\\a/../b",
                             "C:\\Windows",           "\\\\srv",     "",                "\\\\srv\\\\a"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        log_->clear();
        ScriptedService service(&session_);
        service.setAuthUserName(kUser);
        service.setAuthPassword(kPassword);
        // A good set first: it is not started either.
        auto good = shareSet("good", "\\\\srv\\a");
        auto bad = shareSet("bad", "\\\\srv\\b");
        // A fresh staging volume takes the bad target while the set's own list still names
        // \\srv\b. The set therefore passes the choice of sets, and the target is caught in the
        // copy step.
        bad->stagingVolumes.front() = std::make_shared<StagingVolume>();
        // For the empty target the staging volume is left without an entity, so a volume that
        // names nothing is refused too.
        if (*target)
            bad->stagingVolumes.front()->addProtectableEntityXml(entityXml(target, "CIFS"));
        initialise(service, {good, bad});
        ASSERT_EQ(service.getVolumeSets().size(), 2u);
        EXPECT_EQ(copy(service), -1);
        // Targets of all sets have to be checked before the first syncer is made, or the good
        // share would already be written to when the bad one is found.
        EXPECT_TRUE(service.made.empty());
        EXPECT_TRUE(logged("names no share to restore to")) << logText();
        EXPECT_NE(service.getErrorMsg().find("is no share path"), std::string::npos);
    }
}

TEST_F(WinCifsRestoreServiceTest, AFailingSyncerEndsTheStepAndEverySyncerIsStoppedAndWaitedFor)
{
    // A copy that failed without a code of its own still fails the step.
    for (const int failure : {5255, 0}) {
        SCOPED_TRACE(failure);
        ScriptedService service(&session_);
        service.setAuthUserName(kUser);
        service.setAuthPassword(kPassword);
        initialise(service, {shareSet("one", "\\\\srv\\a"), shareSet("two", "\\\\srv\\b")});
        service.scripts = {script({running(10), failed(failure)}), script({running(10)})};
        // A failure code is passed on as it is, so 5255 stays 5255. A code of 0 would read as
        // success, so 5000 takes its place.
        EXPECT_EQ(copy(service), failure != 0 ? failure : 5000);
        ASSERT_EQ(service.made.size(), 2u);
        for (const auto& made : service.made) {
            EXPECT_TRUE(made->stopRequested);
            EXPECT_TRUE(made->waited);
            EXPECT_TRUE(made->deleted);
        }
    }
}

TEST_F(WinCifsRestoreServiceTest, ACancelledJobEndsWith5140AndStopsTheSyncers)
{
    ScriptedService service(&session_);
    service.setAuthUserName(kUser);
    service.setAuthPassword(kPassword);
    initialise(service, {shareSet("one", "\\\\srv\\a")});
    service.scripts = {script({running(10)})};
    // The job is cancelled before the copy begins, yet a syncer is still made. The cancel is acted
    // on after the start, so the step has to stop that syncer and wait for it before returning.
    session_.setCancelled();
    EXPECT_EQ(copy(service), 5140);
    ASSERT_EQ(service.made.size(), 1u);
    EXPECT_TRUE(service.made[0]->stopRequested);
    EXPECT_TRUE(service.made[0]->waited);
    EXPECT_TRUE(logged("DasRestoreService:DasRestoreService::syncLiveVolumesFromStagingVolumes_Impl cancel requested"));
}

TEST_F(WinCifsRestoreServiceTest, ASyncerThatCannotStartStopsTheOthersAndNoMoreAreMade)
{
    ScriptedService service(&session_);
    service.setAuthUserName(kUser);
    service.setAuthPassword(kPassword);
    initialise(service, {shareSet("one", "\\\\srv\\a"), shareSet("two", "\\\\srv\\b"), shareSet("three", "\\\\srv\\c")});
    auto refused = std::make_shared<SyncerScript>();
    refused->openResult = 7;
    service.scripts = {script({running(10)}), refused};
    EXPECT_EQ(copy(service), 7);
    // The third set gets no syncer: making them ends at the first start that fails, and the code
    // of that start, 7, becomes the result.
    ASSERT_EQ(service.made.size(), 2u);
    EXPECT_TRUE(service.made[0]->stopRequested);
    EXPECT_TRUE(service.made[0]->waited);
    // The refused one had no thread to wait for; it is released all the same.
    EXPECT_FALSE(service.made[1]->waited);
    EXPECT_TRUE(service.made[1]->deleted);
    // No pass of polls after a failed start.
    EXPECT_EQ(service.made[0]->polled, 0u);
    EXPECT_TRUE(logged("DasRestoreService: Failed Syncing volumes of volume set with uuid two, err 7 "));
}

TEST_F(WinCifsRestoreServiceTest, MappedSharesAreNeverRecordedAsMountedApplications)
{
    ScriptedService service(&session_);
    auto set = shareSet("one", "\\\\srv\\a");
    // The mapping is there and fits the share, so the empty results below come from the service's
    // own rule and not from a lack of mappings.
    set->mount2Bkp = {{"E:\\mnt", "\\\\srv\\a"}};
    initialise(service, {set});
    ExecutionResult result;
    RestoreService::MountedApplicationMap mounted;
    EXPECT_EQ(service.mountMappedApplications_Impl(result, {}, mounted, false), 0);
    EXPECT_TRUE(mounted.empty());
    EXPECT_EQ(service.unmountMappedApplications_Impl(result), 0);
    // The lookup goes through createMountedApplication, which gives null in this service, as
    // checked next. RecordingMountService shows the same lookup with an answer.
    EXPECT_EQ(service.getMountedAppInstance(set->mount2Bkp, ManagedEntity(entityXml("\\\\srv\\a", "CIFS")), {}, false),
              nullptr);
    EXPECT_EQ(service.createMountedApplication("E:\\mnt", "\\\\srv\\a", "FileSystem"), nullptr);

    // The source of a share entity is the share; of anything else nothing.
    auto source = std::dynamic_pointer_cast<CIFS>(
        service.createSourceApplication(ManagedEntity(entityXml("\\\\srv\\a", "CIFS"))));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->getName(), "\\\\srv\\a");
    EXPECT_EQ(source->getUser(), "");
    EXPECT_EQ(service.createSourceApplication(ManagedEntity(entityXml("D:\\", "FileSystem"))), nullptr);

    // Support is broader than sources: FileSystem counts as supported although it gets no source
    // above. Types are matched with case, and an empty one is not supported.
    const struct {
        const char* type;
        bool supported;
    } types[] = {{"FileSystem", true}, {"NFS", true}, {"CIFS", true}, {"cifs", false}, {"filesystem", false},
                 {"SqlServerWriter", false}, {"", false}};
    for (const auto& t : types)
        EXPECT_EQ(service.supportsApplicationType(ManagedEntity(entityXml("x", t.type))), t.supported) << t.type;
}

// What the base class makes of the mapping lookup: the first mapping of the entity in key order, as "FileSystem".
class RecordingMountService : public WinCifsRestoreService {
public:
    RecordingMountService() : WinCifsRestoreService(nullptr, nullptr) {}
    std::shared_ptr<Application> createMountedApplication(const std::string& mountedVolume,
                                                          const std::string& backedUpVolume,
                                                          const std::string& type) override
    {
        asked.push_back(mountedVolume + " " + backedUpVolume + " " + type);
        return std::make_shared<CIFS>(mountedVolume);
    }
    std::vector<std::string> asked;
};

TEST_F(WinCifsRestoreServiceTest, TheMountedInstanceComesFromTheFirstMappingOfTheShare)
{
    RecordingMountService service;
    // A std::map walks its keys in sorted order, so E:\first comes before F:\second although it is
    // written last. A:\other sorts earlier still but belongs to another share and is passed over.
    const std::map<std::string, std::string> mappings = {
        {"A:\\other", "\\\\srv\\b"}, {"F:\\second", "\\\\srv\\a"}, {"E:\\first", "\\\\srv\\a"}};
    auto made = service.getMountedAppInstance(mappings, ManagedEntity(entityXml("\\\\srv\\a", "CIFS")), {}, false);
    ASSERT_TRUE(made);
    EXPECT_EQ(service.asked, std::vector<std::string>{"E:\\first \\\\srv\\a FileSystem"});
    EXPECT_EQ(service.getMountedAppInstance(mappings, ManagedEntity(entityXml("\\\\srv\\c", "CIFS")), {}, false),
              nullptr);
    // Still one call: a share without a mapping gives null without an application being asked for.
    EXPECT_EQ(service.asked.size(), 1u);
}

TEST_F(WinCifsRestoreServiceTest, TheStepsWithNothingToDoSucceed)
{
    ScriptedService service(&session_);
    ExecutionResult result;
    // The service has not been initialised, so these steps have to succeed without any sets,
    // applications or mappings.
    EXPECT_EQ(service.prepareApplicationsForRestore_Impl(result), 0);
    EXPECT_EQ(service.processApplicationsPostRestore_Impl(result), 0);
    EXPECT_FALSE(service.checkMountedApplication());
}

} // namespace
