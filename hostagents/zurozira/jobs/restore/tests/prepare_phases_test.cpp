// Phases 4 and 5 of a restore job as the appliance sees them: the image's volume sets readied for the job, the
// services' restore targets and rescan, the restore-prepare reply, the request that fixes the job's operation, and
// the services' preparation of their applications.
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/prepare_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using restore_testing::parsed;
using restore_testing::restoreInit;

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using restore_testing::TestRestoreController;
using services_testing::TestConnector;
using services_testing::TestRestoreService;

// Separates on whether anything was written yet, so no comma leads and an empty list gives an
// empty string. {"E:\", "F:"} becomes "E:\,F:". The result stands in for "{vols}" in the expected
// updates, so it has to match the way the fake set writes a list of volumes into the call log.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts)
        out += (out.empty() ? "" : ",") + text;
    return out;
}

// Opens in binary mode so that the bytes are compared as they were written, without line-end
// translation. A file that can't be opened reads as an empty string, which shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the order of the steps and drops their result codes, so a test can compare the whole
// sequence or look for a single step.
std::vector<std::string> stepNames(const TestRestoreService& service)
{
    std::vector<std::string> names;
    for (const auto& [name, code] : service.steps())
        names.push_back(name);
    return names;
}

// The volume-set updates a set received (the LUN maps and the updates for the job).
std::vector<std::string> setUpdates(const CallLog& log)
{
    // The list also takes in setAvoidRescan. A test that expects exactly two updates, the LUN maps
    // and one more, therefore also proves that the set was not marked for the rescan.
    return services_testing::callsStartingWith(
        log, {"updateVolumesWithLunMaps", "updateVolumesWithRestoreOptions", "updateVolumesWithVolumeMaps",
              "setStagingVolumeMaps", "setAvoidRescan"});
}

// A test or table row first adds its sets and connectors, then starts the job, reads the
// restore-prepare reply, may send the next request with next(), and calls fresh() before another
// row. The sets have to be added before the start, because the script that stands in for phase 3
// reads sets_ while the job runs.
class PreparePhasesTest : public restore_testing::RestoreJobTest {
protected:
    // A set that phase 3 leaves to the job, recording into the test's log.
    std::shared_ptr<FakeRestoreVolumeSet> addSet(const std::string& uuid, bool affected = true)
    {
        // The set is given the log that log_ points to at this moment. Sets added after fresh()
        // therefore write into the new log, and counts from one table row don't reach the next.
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, uuid);
        set->affected = affected;
        sets_.push_back(set);
        return set;
    }

    // Each service of the connectors keeps only the set of its own position, so that no two services scan one set.
    static void oneSetEach(std::vector<TestConnector*> connectors)
    {
        // Position decides the uuid: index 0 goes with "vs1" and index 1 with "vs2". The test must
        // add sets under exactly these names, or the services select nothing and are dropped from
        // the job.
        for (size_t i = 0; i < connectors.size(); ++i) {
            const std::string uuid = "vs" + std::to_string(i + 1);
            // The uuid is captured by value in both lambdas because they run after this loop
            // iteration has ended and its local string is gone.
            connectors[i]->onRestoreService([uuid](TestRestoreService& service, int) {
                service.selects = [uuid](RestoreVolumeSet& set) { return set.getUuid() == uuid; };
            });
        }
    }

    // Starts a job whose phase 3 leaves the sets, one LUN mapping, an open configuration file and the mode, with
    // phases 4 and 5 real and the others scripted; runs it until it answers restore-prepare. The frames sent until
    // then: control frames as "control <type>", the reply as its text.
    std::vector<std::string> startJob(const std::string& request, std::vector<ServiceProvider*> providers = {},
                                      int32_t mode = RestoreController::InBand)
    {
        begin(request, std::move(providers), mode);
        return framesUntilReply();
    }
    // startJob without the reading.
    void begin(const std::string& request, std::vector<ServiceProvider*> providers, int32_t mode)
    {
        // The providers are moved into the controller as plain pointers, so the connectors have to
        // outlive the job's use of them. The tests declare them as locals ahead of the call.
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::move(providers));
        TestRestoreController& job = *controller_;
        job.realStates = {"PrepareVolumeSets", "PrepareAppsForRestore"};
        // The script runs later, when the job reaches that phase, so it copies the mode and reads
        // sets_ through the fixture. Its job parameter hides the outer one.
        job.scripts["InitVolumeSets"].execute = [this, mode](RestoreController& job) {
            job.setDataMovementMode(mode);
            for (const auto& set : sets_)
                job.getVolumeSets().push_back(set);
            // These fixed values are what the tests look for further on: the LUN "m1" in
            // lastMappedLuns, the pair m1 to l1 in the object mappings, "a.xml" among the target
            // configuration files, and the application "db" in the metadata.
            job.getDiskMaps().emplace_back("b1", "0", "m1", "s1", "", false);
            job.getObjectMappings().emplace("m1", "l1");
            job.getOpenFiles().emplace("a.xml", std::make_shared<std::stringstream>("abc"));
            job.setApplicationsMetadata("<applications><application name=\"db\"/></applications>");
            return RestoreState::phaseDone();
        };
        EXPECT_EQ(0, job.init(request));
        EXPECT_EQ(0, job.start());
    }
    // The frames the agent sent up to its next ordinary message (included).
    std::vector<std::string> framesUntilReply()
    {
        // Each round first reads the frames that have already arrived, then pumps the socket so
        // that the agent can send more. The 1500 rounds bound the wait. If they run out, the list
        // holds just the control frames seen so far, or nothing, so callers check for an empty
        // list before they use back().
        std::vector<std::string> frames;
        session_testing::RawFrame frame;
        for (int i = 0; i < 1500; ++i) {
            while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 0)) {
                if (frame.code != ControlMessage::kCode) {
                    frames.push_back(frame.body);
                    return frames;
                }
                // Control frames are kept by type, so a heartbeat shows as "control 0" and a test
                // can tell from the list alone whether one went out ahead of the reply.
                frames.push_back("control " + std::to_string(frame.type));
            }
            link_->socket().pump(20);
        }
        return frames;
    }
    // The restore-prepare reply of startJob.
    std::unique_ptr<XmlCommand> prepareReply(const std::string& request, std::vector<ServiceProvider*> providers = {},
                                             int32_t mode = RestoreController::InBand)
    {
        // back() on an empty vector is undefined, so a job that sent no frames is passed on as an
        // empty text.
        const std::vector<std::string> frames = startJob(request, std::move(providers), mode);
        return parsed(frames.empty() ? std::string() : frames.back());
    }
    // Reaches into the controller for its real phase 4 state, which endWait needs in order to end
    // the wait for the next request. It can be used once begin() has made the controller.
    PrepareVolumeSets& state() { return *job().prepareVolumeSets_; }
    // Sends the next request and runs the job to its end.
    void next(const std::string& request) { sendAndEnd(request); }
    // Also forgets the sets and their calls, and empties tmpdata.
    void fresh()
    {
        // The log is replaced rather than cleared, so an old set that is still held somewhere
        // keeps writing to the old log. remove_all takes the directory itself along with its
        // contents, and the error code overload keeps a failed removal from throwing.
        RestoreJobTest::fresh();
        sets_.clear();
        log_ = std::make_shared<CallLog>();
        std::error_code ignored;
        fs::remove_all(tmpData(), ignored);
    }

    CallLogPtr log_ = std::make_shared<CallLog>();
    std::vector<std::shared_ptr<FakeRestoreVolumeSet>> sets_;
};

