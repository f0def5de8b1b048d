/*
 * Stands in for a job controller: its steps count themselves in a log, and init and start return
 * the scripted results. The registered factory captures the log by shared pointer, so one log adds
 * up the controllers made for a root and can still be read after they are destroyed.
 */
#include "hostagents/zurozira/session/testing/fake_controller.h"

#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/session_context.h"

namespace session_testing {

FakeController::FakeController(SessionContext& session, std::shared_ptr<FakeControllerLog> log, Script script)
    : session_(session), log_(std::move(log)), script_(std::move(script))
{
    ++log_->made;
}

FakeController::~FakeController() { ++log_->destroyed; }

int FakeController::init(const std::string& request)
{
    ++log_->inits;
    log_->request = request;
    // An empty scripted name leaves the session's application name as it was.
    if (!script_.applicationName.empty())
        session_.setApplicationName(script_.applicationName);
    return script_.initResult;
}

int FakeController::start(void*, void*, void*)
{
    ++log_->starts;
    return script_.startResult;
}

void FakeController::beforeRelease() { ++log_->released; }

ACE_Reactor* FakeController::getReactor() { return session_.getJobReactor(); }

void FakeController::notifyQuit(int)
{
    // The finished mark is set first, so code run by endSession already finds it.
    setFinished(1);
    session_.endSession();
}

std::shared_ptr<FakeControllerLog> registerFakeController(const std::string& root, FakeController::Script script)
{
    auto log = std::make_shared<FakeControllerLog>();
    DispatchRegistry::instance().registerController(root, [log, script](SessionContext& session) {
        return std::make_unique<FakeController>(session, log, script);
    });
    return log;
}

} // namespace session_testing
