#pragma once
// The file-system connector's restore steps that do not depend on the kind of share. Nothing is taken offline or
// brought back: out of band, the copy step runs one copy-engine syncer per staging volume of every chosen volume
// set at once, back onto the share; in band (any mode but 1) the appliance copies and the step does nothing.
// Mapped images of shares are never mounted as applications.
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/services/restore_service.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class VolumeSyncer;

class DasRestoreService : public RestoreService {
public:
    DasRestoreService(ServiceProvider* provider, SessionContext* session);
    ~DasRestoreService() override;

    int prepareApplicationsForRestore_Impl(ExecutionResult& result) override;
    int processApplicationsPostRestore_Impl(ExecutionResult& result) override;
    // 0, or the first failure: a share name that could lead elsewhere or a user without a password (-1, found
    // before any syncer starts), a syncer that cannot start or fails, or a cancel (5140). On a failure every
    // started syncer is told to stop; every one is waited for before the step returns.
    int syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result) override;
    bool checkMountedApplication() override { return false; }

    // The object of createMountedApplication for the first mapping (in key order) whose backed-up mount point is
    // the entity's name, with the type "FileSystem"; none without such a mapping.
    std::shared_ptr<Application> getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                                       const ManagedEntity& entity,
                                                       const NameValueCollection& provisioningOptions,
                                                       bool mountReplaceRestore) override;
    // "FileSystem", "NFS" or "CIFS", exactly.
    bool supportsApplicationType(const ManagedEntity& entity) override;
    // The mounted application for one mapping (mounted mount point, backed-up mount point) and a type.
    virtual std::shared_ptr<Application> createMountedApplication(const std::string& mountedVolume,
                                                                  const std::string& backedUpVolume,
                                                                  const std::string& applicationType) = 0;

protected:
    // The syncer of one staging volume back onto its share, not started; tests give their own.
    virtual std::unique_ptr<VolumeSyncer> makeSyncer(const std::shared_ptr<RestoreVolumeSet>& volumeSet,
                                                     const SyncerVolumeMetadataMap& metadata, const std::string& user,
                                                     const std::string& password);

private:
    using Syncers = std::vector<std::unique_ptr<VolumeSyncer>>;
    // What one set is copied with, decided before anything starts.
    struct SetPlan {
        std::shared_ptr<RestoreVolumeSet> volumeSet;
        std::vector<SyncerVolumeMetadataMap> maps;
        std::string user;
        std::string password;
    };

    // The account of one set: the policy's user (with the policy's password only), else the request's host
    // account, else the account stored with the set's share; false, with its ERROR line, for a user without a
    // password.
    bool setCredentials(RestoreVolumeSet& volumeSet, std::string& user, std::string& password);
    // The set's maps, each naming as its target a share path that stays inside the share; -1 (logged) otherwise.
    int checkTargets(RestoreVolumeSet& volumeSet, std::vector<SyncerVolumeMetadataMap>& maps);
    // Polls once a second until none runs, one fails or the job is cancelled; the code at the end.
    int waitForSyncers(Syncers& syncers);
};
