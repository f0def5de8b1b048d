#pragma once
// Runs one "logtruncate-start" job: every connector that can truncate its applications' transaction logs does so,
// outside a backup, and the job answers with one "logtruncate-finish" reply. Phases, each its own event on the
// session's job reactor:
//
//   1 make and start a truncation service per connector    2 truncate and reply (TruncateAppLogs)
//   3 close the link, end the job
//
// A truncation that fails is told in the reply only; the job still closes normally. No wait is unbounded: a service
// that does not come to run fails the job, and one that does not close at the end is left to its thread.
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"

#include <memory>
#include <string>
#include <vector>

class LogTruncateController;
class ServiceProvider;
class TruncateAppLogsService;

class TruncateAppLogs : public BaseAgentState {
public:
    explicit TruncateAppLogs(LogTruncateController& controller);

    ExecutionResult newResult() override { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    // runServices, then the reply; failed only when the reply could not be sent (with the send's code).
    ExecutionResult execute() override;
    // Queues every service's truncation and waits for all of them, sending heartbeats meanwhile; 0 or the code of
    // a call that failed.
    virtual int runServices();
    // The "logtruncate-finish" reply for the code; the send's result.
    virtual int sendResponse(int code);

private:
    LogTruncateController& controller_;
};

class LogTruncateController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseCreateServices = 1;
    static constexpr int kPhaseTruncate = 2;
    static constexpr int kPhaseEnd = 3;

    static constexpr int kErrorInvalidXml = 5001;
    // A service thread that never comes to run would hold the session thread for ever: each gets this long, and the
    // job then fails with kErrorServiceNotStarted. At the end each service gets kServiceCloseLimitMs to close; one
    // still busy then is logged and left to its thread rather than freed under it.
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int kErrorServiceNotStarted = 5042;
    static constexpr int kServiceClosePollMs = 2000;
    static constexpr int kServiceCloseLimitMs = 10 * 60 * 1000;

    using Services = std::vector<std::unique_ptr<TruncateAppLogsService>>;

    explicit LogTruncateController(SessionContext& session);
    // Stops the services and frees each once it has closed (see kServiceCloseLimitMs).
    ~LogTruncateController() override;

    // Reads the request (parseTruncateRequest); a failure is answered with an "agentError" and returned, and the job
    // does not start.
    int init(const std::string& request) override;

    const Services& getServices() const { return services_; }
    std::string getPolicyOptions() const { return policyOptions_; }
    // The job's error (warning) text followed directly by each service's.
    std::string errorText() const;
    std::string warningText() const;
    int phase() const { return phase_; }
    // 1 after 0, 2 after 1, 3 after any other phase.
    static int nextPhase(int phase);

protected:
    // 5001 for an empty text; otherwise keeps the "policyoptions" attribute (empty when absent) and gives 0.
    virtual int parseTruncateRequest(const std::string& request);
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();
    virtual void createServices();
    virtual void truncateLogs();

private:
    int phase_ = kPhaseStart;
    Services services_;
    std::unique_ptr<TruncateAppLogs> state_;
    std::string policyOptions_;
};

// Makes the job dispatcher run a log truncation controller for every "logtruncate-start" request. Called once at
// start-up, before the listeners open.
void registerLogTruncateJob();
