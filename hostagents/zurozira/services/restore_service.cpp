/*
 * Stores the parameters of a restore or mount job and hands the job's steps to the service thread.
 * The job first fills in the parameters through the setters, then calls an entry operation, which
 * wraps its arguments in a request and enqueues it; the matching _Impl step later runs on the
 * service thread and reads the same members. A return value of 0 from an entry operation therefore
 * means queued, not done: the outcome of the step arrives through the future. Some steps have a
 * default here that does nothing and reports success, for derived services to replace.
 */
#include "hostagents/zurozira/services/restore_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/services/restore_method_requests.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

namespace {

// Returned in place of the queue's own negative result, so a caller can tell a request that never
// ran from one whose step failed. getRestoreConfigFiles is the one entry operation that doesn't
// use it.
constexpr int32_t kEnqueueRefused = 5042;

} // namespace

// The job parameters start from the initializers in the class: flags false, numbers 0, except the
// log model, which starts at 1.
RestoreService::RestoreService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

RestoreService::~RestoreService() = default;

std::string RestoreService::getServiceType() const { return "RESTORE"; }

bool RestoreService::hasSupportedApplications() { return false; }

// With false the job has no reason to read logReplayed_; a service that maintains that flag must
// override this as well.
bool RestoreService::tracksLogReplay() { return false; }

// Like the setters below, it stores the value unchecked and takes no lock. Set parameters before
// queuing a step that needs them, because the step reads the member on the service thread when it
// runs, not when it is queued.
void RestoreService::setOperationType(int32_t value) { operationType_ = value; }

int32_t RestoreService::getOperationType() const { return operationType_; }

void RestoreService::setDataMovementMode(int32_t value) { dataMovementMode_ = value; }

int32_t RestoreService::getDataMovementMode() const { return dataMovementMode_; }

void RestoreService::setPolicyOptions(const std::string& value) { policyOptions_ = value; }

std::string RestoreService::getPolicyOptions() const { return policyOptions_; }

void RestoreService::setAppUser(const std::string& value) { appUser_ = value; }

std::string RestoreService::getAppUser() const { return appUser_; }

void RestoreService::setAppPassword(const std::string& value) { appPassword_ = value; }

std::string RestoreService::getAppPassword() const { return appPassword_; }

void RestoreService::setAppOtherCredential(const std::string& value) { appOtherCredential_ = value; }

std::string RestoreService::getAppOtherCredential() const { return appOtherCredential_; }

// Kept as received, passwords included, because the steps may need them. Use
// getMaskedBackupMetadata for text that goes to a log.
void RestoreService::setBackupMetadata(const std::string& value) { backupMetadata_ = value; }

std::string RestoreService::getBackupMetadata() const { return backupMetadata_; }

void RestoreService::setRestoreOptions(const std::string& value) { restoreOptions_ = value; }

std::string RestoreService::getRestoreOptions() const { return restoreOptions_; }

// Assignment is what brings the per-object sub-collections along, so don't turn this into a copy
// construction.
void RestoreService::setProvisioningOptions(const NameValueCollection& value) { provisioningOptions_ = value; }

NameValueCollection RestoreService::getProvisioningOptions() const
{
    // Assigned, not copy-constructed: only assignment takes the per-object sub-collections along.
    NameValueCollection copy;
    copy = provisioningOptions_;
    return copy;
}

void RestoreService::setRestoreLocations(const RestoreLocations& value) { restoreLocations_ = value; }

RestoreLocations RestoreService::getRestoreLocations() const { return restoreLocations_; }

void RestoreService::setNameList(const std::vector<std::string>& value) { nameList_ = value; }

std::vector<std::string> RestoreService::getNameList() const { return nameList_; }

// Either this flag or the reprovision flag is enough to make mountReplace() true, so clearing one
// of them doesn't switch replacing off while the other is set.
void RestoreService::setMountReplaceRestore(bool value) { mountReplaceRestore_ = value; }

bool RestoreService::getMountReplaceRestore() const { return mountReplaceRestore_; }

void RestoreService::setReprovision(bool value) { reprovision_ = value; }

