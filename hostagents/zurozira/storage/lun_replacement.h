#pragma once
// Moves a file system from a LUN onto another LUN the appliance presented: the source LUN's volume is mounted at a
// free mount point of the job, described as a file-system application, and copied by the backup volume syncer onto
// a staging volume made on the target LUN (found, formatted and mounted as a backup's staging volume is); the
// target then gets the source's label and both are unmounted. Runs on the storage-management service thread.
//
// What is done before a failure stays done: a failure after the source mount leaves it mounted (and, from the
// target's mount on, the target too); only the copy's end, however it ends, unmounts both. The syncer's thread
// has always returned before the volumes are unmounted and the syncer is released: a cancelled or failed copy is
// asked to stop and waited for.
#include <memory>
#include <string>
#include <vector>

class Application;
class BackupVolumeSet;
class SessionContext;
class SyncerVolumeMetadataMap;
class VolumeSyncer;

class LunReplacement {
public:
    static constexpr int kSourceNotMounted = 5382;
    static constexpr int kJobCanceled = 5140;

    explicit LunReplacement(SessionContext* session);
    virtual ~LunReplacement();

    // 0, or the code of the step that failed (5140 for a cancel; -1 for a copy that failed without a code).
    int replaceLun(const std::string& sourceLunId, const std::string& targetLunId);

protected:
    // The copy's syncer, not started yet; tests put one of their own in its place.
    virtual std::unique_ptr<VolumeSyncer> makeSyncer(const std::shared_ptr<BackupVolumeSet>& volumeSet,
                                                     const SyncerVolumeMetadataMap& metadata,
                                                     const std::vector<std::shared_ptr<Application>>& applications);

private:
    // Steps 6 to 13: the application at the mount point, its volume set on the target LUN, the target made and
    // mounted. 0 or the failing step's code; the set and its one metadata map are left for the copy.
    int prepareTarget(const std::string& mountPoint, const std::string& targetLunId,
                      std::shared_ptr<Application>& application, std::shared_ptr<BackupVolumeSet>& volumeSet,
                      std::vector<SyncerVolumeMetadataMap>& maps);
    // Runs the copy to its end and waits for the syncer's thread: 0 or the copy's code.
    int copy(const std::shared_ptr<BackupVolumeSet>& volumeSet, const SyncerVolumeMetadataMap& metadata,
             const std::shared_ptr<Application>& application);
    // Gives the target volume the source's label: 0, or the label calls' code.
    int carryLabel(const std::string& mountPoint, const std::shared_ptr<BackupVolumeSet>& volumeSet,
                   const SyncerVolumeMetadataMap& metadata);

    SessionContext* session_;
};