// The set and the connector are there to show that they are left alone: the set gets no LUN maps
// and the service no steps, yet the set stays in the job. The later request is then stored for the
// job, and the job ends with 0.
TEST_F(PreparePhasesTest, ARecoverFilesJobAnswersAtOnceAndKeepsItsRequest)
{
    addSet("vs1");
    TestConnector connector;
    const std::vector<std::string> frames = startJob(restoreInit("opname=\"recoverfiles\""), {&connector});
    ASSERT_FALSE(frames.empty());
    // No heartbeat either: nothing waits.
    EXPECT_EQ(std::vector<std::string>{frames.back()}, frames);
    const std::unique_ptr<XmlCommand> reply = parsed(frames.back());
    EXPECT_EQ("restore-prepare", reply->name);
    EXPECT_EQ("OK", reply->getAttribute("value"));
    EXPECT_TRUE(log_->calls.empty());
    EXPECT_TRUE(connector.restoreServices().at(0)->steps().empty());
    EXPECT_EQ(std::vector<std::string>{"vs1"}, setNames());

    // The C++ escapes leave two backslashes in the XML text. The stored request is compared with
    // the parsed and rewritten form, not with the sent bytes, and the declaration put in front for
    // sending must be gone from it.
    const std::string request = "<recoverfiles target=\"D:\\\\out\"><file name=\"a.txt\"/></recoverfiles>";
    next("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + request);
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    EXPECT_EQ(RestoreController::RecoverFiles, job().getOperationType());
    EXPECT_EQ(parsed(request)->toXml(true), job().getRecoverFilesRequest());
    EXPECT_EQ(std::string::npos, job().getRecoverFilesRequest().find("<?xml"));
}

// Rows that satisfy more than one rule fix the order of the rules. Reprovision with rebootRemount
// logs the "Refresh" failure, so reprovision is tested before the reboot rule. Unmount with
// rebootRemount calls updateVolumesWithVolumeMaps and not setStagingVolumeMaps, so the reboot rule
// comes before the unmount rule. What none of these takes falls to the restore options.
TEST_F(PreparePhasesTest, EachAffectedSetGetsTheLunMapsAndTheUpdateOfTheFirstRuleThatHolds)
{
    const std::string vols = "<applications><app><vol name=\"E:\" mountpoint=\"E:\\\"/><vol name=\"F:\"/></app>"
                             "</applications>";
    // failWith is the code that the chosen update returns, with 0 for success. failureLine is a
    // line the log must contain and isn't tied to a failure: the "reboot remount" row has failWith
    // 0 and still expects "rebootRemount is true". An empty one is not checked.
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        int failWith;
        // "{vols}" stands for the request's volume texts.
        std::string update;
        std::string failureLine;
    } cases[] = {
        {"reprovision replacing", "opname=\"mount\"", "<reprovision/><mountreplacerestore/>" + vols, 0,
         "updateVolumesWithVolumeMaps vs1 {vols} 1", ""},
        {"reprovision replacing, failing", "opname=\"mount\"", "<reprovision/><mountreplacerestore/>" + vols, 7,
         "updateVolumesWithVolumeMaps vs1 {vols} 1",
         "PrepareVolumeSets: ReplaceRestore: updateVolumesWithMountedVolsMap failed with error 7"},
        {"reprovision refreshing, failing", "opname=\"mount\" rebootRemount=\"true\"", "<reprovision/>" + vols, 7,
         "updateVolumesWithVolumeMaps vs1 {vols} 0",
         "PrepareVolumeSets: Refresh: updateVolumesWithMountedVolsMap failed with error 7"},
        {"reboot remount", "opname=\"mount\" rebootRemount=\"true\"", vols, 0,
         "updateVolumesWithVolumeMaps vs1 {vols} 0", "PrepareVolumeSets: rebootRemount is true"},
        {"reboot remount, failing", "opname=\"unmount\" rebootRemount=\"true\"", vols, 8,
         "updateVolumesWithVolumeMaps vs1 {vols} 0",
         "PrepareVolumeSets: updateVolumesWithMountedVolsMap failed with error 8"},
        {"unmount", "opname=\"unmount\"", vols, 0, "setStagingVolumeMaps vs1 {vols}", ""},
        {"scrub-unmount", "opname=\"scrub-unmount\"", vols, 0, "setStagingVolumeMaps vs1 {vols}", ""},
        {"mount", "opname=\"mount\" restore-options=\"ro\"", vols, 0, "updateVolumesWithRestoreOptions vs1 ro 1 0",
         ""},
        {"log model 2 of a log backup", "opname=\"mount\" restore-options=\"ro\" logModelV2=\"true\" "
         "policyoptions=\"quorlintype#log|\"", "", 0, "updateVolumesWithRestoreOptions vs1 ro 1 1", ""},
        {"log model 2 of a database backup", "opname=\"mount\" restore-options=\"ro\" logModelV2=\"true\" "
         "policyoptions=\"quorlintype#db|\"", "", 0, "updateVolumesWithRestoreOptions vs1 ro 1 0", ""},
        {"a log backup without log model 2, failing", "opname=\"restore\" restore-options=\"ro\" "
         "policyoptions=\"quorlintype#log|\"", "", 6, "updateVolumesWithRestoreOptions vs1 ro 1 0",
         "PrepareVolumeSets: updateVolumesWithRestoreOptions failed with error 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<FakeRestoreVolumeSet> set = addSet("vs1");
        // Both results get the same code because the row doesn't say which of the two updates its
        // rule will call. The LUN maps result is left alone, so the failure comes from the second
        // update.
        set->volumeMapsResult = c.failWith;
        set->restoreOptionsResult = c.failWith;
        TestConnector connector;
        core_testing::LogCapture log;
        const std::unique_ptr<XmlCommand> reply =
            prepareReply(restoreInit(c.attributes, c.children), {&connector}, RestoreController::OutOfBand);
        std::string update = c.update;
        // The placeholder can be filled in only after the run, since the volume texts come from
        // the job that parsed the request. The 6 is the length of "{vols}". Rows without the
        // placeholder, such as "updateVolumesWithRestoreOptions vs1 ro 1 1", are compared as they
        // stand.
        if (const size_t at = update.find("{vols}"); at != std::string::npos)
            update.replace(at, 6, joined(job().getAppVolumes()));
        const std::vector<std::string> updates = setUpdates(*log_);
        ASSERT_FALSE(updates.empty());
        // The LUN maps have to come first, and they come in failing rows too, because the later
        // update is the one that fails there. The size is asserted before updates[1] is read,
        // which would otherwise run past the end.
        EXPECT_EQ("updateVolumesWithLunMaps vs1 1", updates.front());
        EXPECT_EQ((std::vector<std::string>{"m1"}), set->lastMappedLuns);
        EXPECT_EQ((ObjectMappings{{"m1", "l1"}}), set->lastLocalIds);
        ASSERT_EQ(2u, updates.size());
        EXPECT_EQ(update, updates[1]);
        if (!c.failureLine.empty()) {
            EXPECT_NE(std::string::npos, log.text().find(c.failureLine));
        }
        EXPECT_EQ(c.failWith == 0 ? "OK" : "failed", reply->getAttribute("value"));
        if (c.failWith != 0) {
            EXPECT_EQ(std::to_string(c.failWith), reply->getAttribute("errorcode"));
            // A failed set ends the preparation: no service is asked anything.
            EXPECT_TRUE(connector.restoreServices().at(0)->steps().empty());
            // Reading stops at the reply, so the end of the job is asserted separately. The error
            // code travels in the reply, and the job itself quits with 1.
            ASSERT_TRUE(jobEnded());
            EXPECT_EQ(std::vector<int>{1}, job().quits);
        }
        fresh();
    }
}

// Each set is given its LUN maps before the job decides whether it takes part, so unaffected sets
// appear in "updated" but not in "left". A job left without sets still answers OK. A failing LUN
// map stops the loop at once and removes nothing.
TEST_F(PreparePhasesTest, SetsThatTakeNoPartLeaveTheJobAndAFailingLunMapEndsThePreparation)
{
    // The adjacent pair u2 and u3 guards the removal loop: one that steps forward after erasing u2
    // would skip u3 and leave it in the job. u5 tests removal at the end. In the last row f2 fails
    // with 9, so a3 gets no LUN maps, while all three sets stay.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> sets;
        std::string lunMapsFail;
        std::vector<std::string> left;
        std::vector<std::string> updated;
    } cases[] = {
        {"two adjacent unaffected sets",
         {{"a1", true}, {"u2", false}, {"u3", false}, {"a4", true}, {"u5", false}},
         "",
         {"a1", "a4"},
         {"a1", "u2", "u3", "a4", "u5"}},
        {"every set unaffected", {{"u1", false}, {"u2", false}}, "", {}, {"u1", "u2"}},
        {"the second set's LUN maps fail", {{"a1", true}, {"f2", true}, {"a3", true}}, "f2",
         {"a1", "f2", "a3"}, {"a1", "f2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [uuid, affected] : c.sets)
            addSet(uuid, affected)->lunMapsResult = uuid == c.lunMapsFail ? 9 : 0;
        TestConnector connector;
        core_testing::LogCapture log;
        const std::unique_ptr<XmlCommand> reply = prepareReply(restoreInit("opname=\"mount\""), {&connector});
        EXPECT_EQ(c.left, setNames());
        EXPECT_EQ(c.updated.size(), log_->count("updateVolumesWithLunMaps"));
        // The blank after the uuid ends the match there, so one uuid can't be counted as the
        // beginning of a longer one. Together with the total above, this shows that no other set
        // was updated.
        for (const std::string& uuid : c.updated)
            EXPECT_EQ(1u, log_->count("updateVolumesWithLunMaps " + uuid + " ")) << uuid;
        if (c.lunMapsFail.empty()) {
            EXPECT_EQ("OK", reply->getAttribute("value"));
        } else {
            EXPECT_EQ("failed", reply->getAttribute("value"));
            EXPECT_EQ("9", reply->getAttribute("errorcode"));
            EXPECT_NE(std::string::npos,
                      log.text().find("PrepareVolumeSets: updateVolumesWithLunMaps failed with error 9"));
            EXPECT_TRUE(connector.restoreServices().at(0)->steps().empty());
            ASSERT_TRUE(jobEnded());
            EXPECT_EQ(std::vector<int>{1}, job().quits);
        }
        fresh();
    }
}

// Choosing targets and dropping services are separate steps. A service that ends up with no set is
// stopped and removed, but when one service fails to initialize, the preparation ends before any
// removal, so both services are still in the job.
TEST_F(PreparePhasesTest, ServicesChooseTheirTargetsAndThoseWithoutASetAreStoppedAndDropped)
{
    // The position in selects is the position of the connector: {false, true} makes the first
    // service choose nothing and the second choose both sets. failWith applies to the second
    // service alone.
    struct Case {
        const char* name;
        std::vector<bool> selects;
        int failWith;
    } cases[] = {
        {"the first chooses none", {false, true}, 0},
        {"none chooses a set", {false, false}, 0},
        {"the second fails", {true, true}, 5080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addSet("vs1");
        addSet("vs2");
        TestConnector first;
        TestConnector second;
        for (TestConnector* connector : {&first, &second}) {
            const bool selects = c.selects[connector == &first ? 0 : 1];
            const bool fails = c.failWith != 0 && connector == &second;
            // selects and fails are copied because they belong to this pass of the inner loop. The
            // row itself may be held by reference, since it lasts until the job has run.
            connector->onRestoreService([selects, fails, &c](TestRestoreService& service, int) {
                service.selects = [selects](RestoreVolumeSet&) { return selects; };
                if (fails)
                    service.setCode("initializeRestoreTargets", c.failWith);
            });
        }
        core_testing::LogCapture log;
        const std::vector<std::string> frames = startJob(restoreInit("opname=\"mount\""), {&first, &second});
        ASSERT_FALSE(frames.empty());
        // One heartbeat before the services take their time, and nothing else.
        EXPECT_EQ((std::vector<std::string>{"control 0", frames.back()}), frames);
        const std::unique_ptr<XmlCommand> reply = parsed(frames.back());

        if (c.failWith != 0) {
            EXPECT_EQ("failed", reply->getAttribute("value"));
            EXPECT_EQ(std::to_string(c.failWith), reply->getAttribute("errorcode"));
            EXPECT_NE(std::string::npos,
                      log.text().find("PrepareVolumeSets: Failed to initialize applications for restore, err 5080"));
            EXPECT_EQ(2u, job().getProviderServices().size());
            ASSERT_TRUE(jobEnded());
            EXPECT_EQ(std::vector<int>{1}, job().quits);
            fresh();
            continue;
        }
        // Every service was given the applications, the sets, the mappings and the open files.
        for (TestConnector* connector : {&first, &second}) {
            SCOPED_TRACE(connector == &first ? "first" : "second");
            TestRestoreService& service = *connector->restoreServices().at(0);
            // A service that chose nothing is passed over here; its removal is checked below, by
            // comparing the services left in the job.
            if (!c.selects[connector == &first ? 0 : 1])
                continue;
            EXPECT_EQ("<applications><application name=\"db\"/></applications>", service.lastApplications);
            EXPECT_EQ(2u, service.getVolumeSets().size());
            EXPECT_EQ((ObjectMappings{{"m1", "l1"}}), service.getObjectMappings());
            EXPECT_EQ(std::vector<std::string>{"a.xml"}, service.targetConfigFileNames);
        }
        EXPECT_EQ("OK", reply->getAttribute("value"));
        // Plain pointers are compared, so the check covers identity and order: the services that
        // remain must be the same objects, in the order in which their connectors were given.
        std::vector<RestoreService*> left;
        for (const auto& service : job().getProviderServices())
            left.push_back(service.get());
        std::vector<RestoreService*> expected;
        for (TestConnector* connector : {&first, &second})
            if (c.selects[connector == &first ? 0 : 1])
                expected.push_back(connector->restoreServices().at(0));
        EXPECT_EQ(expected, left);
        // A set no service took is no part of the job any more: nothing would mount it, and a mount would report it.
        EXPECT_EQ(expected.empty() ? 0u : 2u, job().getVolumeSets().size());
        EXPECT_EQ(expected.empty(), log.text().find("No service restores volume set") != std::string::npos);
        // Both connectors carry the same name, so the log can't tell which service was stopped.
        // The lines are counted instead: one when a single service chooses its sets, two when none
        // does. Which one went is settled by the pointer comparison above.
        const std::string stopping = "PrepareVolumeSets::initRestorableApps() - No restore volume set found for service "
                                     "TestConnector, stopping service";
        size_t stopped = 0;
        for (size_t at = log.text().find(stopping); at != std::string::npos; at = log.text().find(stopping, at + 1))
            ++stopped;
        EXPECT_EQ(2u - expected.size(), stopped);

        // The job goes on with the services left; without any, phase 5 passes and sends nothing.
        next("<restore-mount/>");
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        EXPECT_TRUE(repliesLeft().empty());
        // The whole sequence is compared, so a step that is missing, repeated or out of order
        // fails the test. With no services left the loop has nothing to check, and the quit code 0
        // and the lack of replies carry the case.
        for (RestoreService* service : expected)
            EXPECT_EQ((std::vector<std::string>{"initializeRestoreTargets", "scanMappedVolumes",
                                                "prepareApplicationsForRestore"}),
                      stepNames(static_cast<TestRestoreService&>(*service)));
        fresh();
    }
}

// Whether the services scan depends on the operation first. Unmount and scrub-unmount don't scan,
// and mount does. A restore scans when it runs out of band or when the request has restore
// locations, and not when it runs in band without them.
TEST_F(PreparePhasesTest, TheMappedLunsAreRescannedWhenTheJobReadsTheImageAfresh)
{
    // avoid is the effect expected and not the attribute sent. The scrub-unmount row sends
    // avoidRescan="true" but doesn't scan, so no set is marked. The mount row with the same
    // attribute still calls the scan step, and the flag is handed to the sets.
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        int32_t mode;
        bool scan;
        bool avoid;
    } cases[] = {
        {"restore in band in place", "opname=\"restore\"", "", RestoreController::InBand, false, false},
        {"restore out of band", "opname=\"restore\"", "", RestoreController::OutOfBand, true, false},
        {"restore in band to the source locations", "opname=\"restore\"",
         "<restore-locations usesourcelocation=\"true\"/>", RestoreController::InBand, true, false},
        {"restore in band to other locations", "opname=\"restore\"",
         "<restore-locations><volume source=\"E:\\\" target=\"G:\\\"/></restore-locations>", RestoreController::InBand,
         true, false},
        {"unmount", "opname=\"unmount\"", "", RestoreController::OutOfBand, false, false},
        {"scrub-unmount avoiding the rescan", "opname=\"scrub-unmount\" avoidRescan=\"true\"", "",
         RestoreController::OutOfBand, false, false},
        {"mount in band", "opname=\"mount\"", "", RestoreController::InBand, true, false},
        {"mount avoiding the rescan", "opname=\"mount\" avoidRescan=\"true\"", "", RestoreController::InBand, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addSet("vs1");
        addSet("vs2");
        TestConnector connector;
        core_testing::LogCapture log;
        const std::unique_ptr<XmlCommand> reply =
            prepareReply(restoreInit(c.attributes, c.children), {&connector}, c.mode);
        EXPECT_EQ("OK", reply->getAttribute("value"));
        const std::vector<std::string> steps = stepNames(*connector.restoreServices().at(0));
        EXPECT_EQ(c.scan, std::find(steps.begin(), steps.end(), "scanMappedVolumes") != steps.end());
        EXPECT_EQ(c.scan, log.text().find(std::string("scanMappedVolumes: avoidRescan ") +
                                          (c.avoid ? "true" : "false")) != std::string::npos);
        // The flag marks every set before the services scan.
        EXPECT_EQ(c.avoid ? 1u : 0u, log_->count("setAvoidRescan vs1 1"));
        EXPECT_EQ(c.avoid ? 1u : 0u, log_->count("setAvoidRescan vs2 1"));
        EXPECT_EQ(c.avoid, sets_[0]->avoidRescan && sets_[1]->avoidRescan);
        // The marking line is logged once per set, so two sets give two lines. Searching again
        // from at + 1 moves past the match just found.
        size_t lines = 0;
        const std::string marking = "scanMappedVolumes: setting avoid rescan to true";
        for (size_t at = log.text().find(marking); at != std::string::npos; at = log.text().find(marking, at + 1))
            ++lines;
        EXPECT_EQ(c.avoid ? 2u : 0u, lines);
        fresh();
    }

    // A rescan that fails is restore-prepare's failure.
    addSet("vs1");
    TestConnector connector;
    // The code is set while the service is being made, before the job reaches the scan. An in-band
    // mount is used because it does scan, so the failing step is reached.
    connector.onRestoreService([](TestRestoreService& service, int) { service.setCode("scanMappedVolumes", 5070); });
    core_testing::LogCapture log;
    const std::unique_ptr<XmlCommand> reply = prepareReply(restoreInit("opname=\"mount\""), {&connector});
    EXPECT_EQ("failed", reply->getAttribute("value"));
    EXPECT_EQ("5070", reply->getAttribute("errorcode"));
    EXPECT_EQ(getErrorMessage(5070), reply->getAttribute("message"));
    EXPECT_NE(std::string::npos, log.text().find("PrepareVolumeSets: Failed to scan mapped volumes, err 5070"));
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{1}, job().quits);
}

// The operation comes from the name of the next request and is then adjusted:
// preservemountpoints="true" turns a mount or unmount into Restore, unless the job has restore
// locations. The comparison is case-sensitive, so "TRUE" counts as not set for both
// preservemountpoints and force.
TEST_F(PreparePhasesTest, TheNextRequestFixesTheOperationAndHandsItsOptionsToEveryService)
{
    // Rows with code 5031 are requests that the job doesn't accept. They have to leave the
    // operation, the request name and the options as restore-init set them, and force="true" in
    // such a request must not reach the services.
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        std::string request;
        int code;
        int32_t operation;
        bool force;
    } cases[] = {
        {"restore-mount", "opname=\"mount\"", "", "<restore-mount restoreoptions=\"ro\" force=\"true\"/>", 0,
         RestoreController::Mount, true},
        {"restore-mount preserving mount points", "opname=\"mount\"", "",
         "<restore-mount restoreoptions=\"ro\" preservemountpoints=\"true\"/>", 0, RestoreController::Restore, false},
        {"restore-mount preserving mount points, upper case", "opname=\"mount\"", "",
         "<restore-mount restoreoptions=\"ro\" preservemountpoints=\"TRUE\" force=\"TRUE\"/>", 0,
         RestoreController::Mount, false},
        {"restore-mount preserving mount points into restore locations", "opname=\"restore\"",
         "<restore-locations usesourcelocation=\"true\"/>",
         "<restore-mount restoreoptions=\"ro\" preservemountpoints=\"true\"/>", 0, RestoreController::Mount, false},
        {"restore-unmount", "opname=\"unmount\"", "", "<restore-unmount restoreoptions=\"ro\"/>", 0,
         RestoreController::Unmount, false},
        {"restore-unmount preserving mount points", "opname=\"unmount\"", "",
         "<restore-unmount restoreoptions=\"ro\" preservemountpoints=\"true\" force=\"true\"/>", 0,
         RestoreController::Restore, true},
        {"restore-file-start", "opname=\"restore-file\"", "", "<restore-file-start restoreoptions=\"ro\"/>", 0,
         RestoreController::RestoreFile, false},
        {"recoverfiles", "opname=\"mount\"", "", "<recoverfiles restoreoptions=\"ro\"/>", 0,
         RestoreController::RecoverFiles, false},
        {"another request", "opname=\"mount\"", "", "<restore-init restoreoptions=\"ro\" force=\"true\"/>", 5031,
         RestoreController::Mount, false},
        {"not XML", "opname=\"mount\"", "", "restore-mount force=\"true\"", 5031, RestoreController::Mount, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addSet("vs1");
        addSet("vs2");
        TestConnector first;
        TestConnector second;
        // Each service needs a set of its own to survive phase 4; otherwise there would be no
        // second service whose options could be compared.
        oneSetEach({&first, &second});
        // The first request carries the options "before" and the next one "ro", so the value found
        // in a service tells which request it came from.
        ASSERT_EQ("OK", prepareReply(restoreInit(c.attributes + " restore-options=\"before\"", c.children),
                                     {&first, &second})
                            ->getAttribute("value"));
        // Has to be read before the next request is sent. For a refused request it checks the
        // table itself: the operation expected afterwards must be the one the job already had.
        const int32_t before = job().getOperationType();
        next(c.request);
        EXPECT_EQ(std::vector<int>{c.code}, job().quits);
        EXPECT_EQ(c.operation, job().getOperationType());
        if (c.code != 0) {
            EXPECT_EQ(before, c.operation);
        }
        // The request is parsed just for accepted rows, because one of the refused texts isn't
        // XML.
        EXPECT_EQ(c.code == 0 ? parsed(c.request)->name : std::string("restore-init"), job().getCurrentRequestName());
        for (TestConnector* connector : {&first, &second}) {
            TestRestoreService& service = *connector->restoreServices().at(0);
            EXPECT_EQ(c.operation, service.getOperationType());
            EXPECT_EQ(c.code == 0 ? "ro" : "before", service.getRestoreOptions());
            EXPECT_EQ(c.force, service.getForce());
        }
        fresh();
    }
}

// The wait can end in four ways, and three of them end the job with a code of their own. A
// time-out whose heartbeat goes out isn't an end: the empty list says that the job hasn't quit and
// goes on waiting.
TEST_F(PreparePhasesTest, AnEmptyNextRequestALostSessionOrHeartbeatEndsTheWait)
{
    struct Case {
        const char* name;
        WaitEnd event;
        std::vector<int> quits;
    } cases[] = {
        {"empty request", WaitEnd::Empty, {5001}},
        {"session closed", WaitEnd::Closed, {5017}},
        {"heartbeat time-out, heartbeat sent", WaitEnd::Timeout, {}},
        {"heartbeat time-out, heartbeat fails", WaitEnd::TimeoutFailing, {5063}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addSet("vs1");
        TestConnector connector;
        ASSERT_EQ("OK", prepareReply(restoreInit("opname=\"mount\""), {&connector})->getAttribute("value"));
        endWait(state(), c.event, c.quits);
        // No next request was taken, so the service still has the operation that came from
        // opname="mount" in the first one.
        EXPECT_EQ(RestoreController::Mount, connector.restoreServices().at(0)->getOperationType());
        fresh();
    }
}

// The job quits with the connection-lost code and not with 1, the code it quits with after a
// failed reply has gone out. begin() is used without the reading, because framesUntilReply() would
// wait for a reply that can't arrive.
TEST_F(PreparePhasesTest, AReplyThatDoesNotGoFailsTheJobAsALostLink)
{
    TestConnector connector;
    // The link is gone by the time the reply is due.
    link_->socket().dropMessenger();
    begin(restoreInit("opname=\"mount\""), {&connector}, RestoreController::InBand);
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{BaseAgentState::kErrorConnectionLost}, job().quits);
}

// A request is saved when all of this holds: the setting is on, the job is a mount, the request is
// restore-mount, the job isn't itself a replay after a reboot, and it isn't for a log backup. Each
// row after the first breaks one of these, and the unmount row breaks two.
TEST_F(PreparePhasesTest, AMountThatSavesRequestsKeepsTheNextRequestUnderItsOwnRoot)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string request;
        std::string savedAs;
    } cases[] = {
        {"restore-mount", "opname=\"mount\"", "<restore-mount restoreoptions=\"ro\"/>", "Image_7_restore-mount"},
        // No removal would ever take a file of another name.
        {"an unsupported request", "opname=\"mount\"", "<restore-other/>", ""},
        {"an unmount request of a mount", "opname=\"mount\"", "<restore-unmount/>", ""},
        {"an unmount", "opname=\"unmount\"", "<restore-unmount/>", ""},
        {"a mount replayed after a reboot", "opname=\"mount\" rebootRemount=\"true\"", "<restore-mount/>", ""},
        {"a log backup", "opname=\"mount\" policyoptions=\"quorlintype#log|\"", "<restore-mount/>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the job starts and repeated for each row, so that no row depends on whether
        // fresh() keeps the configuration.
        link_->host().setConfig(kConfigRebootRemount, "true");
        TestConnector connector;
        ASSERT_EQ("OK", prepareReply(restoreInit(c.attributes), {&connector})->getAttribute("value"));
        next(c.request);
        std::vector<std::string> saved;
        // This form of directory_iterator throws when the directory is missing, so tmpdata, which
        // fresh() removes, has to exist again by this point.
        for (const auto& entry : fs::directory_iterator(tmpData())) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 tests for a prefix. The file of the first request shares that
            // prefix and is left out, so the list holds just what the next request added.
            if (name.rfind("Image_7_", 0) == 0 && name != "Image_7_restore-init")
                saved.push_back(name);
        }
        EXPECT_EQ(c.savedAs.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.savedAs}, saved);
        if (!c.savedAs.empty()) {
            // The file must hold the request exactly as it was sent, unlike the recoverfiles
            // request, which the job keeps in its rewritten form.
            EXPECT_EQ(c.request, readFile(tmpData() / c.savedAs));
        }
        fresh();
    }
}

