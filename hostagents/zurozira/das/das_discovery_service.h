#pragma once
// The file-system connector's discovery: both discovery requests end in one discover call of the kind of share
// the subclass serves. The options are logged with every secret masked.
#include "hostagents/zurozira/services/discovery_service.h"

#include <optional>
#include <string>

class DasDiscoveryService : public DiscoveryService {
public:
    DasDiscoveryService(ServiceProvider* provider, SessionContext* session);
    ~DasDiscoveryService() override;

    // The result of discover.
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const char* options) override;
    // 0 at once for an instance type other than "FileSystem", "CIFS" and "NFS"; else the result of discover.
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const std::string& instanceName,
                         const std::string& instanceType, const std::string& instancePath,
                         const char* options) override;

    // Appends what it finds to getApplications; 0 for success. Options may be null.
    virtual int discover(const std::optional<std::string>& type, const std::optional<std::string>& name,
                         const std::optional<std::string>& path, int depth, const char* options) = 0;
};

// The options as the discovery's log lines show them: "null" for none, every secret value hidden whole.
std::string discoveryOptionsForLog(const char* options);
