/*
 * Gives COM callers the one process-wide provider: CreateInstance builds no object but asks the
 * shared provider for the interface, which adds the caller's reference, while the factory counts
 * its own references and deletes itself at zero.
 */
#include "hostagents/zurozira/vss/tal_vss_provider_factory.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

using namespace platform;

HRESULT TalVssProviderFactory::QueryInterface(const GUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
}

uint32_t TalVssProviderFactory::AddRef() { return ++references_; }

uint32_t TalVssProviderFactory::Release()
{
    // Kept in a local, as the member is gone once the object has deleted itself.
    uint32_t left = --references_;
    if (left == 0)
        delete this;
    return left;
}

HRESULT TalVssProviderFactory::CreateInstance(IUnknown* outer, const GUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    return TalVssSwProvider::instance()->QueryInterface(iid, object);
}

HRESULT TalVssProviderFactory::LockServer(bool) { return S_OK; }
