#pragma once
// A job controller that records what the dispatcher asks of it and answers as told.
#include "hostagents/zurozira/session/base_controller.h"

#include <memory>
#include <string>

class SessionContext;

namespace session_testing {

struct FakeControllerLog {
    int made = 0;
    int inits = 0;
    int starts = 0;
    int released = 0;
    int destroyed = 0;
    std::string request;
};

class FakeController : public BaseController {
public:
    // The controller's answers and the application name it gives the session in init (as a job's parsing does).
    struct Script {
        int initResult = 0;
        int startResult = 0;
        std::string applicationName;
    };

    FakeController(SessionContext& session, std::shared_ptr<FakeControllerLog> log, Script script);
    ~FakeController() override;

    int init(const std::string& request) override;
    int start(void* a, void* b, void* c) override;
    void beforeRelease() override;
    // The session's job reactor; a quit ends the session. The fake has no phases.
    ACE_Reactor* getReactor() override;
    void notifyQuit(int code) override;

protected:
    void executeCurrentPhase() override {}

private:
    SessionContext& session_;
    std::shared_ptr<FakeControllerLog> log_;
    Script script_;
};

// Registers a factory of fake controllers for the root in the process-wide registry; the log records them all.
std::shared_ptr<FakeControllerLog> registerFakeController(const std::string& root, FakeController::Script script);

} // namespace session_testing
