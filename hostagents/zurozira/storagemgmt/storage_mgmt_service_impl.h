#pragma once
// The storage-management connector's service: the storage-management operations of one job, run one at a time on
// the service's thread. LUN scans, volume preparation, LUN removal and stale-device clean-up do their work through
// the disk manager; LUN replacement copies through the backup volume syncer; conversion to a virtual machine
// migrates disks, writes the conversion document and runs the conversion script; its clean-up removes the
// conversion's folder and repairs the Oracle configuration.
#include "hostagents/zurozira/services/storage_mgmt_service.h"

class StorageMgmtServiceImpl : public StorageMgmtService {
public:
    StorageMgmtServiceImpl(ServiceProvider* provider, SessionContext* session);

    int scanLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts) override;
    int prepareVolumes_Impl(ExecutionResult& result, const LunList& luns, bool mountVolumes, bool renameDiskGroup,
                            const std::string& diskGroupName) override;
    int removeMappedLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts,
                              bool ignoreDependencies) override;
    int removeUnmappedLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts,
                                bool ignoreDependencies) override;
    // Fills getStaleLuns afresh.
    int cleanupStaleDevices_Impl(ExecutionResult& result, const LunList& vscsiLuns,
                                 const SanPortList& sanPorts) override;
    int replaceLun_Impl(ExecutionResult& result, const std::string& sourceLunUuid,
                        const std::string& targetLunId) override;
    int convert2Vm_Impl(ExecutionResult& result, const std::string& mountMap, const std::string& targetPlatform,
                        const std::string& sourceType, const std::string& applianceIp, const std::string& reposBaseUrl,
                        const std::string& opaqueOptions, const std::string& vmInfo) override;
    // Always 0: its failures are only logged.
    int convert2VmCleanup_Impl(ExecutionResult& result, const std::string& targetPlatform,
                               const std::string& sourceType, const std::string& vmInfo) override;
};
