/*
 * Runs a restore job's application steps over state gathered once at the start.
 * initializeRestoreTargets fills the applications, the writer names and the volume sets, and hands
 * the saved backup document to the requestor, so it has to run before the steps that ask
 * hasVssApplications. Those steps answer 0, or fall back to the base service, when no known writer
 * was named; otherwise each one gets a fresh handler from getRestoreHandler and returns its code.
 * Reverting to a persistent snapshot set is done here and not in a handler, before mapped volumes
 * are mounted and before live volumes come back.
 */
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/restore/service/vss_oob_app_restore_handler.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

// The writers whose applications this connector restores by name; another writer counts when the requestor has
// applications of it.
constexpr const char* kRestoredWriters[] = {
    "FileSystem",
    VssWriterNames::kSqlServerWriter,
    VssWriterNames::kExchangeWriter,
    VssWriterNames::kExchangeReplicaWriter,
    VssWriterNames::kSharePointWriter,
};

// Compares with exact case, unlike the writer name set: "filesystem" does not match "FileSystem".
// Hyper-V is not in the table, so callers that accept it test for it themselves or ask the
// requestor.
bool isRestoredWriter(const std::string& writerName)
{
    return std::any_of(std::begin(kRestoredWriters), std::end(kRestoredWriters),
                       [&](const char* name) { return writerName == name; });
}

// Whether the list holds an application of the same name, writer and path.
bool holds(const RestoreService::ApplicationList& list, const Application& application)
{
    // Only these three values count: two elements that differ in friendly type or full path alone
    // are one application.
    return std::any_of(list.begin(), list.end(), [&](const std::shared_ptr<Application>& other) {
        return other->getName() == application.getName() && other->getType() == application.getType() &&
               other->getPath() == application.getPath();
    });
}

// The whole of an open file, from its start; empty when it cannot be read.
std::string readWhole(std::iostream& file)
{
    // An earlier reader may have left the stream at its end with the fail bit set, and seekg does
    // nothing on a failed stream, so the state is cleared first.
    file.clear();
    file.seekg(0, std::ios::beg);
    std::ostringstream text;
    text << file.rdbuf();
    // Leaves the stream usable for the next reader, since the service keeps the same open files
    // for the whole job.
    file.clear();
    return file.fail() ? std::string() : text.str();
}

} // namespace

bool VssRestoreService::NoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    // tolower is undefined for negative values, hence the casts for bytes above 127. Names that
    // differ only in case are equal to the set, which keeps the spelling inserted first:
    // "FileSystem" followed by "FILESYSTEM" leaves one entry, "FileSystem".
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

VssRestoreService::VssRestoreService(ServiceProvider* provider, SessionContext* session)
    : VssRestoreService(provider, session, createApplicationVssRequestor())
{}

VssRestoreService::VssRestoreService(ServiceProvider* provider, SessionContext* session,
                                     std::unique_ptr<VssRequestor> requestor)
    : RestoreService(provider, session), requestor_(std::move(requestor))
{
    // The job sees the cluster as it is now, not as an earlier job left it.
    Cluster::getInstance(true);
}

// Defined here because the header only forward-declares VssRequestor, and destroying the
// unique_ptr needs the complete type.
VssRestoreService::~VssRestoreService() = default;

// Virtual so that a subclass can supply another requestor; the job's own, which holds the backup
// document, takes no part in a revert.
std::unique_ptr<VssRequestor> VssRestoreService::createRevertRequestor() { return createApplicationVssRequestor(); }

// The handler gets plain pointers to the requestor and to this service, so it must not outlive the
// service. The policy options are parsed again on each call.
std::shared_ptr<VssRestoreHandler> VssRestoreService::getRestoreHandler()
{
    const int32_t mode = getDataMovementMode();
    QuorlinProcessor quorlin(getPolicyOptions());
    quorlin.init();
    // Both conditions are needed: with the processor enabled but another log type, the job is
    // handled as an ordinary restore.
    const bool logRestore = quorlin.isEnabled() && equalsNoCase(quorlin.getLogType(), "log");
    switch (getOperationType()) {
    case kOperationRestoreInPlace:
    case kOperationMount:
    case kOperationUnmount:
        if (logRestore) {
            auto handler = std::make_shared<VssLogRestoreHandler>(requestor_.get(), this);
            // Under log model 1 this handler replays the logs itself. Under any other model it is
            // still chosen but stays disabled, because the replay for log model 2 goes through a
            // temporary handler made by the base.
            handler->setLogReplayEnabled(getLogModel() == 1);
            return handler;
        }
        // Only an in-place restore looks at the data movement mode. Mount and unmount take the
        // out-of-band handler even when the mode is in band.
        if (getOperationType() == kOperationRestoreInPlace && mode == kInBand)
            return std::make_shared<VssIBAppRestoreHandler>(requestor_.get(), this);
        return std::make_shared<VssOOBAppRestoreHandler>(requestor_.get(), this);
    default:
        return std::make_shared<VssNoOpRestoreHandler>(requestor_.get(), this);
    }
}

