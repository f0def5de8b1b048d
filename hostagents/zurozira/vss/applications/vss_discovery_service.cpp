/*
 * Finds applications behind VSS writers and builds the staging volumes they would be backed up
 * through. Both doDiscovery_Impl overloads lead to discoverAppInstances, which asks one requestor
 * for applications, details and volumes, filters the result into the service's list and then has
 * discoverBackupTargets walk that list with a second requestor. The list links the two passes, so
 * it must be filled first. A failed writer or volume query fails the request; trouble while
 * building targets is only logged.
 */
#include "hostagents/zurozira/vss/applications/vss_discovery_service.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/thread_volume_cache.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/com_initializer.h"
#include "rux/common/utils/string_utils.h"

#include <memory>

namespace {

constexpr int kInstanceNameGiven = 22;
constexpr int kDiscoveryFailed = 5020;

// Types whose applications other connectors discover.
const char* const kOtherConnectorsTypes[] = {"Oracle", "Hypervisor", "VM"};

// The options as the log may show them: every secret value masked whole, blanks in it or not.
std::string optionsForLog(const char* options)
{
    if (!options || *options == '\0')
        return "N/A";
    return maskSecretsKeepingLength(options);
}

} // namespace

VssDiscoveryService::VssDiscoveryService(ServiceProvider* provider, SessionContext* session)
    : DiscoveryService(provider, session)
{}

VssDiscoveryService::~VssDiscoveryService() = default;

int VssDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const char* options)
{
    LOG_INFO("VssDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d options %s\n",
             deepDiscovery == 1 ? 1 : 0, optionsForLog(options));
    int result =
        discoverAppInstances(std::nullopt, std::nullopt, std::nullopt, deepDiscovery, options ? options : "");
    LOG_INFO("VssDiscoveryService::doDiscovery_Impl: End processing\n");
    return result;
}

int VssDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const std::string& instanceName,
                                          const std::string& instanceType, const std::string& instancePath,
                                          const char* options)
{
    LOG_INFO("VssDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d instanceName %s instanceType "
             "%s options %s\n",
             deepDiscovery == 1 ? 1 : 0, instanceName, instanceType, optionsForLog(options));
    // The comparison is exact, case included: "VM" returns 0 here with the application list
    // untouched, while "vm" goes on to discoverAppInstances.
    for (const char* other : kOtherConnectorsTypes)
        if (instanceType == other)
            return 0;
    int result = discoverAppInstances(instanceType, instanceName, instancePath, deepDiscovery, options ? options : "");
    LOG_INFO("VssDiscoveryService::doDiscovery_Impl: End processing\n");
    return result;
}

int VssDiscoveryService::discoverAppInstances(const std::optional<std::string>& instanceType,
                                              const std::optional<std::string>& instanceName,
                                              const std::optional<std::string>&, int, const std::string& options)
{
    if (instanceName && !instanceName->empty())
        return kInstanceNameGiven;
    // The requestors, the disk manager and the cluster reach VSS and WMI through COM: the service's thread joins
    // the process's apartment for the request. A thread that cannot join still tries; each call then says why.
    ComInitializer com;
    // com is declared ahead of the requestor and so destroyed after it. It also spans the call to
    // discoverBackupTargets, whose own requestor needs COM on this thread as well.
    com.initialize();
    Cluster::getInstance(true);

    std::unique_ptr<ApplicationVssRequestor> requestor = createApplicationVssRequestor();
    ApplicationVssRequestor::WriterFilter filter;
    // The bare subscript has an effect: it inserts the writer's key with a default value. For
    // other types the filter stays empty and the loop over found does the selecting.
    if (instanceType && equalsNoCase(*instanceType, VssWriterNames::kHyperVWriter))
        filter[VssWriterNames::kHyperVWriter];

    VssRequestor::ApplicationList found;
    int32_t hr = requestor->discoverApplications(found, false, true, filter);
    // Details and volumes are asked only once the applications are known, and of those two only
    // the volumes call can turn hr into a failure.
    if (hr == 0) {
        XmlCommand parsed;
        parsed.parse(options);
        std::string userName, password;
        // A user name without a password is dropped, so the details are then asked with an empty
        // name. Without a "username" attribute the name stays empty as declared.
        if (parsed.lookupAttribute("username", userName) && !parsed.lookupAttribute("password", password)) {
            LOG_INFO("VssDiscoveryService: no password for user %s\n", userName);
            userName.clear();
        }
        requestor->discoverApplicationDetails(found, userName, password);
        hr = requestor->discoverLogicalVolumes(found);
    }
    if (hr != 0) {
        // The message is copied while the requestor still exists, for it is destroyed on return.
        // Nothing has been appended to the service's list at this point.
        std::string message = requestor->getErrorMsg();
        LOG_WARN("discoverAppInstances - setting error msg as %s\n", message);
        setErrorMsg(message);
        return kDiscoveryFailed;
    }
    // Ends the first requestor before discoverBackupTargets creates its own, so the two are not
    // alive together; found keeps the entities by shared ownership.
    requestor.reset();

    for (const std::shared_ptr<ManagedEntity>& entity : found) {
        // This change has to come before the type test below: a request for the kExchangeWriter
        // type then also keeps what the replica writer reported.
        if (entity->getType() == VssWriterNames::kExchangeReplicaWriter)
            entity->setType(VssWriterNames::kExchangeWriter); // one application stands for both Exchange writers
        auto application = std::dynamic_pointer_cast<VssApplication>(entity);
        // An entity that is no VssApplication gives a null pointer, skips this test and can still
        // be kept by type.
        if (application && equalsNoCase(application->getType(), VssWriterNames::kHyperVWriter) &&
            application->isReplicaVM()) {
            LOG_INFO("discoverAppInstances - skipping replica vm %s\n", application->getName());
            continue;
        }
        if (!instanceType || equalsNoCase(entity->getType(), *instanceType))
            getApplications().push_back(entity);
    }
    // Needs the complete list. It returns nothing, so the result is 0 even when no application
    // matched or no target could be built.
    discoverBackupTargets();
    return 0;
}

