// Adding a job's items to the snapshot: instance, availability-group and system-state items become the
// applications they stand for, then each item is checked and its application added with its staging-disk settings.
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/sqlserver/recovery_model_cache.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr const char* kAvailabilityGroup = "SQLServerAvailabilityGroup";
constexpr const char* kIncludeMode = "include";
constexpr const char* kExcludeMode = "exclude";
constexpr int32_t kWarningEvent = 2;
// The file-selection options of file systems, which mean nothing to the databases and the rest of the job.
const char* const kFileSelectionOptions[] = {"startpaths", "prunepaths", "excludepatterns", "includepatterns"};

// Works on its own copy of the text, so the caller's options stay as they are until the caller
// stores the result.
std::string withoutFileSelection(std::string options)
{
    for (const char* key : kFileSelectionOptions)
        setOptionValue(options, key, std::string());
    return options;
}

// A database's name without its instance: the text after the last "\".
std::string databaseShortName(const std::string& componentName)
{
    // "HOST\INST\Sales" gives "Sales"; a name with no backslash comes back whole, and one ending
    // in a backslash gives an empty string.
    const size_t slash = componentName.rfind('\\');
    return slash == std::string::npos ? componentName : componentName.substr(slash + 1);
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    // An exact, case-sensitive match: a filter entry "sales" does not select a database "Sales".
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A new item of the application that carries the expanded item's place: its path, mount point, subdirectory and
// account.
BackupItem derivedItem(const BackupItem& from, const std::string& name, const std::string& type,
                       const std::string& options)
{
    // Options come from the caller instead of from the expanded item, because a system-state
    // expansion gives its file systems and databases different ones. The account is copied because
    // addAppForSnapshot_Impl later reads the application's details with it.
    BackupItem item;
    item.setName(name);
    item.setType(type);
    item.setOptions(options);
    item.setPath(from.getPath());
    item.setMountPoint(from.getMountPoint());
    item.setSubDir(from.getSubDir());
    item.setUserName(from.getUserName());
    item.setPassword(from.getPassword());
    return item;
}

std::string optionOrEmpty(const std::string& options, const char* key)
{
    // The lookup's result is not passed on, so callers treat an absent option and an empty one
    // alike, as not set.
    std::string value;
    getOptionValue(options, key, value);
    return value;
}

std::string orNotSet(const std::string& value, const char* unit = "")
{
    return value.empty() ? std::string("not set") : value + unit;
}

} // namespace

bool VssBackupService::isAvailabilityGroupDatabase(const std::string& database, const std::string& instancePath) const
{
    // The search goes on after a record that does not match, since several instances can have a
    // database of the same name. The database name must match exactly, the instance path without
    // regard to case.
    for (const std::shared_ptr<Application>& application : discoveredApplications) {
        if (!application || application->getName() != database)
            continue;
        std::shared_ptr<Cluster::HostedApplication> record = application->getClusterApplication();
        // A group's database record names the instance that hosts it.
        if (record && record->kind == Cluster::kSqlAvailabilityGroup && record->databaseName == database &&
            equalsNoCase(record->name, instancePath))
            return true;
    }
    return false;
}

