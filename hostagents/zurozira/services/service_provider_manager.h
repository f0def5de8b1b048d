#pragma once
// The process-wide connector manager: loads the connectors (one per application family, each configured by its own
// file in the configuration folder) and the disk manager at start-up, and shuts the disk manager down at the end.
#include <string>
#include <vector>

class ServiceProvider;

class ServiceProviderManager {
public:
    // The connector configuration files, in the order they are loaded.
    static const std::vector<std::string>& connectorFileNames();

    static ServiceProviderManager* instance();

    ServiceProviderManager() = default;
    virtual ~ServiceProviderManager() = default;
    ServiceProviderManager(const ServiceProviderManager&) = delete;
    ServiceProviderManager& operator=(const ServiceProviderManager&) = delete;

    // Loads the connectors whose files exist in the configuration folder and initialises the disk manager; the text
    // is not used. 0, or the disk manager's error. A connector file for a family that this agent does not carry is
    // reported and skipped: the agent still runs, without that family.
    virtual int init(const std::string& unused);
    // Shuts the disk manager down; 0, or its error (logged).
    virtual int fini();

    // The loaded connectors, in load order; filled once by init.
    const std::vector<ServiceProvider*>& providers() const { return providers_; }

private:
    std::vector<ServiceProvider*> providers_;
};
