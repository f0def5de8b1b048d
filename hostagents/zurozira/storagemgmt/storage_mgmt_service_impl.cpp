#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_impl.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/storage/lun_operations.h"
#include "hostagents/zurozira/storage/lun_replacement.h"

namespace {

constexpr int kStorageMgmtOperationNotBuilt = 5002;

int storageMgmtOperationNotBuilt(const char* operation)
{
    LOG_WARN("StorageMgmtService::%s: not available in this build\n", std::string(operation));
    return kStorageMgmtOperationNotBuilt;
}

} // namespace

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
    return lun_operations::cleanupStaleDevices(vscsiLuns, getStaleLuns(), sanPorts);
}

int StorageMgmtServiceImpl::replaceLun_Impl(ExecutionResult&, const std::string& sourceLunUuid,
                                            const std::string& targetLunId)
{
    return LunReplacement(getSession()).replaceLun(sourceLunUuid, targetLunId);
}

int StorageMgmtServiceImpl::convert2Vm_Impl(ExecutionResult&, const std::string&, const std::string&,
                                            const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&)
{
    return storageMgmtOperationNotBuilt("convert2Vm_Impl");
}

int StorageMgmtServiceImpl::convert2VmCleanup_Impl(ExecutionResult&, const std::string&, const std::string&,
                                                   const std::string&)
{
    return storageMgmtOperationNotBuilt("convert2VmCleanup_Impl");
}
