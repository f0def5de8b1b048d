#pragma once
// The VSS snapshot management object (CLSID_VssSnapshotMgmt) and the system software provider's shadow storage
// (IVssDifferentialSoftwareSnapshotMgmt): the diff areas that hold a volume's shadow copies. The stand-in keeps them
// in vss/diffareas.conf under the platform root, one line per diff area,
//   <volume GUID path> <diff-area volume GUID path> <maximum size in bytes, -1 unlimited>
// written atomically, so that they outlive the process as the system's do. Calls fail on demand through the fault
// point of their name ("GetProviderMgmtInterface", "QueryDiffAreasForVolume", "AddDiffArea", "Next").
#include "hostagents/platform/com_classes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

extern const GUID CLSID_VssSnapshotMgmt;
extern const GUID IID_IVssSnapshotMgmt;
extern const GUID IID_IVssDifferentialSoftwareSnapshotMgmt;
// The system's software provider, the only one whose shadow storage is managed here.
extern const GUID VSS_SWPRV_ProviderId;

constexpr int32_t VSS_MGMT_OBJECT_DIFF_AREA = 3;

struct VSS_DIFF_AREA_PROP {
    std::wstring m_pwszVolumeName;
    std::wstring m_pwszDiffAreaVolumeName;
    int64_t m_llMaximumDiffSpace = 0;
    int64_t m_llAllocatedDiffSpace = 0;
    int64_t m_llUsedDiffSpace = 0;
};

struct VSS_MGMT_OBJECT_PROP {
    int32_t Type = 0;
    VSS_DIFF_AREA_PROP DiffArea;
};

class IVssEnumMgmtObject : public IUnknown {
public:
    // Up to `count` records from the current position; S_FALSE when fewer were left.
    virtual HRESULT Next(uint32_t count, VSS_MGMT_OBJECT_PROP* objects, uint32_t* fetched) = 0;
};

class IVssDifferentialSoftwareSnapshotMgmt : public IUnknown {
public:
    // VSS_E_OBJECT_ALREADY_EXISTS when the volume has that diff area already, VSS_E_VOLUME_NOT_SUPPORTED for a
    // name that is no volume of the host (both named by their GUID paths).
    virtual HRESULT AddDiffArea(const std::wstring& volumeName, const std::wstring& diffAreaVolumeName,
                                int64_t maximumDiffSpace) = 0;
    // The diff areas of the volume (none is an empty enumeration).
    virtual HRESULT QueryDiffAreasForVolume(const std::wstring& volumeName, IVssEnumMgmtObject** enumerator) = 0;
};

class IVssSnapshotMgmt : public IUnknown {
public:
    // The provider's management interface: IID_IVssDifferentialSoftwareSnapshotMgmt of VSS_SWPRV_ProviderId;
    // VSS_E_PROVIDER_NOT_REGISTERED for another provider, E_NOINTERFACE for another interface.
    virtual HRESULT GetProviderMgmtInterface(const GUID& providerId, const GUID& iid, IUnknown** object) = 0;
};

struct VssDiffArea {
    std::wstring volumeName;
    std::wstring diffAreaVolumeName;
    int64_t maximumDiffSpace = -1;
};

// Every diff area on record, in the order they were added; lines that do not read are left out.
std::vector<VssDiffArea> readVssDiffAreas();

// CoCreateInstance of CLSID_VssSnapshotMgmt (IID_IVssSnapshotMgmt or IID_IUnknown).
HRESULT createVssSnapshotMgmt(IUnknown* outer, const GUID& iid, void** object);

} // namespace platform