void VssDiscoveryService::discoverBackupTargets()
{
    ThreadVolumeCacheScope volumeCache;
    std::unique_ptr<ApplicationVssRequestor> requestor = createApplicationVssRequestor();
    for (const std::shared_ptr<ManagedEntity>& entity : getApplications()) {
        auto application = std::dynamic_pointer_cast<VssApplication>(entity);
        if (!application)
            continue;
        const std::string& name = application->getName();
        std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
        if (!volumeSet) {
            LOG_WARN("Failed initializing backup staging volume set object for %s, err %d\n", name, -1);
            continue;
        }
        volumeSet->setUuid(name);
        for (const std::string& volume : application->getChildNames()) {
            std::string path = requestor->getVolumeMountPointForVolumeGuid(volume);
            // A volume without a mount point goes by its own identifier. Only path changes: volume
            // is still needed for the size query below.
            if (path.empty())
                path = volume;
            LOG_TRACE("discoverBackupTarget for app %s, volUuid %s", name, path);
            auto component = std::make_shared<PhysicalComponent>(path, path, "vssvolume", "Volume uuid", 0, 0,
                                                                 std::make_shared<FilesetDesc>(path, "*", true, true));
            // A failure here or in the staging volume drops just this volume: of three volumes
            // with one failing, the set is built from the other two.
            int result = component->initialize();
            if (result != 0) {
                LOG_WARN("Failed initializing physical component object for app %s, volUuid %s, err %d", name, path,
                         result);
                continue;
            }
            // Sized by the application's own data on the volume (a virtual machine's disks), else by the volume.
            uint64_t size = application->computeHypervVmSize(volume, "no");
            auto staging = std::make_shared<BackupStagingVolume>();
            staging->addProtectableEntity(component);
            result = staging->initialize(size);
            if (result != 0) {
                LOG_WARN("Failed initializing backup staging volume object for app %s, volUuid %s, err %d", name, path,
                         result);
                continue;
            }
            volumeSet->addStagingVolume(staging);
            StagingVolumeDetails details = staging->getStagingVolumeDetails();
            LOG_TRACE("discoverBackupTargets: app %s, uuid %s, size %Q/%Q\n", name, volumeSet->getUuid(),
                      details.getDataSize(), details.getStagingSize());
        }
        // Runs once after the volume loop, also when every volume was dropped and the set is
        // empty. On failure the application stays in the list, but without this set.
        int result = volumeSet->initializeLiveVolumeGroup();
        if (result != 0) {
            LOG_WARN("Failed initializing backup staging volume set object for %s, err %d\n", volumeSet->getUuid(),
                     result);
            continue;
        }
        application->getVolumeSets().push_back(volumeSet);
    }
}
