#pragma once
// Runs one "clustermgmt" job: the appliance asks a clustered host for the member nodes of clustered applications
// ("discovernodes", the only operation). Node discovery of this agent finds no nodes, so its one state always
// answers "failed": 5116 when the request lists no application, else 5117.
//
//   1 discover the nodes and reply; the job then ends with code 1
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class XmlCommand;
class ClusterMgmtController;

// One "application" of the request.
class ClusterApplication {
public:
    virtual ~ClusterApplication() = default;
    // 0, or 5111 (no name) or 5112 (no type); missing options are only a warning.
    virtual int parse(const XmlCommand& element);
    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }
    const std::string& getOptions() const { return options_; }

private:
    std::string name_;
    std::string type_;
    std::string options_;
};

// The one state: finds the nodes and sends the reply.
class DiscoverNodes : public BaseAgentState {
public:
    explicit DiscoverNodes(ClusterMgmtController& controller);
    ExecutionResult newResult() override { return ExecutionResult(); }
    // A failed result (code 1) when the reply failed or reports a failure, else an unset one.
    ExecutionResult execute() override;
    // 5116 without applications, else 5117.
    int discoverNodes();
    // 1 when the send failed or the code is not 0, else 0.
    int sendReply(int code);

private:
    ClusterMgmtController& controller_;
};

class ClusterMgmtController : public BaseAgentController {
public:
    enum Opcode : int32_t { kDiscoverNodes = 0 };

    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseDiscover = 1;

    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingName = 5111;
    static constexpr int kErrorMissingType = 5112;
    static constexpr int kErrorMissingOpcode = 5114;
    static constexpr int kErrorUnknownOpcode = 5115;
    static constexpr int kErrorNoApplications = 5116;
    static constexpr int kErrorNoAsmInstance = 5117;

    explicit ClusterMgmtController(SessionContext& session);
    ~ClusterMgmtController() override;

    // Reads the request; a failure is answered with an "agentError" and returned, and the job does not start.
    int init(const std::string& request) override;

    const std::string& getRequest() const { return request_; }
    int32_t getOpcode() const { return opcode_; }
    const std::vector<ClusterApplication>& getApplications() const { return applications_; }
    int phase() const { return phase_; }
    static int nextPhase(int phase) { return phase == kPhaseStart ? kPhaseDiscover : phase; }

protected:
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // 0, or the first request error.
    int parseRequest(const std::string& request) override;
    void discoverNodes();

private:
    int32_t opcode_ = kDiscoverNodes;
    int phase_ = kPhaseStart;
    std::vector<ClusterApplication> applications_;
    std::string request_;
    std::unique_ptr<DiscoverNodes> state_;
};

// Makes the job dispatcher run a cluster management controller for every "clustermgmt" request. Called once at
// start-up, before the listeners open.
void registerClusterMgmtJob();
