/*
 * Runs a scripted job through the base controller's phase handling and writes down each step. The
 * base class drives the phases; this class supplies each phase's outcome and appends to a log
 * shared with the test, which can therefore outlive the controller.
 */
#include "hostagents/zurozira/session/testing/toy_controller.h"

#include "hostagents/zurozira/session/dispatch_registry.h"

namespace session_testing {

ToyController::ToyController(SessionContext& session, std::shared_ptr<ToyJobLog> log, Script script)
    : BaseAgentController(session), log_(std::move(log)), script_(std::move(script))
{
    ++log_->made;
    log_->controller = this;
}

ToyController::~ToyController()
{
    // A later controller may have taken the pointer over, and its entry must stay.
    if (log_->controller == this)
        log_->controller = nullptr;
}

int ToyController::start(void* a, void* b, void* c)
{
    int result = BaseAgentController::start(a, b, c);
    log_->steps.push_back("start returned");
    return result;
}

void ToyController::notifyQuit(int code)
{
    log_->steps.push_back("quit " + std::to_string(code));
    BaseAgentController::notifyQuit(code);
}

void ToyController::executeCurrentPhase()
{
    if (phase_ == kFinishPhase) {
        log_->steps.push_back("finish");
        finish(newResult());
        return;
    }
    // Phase 0, before the first move, and numbers without a step report nothing.
    if ((phase_ < 1 || phase_ > kLastPhase) && phase_ != kCleanupPhase)
        return;
    const std::string name = phase_ == kCleanupPhase ? "cleanup" : "phase " + std::to_string(phase_);
    log_->steps.push_back(name);
    auto scripted = script_.outcomes.find(phase_);
    processStateResult(scripted != script_.outcomes.end() ? scripted->second : newResult());
    // Written after the report returns, so any steps run inside that call appear before it.
    log_->steps.push_back(name + " reported");
}

void ToyController::moveToNextPhase()
{
    // Stops at 4 and leaves the cleanup phase, 9, where it is.
    if (phase_ < kFinishPhase)
        ++phase_;
}

std::shared_ptr<ToyJobLog> registerToyController(const std::string& root, ToyController::Script script)
{
    auto log = std::make_shared<ToyJobLog>();
    DispatchRegistry::instance().registerController(
        root, [log, script](SessionContext& session) { return std::make_unique<ToyController>(session, log, script); });
    return log;
}

} // namespace session_testing
