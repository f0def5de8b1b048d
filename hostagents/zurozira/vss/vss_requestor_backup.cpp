// The requestor's backup snapshot road: selection of writers, components and volumes, the snapshot set with its
// retries and its persistent record, the snapshot, the documents and the completion.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "hostagents/zurozira/vss/queued_lock.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <chrono>

namespace {

// Carries one VSS backup from a list of applications to a finished snapshot. initializeBackup
// marks the writers and components that serve the applications and collects their volumes in
// snapshotVolumes. createSnapshotSet or CreateVssSnapshotSet then obtains the set id,
// prepareSnapshotSet adds the volumes and readies the writers, and activateSnapshotSet takes the
// snapshot and reports through the callback. The steps share gatheredWriters, snapshotVolumes,
// snapshotSetId and vssObject, so they have to run in that order. The exclusion flags set during
// selection later decide whose documents are saved and who is told of the result. Errors travel up
// as negative HRESULTs.
const GUID kCsvProviderId = {0x400a2ff4, 0x5eb1, 0x44b0, {0x8a, 0x05, 0x1f, 0xca, 0xc0, 0xbc, 0xf9, 0xff}};
constexpr int32_t kDefaultRetrySeconds = 300;
constexpr int64_t kRetryPauseMs = 10000;
constexpr std::chrono::minutes kSnapshotSetLockInterval{5};
// The value holds snapshot set ids joined by commas, with the newest at the end.
constexpr const wchar_t* kPersistentSetsValue = L"PersistentSnapshotSets";

// The VssRetry window in seconds; a value that is no number counts as the default.
int64_t retryWindowSeconds()
{
    std::string text = ConnectorConfig::instance()->getValue(kConfigVssRetry);
    try {
        // stoll reads leading digits and ignores what follows, so "60s" gives 60. Empty text, text
        // without a leading number and a number too large for the type all throw, and the window
        // becomes 300.
        return std::stoll(text);
    } catch (...) {
        return kDefaultRetrySeconds;
    }
}

// The division drops the fraction, so 12999 ms counts as 12 seconds. The retry loops only use the
// difference between two such readings.
int64_t nowSeconds() { return platform::steadyMs() / 1000; }

bool isApplicationOfType(const BackupApplication& application, const char* type) { return application.type == type; }

// Decides whether a component is added to the backup explicitly. One that is neither selectable
// nor top-level is left out, since VSS takes it in with the component above it. The exclusion flag
// counts only for writers matched by application: with matchByApplication false, a selectable
// component passes even if its isExcluded is true. Selection and completion both use this test, so
// they must keep agreeing on it.
bool qualifies(const VssWriterMetadata& writer, const VssWriterComponent& component)
{
    return (component.isSelectable || component.isTopLevel) && (!writer.matchByApplication || !component.isExcluded);
}

} // namespace

int32_t VssRequestor::initializeBackup(std::vector<BackupApplication>& applications, const GUID& provider,
                                       bool doFullBackup, int32_t newContext)
{
    LOG_INFO("Initializing VSS components for %s backup\n", std::string(doFullBackup ? "full" : "copy"));
    std::vector<WriterApplication> writerApplications;
    for (const BackupApplication& application : applications)
        writerApplications.push_back({application.type, application.path});
    int32_t hr = initializeExplicitWritersList(writerApplications);
    if (hr < 0)
        return logComFailure("initializeExplicitWritersList(applications)", hr);
    // VSS_BT_COPY asks the writers to leave their own backup history as it is, while VSS_BT_FULL
    // lets them update it. The backup type has to be set before the metadata is gathered in the
    // next step.
    hr = initializeContext(vssObject, newContext, false, doFullBackup ? platform::VSS_BT_FULL : platform::VSS_BT_COPY);
    if (hr < 0)
        return logComFailure(
            "initializeContext(this->vssObject, context, false, doFullBackup ? VSS_BT_FULL : VSS_BT_COPY)", hr);
    hr = gatherWriterMetadata(vssObject, true);
    if (hr < 0)
        return logComFailure("gatherWriterMetadata(this->vssObject, true)", hr);
    LOG_DEBUG("Validating backup applications against VSS writer metadata\n");
    // Validation comes before selection, so a missing application ends the backup before any
    // component or volume has been added.
    hr = validateBackupApplications(applications);
    if (hr < 0)
        return logComFailure("validateBackupApplications(applications)", hr);
    LOG_DEBUG("Selecting relevant VSS writers for VSS snapshot\n");
    hr = selectApplicationsForBackup(applications);
    if (hr < 0)
        return logComFailure("selectApplicationsForBackup(applications)", hr);
    LOG_DEBUG("Gathering affected logical volume list details\n");
    // The provider is stored as given, even if shared volumes were found during selection. A
    // setProviderId call made after this one is what swaps in the CSV provider.
    providerId = provider;
    return 0;
}

