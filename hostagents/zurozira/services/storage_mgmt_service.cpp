/*
 * Turns each storage-management call into a request object that can run later on another thread.
 * An entry method copies its arguments into the matching request class and queues it; when the
 * request is run, it calls the _Impl method of the same service with the stored values. The
 * request classes differ just in the values they carry and the _Impl they call, while the future
 * for the caller is handled by their common base. Nothing is validated on the way, so empty lists
 * and strings reach the connector as they are.
 */
#include "hostagents/zurozira/services/storage_mgmt_service.h"

#include "hostagents/zurozira/services/service_method_request.h"

namespace {

using LunList = StorageMgmtService::LunList;
using SanPortList = StorageMgmtService::SanPortList;

// What every storage-management request holds besides its own values: the service that runs it.
class StorageMgmtRequest : public ServiceMethodRequest {
public:
    // The future goes to the base class. Copies of an ACE_Future share one result, so the caller's
    // copy sees what is set through this one.
    StorageMgmtRequest(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    // A plain pointer that is not owned: the service must outlive each request that is still
    // queued or running.
    StorageMgmtService* service_;
};

// Both strings are held by value because the caller's originals may be gone by the time run is
// called.
class ReplaceLun_MO : public StorageMgmtRequest {
public:
    ReplaceLun_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started, const std::string& source,
                  const std::string& target)
        : StorageMgmtRequest(service, started), source_(source), target_(target)
    {}

protected:
    // The connector's return code is passed back unchanged; further output goes through the result
    // object.
    int run(ExecutionResult& result) override { return service_->replaceLun_Impl(result, source_, target_); }

private:
    std::string source_;
    std::string target_;
};

// Holds its own copies of both lists, so the caller may change or free its lists as soon as
// scanLuns returns. The connector gets them by const reference, without a second copy.
class ScanLuns_MO : public StorageMgmtRequest {
public:
    ScanLuns_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started, const LunList& luns,
                const SanPortList& sanPorts)
        : StorageMgmtRequest(service, started), luns_(luns), sanPorts_(sanPorts)
    {}

protected:
    int run(ExecutionResult& result) override { return service_->scanLuns_Impl(result, luns_, sanPorts_); }

private:
    LunList luns_;
    SanPortList sanPorts_;
};

class PrepareVolumes_MO : public StorageMgmtRequest {
public:
    PrepareVolumes_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started, const LunList& luns,
                      bool mountVolumes, bool renameDiskGroup, const std::string& diskGroupName)
        : StorageMgmtRequest(service, started), luns_(luns), mountVolumes_(mountVolumes),
          renameDiskGroup_(renameDiskGroup), diskGroupName_(diskGroupName)
    {}

protected:
    int run(ExecutionResult& result) override
    {
        // The group name is handed over whatever renameDiskGroup says, so the connector has to
        // look at the flag itself.
        return service_->prepareVolumes_Impl(result, luns_, mountVolumes_, renameDiskGroup_, diskGroupName_);
    }

private:
    LunList luns_;
    bool mountVolumes_;
    bool renameDiskGroup_;
    std::string diskGroupName_;
};

// The two removals carry the same values.
class RemoveLuns_MO : public StorageMgmtRequest {
public:
    // The constructor is shared by both removal classes, which inherit it; a value added here must
    // also be passed on in both run methods.
    RemoveLuns_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started, const LunList& luns,
                  const SanPortList& sanPorts, bool ignoreDependencies)
        : StorageMgmtRequest(service, started), luns_(luns), sanPorts_(sanPorts),
          ignoreDependencies_(ignoreDependencies)
    {}

protected:
    // Protected rather than private, because the run methods of the two derived classes read these
    // values.
    LunList luns_;
    SanPortList sanPorts_;
    bool ignoreDependencies_;
};

// Differs from RemoveUnmappedLuns_MO in the _Impl it calls and nothing else. The constructors take
// the same arguments, so creating the wrong class would compile and run the other removal.
class RemoveMappedLuns_MO : public RemoveLuns_MO {
public:
    using RemoveLuns_MO::RemoveLuns_MO;

protected:
    int run(ExecutionResult& result) override
    {
        return service_->removeMappedLuns_Impl(result, luns_, sanPorts_, ignoreDependencies_);
    }
};

class RemoveUnmappedLuns_MO : public RemoveLuns_MO {
public:
    using RemoveLuns_MO::RemoveLuns_MO;

protected:
    int run(ExecutionResult& result) override
    {
        return service_->removeUnmappedLuns_Impl(result, luns_, sanPorts_, ignoreDependencies_);
    }
};

// The result object is one way back for this operation; the other is the service's own list,
// reached through getStaleLuns.
class CleanupStaleDevices_MO : public StorageMgmtRequest {
public:
    CleanupStaleDevices_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started,
                           const LunList& vscsiLuns, const SanPortList& sanPorts)
        : StorageMgmtRequest(service, started), vscsiLuns_(vscsiLuns), sanPorts_(sanPorts)
    {}

protected:
    int run(ExecutionResult& result) override
    {
        return service_->cleanupStaleDevices_Impl(result, vscsiLuns_, sanPorts_);
    }

private:
    LunList vscsiLuns_;
    SanPortList sanPorts_;
};

