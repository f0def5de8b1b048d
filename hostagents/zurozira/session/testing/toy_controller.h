#pragma once
// A small job for tests of the controller framework: phases 1 to 3, a finishing phase and a cleanup phase. The step
// of each numbered phase reports the outcome its script gives (success when none) to processStateResult; the
// finishing phase ends the job with success. Every step and the end are recorded in order.
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace session_testing {

struct ToyJobLog {
    // "start returned", "phase 1", "phase 1 reported", ..., "cleanup", "cleanup reported", "finish", "quit <code>".
    std::vector<std::string> steps;
    class ToyController* controller = nullptr; // the last one made, while it lives
    int made = 0;
};

class ToyController : public BaseAgentController {
public:
    static constexpr int kLastPhase = 3;
    static constexpr int kFinishPhase = 4;
    static constexpr int kCleanupPhase = 9;

    struct Script {
        // The outcome that a phase's step reports (phases 1 to 3 and kCleanupPhase).
        std::map<int, ExecutionResult> outcomes;
        bool cleanupOnFailure = false;
    };

    ToyController(SessionContext& session, std::shared_ptr<ToyJobLog> log, Script script);
    ~ToyController() override;

    int start(void* a = nullptr, void* b = nullptr, void* c = nullptr) override;
    void notifyQuit(int code) override;

    int phase() const { return phase_; }
    using BaseController::readFromFile;

protected:
    void executeCurrentPhase() override;
    void moveToNextPhase() override;
    void moveToCleanupPhase() override { phase_ = kCleanupPhase; }
    bool cleanupOnFailure() override { return script_.cleanupOnFailure; }

private:
    std::shared_ptr<ToyJobLog> log_;
    Script script_;
    int phase_ = 0;
};

// Registers a factory of toy controllers for the root in the process-wide registry.
std::shared_ptr<ToyJobLog> registerToyController(const std::string& root, ToyController::Script script);

} // namespace session_testing
