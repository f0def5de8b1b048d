/*
 * Declares doubles that replace the working operations of the service classes and write what they
 * were called with to a CallRecord. The test creates the record first and hands it by reference to
 * one or more services; sharing one puts calls to different services into a single order. It then
 * sets answer, runs the call and compares the lines. The record guards itself with a lock, while
 * answer and staleFound are plain fields, so they should be set before a call can reach the
 * service thread.
 */
#pragma once
// Services of every queued-call family for tests: each _Impl operation records one line that names it and the
// values it was given, and answers the code the test set.
#include "hostagents/zurozira/services/discovery_service.h"
#include "hostagents/zurozira/services/gather_app_logs_service.h"
#include "hostagents/zurozira/services/hypervisor_mount_service.h"
#include "hostagents/zurozira/services/preflight_check_service.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/services/truncate_app_logs_service.h"

#include <mutex>
#include <string>
#include <vector>

namespace services_testing {

// The lines the services recorded, in the order their operations ran; written on service threads.
class CallRecord {
public:
    // May be called from several threads at once; each call appends exactly one entry.
    void add(const std::string& line);
    // Returns a copy. Wait for the operation to finish before calling it, or its line may not be
    // there yet.
    std::vector<std::string> lines() const;

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// "(null)" for a null text, else the text in quotes.
std::string describe(const char* text);

// Overrides both discovery overloads, with and without an instance, so a test can see which one a
// queued call ends in.
class RecordingDiscoveryService : public DiscoveryService {
public:
    // The base gets a null provider and a null session, so this double suits tests of the call
    // path that need neither. The record is kept by reference and must outlive the service.
    RecordingDiscoveryService(CallRecord& record) : DiscoveryService(nullptr, nullptr), record_(record) {}
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const std::string& instanceName,
                         const std::string& instanceType, const std::string& instanceText,
                         const char* options) override;
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const char* options) override;
    // Returned by both overloads; the default 0 stays until a test changes it.
    int answer = 0;

private:
    // Not owned. Several services may refer to the same record.
    CallRecord& record_;
};

// Records the check type as a number and keeps null options distinct from empty ones.
class RecordingPreflightCheckService : public PreflightCheckService {
public:
    // Keeps a reference to the record, so passing a temporary would leave it dangling.
    RecordingPreflightCheckService(CallRecord& record) : PreflightCheckService(nullptr, nullptr), record_(record) {}
    int preCheck_Impl(ExecutionResult& result, int checkType, const char* options) override;
    int answer = 0;

private:
    CallRecord& record_;
};

// Each LUN is recorded by its id, followed by "{type=<id type>,local=<local id>}" when it has either.
class RecordingStorageMgmtService : public StorageMgmtService {
public:
    RecordingStorageMgmtService(CallRecord& record) : StorageMgmtService(nullptr, nullptr), record_(record) {}
    // The parameters are recorded in the order declared here, with the result left out.
    int replaceLun_Impl(ExecutionResult& result, const std::string& sourceLunUuid,
                        const std::string& targetLunId) override;
    int scanLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts) override;
    int prepareVolumes_Impl(ExecutionResult& result, const LunList& luns, bool mountVolumes, bool renameDiskGroup,
                            const std::string& diskGroupName) override;
    int removeMappedLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts,
                              bool ignoreDependencies) override;
    // Shares its parameter list with removeMappedLuns_Impl, so the compiler cannot catch a mix-up
    // of the two; the recorded name does.
    int removeUnmappedLuns_Impl(ExecutionResult& result, const LunList& luns, const SanPortList& sanPorts,
                                bool ignoreDependencies) override;
    int cleanupStaleDevices_Impl(ExecutionResult& result, const LunList& vscsiLuns,
                                 const SanPortList& sanPorts) override;
    int convert2Vm_Impl(ExecutionResult& result, const std::string& mountMap, const std::string& targetPlatform,
                        const std::string& sourceType, const std::string& applianceIp, const std::string& reposBaseUrl,
                        const std::string& opaqueOptions, const std::string& vmInfo) override;
    int convert2VmCleanup_Impl(ExecutionResult& result, const std::string& targetPlatform,
                               const std::string& sourceType, const std::string& vmInfo) override;
    // One code for all the storage operations. To give two calls different codes, change it
    // between them, once the first has finished.
    int answer = 0;
    // What a stale-device clean-up finds: the service's stale-LUN list afterwards (emptied first, as the
    // connector's own clean-up does).
    LunList staleFound;

private:
    CallRecord& record_;
};

// Its overrides carry no _Impl suffix, unlike those of the other doubles, and the recorded lines
// use these same names.
class RecordingHypervisorMountService : public HypervisorMountService {
public:
    // The virtual machine is passed per call, not held here, so one service can be used with and
    // without a machine.
    RecordingHypervisorMountService(CallRecord& record) : HypervisorMountService(nullptr, nullptr), record_(record) {}
    // Also sets the caller's vmDeleted flag, when given.
    int mountVolumes(ExecutionResult& result, const std::string& operation, const std::string& configFilePath,
                     const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                     const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn, bool* vmDeleted) override;
    // LunList means the hypervisor service's list of staging disks, not the storage service's list
    // of the same name.
    int addRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) override;
    int removeRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) override;
    int removeVM(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override;
    int getVmDisks(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override;
    // Also returned by mountVolumes, whose vmDeleted flag does not depend on it.
    int answer = 0;

private:
    CallRecord& record_;
};

// Its operation has no input beyond the result, so the recorded line is fixed and a test checks
// the number and order of runs.
class RecordingTruncateAppLogsService : public TruncateAppLogsService {
public:
    RecordingTruncateAppLogsService(CallRecord& record) : TruncateAppLogsService(nullptr, nullptr), record_(record) {}
    int truncateAppLogs_Impl(ExecutionResult& result) override;
    int answer = 0;

private:
    CallRecord& record_;
};

// Works like the truncation double but records its own operation name, so both can share one
// record.
class RecordingGatherAppLogsService : public GatherAppLogsService {
public:
    RecordingGatherAppLogsService(CallRecord& record) : GatherAppLogsService(nullptr, nullptr), record_(record) {}
    int gatherAppLogs_Impl(ExecutionResult& result) override;
    int answer = 0;

private:
    CallRecord& record_;
};

} // namespace services_testing