// The secrets sit in three different places, each of which needs its own masking: a name#value
// pair inside an option list, an attribute, and the text of an element.
TEST_F(PreparePhasesTest, TheNextRequestIsLoggedWithEverySecretMasked)
{
    TestConnector connector;
    ASSERT_EQ("OK", prepareReply(restoreInit("opname=\"mount\""), {&connector})->getAttribute("value"));
    // The capture starts after the restore-prepare reply, so the search covers what is logged for
    // the next request. Finding the "Received" line first matters: without it, a job that logged
    // nothing would pass the checks for the secrets.
    core_testing::LogCapture log;
    next("<restore-mount restoreoptions=\"user#u1|password#OptSecret1|\" apppassword=\"AttrSecret2\">"
         "<credential>ElementSecret3</credential></restore-mount>");
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    EXPECT_NE(std::string::npos, log.text().find("PrepareVolumeSets: Received MEVEngine response : "));
    for (const char* secret : {"OptSecret1", "AttrSecret2", "ElementSecret3"})
        EXPECT_EQ(std::string::npos, log.text().find(secret)) << secret;
}

// By now restore-prepare has been answered OK, so the failure is reported under the name of the
// later request, for example restore-file-start with 5090. The reply carries both the catalogue
// text for the code and the message set by the service.
TEST_F(PreparePhasesTest, AFailedApplicationPreparationAnswersTheRequestBeingServed)
{
    // With refuse set, the first service is stopped and turns the step down with 5042. The 5090
    // prepared for the second service doesn't appear then, because that service isn't reached.
    struct Case {
        const char* name;
        std::string attributes;
        std::string request;
        bool refuse;
        int code;
    } cases[] = {
        {"a mount", "opname=\"mount\"", "<restore-mount/>", false, 5090},
        {"a file restore", "opname=\"restore-file\"", "<restore-file-start/>", false, 5090},
        {"a service that refuses the step", "opname=\"unmount\"", "<restore-unmount/>", true, 5042},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addSet("vs1");
        addSet("vs2");
        TestConnector first;
        TestConnector second;
        oneSetEach({&first});
        // The second service needs a failing code and a message besides its set, so it gets its
        // own callback instead of going through oneSetEach. It takes "vs2", which leaves "vs1" to
        // the first.
        second.onRestoreService([](TestRestoreService& service, int) {
            service.selects = [](RestoreVolumeSet& set) { return set.getUuid() == "vs2"; };
            service.setCode("prepareApplicationsForRestore", 5090);
            service.setErrorMsg("the service's error");
        });
        ASSERT_EQ("OK", prepareReply(restoreInit(c.attributes), {&first, &second})->getAttribute("value"));
        // The stop comes after the restore-prepare reply has been checked, so the service takes
        // part normally in phase 4 and the refusal falls in phase 5.
        if (c.refuse)
            first.restoreServices().at(0)->stop();
        next(c.request);
        const std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
        EXPECT_EQ(parsed(c.request)->name, reply->name);
        EXPECT_EQ("failed", reply->getAttribute("value"));
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        EXPECT_EQ(getErrorMessage(c.code), reply->getAttribute("message"));
        // The text is the second service's in all rows, even where the first one refused, since it
        // is the only service that was given a message.
        EXPECT_EQ("the service's error", reply->getAttribute("errormessage"));
        EXPECT_EQ(std::vector<int>{1}, job().quits);
        // A refusal stops the queuing: the second service is not asked.
        const std::vector<std::string> steps = stepNames(*second.restoreServices().at(0));
        EXPECT_EQ(!c.refuse, std::find(steps.begin(), steps.end(), "prepareApplicationsForRestore") != steps.end());
        fresh();
    }
}

} // namespace
