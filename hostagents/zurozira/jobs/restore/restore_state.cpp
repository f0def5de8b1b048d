/*
 * Turns the codes of a restore job's states into results for the controller, and ends their waits
 * for the appliance. A handler that sees a wait end goes through report, which makes 0 a finished
 * phase and any other code a failure. Both forms of takeAnswer stop the session watch before they
 * look at the text, so a bad answer ends the wait just as a good one does.
 */
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/request_masking.h"

#include <ace/Future.h>

RestoreState::RestoreState(RestoreController& controller, const char* name)
    : BaseAgentState(controller), restore_(&controller), name_(name)
{}

ExecutionResult RestoreState::execute()
{
    LOG_WARN("%s: not available in this build, failing the job with %d", name_, kErrorNotCarried);
    return failed(kErrorNotCarried);
}

int RestoreState::runOnEveryService(const Queue& queue, const char* refusedLine, const char* failedLine)
{
    StartedSet started;
    int refused = 0;
    for (const std::unique_ptr<RestoreService>& service : restoreController().getProviderServices()) {
        ACE_Future<ExecutionContext> future;
        refused = queue(*service, future);
        if (refused != 0) {
            if (refusedLine != nullptr)
                LOG_WARN(refusedLine, refused);
            break;
        }
        // Only an accepted step's future joins the set, so the wait below covers just the steps
        // that were queued.
        started.addFuture(future);
    }
    const int waited = waitForAsyncEvents(started, false, false, false);
    // A refusal outranks the result of the wait: when the first service fails with 7 and the
    // second refuses with 5, the answer is 5 and the 7 is neither returned nor logged here.
    if (refused != 0)
        return refused;
    if (waited != 0 && failedLine != nullptr)
        LOG_WARN(failedLine, waited);
    return waited;
}

void RestoreState::onSessionClosed(Messenger&)
{
    LOG_WARN("%s: MEVEngine session got terminated", name_);
    stopWatchingSession();
    report(kErrorConnectionLost);
}

void RestoreState::onHeartbeatTimeout(Messenger&)
{
    if (!heartbeatStillAnswered())
        report(kErrorHeartbeatTimeout);
}

void RestoreState::report(int code)
{
    restoreController().processStateResult(code != 0 ? failed(code) : phaseDone());
}

int RestoreState::takeAnswerNamed(const std::string& text, const char* root)
{
    const std::unique_ptr<XmlCommand> request = takeAnswer(text);
    if (!request)
        return kErrorEmptyAnswer;
    if (request->name != root)
        return kErrorMalformedAnswer;
    // Set only for the expected root; a wrong answer leaves the job's current request name as it
    // was.
    restoreController().setCurrentRequestName(root);
    return 0;
}

std::unique_ptr<XmlCommand> RestoreState::takeAnswer(const std::string& text)
{
    stopWatchingSession();
    std::unique_ptr<XmlCommand> request;
    if (!text.empty()) {
        request = std::make_unique<XmlCommand>();
        // The outcome of the parse shows only in the element's name: text that is not XML has
        // none, so takeAnswerNamed calls it malformed (5028), not empty (5001).
        request->parse(text);
    }
    // Requests carry passwords (a NAS share's, the option lists'): the log never shows one.
    LOG_INFO("%s: Received MEVEngine response : %s", name_,
             request ? maskRequestForLog(*request, text) : maskRequestForLog(text));
    return request;
}
