#pragma once
// The storage-management family: LUN scans, volume preparation, LUN removal, stale-device clean-up, LUN
// replacement and physical-to-virtual conversion, each queued by the storage-management states and run on the
// service thread by the connector's _Impl operation.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <string>
#include <vector>

class StorageMgmtService : public ProviderManagedService {
public:
    using LunList = std::vector<LunDescriptor>;
    using SanPortList = std::vector<SanPortDetails>;

    StorageMgmtService(ServiceProvider* provider, SessionContext* session);
    ~StorageMgmtService() override;

    std::string getServiceType() const override;

    // Entry operations: each copies its values into its request, queues it and gives 0, or 5042 when the queue
    // refuses it (the future is then never set).
    virtual int replaceLun(const ACE_Future<ExecutionContext>& started, const std::string& sourceLunUuid,
                           const std::string& targetLunId);
    virtual int scanLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns, const SanPortList& sanPorts);
    virtual int prepareVolumes(const ACE_Future<ExecutionContext>& started, const LunList& luns, bool mountVolumes,
                               bool renameDiskGroup, const std::string& diskGroupName);
    virtual int removeMappedLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                                 const SanPortList& sanPorts, bool ignoreDependencies);
    virtual int removeUnmappedLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                                   const SanPortList& sanPorts, bool ignoreDependencies);
    virtual int cleanupStaleDevices(const ACE_Future<ExecutionContext>& started, const LunList& vscsiLuns,
                                    const SanPortList& sanPorts);
    virtual int convert2Vm(const ACE_Future<ExecutionContext>& started, const std::string& mountMap,
                           const std::string& targetPlatform, const std::string& sourceType,
                           const std::string& applianceIp, const std::string& reposBaseUrl,
                           const std::string& opaqueOptions, const std::string& vmInfo);
    virtual int convert2VmCleanup(const ACE_Future<ExecutionContext>& started, const std::string& targetPlatform,
                                  const std::string& sourceType, const std::string& vmInfo);

    // The connector's work, on the service thread, the shared result first: 0 or an error code.
    virtual int replaceLun_Impl(ExecutionResult& result, const std::string& sourceLunUuid,
                                const std::string& targetLunId) = 0;
    virtual int scanLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts) = 0;
    virtual int prepareVolumes_Impl(ExecutionResult& result, const LunList& luns, bool mountVolumes,
                                    bool renameDiskGroup, const std::string& diskGroupName) = 0;
    virtual int removeMappedLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts,
                                      bool ignoreDependencies) = 0;
    virtual int removeUnmappedLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts,
                                        bool ignoreDependencies) = 0;
    virtual int cleanupStaleDevices_Impl(ExecutionResult& result, const LunList& vscsiLuns,
                                         const SanPortList& sanPorts) = 0;
    virtual int convert2Vm_Impl(ExecutionResult& result, const std::string& mountMap, const std::string& targetPlatform,
                                const std::string& sourceType, const std::string& applianceIp,
                                const std::string& reposBaseUrl, const std::string& opaqueOptions,
                                const std::string& vmInfo) = 0;
    virtual int convert2VmCleanup_Impl(ExecutionResult& result, const std::string& targetPlatform,
                                       const std::string& sourceType, const std::string& vmInfo) = 0;

    // The LUNs whose devices the last stale-device clean-up found stale, kept until the next clean-up empties the
    // list. Only the service thread writes it; the controller reads it once that clean-up's result has arrived.
    virtual LunList& getStaleLuns();

private:
    LunList staleLuns_;
};
