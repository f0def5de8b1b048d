#pragma once
// Registration of the agent's own VSS software provider with the VSS service, for the life of the agent.
#include "hostagents/zurozira/vss/com_initializer.h"

#include <cstdint>

class VssProviderInitializer {
public:
    // The result of initialize when the host offers no VSS service to register with.
    static const int32_t kVssNotAvailable;

    VssProviderInitializer() = default;
    virtual ~VssProviderInitializer();
    VssProviderInitializer(const VssProviderInitializer&) = delete;
    VssProviderInitializer& operator=(const VssProviderInitializer&) = delete;

    // Initialises COM for the thread and registers the provider; a COM result (kVssNotAvailable here: the platform
    // has no VSS service, so nothing is registered).
    virtual int32_t initialize();
    // Unregisters what initialize registered and undoes its COM initialisation; a COM result.
    virtual int32_t shutdown();
    bool isRegistered() const { return registered_; }

private:
    ComInitializer com_;
    bool registered_ = false;
};
