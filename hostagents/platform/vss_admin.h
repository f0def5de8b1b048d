#pragma once
// The VSS coordinator's administration interface (IVssAdmin) of the platform's VSS stand-in: the providers that are
// registered with VSS. Registrations are files under the platform root's vss/providers/ folder, one readable file
// per provider named after its id, so they outlive the process as the service's would: a provider stays registered
// until it is unregistered.
#include "hostagents/platform/com_classes.h"

#include <string>
#include <vector>

namespace platform {

constexpr HRESULT VSS_E_PROVIDER_ALREADY_REGISTERED = static_cast<HRESULT>(0x80042303);
constexpr HRESULT VSS_E_PROVIDER_NOT_REGISTERED = static_cast<HRESULT>(0x80042304);

constexpr int32_t VSS_PROV_SYSTEM = 1;
constexpr int32_t VSS_PROV_SOFTWARE = 2;
constexpr int32_t VSS_PROV_HARDWARE = 3;

extern const GUID CLSID_VSSCoordinator;
extern const GUID IID_IVssAdmin;

class IVssAdmin : public IUnknown {
public:
    // VSS_E_PROVIDER_ALREADY_REGISTERED when the id is registered. Fault point "RegisterProvider".
    virtual HRESULT RegisterProvider(const GUID& providerId, const GUID& classId, const std::wstring& name,
                                     int32_t providerType, const std::wstring& version, const GUID& versionId) = 0;
    // VSS_E_PROVIDER_NOT_REGISTERED when it is not. Fault point "UnregisterProvider".
    virtual HRESULT UnregisterProvider(const GUID& providerId) = 0;
};

struct VssProviderRegistration {
    GUID providerId{};
    GUID classId{};
    std::wstring name;
    int32_t providerType = 0;
    std::wstring version;
    GUID versionId{};
};

// The registered providers, in the order of their ids' text; files that do not read as a registration are left out.
std::vector<VssProviderRegistration> registeredVssProviders();

// CoCreateInstance of CLSID_VSSCoordinator: the administration interface for IID_IVssAdmin or IID_IUnknown;
// CLASS_E_NOAGGREGATION with an outer object, E_NOINTERFACE for another interface.
HRESULT createVssCoordinator(IUnknown* outer, const GUID& iid, void** object);

} // namespace platform
