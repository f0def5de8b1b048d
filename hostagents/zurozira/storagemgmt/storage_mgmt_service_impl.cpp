/*
 * Forwards each storage-management operation to the code that carries it out and returns that
 * code's integer unchanged. The LUN scans, preparation and removals go to functions in
 * lun_operations, while replacement, conversion and its clean-up build a temporary object around
 * the current session for a single call. Those objects carry nothing from one call to the next.
 * The ExecutionResult parameter is left unnamed throughout, so success or failure travels in the
 * return value alone.
 */
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_impl.h"

#include "hostagents/zurozira/storage/lun_operations.h"
#include "hostagents/zurozira/storage/lun_replacement.h"
#include "hostagents/zurozira/storage/vm_conversion.h"

StorageMgmtServiceImpl::StorageMgmtServiceImpl(ServiceProvider* provider, SessionContext* session)
    : StorageMgmtService(provider, session)
{}

int StorageMgmtServiceImpl::scanLuns_Impl(ExecutionResult&, const LunList& luns, const SanPortList& sanPorts)
{
    return lun_operations::scanLuns(luns, sanPorts);
}

int StorageMgmtServiceImpl::prepareVolumes_Impl(ExecutionResult&, const LunList& luns, bool mountVolumes,
                                                bool renameDiskGroup, const std::string& diskGroupName)
{
    return lun_operations::prepareVolumes(luns, mountVolumes, renameDiskGroup, diskGroupName);
}

int StorageMgmtServiceImpl::removeMappedLuns_Impl(ExecutionResult&, const LunList& luns, const SanPortList& sanPorts,
                                                  bool ignoreDependencies)
{
    return lun_operations::removeMappedLuns(luns, sanPorts, ignoreDependencies);
}

int StorageMgmtServiceImpl::removeUnmappedLuns_Impl(ExecutionResult&, const LunList& luns, const SanPortList& sanPorts,
                                                    bool ignoreDependencies)
{
    return lun_operations::removeUnmappedLuns(luns, sanPorts, ignoreDependencies);
}

int StorageMgmtServiceImpl::cleanupStaleDevices_Impl(ExecutionResult&, const LunList& vscsiLuns,
                                                     const SanPortList& sanPorts)
{
    // getStaleLuns() passes the service's own list, which the call fills, so callers read the
    // devices found from the service afterwards.
    return lun_operations::cleanupStaleDevices(vscsiLuns, getStaleLuns(), sanPorts);
}

int StorageMgmtServiceImpl::replaceLun_Impl(ExecutionResult&, const std::string& sourceLunUuid,
                                            const std::string& targetLunId)
{
    return LunReplacement(getSession()).replaceLun(sourceLunUuid, targetLunId);
}

int StorageMgmtServiceImpl::convert2Vm_Impl(ExecutionResult&, const std::string& mountMap,
                                            const std::string& targetPlatform, const std::string& sourceType,
                                            const std::string& applianceIp, const std::string& reposBaseUrl,
                                            const std::string& opaqueOptions, const std::string& vmInfo)
{
    // Returns only when the conversion script has ended or run into its time limit, so the calling
    // thread is held until then.
    return VmConversion(getSession())
        .convert2Vm(mountMap, targetPlatform, sourceType, applianceIp, reposBaseUrl, opaqueOptions, vmInfo);
}

// The three strings are ignored: the folder to remove is fixed, and the Oracle repair is given
// only the session.
int StorageMgmtServiceImpl::convert2VmCleanup_Impl(ExecutionResult&, const std::string&, const std::string&,
                                                   const std::string&)
{
    return VmConversion(getSession()).cleanUp();
}
