#pragma once
// Copies the live volume of a file-system application onto its staging volume (file-system backups and the LUN
// replacement), read through the volume's snapshot when it has one. Prepare mounts the snapshots of the
// application's components; finish unmounts them again and removes their mount-point folders.
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class Application;
class MountableVolume;
class PhysicalComponent;

class BackupSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    BackupSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                            const std::string& userName, const std::string& password, const std::string& jobOptions,
                            std::vector<std::shared_ptr<Application>> affectedApplications, SessionContext* session,
                            bool noUnmount, const std::string& requestedMountPoint,
                            const std::vector<std::string>& applicationOptions);
    ~BackupSmartVolumeSyncer() override;

    // Appends every affected application's NAS volume maps to the emptied list; whether there are any.
    bool getVolumeMappings(std::vector<NASVolumeMap>& maps) override;
    // The volumes of the components of the application that the set's first entity names, their snapshots
    // mounted: 0, -1 when no application or component or volume is found, 5054 when no mount point can be had, or
    // the mount's code. A failure unmounts again the snapshots mounted before it.
    int32_t prepare() override;
    // Unmounts the snapshots and removes their folders: 0 or the last unmount failure.
    int32_t finish() override;

    // The single mount point of the set's primary live volume; empty (logged) for none or several.
    std::string getSource() override;
    // The first snapshot's mount point, else the first volume's; empty before prepare.
    std::string getSnapshot() override;
    std::string getTarget() override { return getStagingMountPoint(); }
    bool isSnapshotSource() override;

private:
    int32_t pickComponents(std::vector<std::shared_ptr<PhysicalComponent>>& components);
    int32_t mountSnapshot(const std::shared_ptr<MountableVolume>& volume);
    int32_t releaseSnapshots();
    void record(const std::shared_ptr<MountableVolume>& volume, bool snapshot);

    bool lastSnapshotFlag_ = false;
    std::vector<std::shared_ptr<Application>> affectedApplications_;
    // Each volume once (by identity) with whether it is a snapshot, in the order the components named them.
    std::vector<std::pair<std::shared_ptr<MountableVolume>, bool>> snapshotVolumes_;
};
