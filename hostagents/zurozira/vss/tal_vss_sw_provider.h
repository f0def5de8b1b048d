#pragma once
// The agent's own VSS software provider. It makes no shadow copy: it claims a volume only while the agent's own
// requestor adds it to a set, keeps records of what VSS asks it to prepare, and at the commit point hands control to
// the agent's in-band backup handler, which holds the frozen writers until its job asks for the thaw.
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/vss/tal_vss_snapshot_set.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class VssFreezeHandler;

// The provider's own interface, through which the VSS service reaches it across processes; no methods of its own.
class ITalVssProvider : public platform::IUnknown {};

class TalVssSwProvider : public ITalVssProvider,
                         public platform::IVssSoftwareSnapshotProvider,
                         public platform::IVssProviderCreateSnapshotSet,
                         public platform::IVssProviderNotifications,
                         public platform::IVssEnumObject {
public:
    static const GUID kProviderId;
    static const GUID IID_ITalVssProvider;

    // The process-wide provider, created on first use and kept to the end of the process.
    static TalVssSwProvider* instance();

    // One reference, the creator's.
    TalVssSwProvider() = default;

    // IUnknown, one count for every interface.
    platform::HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // IVssSoftwareSnapshotProvider
    platform::HRESULT SetContext(int32_t context) override;
    platform::HRESULT GetSnapshotProperties(const GUID& snapshotId, platform::VSS_SNAPSHOT_PROP* properties) override;
    platform::HRESULT Query(const GUID& queriedObjectId, int32_t queriedObjectType, int32_t returnedObjectsType,
                            platform::IVssEnumObject** enumerator) override;
    platform::HRESULT DeleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, bool forceDelete,
                                      int32_t* deletedSnapshots, GUID* nondeletedSnapshotId) override;
    platform::HRESULT BeginPrepareSnapshot(const GUID& snapshotSetId, const GUID& snapshotId,
                                           const std::wstring& volumeName, int32_t newContext) override;
    platform::HRESULT IsVolumeSupported(const std::wstring& volumeName, bool* supported) override;
    platform::HRESULT IsVolumeSnapshotted(const std::wstring& volumeName, bool* snapshotsPresent,
                                          int32_t* snapshotCompatibility) override;
    platform::HRESULT SetSnapshotProperty(const GUID& snapshotId, int32_t propertyId,
                                          const platform::VARIANT& value) override;
    platform::HRESULT RevertToSnapshot(const GUID& snapshotId) override;
    platform::HRESULT QueryRevertStatus(const std::wstring& volumeName, platform::IUnknown** async) override;

    // IVssProviderCreateSnapshotSet; a set id that matches no set changes nothing.
    platform::HRESULT EndPrepareSnapshots(const GUID& snapshotSetId) override;
    platform::HRESULT PreCommitSnapshots(const GUID& snapshotSetId) override;
    // The freeze handshake with the set's handler: S_OK, S_FALSE for a set without a handler, VSS_E_PROVIDER_VETO
    // when the handler's job did not ask for the thaw in time (the snapshot of unfrozen writers is refused).
    platform::HRESULT CommitSnapshots(const GUID& snapshotSetId) override;
    platform::HRESULT PostCommitSnapshots(const GUID& snapshotSetId, int32_t snapshotsCount) override;
    platform::HRESULT PreFinalCommitSnapshots(const GUID& snapshotSetId) override;
    platform::HRESULT PostFinalCommitSnapshots(const GUID& snapshotSetId) override;
    platform::HRESULT AbortSnapshots(const GUID& snapshotSetId) override;

    // IVssProviderNotifications
    platform::HRESULT OnLoad(platform::IUnknown* callback) override;
    platform::HRESULT OnUnload(bool forceUnload) override;

    // IVssEnumObject: an enumeration that yields nothing.
    platform::HRESULT Next(uint32_t count, platform::VSS_OBJECT_PROP* objects, uint32_t* fetched) override;
    platform::HRESULT Skip(uint32_t count) override;
    platform::HRESULT Reset() override;
    platform::HRESULT Clone(platform::IVssEnumObject** enumerator) override;

    // For the agent: the handler of a set's commit (one commit only; a later one of the same set replaces it), and
    // its removal when the handler gives up first.
    void registerFreezeCallback(const GUID& snapshotSetId, VssFreezeHandler* handler);
    void unregisterFreezeCallback(const GUID& snapshotSetId, VssFreezeHandler* handler);
    // The volume the agent's requestor is adding to a set with this provider, for as long as it adds it.
    void addVolume(const GUID& snapshotSetId, const std::string& volumeName);
    void removeVolume(const GUID& snapshotSetId, const std::string& volumeName);

protected:
    virtual ~TalVssSwProvider() = default;

private:
    struct GuidLess {
        bool operator()(const GUID& a, const GUID& b) const;
    };
    TalVssSwSnapshotSet* findSetLocked(const GUID& snapshotSetId);
    platform::HRESULT setStateOf(const GUID& snapshotSetId, int32_t status);

    std::atomic<uint32_t> references_{1};
    int32_t context_ = 0;
    std::mutex lock_;
    std::map<GUID, VssFreezeHandler*, GuidLess> freezeCallbacks_;
    std::map<GUID, std::string, GuidLess> volumeMap_;
    std::list<TalVssSwSnapshotSet> snapshotSets_;
    std::vector<TalVssSnapshot> queriedSnapshots_; // copies made by Query; nothing reads them
};