// Checks that the applications can still be found in the metadata just gathered. The first one
// that can't be found ends the check with E_INVALIDARG, and an empty list passes.
int32_t VssRequestor::validateBackupApplications(const std::vector<BackupApplication>& applications)
{
    for (const BackupApplication& application : applications) {
        // These types are not looked up among the writers' components, so no availability check is
        // made for them here.
        if (application.type == "FileSystem" || application.type == "SqlInstance" ||
            application.type == "SQLServerAvailabilityGroup" || application.type == "SystemState")
            continue;
        bool exists = false;
        for (const VssWriterMetadata& writer : gatheredWriters) {
            // A writer lacking a name or an id can't be matched by type, so the application name
            // derived for the writer as a whole is compared instead.
            if ((writer.writerName.empty() || writer.writerId.empty()) &&
                applicationNameOfWriter(writer.writerName, writer.writerId) == application.name) {
                exists = true;
                break;
            }
            if (writer.writerName != application.type)
                continue;
            // One matching component is enough, and the comparison ignores case. If this writer
            // has no match the search goes on, because another writer may carry the same name.
            for (const VssWriterComponent& component : writer.components)
                exists = exists || equalsNoCase(applicationNameOfComponent(writer, component), application.name);
            if (exists)
                break;
        }
        if (!exists) {
            LOG_WARN("Application %s does not exist on the server. Check application availability...\n",
                     application.name);
            return platform::E_INVALIDARG;
        }
    }
    return 0;
}

int32_t VssRequestor::selectApplicationsForBackup(std::vector<BackupApplication>& applications)
{
    int32_t hr = filterUnwantedComponents(applications);
    if (hr < 0)
        return logComFailure("filterUnwantedComponents(applications)", hr);
    hr = selectFileSystemVolumesForBackup(applications);
    if (hr < 0)
        return logComFailure("selectFileSystemVolumesForBackup(applications)", hr);
    hr = selectVSSWritersForBackup(applications);
    if (hr < 0)
        return logComFailure("selectVSSWritersForBackup(applications)", hr);
    // This has to come last: it reads the exclusion flags set by selectVSSWritersForBackup and,
    // for file systems, the subComponentNames filled by selectFileSystemVolumesForBackup.
    recordAffectedVolumes(applications);
    return 0;
}

namespace {

// Appends only volumes not yet listed and keeps the order of first appearance: A, B joined with B,
// C gives A, B, C. The comparison is exact, including case.
void addVolumes(std::vector<std::string>& volumes, const std::vector<std::string>& more)
{
    for (const std::string& volume : more)
        if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end())
            volumes.push_back(volume);
}

// Whether the component lies at or below the application's place in its writer (a writer-level application holds
// every component of its writer).
bool componentOfApplication(const VssWriterMetadata& writer, const VssWriterComponent& component,
                            const BackupApplication& application)
{
    if (writer.writerName.empty() || writer.writerId.empty())
        return true;
    if (sameApplications(writer, component, application))
        return true;
    // Tests for a place strictly below the application. The character after the prefix must be a
    // backslash, or a mere common beginning would match: for the application SRV\ONE, the
    // component SRV\ONE\Sales is below it, but SRV\ONE2\Sales is not. The size test comes first
    // and keeps the index within the string. An empty application path matches nothing here.
    const std::string& below = application.fullPath;
    return !below.empty() && component.fullPath.size() > below.size() &&
           equalsNoCase(component.fullPath.substr(0, below.size()), below) && component.fullPath[below.size()] == '\\';
}

} // namespace