// The gate in front of most application steps. It looks at the writer names collected by
// initializeRestoreTargets, so before that call it is false and those steps do no application
// work.
bool VssRestoreService::hasVssApplications()
{
    for (const std::string& name : writerNames_)
        if (isRestoredWriter(name) || name == VssWriterNames::kHyperVWriter)
            return true;
    // A second pass, so that the requestor is asked only when no name was recognised outright.
    for (const std::string& name : writerNames_)
        if (requestor_->hasApplication(name))
            return true;
    return false;
}

bool VssRestoreService::supportsApplicationType(const ManagedEntity& entity)
{
    // A Hyper-V entity passes only through the requestor here, while hasVssApplications accepts
    // that writer by name.
    return isRestoredWriter(entity.getType()) || requestor_->hasApplication(entity.getType());
}

std::shared_ptr<Application> VssRestoreService::getMountedAppInstance(const std::map<std::string, std::string>&,
                                                                      const ManagedEntity&,
                                                                      const NameValueCollection&, bool)
{
    return nullptr;
}

std::shared_ptr<Application> VssRestoreService::createSourceApplication(const ManagedEntity&) { return nullptr; }

void VssRestoreService::setEnv(std::map<std::string, std::string>& env)
{
    auto found = env.find("sqlinstance");
    if (found == env.end() || found->second.empty())
        return;
    // A copy, because the entry it comes from is erased below.
    const std::string oldName = found->second;
    const std::string newName = getSQLInstanceName(oldName);
    LOG_INFO("VssRestoreService::setEnv - changing sqlinstance from %s to %s", oldName, newName);
    // emplace leaves an existing key untouched, so the old entry has to go first for the new name
    // to take effect. If the new name is empty, the key stays in the map with an empty value.
    env.erase(found);
    auto inserted = env.emplace("sqlinstance", newName).first;
    if (!inserted->second.empty())
        LOG_INFO("VssRestoreService::setEnv - new sqlinstance  %s ", inserted->second);
}

VssRestoreService::ApplicationList VssRestoreService::readApplications(const std::string& applicationsXml,
                                                                       bool forRestoreTargets)
{
    ApplicationList kept;
    // Text that gives no document, or one whose root is not "applications", yields an empty list
    // and no error.
    std::unique_ptr<XmlCommand> root(XmlCommand::create(applicationsXml));
    if (!root || root->name != "applications")
        return kept;
    for (const XmlCommand* element = root->firstChild; element; element = element->nextSibling) {
        if (element->name != "application")
            continue;
        const std::string name = element->getAttribute("name");
        const std::string type = element->getAttribute("type");
        const std::string pathName = element->getAttribute("pathname");
        if (forRestoreTargets) {
            if (type == VssWriterNames::kSqlServerWriter) {
                // The database is what follows the last backslash: "HOST\INST\master" gives
                // "master", and a name without a backslash is taken whole. The match is exact in
                // case, and a mount keeps master.
                const size_t slash = name.rfind('\\');
                const std::string database = slash == std::string::npos ? name : name.substr(slash + 1);
                if (database == "master" && getOperationType() == kOperationRestoreInPlace)
                    continue;
            }
            // Recorded after the master check but before the load. A request naming only master in
            // place therefore leaves the set empty and the gated steps idle, while an application
            // that fails to load still counts its writer.
            writerNames_.insert(type);
            LOG_INFO("Initializing application - name - %s, type - %s, path- %s\n", name, type, pathName);
        }
        auto application = forRestoreTargets
                                ? std::make_shared<VssApplication>(name, "", type, element->getAttribute("friendlytype"),
                                                                   pathName, element->getAttribute("fullpath"))
                                : std::make_shared<VssApplication>();
        // An element that does not load is dropped without failing the request; the others are
        // still read.
        if (application->loadFromMetadata(element->toDocument()) != 0)
            continue;
        // Checked after the load, so duplicates are judged by what the loaded application reports.
        if (!holds(kept, *application))
            kept.push_back(application);
    }
    return kept;
}

