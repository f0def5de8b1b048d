/*
 * Gives the storage job's tests a connector whose single service obeys a script shared with the
 * test. The connector hands the same script to every service it makes. A scripted entry operation
 * first counts the call, then either refuses it or passes it unchanged to the recording service,
 * which does the recording and answering. The refusal and never-running switches are read at each
 * call, while the answer and the stale LUNs are taken over once, when the service is made.
 */
#include "hostagents/zurozira/storage/testing/storage_test_connector.h"

namespace storage_testing {

namespace {

// Overrides each entry operation in the same way, with entered() as the gate. An entry operation
// added without that gate would be neither counted nor refused by the script.
class ScriptedStorageMgmtService : public services_testing::RecordingStorageMgmtService {
public:
    // The base is initialised before script_, so it can still read the record through the
    // parameter; after the move only script_ may be used, as the body does.
    explicit ScriptedStorageMgmtService(std::shared_ptr<StorageScript> script)
        : RecordingStorageMgmtService(script->record), script_(std::move(script))
    {
        // Copied at construction, so a test that changes the script's answer later does not alter
        // a service that already exists.
        answer = script_->answer;
        staleFound = script_->staleLuns;
    }

    int scanLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                 const SanPortList& sanPorts) override
    {
        // A refused call never reaches the recording service, so it leaves no line in the record
        // and its future is not handed on.
        return entered() ? RecordingStorageMgmtService::scanLuns(started, luns, sanPorts) : kEnqueueFailed;
    }
    int prepareVolumes(const ACE_Future<ExecutionContext>& started, const LunList& luns, bool mountVolumes,
                       bool renameDiskGroup, const std::string& diskGroupName) override
    {
        return entered() ? RecordingStorageMgmtService::prepareVolumes(started, luns, mountVolumes, renameDiskGroup,
                                                                       diskGroupName)
                         : kEnqueueFailed;
    }
    int removeMappedLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                         const SanPortList& sanPorts, bool ignoreDependencies) override
    {
        return entered() ? RecordingStorageMgmtService::removeMappedLuns(started, luns, sanPorts, ignoreDependencies)
                         : kEnqueueFailed;
    }
    int removeUnmappedLuns(const ACE_Future<ExecutionContext>& started, const LunList& luns,
                           const SanPortList& sanPorts, bool ignoreDependencies) override
    {
        return entered() ? RecordingStorageMgmtService::removeUnmappedLuns(started, luns, sanPorts, ignoreDependencies)
                         : kEnqueueFailed;
    }
    int replaceLun(const ACE_Future<ExecutionContext>& started, const std::string& sourceLunUuid,
                   const std::string& targetLunId) override
    {
        return entered() ? RecordingStorageMgmtService::replaceLun(started, sourceLunUuid, targetLunId)
                         : kEnqueueFailed;
    }

    int cleanupStaleDevices(const ACE_Future<ExecutionContext>& started, const LunList& vscsiLuns,
                            const SanPortList& sanPorts) override
    {
        return entered() ? RecordingStorageMgmtService::cleanupStaleDevices(started, vscsiLuns, sanPorts)
                         : kEnqueueFailed;
    }
    int convert2Vm(const ACE_Future<ExecutionContext>& started, const std::string& mountMap,
                   const std::string& targetPlatform, const std::string& sourceType, const std::string& applianceIp,
                   const std::string& reposBaseUrl, const std::string& opaqueOptions,
                   const std::string& vmInfo) override
    {
        return entered() ? RecordingStorageMgmtService::convert2Vm(started, mountMap, targetPlatform, sourceType,
                                                                   applianceIp, reposBaseUrl, opaqueOptions, vmInfo)
                         : kEnqueueFailed;
    }
    int convert2VmCleanup(const ACE_Future<ExecutionContext>& started, const std::string& targetPlatform,
                          const std::string& sourceType, const std::string& vmInfo) override
    {
        return entered() ? RecordingStorageMgmtService::convert2VmCleanup(started, targetPlatform, sourceType, vmInfo)
                         : kEnqueueFailed;
    }

    // The switch can only hold the service back: with neverRuns off, the recording service's own
    // state still decides.
    bool isRunning() const override { return !script_->neverRuns && RecordingStorageMgmtService::isRunning(); }

private:
    // Counts the call; whether it is to be queued.
    bool entered()
    {
        // Counting comes before the refusal check. Two calls with refuseQueue set raise entries by
        // 2 and add nothing to the record, which lets a test tell a refused call from one never
        // made.
        ++script_->entries;
        return !script_->refuseQueue;
    }

    // Shared ownership keeps the script alive until the job frees the service, even if the test
    // has let go of its own pointer.
    std::shared_ptr<StorageScript> script_;
};

} // namespace

StorageConnector::StorageConnector(std::shared_ptr<StorageScript> script)
    : ServiceProvider("StorageTestConnector", "Storage test connector"), script_(std::move(script))
{}

bool StorageConnector::supportsApplication(const std::string&) { return false; }

// An exact comparison, not a bit test: a value combining storage management with another type
// would be answered false.
bool StorageConnector::supportsServiceType(unsigned type) { return type == kServiceTypeStorageMgmt; }

// Like the other unsupported kinds below, fails with -1 and leaves the caller's pointer untouched.
int StorageConnector::createDiscoveryService(DiscoveryService**, SessionContext*) { return -1; }

int StorageConnector::createBackupService(BackupService**, SessionContext*) { return -1; }

int StorageConnector::createRestoreService(RestoreService**, SessionContext*) { return -1; }

int StorageConnector::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*) { return -1; }

// Each call makes a separate service that the caller owns, yet all of them share one script, so
// entries adds up over every service of the connector.
int StorageConnector::createStorageMgmtService(StorageMgmtService** service, SessionContext*)
{
    if (service == nullptr)
        return -1;
    *service = new ScriptedStorageMgmtService(script_);
    return 0;
}

} // namespace storage_testing
