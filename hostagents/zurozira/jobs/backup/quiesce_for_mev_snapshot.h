#pragma once
// The heart of the backup: after "backup-freeze" it quiesces the applications, takes the snapshot, thaws, verifies
// the snapshots, copies the changed data into the staging volumes, saves the volume metadata and exports the
// staging volumes, then answers "backup-freeze" (with the freeze-restart hints and the consistency time) and waits
// for "backup-unfreeze".
//
// The order depends on the job: an out-of-band job with "uselvmcbt" thaws (script and services) right after the
// snapshot; a job with a scripted database and without "uselvmcbt" takes its consistency time after the copy, all
// others right after the snapshot. A failed first step ends the state without a word to the appliance; any later
// failure skips every later step (the thaw included: the cleanup phase thaws what is still frozen), except that a
// failed save still exports.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

#include <cstdint>

class QuiesceForMevSnapshot : public EngineDialogueState {
public:
    static constexpr int kErrorWrongRequest = 5014;

    explicit QuiesceForMevSnapshot(BackupController& controller);

    ExecutionResult execute() override;

    int saveApplicationMetadata();
    // The application script's 'freeze' (true) or, in out-of-band mode only, its 'thaw' (false).
    int runQuiesceScript(bool freeze);
    int freezeApplications();
    // Only for an out-of-band job with "uselvmcbt"; 0 at once otherwise.
    int unfreezeApplications();
    int preFreezeApplications();
    int postFreezeApplications();
    int doSnapshot();
    int syncStagingVolumes();
    int exportStagingVolumes();
    // Takes the current time as the job's consistency time and tells the controller and every service.
    void recordConsistencyTime();

    // Seconds since 1970 of the consistency time; 0 until it was recorded.
    int64_t freezeTime() const { return freezeTime_; }

protected:
    // The steps after the pre-freeze, in the job's order.
    int runSteps() override;
    void addReplyContent(XmlCommand& reply, int code) override;
    void readAnyRequest(XmlCommand& request) override;
    // Only an out-of-band job logs its exchange with the appliance.
    bool logsExchange() const override;

private:
    bool outOfBand() const;

    int64_t freezeTime_ = 0;
};