// Fills in the volumes of each application that has none yet, by joining the volumes of its
// components in the writers that were not excluded. It changes only the applications and adds
// nothing to the snapshot. An application for which no component is found ends up with an empty
// list.
void VssRequestor::recordAffectedVolumes(std::vector<BackupApplication>& applications)
{
    for (BackupApplication& application : applications) {
        // A Hyper-V machine's trimmed disks named its volumes already; a file system is its own volume.
        if (!application.volumes.empty())
            continue;
        if (isApplicationOfType(application, "FileSystem")) {
            application.volumes = application.subComponentNames;
            continue;
        }
        std::vector<std::string> volumes;
        for (const VssWriterMetadata& writer : gatheredWriters) {
            if (writer.isExcluded || !(isApplicationOfWriter(application, writer.writerName) ||
                                       ((writer.writerName.empty() || writer.writerId.empty()) &&
                                        application.name == applicationNameOfWriter(writer.writerName, writer.writerId))))
                continue;
            for (const VssWriterComponent& component : writer.components) {
                if (!componentOfApplication(writer, component, application))
                    continue;
                addVolumes(volumes, component.volumes);
                // What the component depends on is snapshotted with it, and restored with it.
                for (const VssComponentDependency& dependency : component.dependencies)
                    for (const VssWriterMetadata& other : gatheredWriters)
                        if (other.writerId == dependency.writerId)
                            for (const VssWriterComponent& needed : other.components)
                                if (needed.name == dependency.componentName)
                                    addVolumes(volumes, needed.volumes);
            }
        }
        application.volumes = volumes;
    }
}

// Adds the volumes that no writer component has to name: the one holding each file system path,
// and the system volume for a system state backup. Other application types are passed over, as
// their volumes come with their components.
int32_t VssRequestor::selectFileSystemVolumesForBackup(std::vector<BackupApplication>& applications)
{
    for (BackupApplication& application : applications) {
        if (isApplicationOfType(application, "FileSystem")) {
            std::string volume;
            int error = diskServices->getVolumeForFile(application.name, volume);
            // A positive value is a plain Win32 error and is turned into an HRESULT, so 5 becomes
            // 0x80070005. A negative value is passed on as it is. Without the conversion a
            // positive error would slip through the callers' test for hr < 0.
            if (error != 0)
                return error > 0 ? platform::hresultFromWin32(static_cast<uint32_t>(error)) : error;
            // recordAffectedVolumes later copies this list into the application's volumes, so the
            // entry is needed beyond this method.
            application.subComponentNames.push_back(volume);
            int32_t hr = addVolumeToSnapshotVolumes(volume);
            if (hr < 0)
                return logComFailure("this->addVolumeToSnapshotVolumes(volguid)", hr);
        } else if (isApplicationOfType(application, "SystemState")) {
            std::string systemVolume = diskServices->getSystemVolume();
            // An unknown system volume is not an error: the backup goes on without adding one for
            // this application.
            if (systemVolume.empty())
                continue;
            int32_t hr = addVolumeToSnapshotVolumes(systemVolume);
            if (hr < 0)
                return logComFailure("this->addVolumeToSnapshotVolumes(sysVol)", hr);
        }
    }
    return 0;
}

int32_t VssRequestor::selectVSSWritersForBackup(const std::vector<BackupApplication>& applications)
{
    int32_t hr = discoverExcludedWriters(applications);
    if (hr < 0)
        return logComFailure("discoverExcludedWriters(applications)", hr);
    hr = selectExplicitlyIncludedComponents();
    if (hr < 0)
        return logComFailure("selectExplicitlyIncludedComponents()", hr);
    return 0;
}

