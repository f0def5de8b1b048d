/*
 * Runs a restore job in a test with scripted states in place of the real ones, and checks how the
 * job ends. When the controller sets up its states, each one not named in realStates gives way to
 * a scripted one that writes to the shared journal. A test must therefore fill realStates and
 * scripts before initStates runs, because each script is copied into its state there. The fixture
 * plays the appliance over a socket link: it sends requests, pumps the session until the job has
 * finished and compares the quit codes the controller collected.
 */
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"

#include "hostagents/platform/path_mapping.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include "hostagents/zurozira/jobs/restore/cleanup_post_restore.h"
#include "hostagents/zurozira/jobs/restore/file_level_restore.h"
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/mount_mapped_volumes.h"
#include "hostagents/zurozira/jobs/restore/prepare_apps_for_restore.h"
#include "hostagents/zurozira/jobs/restore/prepare_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/process_restore_status.h"
#include "hostagents/zurozira/jobs/restore/remount_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/restore_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/restore_pre_cleanup.h"
#include "hostagents/zurozira/jobs/restore/unmount_live_volumes.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/time_messenger.h"

namespace restore_testing {

ExecutionResult ScriptedUnmountMappedVolumes::shouldRun(bool jobFailed)
{
    journal_.record(std::string("check ") + name() + (jobFailed ? " after failure" : ""));
    return script_.check ? script_.check() : UnmountMappedVolumes::shouldRun(jobFailed);
}

TestRestoreController::TestRestoreController(SessionContext& session, std::vector<ServiceProvider*> providers)
    : RestoreController(session), providers_(std::move(providers))
{}

template <typename State, typename Scripted>
void TestRestoreController::scriptUnlessReal(std::unique_ptr<State>& slot)
{
    // The key is the name the real state gives itself, read before the slot is refilled. A state
    // without an entry in scripts gets an empty one here, which keeps its own check and makes its
    // execute end the phase.
    const std::string name = slot->name();
    if (realStates.count(name) == 0)
        slot = std::make_unique<Scripted>(*this, journal, scripts[name]);
}

int TestRestoreController::initStates()
{
    // The real states must exist first, since scriptUnlessReal takes the name from the slot it may
    // replace.
    RestoreController::initStates();
    scriptUnlessReal(restorePreCleanup_);
    scriptUnlessReal(initVolumeSets_);
    scriptUnlessReal(prepareVolumeSets_);
    scriptUnlessReal(fileLevelRestore_);
    scriptUnlessReal(prepareAppsForRestore_);
    scriptUnlessReal(mountMappedVolumes_);
    scriptUnlessReal(unmountLiveVolumes_);
    scriptUnlessReal(restoreLiveVolumes_);
    scriptUnlessReal(remountLiveVolumes_);
    // This state needs its own scripted class because its check is shouldRun, which the plain
    // ScriptedState does not override.
    scriptUnlessReal<UnmountMappedVolumes, ScriptedUnmountMappedVolumes>(unmountMappedVolumes_);
    scriptUnlessReal(cleanupPostRestore_);
    scriptUnlessReal(processRestoreStatus_);
    return 0;
}

ExecutionResult TestRestoreController::executeSuperScript(const std::string& phase)
{
    // Journaled before the choice below, so a real and a scripted super-script leave the same
    // line.
    journal.record("script " + phase);
    if (realSuperScripts)
        return RestoreController::executeSuperScript(phase);
    auto code = superScriptCodes.find(phase);
    if (code == superScriptCodes.end())
        return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
    return superScriptFailure(code->second, phase, "the test's script failed");
}

void TestRestoreController::notifyQuit(int code)
{
    journal.record("quit " + std::to_string(code));
    // Stored before the base class acts on the code. Each call adds an entry, so a job that ended
    // twice fails a comparison with a single code.
    quits.push_back(code);
    RestoreController::notifyQuit(code);
}

void TestRestoreController::executeCurrentPhase()
{
    // Recorded on entry, before the phase's work: a phase entered twice appears twice, and the
    // last entry is the phase the job stopped in.
    phases.push_back(phase());
    RestoreController::executeCurrentPhase();
}

void RestoreJobTest::TearDown()
{
    // The controller goes before the link, because it was built on the link's session.
    controller_.reset();
    link_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(tmpData(), ignored);
}

bool RestoreJobTest::jobEnded()
{
    return link_->pumpUntil([&] { return controller_->isFinished(); });
}

void RestoreJobTest::sendAndEnd(const std::string& request)
{
    link_->send(request);
    ASSERT_TRUE(jobEnded());
}

std::vector<std::string> RestoreJobTest::setNames()
{
    std::vector<std::string> names;
    for (const auto& set : job().getVolumeSets())
        names.push_back(set->getUuid());
    return names;
}

void RestoreJobTest::fresh()
{
    // The old controller must go before the new link replaces the old one, whose session it uses.
    controller_.reset();
    link_ = std::make_unique<backup_testing::ApplianceLink>();
}

std::vector<std::string> RestoreJobTest::repliesLeft()
{
    std::vector<std::string> replies;
    session_testing::RawFrame frame;
    while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 0))
        if (frame.code != ControlMessage::kCode)
            replies.push_back(frame.body);
    return replies;
}

