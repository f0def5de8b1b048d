#pragma once
// Runs one "clusternodevalidate" job: before it backs up clustered applications, the appliance asks whether this
// node is the one to back each of them up. One validator per application, by its type (SQL Server, Exchange,
// Oracle RAC); the reply's value is "OK" only when this node is the backup node of every listed application.
//
//   1 validate every application, reply, end the job
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <memory>
#include <string>
#include <vector>

class ClusterNodeValidator;
class XmlCommand;

// One "clusternodevalidateapp" of the request.
class AppInput {
public:
    virtual ~AppInput() = default;
    // 0, or 5071 (no name), 5072 (no type), 5272 (a SQL Server type without path), 5073 (Oracle without policy
    // options).
    virtual int parse(const XmlCommand& element);
    const std::string& getName() const { return name_; }
    const std::string& getPath() const { return path_; }
    const std::string& getType() const { return type_; }
    const std::string& getPolicyOptions() const { return policyOptions_; }

private:
    std::string name_;
    std::string path_;
    std::string type_;
    std::string policyOptions_;
};

class ClusterNodeValidateController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseValidate = 1;

    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingName = 5071;
    static constexpr int kErrorMissingType = 5072;
    static constexpr int kErrorMissingOptions = 5073;
    static constexpr int kErrorMissingPath = 5272;

    explicit ClusterNodeValidateController(SessionContext& session);
    ~ClusterNodeValidateController() override;

    // Reads the request; a failure is answered with an "agentError" and returned, and the job does not start.
    int init(const std::string& request) override;
    // Sends the reply while the link is up, then ends the job.
    void notifyQuit(int code) override;

    const std::string& getJobName() const { return jobName_; }
    const std::string& getJobType() const { return jobType_; }
    const std::string& getNodeState() const { return nodeState_; }
    const std::vector<AppInput>& getApplications() const { return applications_; }
    int phase() const { return phase_; }
    static int nextPhase(int phase) { return phase == kPhaseStart ? kPhaseValidate : phase; }

protected:
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // 0, or the first request error.
    int parseRequest(const std::string& request) override;
    // Each application in turn until one fails; then the job ends with that code.
    void validateAll();
    // 0 when this node is the backup node of the application, else 1.
    virtual int validateNode(const AppInput& application);

private:
    std::string jobName_;
    std::string jobType_;
    std::string nodeState_;
    std::string nodeStateAnswer_;
    int phase_ = kPhaseStart;
    std::vector<AppInput> applications_;
    std::unique_ptr<ClusterNodeValidator> validator_;
};

// Makes the job dispatcher run a node validation controller for every "clusternodevalidate" request. Called once at
// start-up, before the listeners open.
void registerClusterNodeValidateJob();
