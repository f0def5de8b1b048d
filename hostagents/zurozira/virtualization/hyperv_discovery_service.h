#pragma once
// The hypervisor connector's discovery: the Hyper-V hosts, or the virtual machines on them, that the virtual-machine
// manager (SCVMM) knows, found by its discovery script run as the account the options name. A discovery of the
// whole host finds nothing here.
#include "hostagents/zurozira/services/discovery_service.h"

#include <string>

class HypervDiscoveryService : public DiscoveryService {
public:
    HypervDiscoveryService(ServiceProvider* provider, SessionContext* session);
    ~HypervDiscoveryService() override;

    // Discovers instances of type "Hypervisor" or "VM" (exact names); 0 at once for any other type.
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const std::string& instanceName,
                         const std::string& instanceType, const std::string& instancePath,
                         const char* options) override;
    // 0, nothing added.
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const char* options) override;

    // Appends one application per host ("Hypervisor") or per machine of every host ("VM"), only once the manager
    // answered: 0; 5514 when it knows no host; else the code of the query (5515: the manager is down). An empty
    // type discovers nothing. The options' "username" and "password" name the account (a "requestfrom" of
    // "engine" says the password came protected), "hypervisor" filters the hosts and "uniqueid" goes to the script.
    virtual int discoverFromSCVMM(const std::string& instanceType, const std::string& instanceName,
                                  const std::string& instancePath, int deepDiscovery, const std::string& options);
};

// The options as the discovery's log lines show them: "N/A" for none, and every password hidden whole, in
// attribute ("password=\"...\""), option-list ("password#...") and bare ("password=..." up to a blank) forms.
std::string hypervDiscoveryOptionsForLog(const char* options);