// Sets the flags that the rest of the backup goes by. Everything starts out excluded, and an
// application can only clear a flag, so several applications served by one writer add up and their
// order does not matter.
int32_t VssRequestor::discoverExcludedWriters(const std::vector<BackupApplication>& applications)
{
    for (VssWriterMetadata& writer : gatheredWriters) {
        writer.isExcluded = true;
        for (VssWriterComponent& component : writer.components)
            component.isExcluded = true;
        for (const BackupApplication& application : applications) {
            // File systems are backed up by volume alone and bring no writer into the backup.
            if (application.type == "FileSystem")
                continue;
            bool serves = application.type == writer.writerName ||
                          ((writer.writerName.empty() || writer.writerId.empty()) &&
                           application.name == applicationNameOfWriter(writer.writerName, writer.writerId));
            if (!serves)
                continue;
            writer.isExcluded = false;
            // Components are picked one by one only for a writer that has a name and an id and
            // holds user data. For other writers that serve an application, the loop below takes
            // in all their components.
            writer.matchByApplication = !writer.writerName.empty() && !writer.writerId.empty() && writer.isUserData;
            for (VssWriterComponent& component : writer.components) {
                if (!writer.matchByApplication) {
                    component.isExcluded = false;
                    continue;
                }
                std::string name = applicationNameOfComponent(writer, component);
                bool match =
                    equalsNoCase(application.type, VssWriterNames::kSqlServerWriter)
                        ? equalsNoCase(name, application.name) && equalsNoCase(component.fullPath, application.fullPath)
                        : name == application.name;
                if (match)
                    component.isExcluded = false;
            }
        }
    }
    return 0;
}

// The writer's instance and class as the GUIDs the backup-components calls take.
int32_t VssRequestor::writerGuids(const VssWriterMetadata& writer, GUID& instance, GUID& id)
{
    int32_t hr = String2Guid(writer.instanceId, instance);
    if (hr < 0)
        return logComFailure("String2Guid(writer.writerInstanceId, writerInstanceId)", hr);
    hr = String2Guid(writer.writerId, id);
    if (hr < 0)
        return logComFailure("String2Guid(writer.writerId, writerId)", hr);
    return 0;
}

// A component is added with the volumes its files lie on, whether it was chosen or another one depends on it.
int32_t VssRequestor::addComponentAndItsVolumes(const VssWriterMetadata& writer, const VssWriterComponent& component)
{
    // The volumes go first, so a volume that can't join the snapshot stops the work before
    // AddComponent is called for this component. Volumes already listed are skipped, so components
    // may share them.
    for (const std::string& volume : component.volumes) {
        int32_t hr = addVolumeToSnapshotVolumes(volume);
        if (hr < 0)
            return logComFailure("this->addVolumeToSnapshotVolumes(volGuid)", hr);
    }
    GUID instance{}, id{};
    int32_t hr = writerGuids(writer, instance, id);
    if (hr < 0)
        return hr;
    hr = vssObject->addComponent(instance, id, static_cast<platform::VSS_COMPONENT_TYPE>(component.componentType),
                                 platform::fromUtf8(component.logicalPath), platform::fromUtf8(component.name));
    if (hr < 0)
        return logComFailure("vssObject->AddComponent( writerInstanceId, writerId, component.type, "
                             "CA2W(component.logicalPath.c_str()), CA2W(component.name.c_str()))",
                             hr);
    return 0;
}