// Replaces an instance or availability-group item with one item per database it leaves to back up,
// read from the logical components of the discovered application with the same name and path. It
// appends to newItems and returns 0, or a code that makes addAppsForSnapshot_Impl drop the whole
// list.
int VssBackupService::expandSqlItem(const BackupItem& item, Items& newItems)
{
    const std::string mode = item.getFilterMode();
    const std::vector<std::string> selection = item.getFilterNames();
    std::vector<std::string> missing;
    bool instanceFound = false;
    bool databaseAdded = false;
    for (const std::shared_ptr<Application>& application : discoveredApplications) {
        if (!application || application->getName() != item.getName() || application->getPath() != item.getPath() ||
            (application->getType() != AppService::kSqlInstance && application->getType() != kAvailabilityGroup))
            continue;
        // Noted before any database is filtered, so that an unknown instance and a known one with
        // nothing left to back up end in different codes.
        instanceFound = true;
        std::vector<std::string> databases;
        for (const std::shared_ptr<LogicalComponent>& component : application->getLogicalComponents())
            if (component)
                databases.push_back(databaseShortName(component->getName()));
        // Missing names are taken from the full database list, before the filters below. With the
        // selection A, B and the databases B, C, A is reported missing and B alone can be added; a
        // selected database skipped as an availability group's is not called missing.
        if (mode == kIncludeMode)
            for (const std::string& name : selection)
                if (!contains(databases, name) && !contains(missing, name))
                    missing.push_back(name);
        // With a filter mode that is neither include nor exclude, both filter tests pass and each
        // database of the instance is a candidate.
        for (const std::string& database : databases) {
            if (mode == kExcludeMode && contains(selection, database))
                continue;
            if (mode == kIncludeMode && !contains(selection, database))
                continue;
            // The group's own item backs up its databases.
            if (application->getType() == AppService::kSqlInstance &&
                isAvailabilityGroupDatabase(database, application->getPath()))
                continue;
            newItems.push_back(derivedItem(item, database, VssWriterNames::kSqlServerWriter, item.getOptions()));
            databaseAdded = true;
        }
    }
    // This check has to come first: with no instance found databaseAdded is false as well, and the
    // next check would return the wrong code.
    if (!instanceFound) {
        LOG_WARN("VssBackupService: Failed to find SQLInstance %s", item.getName());
        return kSqlInstanceNotFound;
    }
    if (!databaseAdded) {
        LOG_WARN("VssBackupService: Failed to find any protectable database on SQL Instance %s", item.getName());
        return kNoProtectableDatabase;
    }
    // Reached when at least one database was added, so missing names raise a warning event and the
    // backup goes on. If the whole include list is missing, the code above has already returned
    // and no event is added.
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing)
            names += (names.empty() ? "" : ", ") + name;
        addEvent(AgentEvent{kWarningEvent, kIncludedDatabasesMissingEvent,
                            "Included database(s) " + names + " not found for SQL Instance " + item.getName() + "."});
    }
    return 0;
}

// Turns a system-state item into its file systems, the SQL Server system databases and finally the
// item itself. It also changes the service's systemStateRequested flag and the job's policy
// options, which addAppsForSnapshot_Impl puts back if this or a later item fails.
int VssBackupService::expandSystemStateItem(BackupItem& item, Items& newItems)
{
    systemStateRequested = true;
    const std::vector<std::string> selection = item.getFilterNames();
    const std::vector<BackupItem> children = item.getChildItems();
    // A file system takes its options from the child item of exactly its name, the last one if
    // several match. Without such a child its options stay empty; they are not inherited from the
    // system-state item.
    auto addFileSystem = [&](const std::shared_ptr<Application>& fileSystem) {
        std::string options;
        for (const BackupItem& child : children)
            if (child.getName() == fileSystem->getName())
                options = child.getOptions();
        newItems.push_back(derivedItem(item, fileSystem->getName(), fileSystem->getType(), options));
    };
    auto isFileSystem = [](const std::shared_ptr<Application>& application) {
        return application && application->getType() == AppService::kFileSystem;
    };
    // Unlike a missing database in an SQL include list, a missing file system ends the whole
    // addition. Names are compared without regard to case, and the new item gets the discovered
    // spelling.
    if (item.getFilterMode() == kIncludeMode) {
        for (const std::string& name : selection) {
            auto found = std::find_if(discoveredApplications.begin(), discoveredApplications.end(),
                                      [&](const std::shared_ptr<Application>& application) {
                                          return isFileSystem(application) &&
                                                 equalsNoCase(application->getName(), name);
                                      });
            if (found == discoveredApplications.end()) {
                LOG_WARN("VssBackupService: included FS app %s is missing for app %s type %s", name, item.getName(),
                         item.getType());
                return -1;
            }
            addFileSystem(*found);
        }
    } else {
        // Without an exclude mode the list is empty, so no file system is left out by name.
        // Excluded names must match exactly, unlike included ones.
        const std::vector<std::string> excluded =
            item.getFilterMode() == kExcludeMode ? selection : std::vector<std::string>();
        OsdepVdsManager* manager = getVdsManager();
        for (const std::shared_ptr<Application>& application : discoveredApplications) {
            if (!isFileSystem(application) || contains(excluded, application->getName()))
                continue;
            // The agent's own staging volumes are never part of the host's state; without the disk manager to
            // tell them apart, none is taken.
            if (!manager || manager->isUnderMountRoot(application->getName()))
                continue;
            addFileSystem(application);
        }
    }
    const std::string systemOptions = withoutFileSelection(item.getOptions());
    // User databases are not part of the system state; they enter the job through items of their
    // own.
    for (const std::shared_ptr<Application>& application : discoveredApplications)
        if (application && application->getType() == VssWriterNames::kSqlServerWriter &&
            requestor->isSqlSystemDatabase(application))
            newItems.push_back(derivedItem(item, application->getName(), application->getType(), systemOptions));
    // The copy keeps its system-state type, by which addAppForSnapshot_Impl knows to add the
    // system-level applications too. Its options are cleared because the file systems and
    // databases above already carry theirs.
    BackupItem self = item;
    self.setOptions(std::string());
    newItems.push_back(self);
    // This changes the options of the whole job, not of one item, so it waits until the include
    // list can no longer fail.
    setPolicyOptions(withoutFileSelection(getPolicyOptions()));
    return 0;
}

