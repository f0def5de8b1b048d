/*
 * Answers the service's iSCSI and HBA queries by reading the iSCSI initiator and HBA libraries at
 * the moment of the call. Port enumeration walks adapters and their ports and copies what it finds
 * into port objects, which later answer from that copy without going back to the library. The
 * calls ask for an injected fault first, and any nonzero code ends them before an output is
 * written.
 */
#include "hostagents/platform/vds_san.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/fibre_channel.h"
#include "hostagents/platform/hba_library.h"
#include "hostagents/platform/iscsi_initiator.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/wide_text.h"

#include <cstring>

namespace platform {

namespace {

class StandInServiceIscsi : public VdsServiceIscsi {
public:
    HRESULT getInitiatorName(std::wstring& name) override
    {
        if (HRESULT hr = fault("GetInitiatorName"))
            return hr;
        // The service reaches the initiator through its library: without it, or with its service stopped, the
        // name is not known.
        HMODULE library = loadLibraryA("iscsidsc.dll");
        if (!library)
            return VDS_E_NOT_SUPPORTED;
        // The handle only proves that the library is installed. The name is fetched by a direct
        // call, so the handle can be released first.
        freeLibrary(library);
        char buffer[ISCSI_NAME_BUFFER] = {};
        // Any failure here becomes the same answer as a missing library, and the caller's name
        // stays unchanged.
        if (getIScsiInitiatorNodeNameA(buffer) != 0)
            return VDS_E_NOT_SUPPORTED;
        name = fromUtf8(buffer);
        return S_OK;
    }
};

// One class plays both the enumerated object and the interface queried from it. The query returns
// a new object with its own copy of the properties, so it does not depend on the enumerated one
// staying alive.
class StandInHbaPort : public VdsHbaPort, public VdsHbaPortObject {
public:
    explicit StandInHbaPort(const VdsHbaPortProp& prop) : prop_(prop) {}

    HRESULT getProperties(VdsHbaPortProp& prop) override
    {
        if (HRESULT hr = fault("GetProperties(IVdsHbaPort)"))
            return hr;
        prop = prop_;
        return S_OK;
    }
    HRESULT queryHbaPort(std::shared_ptr<VdsHbaPort>& port) override
    {
        if (HRESULT hr = fault("QueryInterface(IVdsHbaPort)"))
            return hr;
        port = std::make_shared<StandInHbaPort>(prop_);
        return S_OK;
    }

private:
    VdsHbaPortProp prop_;
};

class StandInServiceHba : public VdsServiceHba {
public:
    HRESULT queryHbaPorts(std::vector<std::shared_ptr<VdsHbaPortObject>>& ports) override
    {
        if (HRESULT hr = fault("QueryHbaPorts"))
            return hr;
        // Cleared only after the fault check, so an injected failure leaves the caller's list as
        // it was. With no adapters the answer is S_OK and an empty list.
        ports.clear();
        uint32_t adapters = hbaGetNumberOfAdapters();
        for (uint32_t index = 0; index < adapters; ++index) {
            char name[256] = {};
            // An adapter that cannot be named or opened is skipped, so it does not hide the ports
            // of the others.
            if (hbaGetAdapterName(index, name) != HBA_STATUS_OK)
                continue;
            HBA_HANDLE handle = hbaOpenAdapter(name);
            if (!handle)
                continue;
            HbaAdapterAttributes attributes{};
            // A failure here falls through to the close below, and the inner continue moves only
            // to the next port, so an opened adapter is closed in either case.
            if (hbaGetAdapterAttributes(handle, &attributes) == HBA_STATUS_OK) {
                for (uint32_t port = 0; port < attributes.numberOfPorts; ++port) {
                    HbaPortAttributes portAttributes{};
                    if (hbaGetAdapterPortAttributes(handle, port, &portAttributes) != HBA_STATUS_OK)
                        continue;
                    VdsHbaPortProp prop;
                    std::memcpy(prop.nodeWwn, portAttributes.nodeWwn.wwn, 8);
                    std::memcpy(prop.portWwn, portAttributes.portWwn.wwn, 8);
                    // The id has 16 bytes: the port WWN fills the first 8 and the rest keep their
                    // zero initializer. The same port therefore gets the same id in each
                    // enumeration.
                    std::memcpy(prop.id.data(), portAttributes.portWwn.wwn, 8);
                    prop.status = portAttributes.portState;
                    ports.push_back(std::make_shared<StandInHbaPort>(prop));
                }
            }
            hbaCloseAdapter(handle);
        }
        return S_OK;
    }
};

} // namespace

HRESULT vdsQueryServiceIscsi(std::shared_ptr<VdsServiceIscsi>& iscsi)
{
    if (HRESULT hr = fault("QueryInterface(IVdsServiceIscsi)"))
        return hr;
    iscsi = std::make_shared<StandInServiceIscsi>();
    return S_OK;
}

HRESULT vdsQueryServiceHba(std::shared_ptr<VdsServiceHba>& hba)
{
    if (HRESULT hr = fault("QueryInterface(IVdsServiceHba)"))
        return hr;
    hba = std::make_shared<StandInServiceHba>();
    return S_OK;
}

} // namespace platform
