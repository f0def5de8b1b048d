#pragma once
// One Oracle database instance as the node-validation job sees it: built from an application's name and
// credentials, it answers whether this node is the one to back the instance up. That answer needs the instance's
// credentials validated through SQL*Plus, which this host cannot run, so the answer is always no.
#include <string>

class OracleInstance {
public:
    OracleInstance(const std::string& name, const std::string& userName, const std::string& password,
                   const std::string& userRole, const std::string& namedListener);
    virtual ~OracleInstance() = default;

    const std::string& getName() const { return name_; }
    const std::string& getServiceName() const { return serviceName_; }
    void setServiceName(const std::string& serviceName) { serviceName_ = serviceName; }
    const std::string& getOptions() const { return options_; }
    void setOptions(const std::string& options) { options_ = options; }

    // Finds the instance's Oracle home; false when there is none on this host.
    virtual bool processEnv();
    // Always false: after a successful credential validation the instance would be looked for among this node's
    // running instances; without one, the validation failure is logged.
    virtual bool isCurrentBackupNode();

private:
    std::string name_;
    std::string userName_;
    std::string password_;
    std::string userRole_;
    std::string namedListener_;
    std::string serviceName_;
    std::string options_;
    std::string oracleHome_;
};

// Applies an application's policy options to the instance.
void applyOracleOptions(OracleInstance& instance, const std::string& options);
