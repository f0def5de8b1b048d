#pragma once
// Makes the agent's own VSS provider reachable for the life of the agent: its class object registered with COM in
// this process and the provider registered with the VSS service, both undone at an orderly stop.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <memory>

class ComInitializer;
class TalVssProviderFactory;

class VssProviderInitializer {
public:
    static const GUID kProviderClassId;
    static const GUID kProviderVersionId;
    static const wchar_t* const kProviderName;
    static const wchar_t* const kProviderVersion;

    VssProviderInitializer();
    // Unregisters what is still registered.
    virtual ~VssProviderInitializer();
    VssProviderInitializer(const VssProviderInitializer&) = delete;
    VssProviderInitializer& operator=(const VssProviderInitializer&) = delete;

    // COM for the thread, the class object, then the provider with VSS: the first failing result
    // (VSS_E_PROVIDER_ALREADY_REGISTERED when VSS knows it already), else S_OK. Once the class object is registered
    // it stays so, whatever VSS answers.
    virtual int32_t registerProvider();
    // Asks VSS to forget the provider, revokes the class object and undoes the COM initialisation; S_OK when nothing
    // was registered.
    virtual int32_t unregisterProvider();
    bool isRegistered() const { return cookie_ != 0; }

private:
    std::unique_ptr<ComInitializer> com_;
    TalVssProviderFactory* factory_ = nullptr;
    uint32_t cookie_ = 0;
};