// Adds the qualifying components of the writers in use, together with what they depend on. It
// relies on the flags from discoverExcludedWriters and stops at the first failure, leaving what
// was added before in place.
int32_t VssRequestor::selectExplicitlyIncludedComponents()
{
    LOG_DEBUG("Following Writers and components are added to VSS Snapshot:\n");
    for (VssWriterMetadata& writer : gatheredWriters) {
        if (writer.isExcluded)
            continue;
        // The names are grouped by logical path only for the log, giving one line per path, such
        // as "Sales, Stock". Components added as dependencies are logged separately.
        std::map<std::string, std::vector<std::string>> namesByPath;
        for (const VssWriterComponent& component : writer.components) {
            if (!qualifies(writer, component))
                continue;
            int32_t hr = addComponentAndItsVolumes(writer, component);
            if (hr < 0)
                return hr;
            namesByPath[component.logicalPath].push_back(component.name);
            for (const VssComponentDependency& dependency : component.dependencies) {
                hr = selectDependentComponent(dependency.writerId, dependency.componentName);
                if (hr != 0)
                    return hr;
            }
        }
        for (const auto& [path, names] : namesByPath) {
            std::string joined;
            for (const std::string& name : names)
                joined += (joined.empty() ? "" : ", ") + name;
            LOG_DEBUG("Writer: %s, LogicalPath: %s, Component: %s", writer.writerName, path, joined);
        }
    }
    return 0;
}

// Adds a component because another one needs it, so neither the exclusion flags nor qualifies are
// consulted. Its own dependencies are not followed. A dependency that matches no gathered
// component is passed over and the result is still 0.
int32_t VssRequestor::selectDependentComponent(const std::string& writerId, const std::string& componentName)
{
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.writerId != writerId)
            continue;
        for (const VssWriterComponent& component : writer.components) {
            if (component.name != componentName)
                continue;
            int32_t hr = addComponentAndItsVolumes(writer, component);
            if (hr < 0)
                return hr;
            LOG_DEBUG("\t\tDependency Writer: %s\n", writer.writerName);
            LOG_DEBUG("\t\t\t\tDependancy Component: %s\n", component.name);
        }
    }
    return 0;
}

// Keeps the list free of duplicates and lets it hold either only cluster shared volumes or none. A
// repeated volume returns early, which also keeps it from being counted twice in csvVolumeCount.
int32_t VssRequestor::addVolumeToSnapshotVolumes(const std::string& volumeName)
{
    if (std::find(snapshotVolumes.begin(), snapshotVolumes.end(), volumeName) != snapshotVolumes.end())
        return 0;
    if (diskServices->isPathOnClusterSharedVolume(volumeName)) {
        LOG_INFO("addVolumeToSnapshotVolumes - ClusterIsPathOnSharedVolume=TRUE for volGuid=%s\n", volumeName);
        ++csvVolumeCount;
    }
    snapshotVolumes.push_back(volumeName);
    LOG_INFO("addVolumeToSnapshotVolumes - adding volume %s to VSS snapshot\n", volumeName);
    if (csvVolumeCount == 0)
        return 0;
    // The set is pure when the count of shared volumes equals the list size. Two shared volumes
    // give 2 of 2 and pass. A local volume added next gives 2 of 3 and is refused, and so is a
    // shared volume added after a local one, with 1 of 2.
    if (csvVolumeCount == static_cast<int32_t>(snapshotVolumes.size())) {
        LOG_INFO("addVolumeToSnapshotVolumes using Microsoft CSV Provider\n");
        return 0;
    }
    LOG_WARN("addVolumeToSnapshotVolumes - Mixed CSV and non-CSV Volumes in snapshot\n");
    setErrorMsg("Mixed CSV and non-CSV Volumes not supported in a single snapshot");
    return platform::VSS_E_NOT_SUPPORTED;
}

// One shared volume is enough to override the requested provider, so the call has its full effect
// only after the volumes have been selected.
void VssRequestor::setProviderId(const GUID& id) { providerId = csvVolumeCount != 0 ? kCsvProviderId : id; }

// activateSnapshotSet passes the data pointer back unchanged and does not free it, so what it
// points to has to live until that call has returned.
void VssRequestor::setSnapshotCallback(SnapshotCallback callback, void* data)
{
    snapshotCallback = callback;
    snapshotCallbackData = data;
}

// The caller gets a copy, so documents saved later do not appear in it.
std::map<std::string, std::string> VssRequestor::getWriterMetadataXmlDocuments() const
{
    return writerMetadataXmlDocuments;
}