bool RestoreService::getReprovision() const { return reprovision_; }

void RestoreService::setRebootRemount(bool value) { rebootRemount_ = value; }

bool RestoreService::getRebootRemount() const { return rebootRemount_; }

void RestoreService::setRemount(bool value) { remount_ = value; }

bool RestoreService::getRemount() const { return remount_; }

void RestoreService::setLogModel(int32_t value) { logModel_ = value; }

int32_t RestoreService::getLogModel() const { return logModel_; }

void RestoreService::setLogReplayed(bool value) { logReplayed_ = value; }

bool RestoreService::getLogReplayed() const { return logReplayed_; }

void RestoreService::setForce(bool value) { force_ = value; }

bool RestoreService::getForce() const { return force_; }

void RestoreService::setPowerOnVm(const std::string& value) { powerOnVm_ = value; }

std::string RestoreService::getPowerOnVm() const { return powerOnVm_; }

void RestoreService::setRebalanceCompleted(bool value) { rebalanceCompleted_ = value; }

bool RestoreService::getRebalanceCompleted() const { return rebalanceCompleted_; }

void RestoreService::setPersistentSnapshotSetId(const std::string& value) { persistentSnapshotSetId_ = value; }

std::string RestoreService::getPersistentSnapshotSetId() const { return persistentSnapshotSetId_; }

void RestoreService::setRequestText(const std::string& value) { requestText_ = value; }

std::string RestoreService::getRequestText() const { return requestText_; }

// The authentication name and password can be set by the job but are read back through protected
// getters, which keeps them within derived services.
void RestoreService::setAuthUserName(const std::string& value) { authUserName_ = value; }

void RestoreService::setAuthPassword(const std::string& value) { authPassword_ = value; }

void RestoreService::setScriptTimeout(const std::string& value) { scriptTimeout_ = value; }

std::string RestoreService::getScriptTimeout() const { return scriptTimeout_; }

// Gives the service's own list, not a copy: what a caller adds or removes here changes what later
// steps work on.
RestoreService::VolumeSetList& RestoreService::getVolumeSets() { return volumeSets_; }

// Copies the list but shares the applications in it. Adding to the result leaves the service
// unchanged; derived services use restoreTargets() to change the list itself.
RestoreService::ApplicationList RestoreService::getRestoreTargets() const { return restoreTargets_; }

void RestoreService::setDiscoveredApplications(std::vector<std::string>& value)
{
    // Moves the strings instead of copying them, which replaces any earlier list rather than
    // adding to it.
    discoveredApplications_ = std::move(value);
    // A moved-from vector is valid but its content is unspecified, so the clear is what guarantees
    // the caller an empty list. Passing two names leaves both here and a size of 0 in the
    // argument.
    value.clear();
}

void RestoreService::setTargetFiles(const std::vector<std::string>& value) { targetFiles_ = value; }

std::vector<std::string> RestoreService::getTargetFiles() const { return targetFiles_; }

void RestoreService::setApplicationVolumes(std::vector<std::string>& value)
{
    applicationVolumes_ = std::move(value);
    // Needed for the same guarantee as in setDiscoveredApplications: the move alone doesn't
    // promise an empty argument.
    value.clear();
}

std::vector<std::string> RestoreService::getDiscoveredApplications() const { return discoveredApplications_; }

std::vector<std::string> RestoreService::getApplicationVolumes() const { return applicationVolumes_; }

void RestoreService::setLogMountMapVolumes(std::vector<std::string>& value)
{
    logMountMapVolumes_ = std::move(value);
    value.clear();
}

std::vector<std::string> RestoreService::getLogMountMapVolumes() const { return logMountMapVolumes_; }

// A reference to the live list. A request that carries disk maps takes its own copy, so changes
// made through this reference after queuing don't reach that request.
std::vector<DiskMapDetails>& RestoreService::getDiskMaps() { return diskMaps_; }

ObjectMappings& RestoreService::getObjectMappings() { return objectMappings_; }

// Returned by reference so that the instances entered by the mounting step remain in the service
// for whoever asks next.
RestoreService::MountedApplicationMap& RestoreService::getMountedApplicationMap() { return mountedApplications_; }

