/*
 * Registers the agent's VSS provider and takes it back. registerProvider builds up in the order
 * COM, class object, provider entry in VSS, as each step needs the one before; unregisterProvider
 * goes the other way. com_, factory_ and cookie_ record how far a registration got, so either
 * method can be called again, and a non-zero cookie_ means that the class object is registered.
 */
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/vss/com_initializer.h"
#include "hostagents/zurozira/vss/tal_vss_provider_factory.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

using namespace platform;

// The class object, the probe and the provider entry in VSS must all use this one id: it is how
// VSS gets from the entry to the class object.
const GUID VssProviderInitializer::kProviderClassId = {
    0xc22f8b40, 0x6840, 0x4347, {0x83, 0x6b, 0x15, 0x20, 0xa9, 0x92, 0xbd, 0xbe}};
const GUID VssProviderInitializer::kProviderVersionId = {
    0x97517107, 0x6483, 0x4e6b, {0x86, 0x54, 0x10, 0x71, 0x76, 0x2f, 0xb7, 0xab}};
const wchar_t* const VssProviderInitializer::kProviderName = L"Talvoro Software Shadow Copy Provider";
const wchar_t* const VssProviderInitializer::kProviderVersion = L"4.0";

VssProviderInitializer::VssProviderInitializer() = default;

// Inside a destructor the virtual call runs this class's unregisterProvider, even if a derived
// class overrides it.
VssProviderInitializer::~VssProviderInitializer() { unregisterProvider(); }

int32_t VssProviderInitializer::registerProvider()
{
    if (!com_) {
        com_ = std::make_unique<ComInitializer>();
        HRESULT hr = com_->initialize();
        if (!succeeded(hr)) {
            // Dropped so that the next call tries COM again instead of taking a failed
            // initialisation for a finished one.
            com_.reset();
            return hr;
        }
    }
    if (!factory_) { // a second registration keeps the class object of the first
        factory_ = new TalVssProviderFactory;
        HRESULT hr = coRegisterClassObject(kProviderClassId, factory_, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, cookie_);
        if (hr != S_OK) {
            com_.reset();
            factory_->Release();
            factory_ = nullptr;
            cookie_ = 0;
            return hr;
        }
    }

    // Served by the class object just registered: creates the provider now, so VSS finds it ready. A failure here
    // is not one of registration.
    IVssSoftwareSnapshotProvider* probe = nullptr;
    if (succeeded(coCreateInstance(kProviderClassId, nullptr, CLSCTX_ALL, IID_IVssSoftwareSnapshotProvider,
                                   reinterpret_cast<void**>(&probe))))
        probe->SetContext(0);

    IVssAdmin* admin = nullptr;
    HRESULT hr =
        coCreateInstance(CLSID_VSSCoordinator, nullptr, CLSCTX_ALL, IID_IVssAdmin, reinterpret_cast<void**>(&admin));
    if (succeeded(hr)) {
        hr = admin->RegisterProvider(TalVssSwProvider::kProviderId, kProviderClassId, kProviderName, VSS_PROV_SOFTWARE,
                                     kProviderVersion, kProviderVersionId);
        admin->Release();
    }
    // Held until after RegisterProvider, so the provider object exists for the whole time that VSS
    // is told about it.
    if (probe)
        probe->Release();
    return hr;
}

int32_t VssProviderInitializer::unregisterProvider()
{
    HRESULT result = S_OK;
    if (factory_) {
        if (cookie_ != 0) {
            IVssAdmin* admin = nullptr;
            if (succeeded(coCreateInstance(CLSID_VSSCoordinator, nullptr, CLSCTX_ALL, IID_IVssAdmin,
                                           reinterpret_cast<void**>(&admin)))) {
                // The answer is not looked at: whether or not VSS accepts, the class object below
                // must still be revoked.
                admin->UnregisterProvider(TalVssSwProvider::kProviderId);
            }
            result = coRevokeClassObject(cookie_);
            cookie_ = 0;
            if (admin)
                admin->Release();
        }
        // Gives up this object's own reference, taken when the factory was created, after COM has
        // been told to revoke the class object.
        factory_->Release();
        factory_ = nullptr;
    }
    if (com_) {
        result = com_->uninitialize();
        com_.reset();
    }
    return result;
}
