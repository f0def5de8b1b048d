#pragma once
// The disk manager's hold on the Virtual Disk Service: the service interface (none until loaded) and the critical
// section under which every call on it is made, so the service is never used while another thread reloads it.
// VDS can be restarted underneath the agent; a held interface then answers RPC_S_SERVER_UNAVAILABLE and
// reinitialize loads the service again.
#include "hostagents/platform/vds_service.h"

#include <memory>
#include <mutex>

class VdsServiceObject {
public:
    VdsServiceObject() = default;
    // Releases the service (shutdown).
    ~VdsServiceObject();
    VdsServiceObject(const VdsServiceObject&) = delete;
    VdsServiceObject& operator=(const VdsServiceObject&) = delete;

    // Creates the loader, loads the local service and waits until it is ready; 0 or the failed call's HRESULT
    // (the held interface is then none). The caller holds the critical section.
    platform::HRESULT initialize();
    // Asks the held service whether it is ready; after a restart of the service loads it again. Without a held
    // service it loads one, once (the readiness question needs a service).
    platform::HRESULT reinitialize();
    // Loads the service when none is held; 0 when one was.
    platform::HRESULT initializeVdsServiceIfNeeded();
    void shutdown();

    bool hasService();
    std::recursive_mutex& criticalSection() { return criticalSection_; }

private:
    // Re-entrant like a Windows critical section: the loads run inside the callers' hold.
    std::recursive_mutex criticalSection_;
    std::shared_ptr<platform::VdsService> service_;
};