// Points at the first of 64 counters inside the service: valid indexes are 0 to 63, the pointer
// lives as long as the service, and the caller must not free it.
uint64_t* RestoreService::getStatistics() { return statistics_; }

std::string RestoreService::getMaskedBackupMetadata() const
{
    // Works on a local copy, so the stored metadata keeps its real values. Trimming comes first
    // because the length that must stay the same is that of the trimmed text.
    std::string text = trimSpace(backupMetadata_);
    // For example, "password#abc|" becomes "password#***|": three bytes give three stars, and the
    // markers stay readable.
    text = maskBetween(text, "password#", "|");
    // The end marker is a quote followed by a space, so a quote inside the value with no space
    // after it doesn't count as the end.
    text = maskBetween(text, "password=\"", "\" ");
    const std::string encryptedPassword = "password type=\"encrypt\"";
    if (text.find(encryptedPassword) != std::string::npos)
        text = maskBetween(text, encryptedPassword, "/");
    // The marker passes know only those spellings; every other secret (another attribute or option name, other
    // quoting or spacing) is found by name as in a logged request, in place so that the length stays.
    return maskSecretsKeepingLength(text);
}

int RestoreService::queue(ServiceMethodRequest* request, int32_t refusedCode)
{
    // Any result that isn't negative counts as accepted and is turned into 0: an enqueue result of
    // 3 gives 0, while -1 gives refusedCode. The request isn't touched after this call, since the
    // service thread may already be running it.
    return enqueue(request) < 0 ? refusedCode : 0;
}

int RestoreService::prepareApplicationsForMount(ACE_Future<ExecutionContext>& started, const std::string& applications,
                                                const ObjectMappings& mappings, const OpenFiles& files)
{
    LOG_INFO("prepareApplicationsForMount: Queuing async request ");
    // The request takes copies of the arguments, so the caller's names, mappings and file map may
    // go away once this returns. The streams in the map stay shared.
    return queue(new PrepareApplicationsForMount_MO(*this, started, applications, mappings, files), kEnqueueRefused);
}

int RestoreService::initializeRestoreTargets(ACE_Future<ExecutionContext>& started, const std::string& applications,
                                             const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                             const OpenFiles& files)
{
    LOG_INFO("initializeRestoreTargets: Queuing async request ");
    // The step behind this request decides which volume sets the service keeps, so it has to run
    // before steps that rely on getVolumeSets().
    return queue(new InitializeRestoreTargets_MO(*this, started, applications, volumeSets, mappings, files),
                 kEnqueueRefused);
}

int RestoreService::prepareApplicationsForRestore(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("prepareApplicationsForRestore: Queuing async request ");
    return queue(new PrepareApplicationsForRestore_MO(*this, started), kEnqueueRefused);
}

int RestoreService::processApplicationsPostRestore(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("processApplicationsPostRestore: Queuing async request ");
    return queue(new ProcessApplicationsPostRestore_MO(*this, started), kEnqueueRefused);
}