// Starts the snapshot set and stores its id both in the member, which the later steps use, and in
// the caller's variable. On failure the caller's variable is left untouched.
int32_t VssRequestor::createSnapshotSet(GUID& id)
{
    const int64_t started = nowSeconds();
    const int64_t window = retryWindowSeconds();
    for (int attempt = 1;; ++attempt) {
        int32_t hr = vssObject ? vssObject->startSnapshotSet(snapshotSetId) : platform::VSS_E_BAD_STATE;
        if (hr >= 0) {
            id = snapshotSetId;
            return hr;
        }
        const int64_t passed = nowSeconds() - started;
        // Only a snapshot already in progress is worth waiting for, and any other error returns at
        // once. With the default window of 300 seconds and pauses of 10, there are at most about
        // 31 tries. A window of 0 or less leaves a single one.
        if (hr != platform::VSS_E_SNAPSHOT_SET_IN_PROGRESS || passed >= window) {
            LOG_WARN("StartSnapshotSet failed: %s\n", vssErrorName(hr));
            return hr;
        }
        LOG_DEBUG("StartSnapshotSet failed on attempt %d (%: seconds) because another snapshot is in progress, "
                  "retrying...\n",
                  attempt, passed);
        platform::sleepMs(kRetryPauseMs);
    }
}

// Starts a set and, if it is persistent, adds its id to the registry list. When the registry write
// fails the result is E_FAIL, but the set has been started and id is already filled in.
int VssRequestor::CreateVssSnapshotSet(GUID& id, bool persistent)
{
    int32_t hr = createSnapshotSet(id);
    if (hr < 0)
        return logComFailure("createSnapshotSet(mySnapshotSetId)", hr);
    if (!persistent)
        return 0;
    // The lock covers reading, extending and writing the list as one step. Without it, two callers
    // could read the same list and the later write would drop the other's id.
    QueuedLockGuard guard(snapshotSetLock(), nullptr, kSnapshotSetLockInterval);
    RegistryExplorer registry;
    std::wstring list;
    // A value that can't be read counts as an empty list, so the first id is stored without a
    // comma. With id B, a list holding A becomes A,B.
    if (!registry.readRegistryString(InstallationPaths::kRegistryKey, kPersistentSetsValue, list))
        list.clear();
    std::wstring text = platform::uuidToString(id);
    list = list.empty() ? text : list + L"," + text;
    LOG_INFO("VssRequestor::CreateVssSnapshotSet - SnapshotSetId %s", platform::toUtf8(text));
    return registry.writeRegistryString(InstallationPaths::kRegistryKey, kPersistentSetsValue, list) == 0
               ? 0
               : platform::E_FAIL;
}

// Needs a started set, and an all-zero set id is refused. The volumes must all be in the set
// before PrepareForBackup, which is why the order of the two calls below matters.
int VssRequestor::prepareSnapshotSet()
{
    if (snapshotSetId == GUID{})
        return platform::E_INVALIDARG;
    int32_t hr = addVolumesToSnapshotSet(providerId);
    if (hr < 0)
        return logComFailure("addVolumesToSnapshotSet(this->providerId)", hr);
    hr = prepareForBackup();
    if (hr < 0)
        return logComFailure("prepareForBackup()", hr);
    return 0;
}