void RestoreJobTest::endWait(RestoreState& state, WaitEnd how, const std::vector<int>& quits)
{
    // The state must really be waiting; otherwise the checks of the timer after the event would
    // prove nothing.
    ASSERT_NE(nullptr, state.heartbeatTimer());
    ASSERT_TRUE(state.heartbeatTimer()->hasTimer());
    // Set on every call, so a failing setting from one case does not carry over to the next.
    link_->messenger().failHeartbeats = how == WaitEnd::TimeoutFailing;
    switch (how) {
    case WaitEnd::Empty: state.onInput(link_->messenger(), "", 0, 0); break;
    case WaitEnd::Closed: state.onSessionClosed(link_->messenger()); break;
    // Both time-outs come here and differ only in the failHeartbeats flag set above.
    default: state.onHeartbeatTimeout(*state.heartbeatTimer()); break;
    }
    if (quits.empty()) {
        EXPECT_TRUE(state.heartbeatTimer()->hasTimer());
        EXPECT_FALSE(controller_->isFinished());
    } else {
        ASSERT_TRUE(jobEnded());
        EXPECT_FALSE(state.heartbeatTimer()->hasTimer());
    }
    EXPECT_EQ(quits, controller_->quits);
}

void RestoreJobTest::answerOrEndWait(RestoreState& state, const std::string& answer, WaitEnd how,
                                     const std::vector<int>& quits)
{
    // An empty answer means that no message is sent at all. An empty text from the appliance is
    // WaitEnd::Empty, which endWait hands straight to onInput.
    if (answer.empty()) {
        endWait(state, how, quits);
        return;
    }
    sendAndEnd(answer);
    EXPECT_EQ(quits, controller_->quits);
    ASSERT_NE(nullptr, state.heartbeatTimer());
    EXPECT_FALSE(state.heartbeatTimer()->hasTimer());
}

std::vector<RestoreJobTest::WaitCase> RestoreJobTest::waitEndsOtherThan(const std::string& other)
{
    // With "restore-mount" as the other request, the first case sends <restore-mount/>, XML with
    // the wrong root, and the second the bare word, which parses to an element without a name.
    // Both give 5028, and their WaitEnd is not used because the answer is not empty.
    return {
        {"another request", "<" + other + "/>", WaitEnd::Empty, {5028}},
        {"not XML", other, WaitEnd::Empty, {5028}},
        {"empty answer", "", WaitEnd::Empty, {5001}},
        {"session closed", "", WaitEnd::Closed, {5017}},
        {"heartbeat time-out, heartbeat sent", "", WaitEnd::Timeout, {}},
        {"heartbeat time-out, heartbeat fails", "", WaitEnd::TimeoutFailing, {5063}},
    };
}

std::filesystem::path RestoreJobTest::tmpData()
{
    return platform::hostPath(std::string(backup_testing::TestInstallation::kInstallDir) + "\\tmpdata");
}

StateScript setsDataMovementMode(int32_t mode)
{
    StateScript script;
    // The mode is captured by value, since the script runs long after this call has returned.
    script.execute = [mode](RestoreController& job) {
        job.setDataMovementMode(mode);
        return RestoreState::phaseDone();
    };
    return script;
}

std::string restoreInit(const std::string& attributes, const std::string& children)
{
    // Attributes and children go in as they are, so the caller must pass valid XML pieces, such as
    // opname="mount".
    return "<restore-init jobname=\"Job_7\" backupname=\"Image_7\" " + attributes + ">" + children + "</restore-init>";
}

std::vector<std::string> stepNames(const services_testing::TestRestoreService& service)
{
    std::vector<std::string> names;
    for (const auto& [name, code] : service.steps())
        names.push_back(name);
    return names;
}

RestoreVolumeMetadataMap volumeMapping(const std::string& backedUp, const std::string& mounted)
{
    RestoreVolumeMetadataMap map;
    VolumeDetails recorded;
    recorded.setVolUuid(backedUp);
    VolumeDetails current;
    current.setVolUuid(mounted);
    map.setVolumeDetails(recorded);
    map.setCurrentVolumeDetails(current);
    return map;
}

std::unique_ptr<XmlCommand> parsed(const std::string& text)
{
    auto element = std::make_unique<XmlCommand>();
    element->parse(text);
    return element;
}

} // namespace restore_testing
