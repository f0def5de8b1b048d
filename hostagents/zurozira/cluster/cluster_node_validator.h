#pragma once
// Whether this node of a failover cluster is the one to back a clustered application up. The node-validation job
// builds one validator per application from its type, asks it once, and passes its texts on in its reply.
#include <string>

class ClusterNodeValidator {
public:
    virtual ~ClusterNodeValidator() = default;

    // True when this node is to run the backup; nodeState receives this node's state for the application
    // ("active", "failover", "failed"), or stays as it was when the validator has none to tell.
    virtual bool isAvailableForBackup(std::string& nodeState) = 0;
    // Append the text unless it is empty or the message already holds it (a repeat is only logged).
    virtual void setErrorMsg(const std::string& text);
    virtual void setWarningMsg(const std::string& text);
    virtual std::string getErrorMsg() const { return errorMessage_; }
    virtual std::string getWarningMsg() const { return warningMessage_; }

    // Whether a node name of the cluster picture names this host, the picture's local node: the name's first label
    // equals it without case. Without a local node name no node is this host.
    static bool isThisNode(const std::string& nodeName, const std::string& localNodeName);

private:
    std::string errorMessage_;
    std::string warningMessage_;
};

// SQL Server failover instances ("SqlServerWriter") and availability-group items ("SQLServerAvailabilityGroup"),
// decided from the cluster picture: a failover instance is backed up on the node that owns it; an availability-group
// item only in active mode, on the node that holds its primary replica. A restore of an item the picture does not
// hold may run on the node that holds its group's primary replica.
class SqlClusterNodeValidator : public ClusterNodeValidator {
public:
    SqlClusterNodeValidator(const std::string& appName, const std::string& appPath, const std::string& appType,
                            const std::string& nodeState, const std::string& jobType)
        : appName_(appName), appPath_(appPath), appType_(appType), nodeState_(nodeState), jobType_(jobType)
    {}
    bool isAvailableForBackup(std::string& nodeState) override;

private:
    std::string appName_;
    std::string appPath_;
    std::string appType_;
    std::string nodeState_;
    std::string jobType_;
};

// Exchange databases: backed up on the node with the mounted copy in active mode, on a node with a healthy passive
// copy in failover mode, and on either when no node state was asked for.
class ExchangeClusterNodeValidator : public ClusterNodeValidator {
public:
    ExchangeClusterNodeValidator(const std::string& appName, const std::string& appType, const std::string& nodeState)
        : appName_(appName), appType_(appType), nodeState_(nodeState)
    {}
    bool isAvailableForBackup(std::string& nodeState) override;

private:
    std::string appName_;
    std::string appType_;
    std::string nodeState_;
};
