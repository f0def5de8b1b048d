#pragma once
// The class object of the agent's own VSS provider: every instance it makes is the one process-wide provider.
#include "hostagents/platform/com_classes.h"

#include <atomic>

class TalVssProviderFactory : public platform::IClassFactory {
public:
    // One reference, the creator's.
    TalVssProviderFactory() = default;

    platform::HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    // CLASS_E_NOAGGREGATION with an outer object, else the provider's answer for the interface.
    platform::HRESULT CreateInstance(platform::IUnknown* outer, const GUID& iid, void** object) override;
    platform::HRESULT LockServer(bool lock) override;

protected:
    virtual ~TalVssProviderFactory() = default;

private:
    std::atomic<uint32_t> references_{1};
};