int VssRestoreService::initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                                     const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                                     const OpenFiles& files)
{
    // Stored before the targets are read, so the mappings are already in the service when the rest
    // of the set-up runs.
    getObjectMappings() = mappings;
    return initializeRestoreTargets(result, applications, volumeSets, files);
}

int VssRestoreService::initializeRestoreTargets(ExecutionResult&, const std::string& applicationsXml,
                                                const VolumeSetList& volumeSets, const OpenFiles& configFiles)
{
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets) {
        std::vector<std::string> entities;
        set->getProtectableEntityXml(entities);
        // One entity of type "vssvolume" is enough to keep the whole set; a set without one is
        // left out.
        const bool vssVolume = std::any_of(entities.begin(), entities.end(), [](const std::string& text) {
            return ManagedEntity(text).getType() == "vssvolume";
        });
        if (vssVolume)
            getVolumeSets().push_back(set);
    }
    setConfigFiles(configFiles);

    bool hyperV = false;
    if (!applicationsXml.empty()) {
        for (const std::shared_ptr<Application>& application : readApplications(applicationsXml, true)) {
            hyperV = hyperV || application->getType() == VssWriterNames::kHyperVWriter;
            // readApplications removes repeats within one document; this check removes those
            // already kept by an earlier call.
            if (holds(applications_, *application))
                continue;
            applications_.push_back(application);
            // Both lists share the same object, so a change made through one is seen through the
            // other.
            restoreTargets().push_back(application);
        }
    }

    // An entry without an open stream counts as no file. SQL Server applications without the file
    // keep the VSS restore on; one Hyper-V application without it turns it off for the whole job,
    // and so does an empty application list. Nothing here turns it on again.
    auto configFile = configFiles.find(kVssConfigFile);
    const bool hasConfigFile = configFile != configFiles.end() && configFile->second;
    if (hasConfigFile)
        requestor_->setBackupConfigXmlDoc(readWhole(*configFile->second));
    // A Hyper-V machine comes back without its writer unless the backup's document is there to restore through.
    if (applications_.empty() || (!hasConfigFile && hyperV))
        useVssRestore_ = false;
    return 0;
}

int VssRestoreService::prepareApplicationsForMount_Impl(ExecutionResult& result, const std::string& applications,
                                                        const ObjectMappings&, const OpenFiles& files)
{
    // Read only for this call: neither the service's applications nor its writer names change.
    // This step also goes to the handler without asking hasVssApplications.
    const ApplicationList mountApps = readApplications(applications, false);
    LOG_INFO("Preparing applications for mount");
    const OpenFiles copy = files;
    return getRestoreHandler()->prepareApplicationsForMount(result, mountApps, copy);
}

int VssRestoreService::prepareApplicationsForRestore_Impl(ExecutionResult& result)
{
    if (!hasVssApplications())
        return 0;
    LOG_INFO("Preparing applications for restore");
    return getRestoreHandler()->validateApplications(result);
}

int VssRestoreService::processApplicationsPostRestore_Impl(ExecutionResult& result)
{
    if (!hasVssApplications())
        return 0;
    LOG_INFO("VssRestoreService::processApplicationsPostRestore_Impl: Processing applications post restore");
    return getRestoreHandler()->postProcessApplications(result);
}

int VssRestoreService::syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result)
{
    if (!hasVssApplications())
        return 0;
    LOG_INFO("VssRestoreService::syncLiveVolumesFromStagingVolumes_Impl: Syncing volumes for restore");
    return getRestoreHandler()->syncLiveVolumesFromStagingVolumes(result);
}

int VssRestoreService::mountMappedApplications_Impl(ExecutionResult& result,
                                                    const std::vector<DiskMapDetails>& diskMaps,
                                                    MountedApplicationMap& mountedApplications, bool)
{
    if (!hasVssApplications())
        return 0;
    // Kept in the service before the handler runs, since the handler is not passed the disk maps
    // and can reach them only through the service.
    getDiskMaps() = diskMaps;
    LOG_INFO("mounting mapped applications");
    return getRestoreHandler()->mountMappedApplications(result, mountedApplications);
}

int VssRestoreService::unmountMappedApplications_Impl(ExecutionResult& result)
{
    if (!hasVssApplications())
        return 0;
    LOG_INFO("Unmounting mapped applications");
    return getRestoreHandler()->unmountMappedApplications(result);
}

