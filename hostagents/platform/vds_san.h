#pragma once
// The Virtual Disk Service's SAN interfaces of the service object: IVdsServiceIscsi (the initiator's node name, from
// the iSCSI initiator's state, iscsi_initiator.h) and IVdsServiceHba (the Fibre Channel ports, from the adapter files
// of fibre_channel.h, each port an IVdsHbaPort). VDS_E_NOT_SUPPORTED when the initiator library is not installed or
// its service is stopped. Fault points "QueryInterface(IVdsServiceIscsi)", "QueryInterface(IVdsServiceHba)",
// "GetInitiatorName", "QueryHbaPorts", "QueryInterface(IVdsHbaPort)" and "GetProperties(IVdsHbaPort)".
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/vds_objects.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class VdsServiceIscsi {
public:
    virtual ~VdsServiceIscsi() = default;
    virtual HRESULT getInitiatorName(std::wstring& name) = 0;
};

struct VdsHbaPortProp {
    VdsId id{};
    uint8_t nodeWwn[8]{};
    uint8_t portWwn[8]{};
    // The port's state in the HBA library's numbering (hba_library.h: 1 unknown, 2 online, 3 offline ...).
    uint32_t status = 0;
};

class VdsHbaPort {
public:
    virtual ~VdsHbaPort() = default;
    virtual HRESULT getProperties(VdsHbaPortProp& prop) = 0;
};

// One object of QueryHbaPorts' enumeration: it answers the IVdsHbaPort query.
class VdsHbaPortObject {
public:
    virtual ~VdsHbaPortObject() = default;
    virtual HRESULT queryHbaPort(std::shared_ptr<VdsHbaPort>& port) = 0;
};

class VdsServiceHba {
public:
    virtual ~VdsServiceHba() = default;
    virtual HRESULT queryHbaPorts(std::vector<std::shared_ptr<VdsHbaPortObject>>& ports) = 0;
};

// The service's answers to those interface queries.
HRESULT vdsQueryServiceIscsi(std::shared_ptr<VdsServiceIscsi>& iscsi);
HRESULT vdsQueryServiceHba(std::shared_ptr<VdsServiceHba>& hba);

} // namespace platform