// Builds the expanded list beside the given one and swaps it in once each item has succeeded, then
// leaves the adding to the base class.
int VssBackupService::addAppsForSnapshot_Impl(ExecutionResult& result, Items& items, VirtualDisks& virtualDisks)
{
    // An empty list also counts as virtual machines only, since all_of is true for it, and goes to
    // the base class without discovery.
    const bool onlyVirtualMachines = std::all_of(items.begin(), items.end(), [](const BackupItem& item) {
        return item.getType() == VssWriterNames::kHyperVWriter;
    });
    if (onlyVirtualMachines)
        return BackupService::addAppsForSnapshot_Impl(result, items, virtualDisks);

    enableRecoveryModelCache();
    // The expansions read discoveredApplications, so discovery has to come before the loop. The
    // flag spares a second run once one has succeeded.
    if (!applicationsDiscovered)
        discover(items, false);

    Items newItems;
    bool expanded = false;
    // Saved before the loop because an earlier item may already have changed them. For a
    // system-state item followed by an unknown instance, the first strips the policy options and
    // sets the flag, the second returns 5630, and both values are restored.
    const std::string policyOptions = getPolicyOptions();
    const bool systemStateBefore = systemStateRequested;
    for (BackupItem& item : items) {
        const std::string type = item.getType();
        int code = 0;
        if (type == AppService::kSqlInstance || type == kAvailabilityGroup) {
            code = expandSqlItem(item, newItems);
            expanded = expanded || code == 0;
        } else if (type == AppService::kSystemState) {
            code = expandSystemStateItem(item, newItems);
            expanded = expanded || code == 0;
        } else {
            // Items that need no expansion are copied too, so the new list keeps the job's order
            // and can replace the old one whole.
            newItems.push_back(item);
        }
        if (code != 0) {
            // Nothing of a failed expansion stays: the job's list and options are as they came.
            setPolicyOptions(policyOptions);
            systemStateRequested = systemStateBefore;
            return code;
        }
    }
    if (expanded)
        items = newItems;
    return BackupService::addAppsForSnapshot_Impl(result, items, virtualDisks);
}

// Both lists hold the same shared object, the service's own for getSnapshotApplications and the
// base class's for the job. Add through here to keep them in step.
void VssBackupService::addSnapshotApplication(const std::shared_ptr<Application>& application)
{
    snapshotApplications.push_back(application);
    getApplications().push_back(application);
}