// Queue this before mountLiveVolumes: the step records in the service what it took away, such as
// cluster disks, and the later mount depends on that record.
int RestoreService::unmountLiveVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("unmountLiveVolumes: Queuing async request ");
    return queue(new UnmountLiveVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::exportLiveVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("exportLiveVolumes: Queuing async request ");
    return queue(new ExportLiveVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::importLiveVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("%s: Queuing async request ", "RestoreService::importLiveVolumes");
    return queue(new ImportLiveVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::mountLiveVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("mountLiveVolumes: Queuing async request ");
    return queue(new MountLiveVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::syncLiveVolumesFromStagingVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("syncLiveVolumesFromStagingVolumes: Queuing async request ");
    return queue(new SyncLiveVolumesFromStagingVolumes_MO(*this, started), kEnqueueRefused);
}

// A future that reports success doesn't prove that anything was restored, because the default step
// returns 0 without work.
int RestoreService::restoreApplications(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("restoreApplications: Queuing async request ");
    return queue(new RestoreApplications_MO(*this, started), kEnqueueRefused);
}

int RestoreService::scanMappedVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("scanMappedVolumes: Queuing async request ");
    return queue(new ScanMappedVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::mountMappedVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("mountMappedVolumes: Queuing async request ");
    return queue(new MountMappedVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::unmountMappedVolumes(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("unmountMappedVolumes: Queuing async request ");
    return queue(new UnmountMappedVolumes_MO(*this, started), kEnqueueRefused);
}

int RestoreService::unmountMappedApplications(ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("%s: Queuing async request ", "unmountMappedApplications");
    return queue(new UnmountMappedApplications_MO(*this, started), kEnqueueRefused);
}

int RestoreService::mountMappedApplications(ACE_Future<ExecutionContext>& started,
                                            const std::vector<DiskMapDetails>& diskMaps)
{
    LOG_INFO("mountMappedApplications: Queuing async request ");
    // Only the disk maps travel with the request. The mount-replace-restore flag must be set
    // before this call and left alone until the step has run, as it is read at that time.
    return queue(new MountMappedApplications_MO(*this, started, diskMaps), kEnqueueRefused);
}

int RestoreService::getFsMetadataFromMappedLuns(ACE_Future<ExecutionContext>& started,
                                                std::map<std::string, bool>& bootDisks, ObjectMappings& lunMappings,
                                                std::vector<std::string>& records, OpenFiles& openFiles,
                                                const std::vector<SanPortDetails>& applianceSanPorts,
                                                const std::vector<SanPortDetails>& hostSanPorts,
                                                const std::string& operationName)
{
    LOG_INFO("getFsMetadataFromMappedLuns: Queuing async request ");
    // The first four objects are passed on by reference, so a result of 0 obliges the caller to
    // keep them alive until the step is done. After a refusal the step never runs and they stay as
    // they were.
    return queue(new GetFsMetadataFromMappedLuns_MO(*this, started, bootDisks, lunMappings, records, openFiles,
                                                    applianceSanPorts, hostSanPorts, operationName),
                 kEnqueueRefused);
}

// A refusal comes back as the negative enqueue result and not as 5042, so a caller that compares
// with 5042 would miss it.
int RestoreService::getRestoreConfigFiles(ACE_Future<ExecutionContext>& started, OpenFiles& files)
{
    LOG_INFO("%s: Queuing async request\n", "RestoreService::getRestoreConfigFiles");
    // The job tells this refusal by the queue's own result.
    return enqueue(new GetRestoreConfigFiles_MO(*this, started, files));
}

// Steps whose default has nothing to do: a derived service that handles them replaces them.

int RestoreService::prepareApplicationsForMount_Impl(ExecutionResult&, const std::string&, const ObjectMappings&,
                                                     const OpenFiles&)
{
    // 0 counts as success, so a job can queue this step for a service that has nothing to prepare
    // and carry on.
    return 0;
}

int RestoreService::restoreApplications_Impl(ExecutionResult&) { return 0; }

int RestoreService::unmountMappedApplications_Impl(ExecutionResult&) { return 0; }

// The default leaves the caller's four objects untouched rather than clearing them. Whatever they
// held before the call is still there after a result of 0, so pass them in empty if their content
// is to tell what was found.
int RestoreService::getFsMetadataFromMappedLuns_Impl(ExecutionResult&, std::map<std::string, bool>&, ObjectMappings&,
                                                     std::vector<std::string>&, OpenFiles&,
                                                     const std::vector<SanPortDetails>&,
                                                     const std::vector<SanPortDetails>&, const std::string&)
{
    return 0;
}

// Adds no file and doesn't empty the map, so entries from an earlier call stay in it.
int RestoreService::getRestoreConfigFiles_Impl(ExecutionResult&, OpenFiles&) { return 0; }

// Ignores the index and the metadata. As it returns 0 although nothing was converted, a caller has
// to look at the two texts, not at the code, to know whether there is a result.
int RestoreService::convertGenericVolumeMetadata(int, const std::string&, std::string& first, std::string& second)
{
    // Cleared so that texts from an earlier call can't pass for a result: with "a" and "b" passed
    // in, both come back empty.
    first.clear();
    second.clear();
    return 0;
}
