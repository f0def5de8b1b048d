/*
 * Runs a job as a chain of reactor notifications. start builds the messenger and posts the first
 * one; each delivery leads to handleTransition, which chooses a phase from the stored result and
 * runs its step. The step's outcome comes back through processStateResult, which posts the next
 * notification or ends the job. The stored result stays unfailed unless a failure is kept for
 * cleanup, so it also tells the two modes apart.
 */
#include "hostagents/zurozira/session/base_controller.h"

#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/session/call_back_messenger.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/state_transition_event_dispatcher.h"

BaseController::BaseController() = default;

BaseController::~BaseController()
{
    // A controller that was never started has no messenger. The messenger holds a plain pointer to
    // the dispatcher, so the observer is removed before the dispatcher is destroyed.
    if (transitionMessenger_) {
        transitionMessenger_->removeObserver(transitionDispatcher_.get());
        transitionMessenger_->makeOffline(false);
    }
    transitionDispatcher_.reset();
    transitionMessenger_.reset();
}

int BaseController::init(const std::string& request)
{
    parseRequest(request);
    initStates();
    return 0;
}

ExecutionResult BaseController::newResult() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }

int BaseController::start(void* a, void* b, void* c)
{
    onStart(a, b, c);
    prepareStart();
    beforeTransitions();
    setupTransitionMessenger();
    return transitionMessenger_->trigger();
}

bool BaseController::isFinished() const { return finished_ != 0; }

void BaseController::setFinished(int32_t flag) { finished_ = flag; }

void BaseController::scheduleTransition()
{
    // Before start has made the messenger this does nothing.
    if (transitionMessenger_)
        transitionMessenger_->trigger();
}

void BaseController::finish(ExecutionResult result) { notifyQuit(result.getErrorCode()); }

void BaseController::handleTransition(Messenger&)
{
    if (result_.isFailed()) {
        if (shouldRetry(result_)) {
            // The kept failure is cleared before the retry; otherwise processStateResult would end
            // the job at the retried step's next outcome, even a success.
            result_.setErrorCode(0);
            result_.setStatus(ExecutionResult::kStatusUnset);
            retryCurrentPhase();
        } else if (cleanupOnFailure()) {
            moveToCleanupPhase();
        } else {
            finish(result_);
            return;
        }
    } else {
        moveToNextPhase();
    }
    executeCurrentPhase();
}

int BaseController::processStateResult(ExecutionResult result)
{
    // The step is still waiting; its real outcome arrives in a later call, so nothing is scheduled
    // yet.
    if (result.isUnset())
        return 0;
    // A job that is cleaning up after a failure ends with the first failure as soon as the cleanup step reports.
    if (result_.isFailed()) {
        finish(result_);
        return result_.getErrorCode();
    }
    if (result.isFailed()) {
        if (!cleanupOnFailure()) {
            finish(result);
            return result.getErrorCode();
        }
        // Example: a step fails with 5582 and cleanup is on. 5582 is kept and returned, the next
        // transition enters the cleanup phase, and when that reports 0 the job still finishes with
        // 5582.
        result_ = result;
    }
    if (!isFinished())
        scheduleTransition();
    return result.getErrorCode();
}

ExecutionResult BaseController::getExecutionResult() const { return result_; }

int BaseController::parseRequest(const std::string&) { return 0; }

int BaseController::prepareStart() { return 0; }

int BaseController::initStates() { return 0; }

int BaseController::beforeTransitions() { return 0; }

int BaseController::setupTransitionMessenger()
{
    transitionMessenger_ = std::make_unique<CallBackMessenger>(getReactor());
    transitionDispatcher_ = std::make_unique<StateTransitionEventDispatcher>(*this);
    // The observer is attached before start triggers, so the first notification finds it.
    transitionMessenger_->addObserver(transitionDispatcher_.get());
    transitionMessenger_->makeOnline();
    return 0;
}

int BaseController::readFromFile(const std::string& path, std::string& text)
{
    if (readFile(path, text) != 0) {
        sessionLog(SessionLogLevel::INFO, "%s: Failed to open file %s", "BaseController::readFromFile", path);
        return kErrorReadFile;
    }
    return 0;
}
