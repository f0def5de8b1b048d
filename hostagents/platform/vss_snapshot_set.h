#pragma once
// The snapshot set of one backup-components object of the VSS stand-in (vss_service.h): its start, the volumes
// added with their providers, the snapshot taken on a coordinator thread, and the end of its non-persistent
// snapshots with the object. Catalogued snapshots (vss_snapshot_store.h) are deleted, queried and reverted here too.
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/vss_snapshot_store.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

extern const GUID kSystemVssProviderId;
extern const GUID kCsvVssProviderId;

class VssStandInSnapshotSet {
public:
    VssStandInSnapshotSet() = default;
    ~VssStandInSnapshotSet();
    VssStandInSnapshotSet(const VssStandInSnapshotSet&) = delete;
    VssStandInSnapshotSet& operator=(const VssStandInSnapshotSet&) = delete;

    void setContext(int32_t context) { context_ = context; }
    HRESULT start(GUID& snapshotSetId);
    HRESULT add(const std::wstring& volumeName, const GUID& providerId, GUID& snapshotId);
    HRESULT doSnapshotSet(std::shared_ptr<VssAsync>& async);
    HRESULT abort();
    bool started() const { return started_; }
    bool snapshotTaken();
    GUID setId() const { return setId_; }
    // The committed snapshots of this set, for the backup-components document.
    std::vector<VssSnapshotRecord> committed();

    static HRESULT deleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, int32_t& deleted,
                                   GUID& nondeleted);
    static HRESULT query(IVssEnumObject** enumerator);
    static HRESULT revert(const GUID& snapshotId);
    static HRESULT properties(const GUID& snapshotId, VSS_SNAPSHOT_PROP& properties);

private:
    struct Provider {
        GUID id{};
        IVssSoftwareSnapshotProvider* com = nullptr; // none for the stand-in's own providers
    };
    struct Snapshot {
        GUID id{};
        std::wstring volume;
        size_t provider = 0;
    };

    HRESULT providerFor(const std::wstring& volumeName, const GUID& providerId, size_t& index);
    HRESULT useProvider(const GUID& providerId, size_t& index);
    HRESULT supports(size_t provider, const std::wstring& volumeName, bool& supported);
    HRESULT commitAll(std::vector<VssSnapshotRecord>& made);
    void finish();
    void releaseProviders();

    int32_t context_ = 0;
    bool started_ = false;
    bool ended_ = false;
    GUID setId_{};
    std::vector<Provider> providers_;
    std::vector<Snapshot> snapshots_;
    std::mutex mutex_; // guards what the coordinator thread hands back
    std::vector<VssSnapshotRecord> committed_;
    bool done_ = false;
    std::thread coordinator_;
};

} // namespace platform
