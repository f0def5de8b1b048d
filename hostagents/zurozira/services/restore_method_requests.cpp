/*
 * Turns queued restore and mount requests into calls on the restore service: each run forwards to
 * the matching _Impl method and hands its return code back unchanged. The steps that need no input
 * pass just the shared result; the others add values the request has held since it was queued. No
 * step checks here that an earlier one has run, so the order is up to whoever queues them.
 */
#include "hostagents/zurozira/services/restore_method_requests.h"

int PrepareApplicationsForRestore_MO::run(ExecutionResult& result)
{
    return service().prepareApplicationsForRestore_Impl(result);
}

int ProcessApplicationsPostRestore_MO::run(ExecutionResult& result)
{
    return service().processApplicationsPostRestore_Impl(result);
}

int UnmountLiveVolumes_MO::run(ExecutionResult& result) { return service().unmountLiveVolumes_Impl(result); }

int ExportLiveVolumes_MO::run(ExecutionResult& result) { return service().exportLiveVolumes_Impl(result); }

int ImportLiveVolumes_MO::run(ExecutionResult& result) { return service().importLiveVolumes_Impl(result); }

int MountLiveVolumes_MO::run(ExecutionResult& result) { return service().mountLiveVolumes_Impl(result); }

int SyncLiveVolumesFromStagingVolumes_MO::run(ExecutionResult& result)
{
    return service().syncLiveVolumesFromStagingVolumes_Impl(result);
}

int RestoreApplications_MO::run(ExecutionResult& result) { return service().restoreApplications_Impl(result); }

int ScanMappedVolumes_MO::run(ExecutionResult& result) { return service().scanMappedVolumes_Impl(result); }

int MountMappedVolumes_MO::run(ExecutionResult& result) { return service().mountMappedVolumes_Impl(result); }

int UnmountMappedVolumes_MO::run(ExecutionResult& result) { return service().unmountMappedVolumes_Impl(result); }

int UnmountMappedApplications_MO::run(ExecutionResult& result)
{
    return service().unmountMappedApplications_Impl(result);
}

int PrepareApplicationsForMount_MO::run(ExecutionResult& result)
{
    return service().prepareApplicationsForMount_Impl(result, applications_, mappings_, files_);
}

int InitializeRestoreTargets_MO::run(ExecutionResult& result)
{
    // Takes the same inputs as the mount preparation plus the volume sets, which go second,
    // between the applications and the mappings.
    return service().initializeRestoreTargets_Impl(result, applications_, volumeSets_, mappings_, files_);
}

int MountMappedApplications_MO::run(ExecutionResult& result)
{
    // Only the disk maps come from the request. The mounted-application map and the
    // replace-restore setting are read from the service when the request runs, so changes made to
    // them after queueing still take effect.
    return service().mountMappedApplications_Impl(result, diskMaps_, service().getMountedApplicationMap(),
                                                  service().getMountReplaceRestore());
}

int GetFsMetadataFromMappedLuns_MO::run(ExecutionResult& result)
{
    return service().getFsMetadataFromMappedLuns_Impl(result, bootDisks_, lunMappings_, records_, openFiles_,
                                                      applianceSanPorts_, hostSanPorts_, operationName_);
}

int GetRestoreConfigFiles_MO::run(ExecutionResult& result)
{
    return service().getRestoreConfigFiles_Impl(result, files_);
}
