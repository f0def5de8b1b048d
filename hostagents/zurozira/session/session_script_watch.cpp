/*
 * Heartbeat results and the session's condition are turned into a stop code for a running script.
 * sendHeartbeat notes when an unbroken run of failures began, and stopCode measures the time since
 * then, so the limit works only while both keep being called.
 */
#include "hostagents/zurozira/session/session_script_watch.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/base_agent_state.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <string>

SessionScriptWatch::SessionScriptWatch(SessionContext& session) : session_(session) {}

bool SessionScriptWatch::sendHeartbeat()
{
    MevEngineMessenger* messenger = session_.getMessenger();
    const uint32_t type = ControlMessage::kHeartbeat;
    const bool sent = messenger != nullptr && messenger->sendHeartBeat(std::string(), &type, false) == 0;
    if (sent)
        heartbeatFailing_ = false;
    else if (!heartbeatFailing_) {
        // Only the first failure of a run sets the start: failures at 10, 20 and 30 s all count
        // from 10 s, and one success clears the run.
        heartbeatFailing_ = true;
        failingSince_ = platform::clock().steadyNow();
    }
    return sent;
}

int SessionScriptWatch::stopCode()
{
    // Tested before the link, so a session that is both cancelled and disconnected reports the
    // cancellation.
    if (session_.isCancelled() || session_.isDone())
        return kErrorJobCancelled;
    MevEngineMessenger* messenger = session_.getMessenger();
    if (messenger == nullptr || messenger->isJobEnd())
        return BaseAgentState::kErrorConnectionLost;
    if (heartbeatFailing_ && platform::clock().steadyNow() - failingSince_ >=
                                 std::chrono::seconds(BaseAgentState::kHeartbeatFailureLimitSeconds)) {
        LOG_WARN("%s: heartbeat timeout after %d seconds, so canceling job\n", "SessionScriptWatch",
                 BaseAgentState::kHeartbeatFailureLimitSeconds);
        messenger->setJobEnd(true);
        session_.setCancelled();
        return BaseAgentState::kErrorConnectionLost;
    }
    return 0;
}