// Carries seven strings in a row, so the compiler cannot notice two that are swapped. The order
// has to agree in convert2Vm, this constructor, the call in run and convert2Vm_Impl.
class Convert2Vm_MO : public StorageMgmtRequest {
public:
    Convert2Vm_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started, const std::string& mountMap,
                  const std::string& targetPlatform, const std::string& sourceType, const std::string& applianceIp,
                  const std::string& reposBaseUrl, const std::string& opaqueOptions, const std::string& vmInfo)
        : StorageMgmtRequest(service, started), mountMap_(mountMap), targetPlatform_(targetPlatform),
          sourceType_(sourceType), applianceIp_(applianceIp), reposBaseUrl_(reposBaseUrl),
          opaqueOptions_(opaqueOptions), vmInfo_(vmInfo)
    {}

protected:
    int run(ExecutionResult& result) override
    {
        return service_->convert2Vm_Impl(result, mountMap_, targetPlatform_, sourceType_, applianceIp_, reposBaseUrl_,
                                         opaqueOptions_, vmInfo_);
    }

private:
    std::string mountMap_;
    std::string targetPlatform_;
    std::string sourceType_;
    std::string applianceIp_;
    std::string reposBaseUrl_;
    std::string opaqueOptions_;
    std::string vmInfo_;
};

// Keeps three of the conversion's seven values. The mount map, appliance address, repository URL
// and options are not available to the clean-up, so whatever it needs must be found from these
// three.
class Convert2VmCleanup_MO : public StorageMgmtRequest {
public:
    Convert2VmCleanup_MO(StorageMgmtService* service, const ACE_Future<ExecutionContext>& started,
                         const std::string& targetPlatform, const std::string& sourceType, const std::string& vmInfo)
        : StorageMgmtRequest(service, started), targetPlatform_(targetPlatform), sourceType_(sourceType),
          vmInfo_(vmInfo)
    {}

protected:
    int run(ExecutionResult& result) override
    {
        return service_->convert2VmCleanup_Impl(result, targetPlatform_, sourceType_, vmInfo_);
    }

private:
    std::string targetPlatform_;
    std::string sourceType_;
    std::string vmInfo_;
};

} // namespace

// Provider and session go straight to the base class; the list of stale LUNs starts empty.
StorageMgmtService::StorageMgmtService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

StorageMgmtService::~StorageMgmtService() = default;

std::string StorageMgmtService::getServiceType() const { return "STORAGEMGMT"; }

// Gives the member itself, not a copy, and takes no lock. A caller that needs the list beyond the
// next clean-up must copy it.
StorageMgmtService::LunList& StorageMgmtService::getStaleLuns() { return staleLuns_; }

// The new request is handed to queueRequest at once and no pointer to it is kept here. The return
// value tells whether it was queued, not whether the replacement worked; that outcome comes later
// through the future.
int StorageMgmtService::replaceLun(const ACE_Future<ExecutionContext>& started, const std::string& sourceLunUuid,
                                   const std::string& targetLunId)
{
    return queueRequest(new ReplaceLun_MO(this, started, sourceLunUuid, targetLunId));
}

int StorageMgmtService::scanLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                                 const SanPortList& sanPorts)
{
    return queueRequest(new ScanLuns_MO(this, started, luns, sanPorts));
}

int StorageMgmtService::prepareVolumes(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                                       bool mountVolumes, bool renameDiskGroup, const std::string& diskGroupName)
{
    return queueRequest(new PrepareVolumes_MO(this, started, luns, mountVolumes, renameDiskGroup, diskGroupName));
}

// The class created here is what selects the mapped removal, since removeUnmappedLuns passes the
// very same values.
int StorageMgmtService::removeMappedLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                                         const SanPortList& sanPorts, bool ignoreDependencies)
{
    return queueRequest(new RemoveMappedLuns_MO(this, started, luns, sanPorts, ignoreDependencies));
}

int StorageMgmtService::removeUnmappedLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                                           const SanPortList& sanPorts, bool ignoreDependencies)
{
    return queueRequest(new RemoveUnmappedLuns_MO(this, started, luns, sanPorts, ignoreDependencies));
}

int StorageMgmtService::cleanupStaleDevices(const ACE_Future<ExecutionContext>& started, const LunList& vscsiLuns,
                                            const SanPortList& sanPorts)
{
    return queueRequest(new CleanupStaleDevices_MO(this, started, vscsiLuns, sanPorts));
}

// Returns as soon as the request is queued, so the conversion itself does not hold up the calling
// thread.
int StorageMgmtService::convert2Vm(const ACE_Future<ExecutionContext>& started, const std::string& mountMap,
                                   const std::string& targetPlatform, const std::string& sourceType,
                                   const std::string& applianceIp, const std::string& reposBaseUrl,
                                   const std::string& opaqueOptions, const std::string& vmInfo)
{
    return queueRequest(new Convert2Vm_MO(this, started, mountMap, targetPlatform, sourceType, applianceIp,
                                          reposBaseUrl, opaqueOptions, vmInfo));
}

int StorageMgmtService::convert2VmCleanup(const ACE_Future<ExecutionContext>& started,
                                          const std::string& targetPlatform, const std::string& sourceType,
                                          const std::string& vmInfo)
{
    return queueRequest(new Convert2VmCleanup_MO(this, started, targetPlatform, sourceType, vmInfo));
}
