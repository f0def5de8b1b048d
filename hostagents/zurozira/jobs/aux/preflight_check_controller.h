#pragma once
// Runs one "preflight" job: asks the pre-flight service of every connector that has one whether the host is ready
// for a job of the kind the request names ("switch", "rebalance" or "appawaremount"), and answers with one
// "preflight" reply. The checks are the connectors'; the job fans the request out and gathers their messages and,
// for a rebalance, the disk records they found. Phases, each its own event on the session's job reactor:
//
//   1 make and start a pre-flight service per connector    2 the checks (PreflightCheck)
//   3 the reply, end the job
//
// A failed check ends the job with the failure reply. No wait is unbounded: a service that does not come to run
// fails the job, and one that does not close at the end is left to its thread.
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ManagedEntity;
class PreflightCheckController;
class PreflightCheckService;
class ServiceProvider;

class PreflightCheck : public BaseAgentState {
public:
    explicit PreflightCheck(PreflightCheckController& controller);

    ExecutionResult newResult() override { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    ExecutionResult execute() override { return checkAll(); }
    // Logs the request with its secrets masked, hands it unchanged to every service's check and waits for them;
    // for a rebalance, gathers their disk records. Failed with the first refusal or a failed check.
    virtual ExecutionResult checkAll();
    virtual void readRequest(std::string& kind, std::string& request);

private:
    PreflightCheckController& controller_;
};

class PreflightCheckController : public BaseAgentController {
public:
    enum Operation : int32_t {
        kSwitch = 0,
        kRebalance = 1,
        kAppAwareMount = 2,
    };

    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseCreateServices = 1;
    static constexpr int kPhaseCheck = 2;
    static constexpr int kPhaseEnd = 3;

    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingOperation = 5700;
    static constexpr int kErrorUnknownOperation = 5701;
    // The services' code for "my own message explains it": the failure reply then carries only that message.
    static constexpr int kErrorHostSpecificMessage = 5999;
    // See the log truncation job: the same bounds on a service's start and close.
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int kErrorServiceNotStarted = 5042;
    static constexpr int kServiceClosePollMs = 2000;
    static constexpr int kServiceCloseLimitMs = 10 * 60 * 1000;

    using Services = std::vector<std::unique_ptr<PreflightCheckService>>;
    using Results = std::vector<std::shared_ptr<ManagedEntity>>;

    explicit PreflightCheckController(SessionContext& session);
    // Stops the services and frees each once it has closed (see kServiceCloseLimitMs).
    ~PreflightCheckController() override;

    // Reads the request (parsePreflightRequest); a failure is answered with an "agentError" and returned, and the
    // job does not start.
    int init(const std::string& request) override;
    // With a code other than 0 the failure reply goes out first. Then the job ends, once.
    void notifyQuit(int code) override;

    // "switch", "rebalance", "appawaremount", "unknown_type" for 3, empty for anything else.
    static std::string typeText(int type);
    int32_t getOperation() const { return operation_; }
    const Services& getServices() const { return services_; }
    std::string getRequestText() const { return requestText_; }
    // The job's warning text followed directly by each service's.
    std::string warningText() const;
    void addResult(std::shared_ptr<ManagedEntity> record);
    const Results& getResults() const { return results_; }
    // The first service's result message that is not empty; empty when none has one.
    std::string resultMessage() const;
    int phase() const { return phase_; }
    // 1 after 0, 2 after 1, 3 after any other phase.
    static int nextPhase(int phase);

protected:
    // 0 or a request error: op is required and one of the three kinds (exact).
    virtual int parsePreflightRequest(const std::string& request);
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();
    virtual void createServices();
    virtual void preCheck();
    // The success reply.
    virtual std::string buildResponse();
    virtual std::string buildFailureResponse(int code);

private:
    int sendReply(const std::string& text);

    int32_t operation_ = kSwitch;
    int phase_ = kPhaseStart;
    Services services_;
    Results results_;
    std::string requestText_;
    std::unique_ptr<PreflightCheck> state_;
};

// Makes the job dispatcher run a pre-flight check controller for every "preflight" request. Called once at start-up,
// before the listeners open.
void registerPreflightCheckJob();