int32_t VssRequestor::addVolumesToSnapshotSet(const GUID& provider)
{
    const bool ownProvider = provider == TalVssSwProvider::kProviderId;
    for (const std::string& volume : snapshotVolumes) {
        // The agent's provider claims the volume only while it is being added, so VSS takes it for this set alone.
        if (ownProvider)
            TalVssSwProvider::instance()->addVolume(snapshotSetId, volume);
        // The retry window starts anew for each volume, so with several volumes the total wait can
        // be a multiple of the configured time.
        const int64_t started = nowSeconds();
        const int64_t window = retryWindowSeconds();
        GUID snapshotId{};
        int32_t hr = 0;
        for (int attempt = 1;; ++attempt) {
            hr = vssObject->addToSnapshotSet(platform::fromUtf8(volume), provider, snapshotId);
            if (hr != platform::VSS_E_SNAPSHOT_SET_IN_PROGRESS || nowSeconds() - started >= window)
                break;
            LOG_DEBUG("AddToSnapshotSet(%s) failed on attempt %d because another snapshot is in progress, "
                      "retrying...\n",
                      volume, attempt);
            platform::sleepMs(kRetryPauseMs);
        }
        // The claim is withdrawn before the result is looked at, so it does not stay behind when
        // adding the volume failed.
        if (ownProvider)
            TalVssSwProvider::instance()->removeVolume(snapshotSetId, volume);
        if (hr < 0) {
            LOG_WARN("AddToSnapshotSet(%s) failed: %s\n", volume, vssErrorName(hr));
            return hr;
        }
        // Ids are recorded only for volumes that joined the set. After a failure partway through,
        // the earlier volumes keep their entries.
        snapshotIds.push_back(snapshotId);
        snapshotIdByVolume[volume] = snapshotId;
    }
    return 0;
}

int32_t VssRequestor::prepareForBackup()
{
    std::shared_ptr<platform::VssAsync> async;
    int32_t hr = vssObject->prepareForBackup(async);
    if (hr < 0)
        return logComFailure("vssObject->PrepareForBackup(&async)", hr);
    hr = waitForAsyncOperation(async);
    if (hr < 0)
        return logComFailure("waitForAsyncOperation(async)", hr);
    // The finished operation does not tell whether a writer failed. VSS reports that per writer,
    // so the status is asked for separately.
    hr = checkSelectedWriterStatus(true);
    if (hr < 0)
        return logComFailure("checkSelectedWriterStatus()", hr);
    return 0;
}

// Takes the snapshot, checks the writers, saves the documents and completes the backup. A failure
// before the snapshot exists leads to abortBackup, and a later one to backupComplete(false). The
// callback runs on the calling thread before this method returns, and hears both success and
// failure.
int VssRequestor::activateSnapshotSet()
{
    auto callBack = [this](int32_t result) {
        if (snapshotCallback)
            snapshotCallback(result, snapshotCallbackData);
    };
    // A failure after the snapshot was taken completes the backup as failed; the caller's callback hears it.
    auto failAfterSnapshot = [&](int32_t result) {
        // The result of the completion is dropped on purpose, so the caller and the callback get
        // the error that caused the failure and not a later one.
        backupComplete(false);
        callBack(result);
        return result;
    };
    LOG_INFO("Initiating async task for VSS snapshot set creation(DoSnapshotSet)\n");
    std::shared_ptr<platform::VssAsync> async;
    int32_t hr = vssObject ? vssObject->doSnapshotSet(async) : platform::VSS_E_BAD_STATE;
    if (hr < 0) {
        LOG_WARN("activateSnapshotSet: DoSnapshotSet failed: %s\n", vssErrorName(hr));
    } else {
        // No limit of our own: the commit lasts as long as the agent's provider holds it for the freeze.
        hr = async->wait(platform::INFINITE_WAIT);
        int32_t status = 0;
        if (hr >= 0)
            hr = async->queryStatus(status);
        // A wait that succeeds does not mean the snapshot did, so the operation's own status
        // decides. Finished becomes 0, a negative status is passed on as the error, and any other
        // status, such as a cancelled operation, becomes E_ABORT.
        if (hr >= 0)
            hr = status == platform::VSS_S_ASYNC_FINISHED ? 0 : (status < 0 ? status : platform::E_ABORT);
        if (hr < 0)
            LOG_WARN("activateSnapshotSet: Async DoSnapshotSet failed: %s\n", vssErrorName(hr));
    }
    if (hr < 0) {
        callBack(hr);
        // The object may be null, because a missing one was turned into VSS_E_BAD_STATE above and
        // arrives here as a failure.
        if (vssObject)
            vssObject->abortBackup();
        return hr;
    }
    hr = checkSelectedWriterStatus(true);
    if (hr < 0) {
        LOG_WARN("One or more writers vetoed the VSS snapshot, Notifying failed backup completion status to "
                 "writers\n");
        backupComplete(false);
        if (snapshotCallback)
            LOG_INFO("Notify the callback handler with the failure status\n");
        callBack(hr);
        return hr;
    }
    hr = saveWriterMetadataXmlDocuments();
    if (hr < 0) {
        LOG_WARN("activateSnapshotSet: saveWriterMetadataXmlDocuments failed: %s\n", vssErrorName(hr));
        return failAfterSnapshot(hr);
    }
    std::wstring document;
    // The document is written before BackupComplete is sent, but it is held in a local variable.
    // backupConfigXmlDoc is set only after the steps below have succeeded, so a failed run does
    // not replace it.
    hr = vssObject->saveAsXml(document);
    if (hr < 0) {
        LOG_WARN("activateSnapshotSet: SaveAsXML failed: %s\n", vssErrorName(hr));
        return failAfterSnapshot(hr);
    }
    LOG_INFO("VSS snapshot completed successfully, Notifying successful backup completion status to writers\n");
    // The successful completion is sent from here only when a callback is set. Without one, this
    // method returns 0 and the backup has not been completed by it.
    if (snapshotCallback) {
        hr = backupComplete(true);
        if (hr < 0) {
            callBack(hr);
            return hr;
        }
    }
    // The document is stored before the callback runs, so the callback can already rely on it.
    backupConfigXmlDoc = platform::toUtf8(document);
    callBack(hr < 0 ? 0 : hr);
    return 0;
}

