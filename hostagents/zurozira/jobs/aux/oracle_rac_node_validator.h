#pragma once
// Whether this node is the one to back an Oracle RAC database up: asked of the Oracle instance that the
// application's name, credentials and policy options describe. It tells no node state.
#include "hostagents/zurozira/cluster/cluster_node_validator.h"

#include <string>

class OracleRACNodeValidator : public ClusterNodeValidator {
public:
    OracleRACNodeValidator(const std::string& appName, const std::string& serviceName, const std::string& userName,
                           const std::string& password, const std::string& userRole, const std::string& namedListener,
                           const std::string& policyOptions)
        : appName_(appName), serviceName_(serviceName), userName_(userName), password_(password), userRole_(userRole),
          namedListener_(namedListener), policyOptions_(policyOptions)
    {}
    bool isAvailableForBackup(std::string& nodeState) override;

private:
    std::string appName_;
    std::string serviceName_;
    std::string userName_;
    std::string password_;
    std::string userRole_;
    std::string namedListener_;
    std::string policyOptions_;
};
