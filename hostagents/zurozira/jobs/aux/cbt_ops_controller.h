#pragma once
// Runs one "cbt" job: switches block-level change tracking of the host on or off, or stops it on given volumes, and
// answers with one "cbt" reply. Phases, each its own event on the session's job reactor:
//
//   1 nothing    2 the operation and its reply (CbtOps)    3 close the link, end the job
//
// Only the "block" type is served. Enabling needs a block-level tracking driver: a host without one is answered
// "failed" rather than told that tracking is on. Without a driver nothing is tracked, so disabling and stopping
// tracking on volumes already hold and are answered "OK".
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"

#include <memory>
#include <string>

class CbtOpsController;

class CbtOps : public BaseAgentState {
public:
    explicit CbtOps(CbtOpsController& controller);

    ExecutionResult newResult() override { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    // A type other than "block" fails with 5520 and no reply; otherwise handleBlockType, whose code fails the
    // state when it is not 0.
    ExecutionResult execute() override;

    // The operation named by the controller's op, then its reply; 5520 (no reply) for an unknown op. The reply's
    // send result otherwise.
    virtual int handleBlockType();
    // The "cbt" reply for the operation's code; the send's result.
    virtual int sendResponse(int code, const std::string& failedVolumes);
    virtual bool hasOverrideHostOsValidation();
    // 0 when the host has a block-level tracking driver, else 5002 (the host cannot do it).
    virtual int enableBlockCbt();
    virtual int disableBlockCbt();
    virtual int stopTrackingVolumes(std::string& failedVolumes);
    // Whether the host has a block-level change-tracking driver (the disk manager's answer).
    virtual bool isCbtCapable();

private:
    CbtOpsController& controller_;
};

class CbtOpsController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseRun = 2;
    static constexpr int kPhaseEnd = 3;

    // Request errors, answered with an "agentError"; 5520 also ends a job whose type or op is unknown.
    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingOpcode = 5520;
    static constexpr int kErrorMissingType = 5521;
    static constexpr int kErrorMissingVolumes = 5522;
    // What enabling answers on a host that cannot track blocks.
    static constexpr int kErrorUnsupported = 5002;

    explicit CbtOpsController(SessionContext& session);
    ~CbtOpsController() override;

    // Reads the request (parseCbtRequest); a failure is answered with an "agentError" and returned, and the job
    // does not start.
    int init(const std::string& request) override;

    std::string getOp() const { return op_; }
    std::string getType() const { return type_; }
    std::string getFlags() const { return flags_; }
    std::string getVolumes() const { return volumes_; }
    int phase() const { return phase_; }
    // 1 after 0, 2 after 1, 3 after any other phase.
    static int nextPhase(int phase);
    CbtOps* state() { return state_.get(); }

protected:
    // 0 or a request error: type, then op, are required; volumes only for "stoptracking".
    virtual int parseCbtRequest(const std::string& request);
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    virtual void runCbtOps();

private:
    int phase_ = kPhaseStart;
    std::unique_ptr<CbtOps> state_;
    std::string op_;
    std::string flags_;
    std::string type_;
    std::string volumes_;
};

// Makes the job dispatcher run a cbt controller for every "cbt" request. Called once at start-up, before the
// listeners open.
void registerCbtOpsJob();
