#pragma once
// The out-of-band restore handler: the live volumes are copied back from the staging volumes the appliance presents
// the image as, one copy engine per staging volume, all at once, watched once a second. Every other step is the
// base's.
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"

#include <memory>
#include <string>
#include <vector>

class SyncerVolumeMetadataMap;
class VolumeSet;
class VssRestoreSmartVolumeSyncer;

class VssOOBAppRestoreHandler : public VssRestoreHandler {
public:
    static constexpr int kJobCancelled = 5140;

    using VssRestoreHandler::VssRestoreHandler;

    // 0, the first failed copy's code (5000 for one that failed without a code, or when a service refused a file of
    // its list), a volume set's code when its staging volumes cannot be listed or a copy does not start, or 5140
    // when the job was cancelled. No copy is left running on return, also when a step throws.
    int syncLiveVolumesFromStagingVolumes(ExecutionResult& result) override;

    // The files of the applications that go back through this staging volume, as every application service lists
    // them in turn; empty when the map names no volume root or no "vssvolume" entity. False, with no files, when
    // a service refused an entry of its list: its error text goes to the job's, and the restore must not pass for
    // a whole one.
    bool collectRestoreFiles(const SyncerVolumeMetadataMap& map, const ApplicationList& apps,
                             std::vector<std::string>& files);
    // Whether a file the copy cannot write must fail it: a database, mailbox store, virtual machine or farm with a
    // file missing does not come back usable.
    static bool requiresFailOnFileError(const ApplicationList& apps);

protected:
    // The copy of one staging volume, not started yet.
    virtual std::unique_ptr<VssRestoreSmartVolumeSyncer> makeSyncer(const std::shared_ptr<VolumeSet>& volumeSet,
                                                                    const SyncerVolumeMetadataMap& map,
                                                                    const std::vector<std::string>& files);
};