int VssRestoreService::getFsMetadataFromMappedLuns_Impl(ExecutionResult& result,
                                                        std::map<std::string, bool>& bootDisks,
                                                        ObjectMappings& lunMappings, std::vector<std::string>& records,
                                                        OpenFiles&, const std::vector<SanPortDetails>&,
                                                        const std::vector<SanPortDetails>&, const std::string&)
{
    // Whatever code the disk manager gives, the caller sees kLunMetadataFailed, both returned and
    // in the result.
    if (getVdsManager()->getFsMetadataFromMappedLuns(bootDisks, lunMappings, records) != 0) {
        result.setErrorCode(kLunMetadataFailed);
        return kLunMetadataFailed;
    }
    return 0;
}

int VssRestoreService::mountMappedVolumes_Impl(ExecutionResult& result)
{
    if (!hasVssApplications())
        return RestoreService::mountMappedVolumes_Impl(result);
    LOG_INFO("Preparing volumes for mount");
    // The revert comes before the handler and the mount, so that both work on the volumes'
    // reverted contents.
    if (!getPersistentSnapshotSetId().empty()) {
        if (int code = revertMappedVolumes(); code != 0) {
            // On a remount a failed revert is only logged and the mount goes on; otherwise it ends
            // the step before anything is mounted.
            if (!getRemount())
                return code;
            LOG_INFO("mountMappedVolumes_Impl Ignoring error for VSS revert snapshot for remount case");
        }
    }
    bool rescanRequired = false;
    if (int code = getRestoreHandler()->prepareMappedVolumes(result, rescanRequired); code != 0)
        return code;
    // The handler changed the mapped disks, so what was scanned earlier no longer holds: the disks
    // are rescanned and the mapped volumes looked up again before the base mounts them.
    if (rescanRequired) {
        getVdsManager()->rescanDisks(true, false, true);
        if (int code = scanMappedVolumes_Impl(result); code != 0)
            return code;
    }
    return RestoreService::mountMappedVolumes_Impl(result);
}

int VssRestoreService::mountLiveVolumes_Impl(ExecutionResult&)
{
    int revertCode = 0;
    const std::string snapshotSetId = getPersistentSnapshotSetId();
    if (!snapshotSetId.empty()) {
        OsdepVdsManager* disks = getVdsManager();
        // Cycling each disk drops what the system cached of the volumes the revert is about to replace.
        for (const std::string& disk : getLiveVolumeDisks()) {
            // A disk that does not go offline or come back online is only logged; the remaining
            // disks and the revert still follow. Bringing it online is tried only after it went
            // offline.
            if (int code = disks->offlineDisk(disk, false); code != 0) {
                LOG_WARN("mountLiveVolumes_Impl - failed to offline disk %s, error %d", disk, code);
            } else if (int online = disks->onlineDisk(disk, false); online != 0) {
                LOG_WARN("mountLiveVolumes_Impl - failed to online disk %s, error %d", disk, online);
            }
        }
        disks->rescanDisks(true, false, true);
        revertCode = revertMappedVolumes();
    }
    // The live volumes come back whatever the revert did: leaving them unmounted loses the host its data.
    const int mountCode = processMountLiveVolumes(true);
    // The revert's code wins over the mount's: a revert giving 5639 and a mount giving 0 return
    // 5639. The mount's code is returned only when the revert gave 0 or was not needed.
    return revertCode != 0 ? revertCode : mountCode;
}

int VssRestoreService::revertMappedVolumes()
{
    LiveMountPointList maps;
    if (getLiveVolumeMountPoints(false, maps) == 0) {
        // A set, because a volume with several mount points appears once for each and must be
        // reverted only once. Entries without a volume or an identifier are skipped.
        std::set<std::string> volumes;
        for (const auto& map : maps)
            if (map.second && !map.second->getUuid().empty())
                volumes.insert(map.second->getUuid());
        const std::string snapshotSetId = getPersistentSnapshotSetId();
        std::unique_ptr<VssRequestor> requestor = createRevertRequestor();
        for (const std::string& volume : volumes) {
            // Only negative codes are failures, so a positive one such as 1 passes. The first
            // failure ends the loop: volumes already reverted stay reverted, later ones are not
            // touched, and the rescan below is not reached.
            int32_t code = requestor->RevertVssSnapshot(volume, snapshotSetId, true);
            if (code < 0) {
                LOG_ERROR("revertMappedVolumes - failed to revert snapshot %s for volume %s, error 0x%x",
                          snapshotSetId, volume, static_cast<uint32_t>(code));
                return kRevertFailed;
            }
        }
    }
    // Makes the system look at the disks again, since their contents may have changed under it.
    getVdsManager()->rescanDisks(true, true, true);
    return 0;
}
