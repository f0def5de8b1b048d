#pragma once
// The discovery family: each connector that discovers applications derives from it and fills the list of
// entities it found, in either form of doDiscovery_Impl. The discovery controller reads back the list and the
// first non-empty discovery text of its services.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ManagedEntity;

class DiscoveryService : public ProviderManagedService {
public:
    using EntityList = std::vector<std::shared_ptr<ManagedEntity>>;

    DiscoveryService(ServiceProvider* provider, SessionContext* session);
    ~DiscoveryService() override;

    std::string getServiceType() const override;

    // Entry operations: queue the discovery and give 0, or 5042 when the queue refuses it (the future is then never
    // set). The options may be null; the request keeps its own copy. The instance form runs the instance
    // discovery only when the instance name or type is set, else the general one.
    virtual int doDiscovery(const ACE_Future<ExecutionContext>& started, int deepDiscovery,
                            const std::string& instanceName, const std::string& instanceType,
                            const std::string& instanceText, const char* options);
    virtual int doDiscovery(const ACE_Future<ExecutionContext>& started, int deepDiscovery, const char* options);

    // The entities found so far (filled on the service thread; read once the result has arrived).
    virtual EntityList& getApplications();

    // The connector's discovery: the shared result first; 0 or an error code.
    virtual int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const std::string& instanceName,
                                 const std::string& instanceType, const std::string& instanceText,
                                 const char* options) = 0;
    virtual int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const char* options) = 0;

    // Set on the service thread; a job that stopped at another connector's failure reads it while this service's
    // call may still run.
    virtual std::string getDiscoveryText() const;
    virtual void setDiscoveryText(const std::string& text);

private:
    EntityList applications_;
    mutable std::mutex discoveryTextLock_;
    std::string discoveryText_;
};