int32_t VssRequestor::saveWriterMetadataXmlDocuments()
{
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.isExcluded)
            continue;
        std::string type = applicationNameOfWriter(writer.writerName, writer.writerId);
        std::string document;
        // A writer whose document can't be read is left out of the map and does not fail the
        // backup.
        if (writer.getWriterDocument(document) >= 0)
            writerMetadataXmlDocuments.emplace(type, document); // the first writer of a type stays
    }
    return 0;
}

// Tells VSS for each added component that wants to know whether its backup succeeded. The test is
// the one used in selection, because SetBackupSucceeded fails for a component that was never
// added.
int32_t VssRequestor::notifyWritersOnBackupComplete(bool succeeded)
{
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.isExcluded)
            continue;
        for (const VssWriterComponent& component : writer.components) {
            if (!component.notifyOnBackupComplete || !qualifies(writer, component))
                continue;
            GUID instance{}, id{};
            int32_t hr = writerGuids(writer, instance, id);
            if (hr < 0)
                return hr;
            hr = vssObject->setBackupSucceeded(
                instance, id, static_cast<platform::VSS_COMPONENT_TYPE>(component.componentType),
                platform::fromUtf8(component.logicalPath), platform::fromUtf8(component.name), succeeded);
            if (hr < 0)
                return logComFailure("vssObject->SetBackupSucceeded( writerInstanceId, writerId, component.type, "
                                     "CA2W(component.logicalPath.c_str()), CA2W(component.name.c_str()), succeeded)",
                                     hr);
        }
    }
    return 0;
}

// Ends the backup for the writers, with success or failure. The per-component results have to be
// set before BackupComplete, because writers read them while handling that event. The writers'
// status is checked last, since a writer can still fail during completion.
int32_t VssRequestor::backupComplete(bool succeeded)
{
    if (!vssObject)
        return logComFailure("vssObject->BackupComplete(&async)", platform::VSS_E_BAD_STATE);
    int32_t hr = notifyWritersOnBackupComplete(succeeded);
    if (hr < 0)
        return logComFailure("notifyWritersOnBackupComplete(succeeded)", hr);
    std::shared_ptr<platform::VssAsync> async;
    hr = vssObject->backupComplete(async);
    if (hr < 0)
        return logComFailure("vssObject->BackupComplete(&async)", hr);
    hr = waitForAsyncOperation(async);
    if (hr < 0)
        return logComFailure("waitForAsyncOperation(async)", hr);
    hr = checkSelectedWriterStatus(true);
    if (hr < 0)
        return logComFailure("checkSelectedWriterStatus()", hr);
    return 0;
}
