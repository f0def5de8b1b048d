#pragma once
// The interfaces through which the platform's VSS stand-in drives a software snapshot provider, with the records and
// codes they carry. A provider is a COM object reached through its registered class (com_classes.h, vss_admin.h).
#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/vss_service.h"

#include <cstdint>
#include <string>

namespace platform {

constexpr HRESULT VSS_E_PROVIDER_VETO = static_cast<HRESULT>(0x80042306);

// Object types of queries and deletions.
constexpr int32_t VSS_OBJECT_UNKNOWN = 0;
constexpr int32_t VSS_OBJECT_NONE = 1;
constexpr int32_t VSS_OBJECT_SNAPSHOT_SET = 2;
constexpr int32_t VSS_OBJECT_SNAPSHOT = 3;
constexpr int32_t VSS_OBJECT_PROVIDER = 4;

// Snapshot states.
constexpr int32_t VSS_SS_UNKNOWN = 0;
constexpr int32_t VSS_SS_PREPARED = 3;
constexpr int32_t VSS_SS_PRECOMMITTED = 5;
constexpr int32_t VSS_SS_COMMITTED = 7;
constexpr int32_t VSS_SS_CREATED = 12;
constexpr int32_t VSS_SS_ABORTED = 13;

// The stand-in's own interface identifiers: only the stand-in and the providers of this process use them.
extern const GUID IID_IVssSoftwareSnapshotProvider;
extern const GUID IID_IVssProviderCreateSnapshotSet;
extern const GUID IID_IVssProviderNotifications;
extern const GUID IID_IVssEnumObject;

// A snapshot's properties. Empty text stands for a null string.
struct VSS_SNAPSHOT_PROP {
    GUID m_SnapshotId{};
    GUID m_SnapshotSetId{};
    int32_t m_lSnapshotsCount = 0;
    std::wstring m_pwszSnapshotDeviceObject;
    std::wstring m_pwszOriginalVolumeName;
    std::wstring m_pwszOriginatingMachine;
    std::wstring m_pwszServiceMachine;
    std::wstring m_pwszExposedName;
    std::wstring m_pwszExposedPath;
    GUID m_ProviderId{};
    int32_t m_lSnapshotAttributes = 0;
    int64_t m_tsCreationTimestamp = 0; // FILETIME value
    int32_t m_eStatus = VSS_SS_UNKNOWN;
};

// One object of an enumeration: its type and, for a snapshot, its properties.
struct VSS_OBJECT_PROP {
    int32_t Type = VSS_OBJECT_UNKNOWN;
    VSS_SNAPSHOT_PROP Snap;
};

class IVssEnumObject : public IUnknown {
public:
    virtual HRESULT Next(uint32_t count, VSS_OBJECT_PROP* objects, uint32_t* fetched) = 0;
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IVssEnumObject** enumerator) = 0;
};

class IVssSoftwareSnapshotProvider : public IUnknown {
public:
    virtual HRESULT SetContext(int32_t context) = 0;
    virtual HRESULT GetSnapshotProperties(const GUID& snapshotId, VSS_SNAPSHOT_PROP* properties) = 0;
    virtual HRESULT Query(const GUID& queriedObjectId, int32_t queriedObjectType, int32_t returnedObjectsType,
                          IVssEnumObject** enumerator) = 0;
    virtual HRESULT DeleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, bool forceDelete,
                                    int32_t* deletedSnapshots, GUID* nondeletedSnapshotId) = 0;
    virtual HRESULT BeginPrepareSnapshot(const GUID& snapshotSetId, const GUID& snapshotId,
                                         const std::wstring& volumeName, int32_t newContext) = 0;
    virtual HRESULT IsVolumeSupported(const std::wstring& volumeName, bool* supported) = 0;
    virtual HRESULT IsVolumeSnapshotted(const std::wstring& volumeName, bool* snapshotsPresent,
                                        int32_t* snapshotCompatibility) = 0;
    virtual HRESULT SetSnapshotProperty(const GUID& snapshotId, int32_t propertyId, const VARIANT& value) = 0;
    virtual HRESULT RevertToSnapshot(const GUID& snapshotId) = 0;
    // The revert's progress object; providers that revert at once give none.
    virtual HRESULT QueryRevertStatus(const std::wstring& volumeName, IUnknown** async) = 0;
};

class IVssProviderCreateSnapshotSet : public IUnknown {
public:
    virtual HRESULT EndPrepareSnapshots(const GUID& snapshotSetId) = 0;
    virtual HRESULT PreCommitSnapshots(const GUID& snapshotSetId) = 0;
    virtual HRESULT CommitSnapshots(const GUID& snapshotSetId) = 0;
    virtual HRESULT PostCommitSnapshots(const GUID& snapshotSetId, int32_t snapshotsCount) = 0;
    virtual HRESULT PreFinalCommitSnapshots(const GUID& snapshotSetId) = 0;
    virtual HRESULT PostFinalCommitSnapshots(const GUID& snapshotSetId) = 0;
    virtual HRESULT AbortSnapshots(const GUID& snapshotSetId) = 0;
};

class IVssProviderNotifications : public IUnknown {
public:
    virtual HRESULT OnLoad(IUnknown* callback) = 0;
    virtual HRESULT OnUnload(bool forceUnload) = 0;
};

} // namespace platform
