/*
 * Passes the first SIGTERM on to the agent as a stop request; other signals, repeats and a null
 * agent just return 0.
 */
#include "hostagents/zurozira/program/signal_handler.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/program/zurozira.h"

#include <csignal>

int SignalHandler::handle_signal(int signum, siginfo_t*, ucontext_t*)
{
    if (!agent_)
        return 0;
    if (signum == SIGTERM && !handled_) {
        LOG_INFO("Processing SIGTERM\n");
        handled_ = true;
        agent_->requestStop();
    }
    return 0;
}
