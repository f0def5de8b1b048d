#pragma once
// What the tests of the restore job share: a controller whose states a test scripts one by one (or leaves real),
// whose super-scripts it records and scripts, and whose connectors it chooses. The checks and executes of the
// scripted states, the super-scripts and the job's end go into one journal, in the order they happened.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/unmount_mapped_volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class RestoreVolumeMetadataMap;
class XmlCommand;
namespace services_testing {
class TestRestoreService;
}

namespace restore_testing {

// What a scripted state does. Without a check the state keeps its own; without an execute its phase is done.
struct StateScript {
    std::function<ExecutionResult()> check;
    std::function<ExecutionResult(RestoreController& job)> execute;
};

// A state with its own check (or the script's) and the script's execute. Journal lines: "check <state>",
// "execute <state>".
template <typename State>
class ScriptedState : public State {
public:
    ScriptedState(RestoreController& controller, core_testing::CallJournal& journal, StateScript script)
        : State(controller), journal_(journal), script_(std::move(script))
    {}

    ExecutionResult newResult() override
    {
        journal_.record(std::string("check ") + this->name());
        return script_.check ? script_.check() : State::newResult();
    }
    ExecutionResult execute() override
    {
        journal_.record(std::string("execute ") + this->name());
        return script_.execute ? script_.execute(this->restoreController()) : RestoreState::phaseDone();
    }

protected:
    core_testing::CallJournal& journal_;
    StateScript script_;
};

// The clean-up state is checked with the job-failed flag: "check UnmountMappedVolumes" or "check
// UnmountMappedVolumes after failure".
class ScriptedUnmountMappedVolumes : public ScriptedState<UnmountMappedVolumes> {
public:
    using ScriptedState<UnmountMappedVolumes>::ScriptedState;

    ExecutionResult shouldRun(bool jobFailed) override;
};

class TestRestoreController : public RestoreController {
public:
    TestRestoreController(SessionContext& session, std::vector<ServiceProvider*> providers = {});

    // States named here (by class name) keep their real bodies; every other one is scripted, by its entry in
    // `scripts` when it has one.
    std::set<std::string> realStates;
    std::map<std::string, StateScript> scripts;
    // The phase words whose super-script fails, with the code.
    std::map<std::string, int> superScriptCodes;
    // The job's own super-scripts run (and are journaled) in place of the scripted ones.
    bool realSuperScripts = false;

    // "check <state>", "execute <state>", "script <phase>" for every super-script the job asks for, "quit <code>".
    core_testing::CallJournal journal;
    std::vector<int> phases;
    std::vector<int> quits;

    ExecutionResult executeSuperScript(const std::string& phase) override;
    void notifyQuit(int code) override;

    using RestoreController::cleanupPostRestore_;
    using RestoreController::fileLevelRestore_;
    using RestoreController::initVolumeSets_;
    using RestoreController::mountMappedVolumes_;
    using RestoreController::prepareAppsForRestore_;
    using RestoreController::prepareVolumeSets_;
    using RestoreController::processRestoreStatus_;
    using RestoreController::remountLiveVolumes_;
    using RestoreController::restoreLiveVolumes_;
    using RestoreController::restorePreCleanup_;
    using RestoreController::unmountLiveVolumes_;
    using RestoreController::unmountMappedVolumes_;

protected:
    int initStates() override;
    void executeCurrentPhase() override;
    std::vector<ServiceProvider*> listProviders() override { return providers_; }

private:
    template <typename State, typename Scripted = ScriptedState<State>>
    void scriptUnlessReal(std::unique_ptr<State>& slot);

    std::vector<ServiceProvider*> providers_;
};

// The tests of a state that talks with the appliance: a job over a socket session whose far end the test answers,
// on the fast clock, with the agent's installation folders; the job, the link and tmpdata go after each test.
class RestoreJobTest : public ::testing::Test {
protected:
    void TearDown() override;

    TestRestoreController& job() { return *controller_; }
    // Runs the session until the job has ended (generous limit); whether it has.
    bool jobEnded();
    // Sends the request as the appliance and runs the job to its end.
    void sendAndEnd(const std::string& request);
    // The uuids of the job's volume sets, in order.
    std::vector<std::string> setNames();
    // No job and a new link, for a table's next case; tmpdata stays.
    void fresh();
    // The ordinary messages the agent sent and the test has not read.
    std::vector<std::string> repliesLeft();

    // The ways a state's wait for the appliance ends without the appliance's answer: an empty text, a lost session,
    // a heartbeat time-out that our heartbeat answers or one it cannot.
    enum class WaitEnd { Empty, Closed, Timeout, TimeoutFailing };
    // Ends the waiting state's wait that way, and checks that the job then waits on with its heartbeat timer
    // running (no quits) or has ended with the quits and the timer stopped.
    void endWait(RestoreState& state, WaitEnd how, const std::vector<int>& quits);
    // Sends the answer, runs the job to its end and checks the quits and that the state's heartbeat timer stopped;
    // without an answer, endWait.
    void answerOrEndWait(RestoreState& state, const std::string& answer, WaitEnd how, const std::vector<int>& quits);
    // A case of answerOrEndWait.
    struct WaitCase {
        const char* name;
        std::string answer;
        WaitEnd event;
        std::vector<int> quits;
    };
    // The answers that are not the one awaited (the named request is sent, and the same not as XML), followed by
    // the ends without an answer: an empty text (5001), a lost session (5017), a heartbeat time-out that our
    // heartbeat answers (the wait goes on) and one it cannot (5063).
    static std::vector<WaitCase> waitEndsOtherThan(const std::string& other);
    static std::filesystem::path tmpData();

    backup_testing::FastClock clock_;
    backup_testing::TestInstallation installation_;
    std::unique_ptr<backup_testing::ApplianceLink> link_ = std::make_unique<backup_testing::ApplianceLink>();
    std::unique_ptr<TestRestoreController> controller_;
};

// An operation's state that sets the data movement mode, as the volume-set initialisation does from the backup's
// metadata.
StateScript setsDataMovementMode(int32_t mode);

// A restore-init request of job Job_7 on the image Image_7, with the attributes and children.
std::string restoreInit(const std::string& attributes, const std::string& children = "");
// The names of the steps the service ran, in order.
std::vector<std::string> stepNames(const services_testing::TestRestoreService& service);
// An entry of a set's mounted map: the backed-up volume's id and the id of the volume it was mounted as.
RestoreVolumeMetadataMap volumeMapping(const std::string& backedUp, const std::string& mounted);
// The text parsed: an element without a name when it is not XML.
std::unique_ptr<XmlCommand> parsed(const std::string& text);

} // namespace restore_testing
