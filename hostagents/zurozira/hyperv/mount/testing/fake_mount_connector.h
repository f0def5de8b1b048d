#pragma once
// A connector for the hypervisor-mount job's tests: it offers only the hypervisor mount service, whose calls answer
// what the test scripted (a code, the deleted flag, the disks a machine has) and record what the job gave them, as
// one line each. A script may also make the entry operations refuse their calls, as a full queue would, or keep the
// service from coming to run or from closing.
#include "hostagents/zurozira/services/hypervisor_mount_service.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/testing/recording_services.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hyperv_mount_testing {

// Shared by the test and the services (which the job frees). The scripted fields are set before the job starts.
class MountScript {
public:
    int code = 0;
    bool setDeleted = false;
    // The disks getVmDisks finds.
    std::vector<std::shared_ptr<VirtualDisk>> disks;
    // The error and warning texts the service holds from its creation.
    std::string errorMessage;
    std::string warningMessage;
    bool refuseQueue = false;
    std::atomic<bool> neverRuns{false};
    std::atomic<bool> holdOpen{false};
    // Runs on the service thread inside every call, before it answers.
    std::function<void()> duringCall;
    // Each call as "<name> <what it was given>".
    services_testing::CallRecord record;

    std::vector<std::string> calls() const { return record.lines(); }
};

class FakeHypervisorMountService : public HypervisorMountService {
public:
    FakeHypervisorMountService(ServiceProvider* provider, SessionContext* session, std::shared_ptr<MountScript> script);

    int hypervisorMountVolumes(const ACE_Future<ExecutionContext>& started, const std::string& operation,
                               const std::string& configFilePath, const VirtualMachinePtr& virtualMachine,
                               const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                               const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                               bool* vmDeleted) override;
    int hypervisorAddRdmLuns(const ACE_Future<ExecutionContext>& started, const VirtualMachinePtr& virtualMachine,
                             const LunList& luns) override;
    int hypervisorRemoveRdmLuns(const ACE_Future<ExecutionContext>& started, const VirtualMachinePtr& virtualMachine,
                                const LunList& luns) override;
    int hypervisorRemoveVm(const ACE_Future<ExecutionContext>& started,
                           const VirtualMachinePtr& virtualMachine) override;
    int hypervisorGetVmDisks(const ACE_Future<ExecutionContext>& started,
                             const VirtualMachinePtr& virtualMachine) override;

    int mountVolumes(ExecutionResult& result, const std::string& operation, const std::string& configFilePath,
                     const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                     const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn, bool* vmDeleted) override;
    int addRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) override;
    int removeRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) override;
    int removeVM(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override;
    int getVmDisks(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override;

    bool isRunning() const override;
    bool isClosed() const override;

private:
    // Records the call, runs the script's hook and gives its code.
    int answer(const std::string& call);

    std::shared_ptr<MountScript> script_;
};

class MountConnector : public ServiceProvider {
public:
    explicit MountConnector(std::shared_ptr<MountScript> script);

    bool supportsApplication(const std::string& applicationName) override;
    // The hypervisor mount service only.
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createHypervisorMountService(HypervisorMountService** service, SessionContext* session) override;

    MountScript& script() { return *script_; }

private:
    std::shared_ptr<MountScript> script_;
};

} // namespace hyperv_mount_testing