// Checks the item, reads its staging options, finds its application among the discovered ones and
// adds it with those settings. An item that is refused or not found gives kApplicationNotAdded and
// adds nothing to the snapshot lists.
int VssBackupService::addAppForSnapshot_Impl(BackupItem& item, VirtualDisks&)
{
    // The same decision as the check before it (under the other Exchange writer too), from the cache.
    if (checkApplication(item) == 0)
        return kApplicationNotAdded;
    LOG_INFO("VssBackupService::addAppForSnapshot_Impl: appname %s apptype %s", item.getName(), item.getType());

    const std::string options = item.getOptions();
    const std::string sizeText = optionOrEmpty(options, "stagingdisksize");
    uint64_t sizeGib = 0;
    uint64_t stagingDiskSize = 0;
    // sizeSet decides just what the log line shows; stagingDiskSize goes to the application either
    // way.
    const bool sizeSet = gibibytesOption("stagingdisksize", sizeText, sizeGib, stagingDiskSize);

    const std::string overheadText = optionOrEmpty(options, "stagingdiskoverheadallocationpercentage");
    uint64_t overhead = 0;
    bool overheadSet = unsignedOption("stagingdiskoverheadallocationpercentage", overheadText, overhead);
    // The setter takes a signed 32-bit value: 2147483647 still passes, while 2147483648 would not
    // survive the cast and is dropped with a warning.
    if (overheadSet && overhead > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        LOG_WARN("Option stagingdiskoverheadallocationpercentage: %s is too large; taken as not set\n",
                 overheadText);
        overheadSet = false;
    }
    if (overheadSet)
        setStagingDiskOverhead(static_cast<int32_t>(overhead));

    // The overhead, mount point and boot-volume setting are also stored on the service, for the
    // whole job. An item without one of them skips the setter, so it does not clear what an
    // earlier item gave.
    const std::string mountPoint = optionOrEmpty(options, "stagingdiskmountpoint");
    if (!mountPoint.empty())
        setStagingDiskMountPoint(mountPoint);
    const std::string bootVolumeSnapshot = optionOrEmpty(options, "bootvolumesnapshot");
    if (!bootVolumeSnapshot.empty())
        setBootVolumeSnapshot(bootVolumeSnapshot);
    const std::string appConsistency = optionOrEmpty(options, "appconsistency");

    LOG_DEBUG("VssBackupService: %s: staging disk size: %s, overhead allocation %%: %s, mount point: %s, bootvolume "
              "snapshot: %s, appconsistency: %s",
              item.getName(), sizeSet ? std::to_string(sizeGib) + "GB" : std::string("not set"),
              overheadSet ? std::to_string(overhead) : std::string("not set"), orNotSet(mountPoint),
              orNotSet(bootVolumeSnapshot), orNotSet(appConsistency));

    // Kept in a local so that the lookup here and the system-state filter at the end use the same
    // handler.
    std::shared_ptr<VssBackupHandler> current = getHandler();
    std::shared_ptr<Application> application = current->findApplication(discoveredApplications, item);
    if (!application) {
        LOG_DEBUG("VssBackupService::addAppForSnapshot_Impl application: %s not found\n", item.getName());
        return kApplicationNotAdded;
    }
    // The application is the shared object from discovery, so these settings show there as well.
    // They are set even when empty, so the application carries this item's values.
    application->setStagingDiskSize(stagingDiskSize);
    application->setBootVolumeSnapshot(bootVolumeSnapshot);
    application->setAppConsistency(appConsistency);
    application->setBackupItem(item);
    // Details are filled in for a VssApplication whose type has an AppService; other applications
    // are added without them. The requestor is lent as a raw pointer and stays owned by the
    // service.
    if (auto vssApplication = std::dynamic_pointer_cast<VssApplication>(application)) {
        if (std::shared_ptr<AppService> appService = AppService::create(application->getType(), requestor.get()))
            vssApplication->setDetails(
                appService->getApplicationDetails(application, item.getUserName(), item.getPassword()));
    }
    addSnapshotApplication(application);
    // The system-level applications follow the item's own application in the lists and are added
    // without the staging settings above.
    if (item.getType() == AppService::kSystemState)
        for (const std::shared_ptr<Application>& systemLevel : current->filterApplications(discoveredApplications, item))
            addSnapshotApplication(systemLevel);
    return 0;
}
