#pragma once
// Keeps the appliance informed while a job's script runs on the session thread, and tells the run when its job has
// gone: the session cancelled or ended, or the appliance unheard for as long as a waiting job state allows.
#include "hostagents/zurozira/common/script_run_watch.h"

#include <chrono>

class SessionContext;

class SessionScriptWatch : public ScriptRunWatch {
public:
    static constexpr int kErrorJobCancelled = 5140;

    explicit SessionScriptWatch(SessionContext& session);

    // An empty heartbeat on the session's messenger, tried once.
    bool sendHeartbeat() override;
    // kErrorJobCancelled once the session is cancelled or ending; BaseAgentState::kErrorConnectionLost once the
    // link has given the job up, or heartbeats have failed for BaseAgentState::kHeartbeatFailureLimitSeconds
    // (the job is then cancelled, as a waiting state does).
    int stopCode() override;

private:
    SessionContext& session_;
    bool heartbeatFailing_ = false;
    std::chrono::steady_clock::time_point failingSince_;
};
