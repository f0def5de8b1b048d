// Component selection and filtering: a Hyper-V machine trimmed to the disks worth copying, the writers and
// components that serve a restore's applications, and whether a writer component belongs to an application.
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

// The appliance's mounted disks lie below the Windows directory's "tal" folder.
std::string mountedDiskFolder()
{
    std::wstring windows = platform::getWindowsDirectoryW();
    // Limits the folder to 260 characters before the suffix is added.
    if (windows.size() > 260)
        windows.resize(260);
    // The closing backslash makes the later prefix test stop at the folder's end:
    // "C:\Windows\tal\" does not match a disk in "C:\Windows\tal2".
    return platform::toUtf8(windows) + "\\tal\\";
}

// The extension after the last ".", empty when there is none.
std::string extensionOf(const std::string& path)
{
    // The last dot of the whole path is taken. With a dot only in a folder name, as in
    // "C:\a.b\file", the result is "b\file", which matches none of the extension lists.
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> choices)
{
    // Ignores case, so "VHDX" and "vhdx" are the same choice.
    return std::any_of(choices.begin(), choices.end(), [&](const char* c) { return equalsNoCase(text, c); });
}

// Everything up to and including the last backslash removed from a text that begins with one.
std::string withoutLeadingPath(const std::string& text)
{
    // "\HOST\INST\Sales" gives "Sales", while "HOST\Sales" is returned unchanged because it does
    // not start with a backslash.
    if (text.empty() || text[0] != '\\')
        return text;
    return text.substr(text.rfind('\\') + 1);
}

} // namespace

// For each Hyper-V application this first settles which disks remain, then removes the file sets
// that belong to dropped disks, and last works out the volumes again. Other types are left alone.
// A machine without disks ends the call with -1: applications before it are already trimmed, those
// after it untouched.
int32_t VssRequestor::filterUnwantedComponents(std::vector<BackupApplication>& applications)
{
    const std::string mountedFolder = mountedDiskFolder();
    for (BackupApplication& application : applications) {
        if (application.type != VssWriterNames::kHyperVWriter)
            continue;
        if (application.disks.empty()) {
            LOG_WARN("VssApplication: App %s has no disks", application.name);
            setErrorMsg("VssApplication " + application.name + " has no disks");
            return -1;
        }
        auto isMounted = [&](const BackupVirtualDisk& disk) { return startsWithNoCase(disk.path, mountedFolder); };
        bool keepMounted = false;
        size_t mountedCount = 0;
        for (const BackupVirtualDisk& disk : application.disks) {
            if (!isMounted(disk))
                continue;
            ++mountedCount;
            // A mounted boot disk means the machine itself runs from mounted disks, so dropping
            // them would take away its system disk. One such disk keeps all the mounted ones.
            if (disk.bootDisk && !keepMounted) {
                LOG_INFO("filterUnwantedComponents: App %s is Talvoro mounted VM with boot disk %s, will not skip "
                         "talvoro mounted VHDs",
                         application.name, disk.path);
                keepMounted = true;
            }
        }
        // Dropping the mounted disks would leave nothing here. With two of two disks mounted both
        // stay; with one of three mounted that one is dropped.
        if (!keepMounted && mountedCount == application.disks.size()) {
            LOG_INFO("filterUnwantedComponents: All VHDs of App %s are mounted disk, will not skip talvoro mounted "
                     "VHDs",
                     application.name);
            keepMounted = true;
        }
        std::vector<BackupVirtualDisk> remaining;
        bool bootDiskFound = false;
        for (const BackupVirtualDisk& disk : application.disks) {
            if (!keepMounted && isMounted(disk)) {
                LOG_INFO("filterUnwantedComponents: App %s skipping Talvoro mounted disk %s", application.name,
                         disk.path);
                continue;
            }
            if (disk.bootDisk) {
                LOG_INFO("filterUnwantedComponents: App %s found boot disk %s", application.name, disk.path);
                bootDiskFound = true;
            }
            remaining.push_back(disk);
        }
        // Data disks go only when a boot disk is among the remaining ones, so this step cannot
        // empty the list.
        if (bootDiskFound && application.otherCredential == "yes")
            remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                           [](const BackupVirtualDisk& disk) { return !disk.bootDisk; }),
                            remaining.end());
        application.disks = remaining;

        // Reads application.disks by reference, so it must be used after the trimmed list is
        // stored above. Parent paths count as well, because a differencing disk cannot be read
        // without the files it builds on.
        auto isRemainingDiskFile = [&](const std::string& fullPath) {
            for (const BackupVirtualDisk& disk : application.disks) {
                if (equalsNoCase(fullPath, disk.path))
                    return true;
                for (const std::string& parent : disk.parentPaths)
                    if (equalsNoCase(fullPath, parent))
                        return true;
            }
            return false;
        };
        bool deletedAny = false;
        for (BackupLogicalComponent& logical : application.logicalComponents) {
            auto& physical = logical.physicalComponents;
            // The loop has no step of its own: erase returns the next file set, and only a kept
            // one advances the iterator. Advancing after an erase as well would skip an entry.
            for (auto file = physical.begin(); file != physical.end();) {
                std::string fullPath = file->path;
                // Adds the separator only if it is missing, so "D:\VM" and "D:\VM\" with "a.vhdx"
                // both give "D:\VM\a.vhdx", which can be compared with a disk path.
                if (fullPath.empty() || fullPath.back() != '\\')
                    fullPath += '\\';
                fullPath += file->spec;
                std::string extension = extensionOf(fullPath);
                bool remove = false;
                // Without a dot there is no extension to judge by, so the file set stays.
                // Extensions in neither list, such as "xml", stay too.
                if (fullPath.find('.') == std::string::npos) {
                    remove = false;
                } else if (isOneOf(extension, {"vhd", "avhd", "vhdx", "avhdx"})) {
                    remove = !isRemainingDiskFile(fullPath);
                } else if (isOneOf(extension, {"bin", "vsv", "vmrs"})) {
                    // These files go only if their name without extension equals application.path,
                    // the value that also identifies the machine's component: "X.vmrs" is removed
                    // when the path is "X", ignoring case.
                    std::string base = fullPath.substr(fullPath.rfind('\\') + 1);
                    base = base.substr(0, base.rfind('.'));
                    LOG_INFO("filterUnwantedComponents - bin/vsv/vmrs file pcFileName %s, AppName %s AppPath %s", base,
                             application.name, application.path);
                    remove = equalsNoCase(base, application.path);
                }
                if (!remove) {
                    ++file;
                    continue;
                }
                LOG_INFO("filterUnwantedComponents - VssApplication: %s File=%s\\%s. Deleting component",
                         application.name, file->path, file->spec);
                file = physical.erase(file);
                deletedAny = true;
            }
        }
        // With no file set removed, the volume list still fits and is not worked out again.
        if (!deletedAny)
            continue;
        std::vector<std::string> volumes;
        bool allFound = true;
        for (const BackupLogicalComponent& logical : application.logicalComponents) {
            for (const BackupFileSet& file : logical.physicalComponents) {
                if (file.path.empty())
                    continue;
                std::string volume;
                if (diskServices->getVolumeForFile(file.path, volume) != 0) {
                    LOG_WARN("VssApplication: %s File=%s\\%s. Failed to find vol guid", application.name, file.path,
                             file.spec);
                    // A volume list with a gap would leave a needed volume out, so a single failed
                    // lookup discards the new list and the application keeps its old one.
                    allFound = false;
                    break;
                }
                if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end())
                    volumes.push_back(volume);
            }
        }
        if (!allFound)
            continue;
        // The new list is stored only if a gathered writer has a component for this machine. It
        // replaces the old one, so a volume that held only removed files drops out. The Hyper-V
        // writer is searched even when excluded.
        for (const VssWriterMetadata& writer : gatheredWriters) {
            if (writer.writerName != VssWriterNames::kHyperVWriter && writer.isExcluded)
                continue;
            for (const VssWriterComponent& component : writer.components)
                if (equalsNoCase(component.name, application.path))
                    application.volumes = volumes;
        }
    }
    return 0;
}

// For types other than SQL Server the derived name alone decides. SQL Server needs a path match as
// well, since two instances can each have a database of the same name.
bool sameApplications(const VssWriterMetadata& writer, const VssWriterComponent& component,
                      const BackupApplication& application)
{
    std::string derived = applicationNameOfComponent(writer, component);
    if (application.type != VssWriterNames::kSqlServerWriter)
        return equalsNoCase(derived, application.name);
    // Both names are cut to their last part, so "\HOST\INST\Sales" and "Sales" agree here and the
    // paths below decide.
    std::string name = withoutLeadingPath(application.name);
    if (!equalsNoCase(name, withoutLeadingPath(derived)))
        return false;
    if (equalsNoCase(application.fullPath, component.fullPath)) {
        LOG_TRACE("sameApplications: Found component name %s path %s", name, component.logicalPath);
        return true;
    }
    // Only a mapped application may match by the looser test that follows, which compares its path
    // with the component's logical path.
    if (!application.mapped)
        return false;
    if (equalsNoCase(application.path, component.logicalPath)) {
        LOG_DEBUG("sameApplications: Found component path %s.\n", component.logicalPath);
        return true;
    }
    return false;
}

// The type has to equal the writer's name exactly. An Exchange application gets a second chance
// through the writer name that exchangePartnerWriter gives for its type, so it can be served by
// the other Exchange writer.
bool isApplicationOfWriter(const BackupApplication& application, const std::string& writerName)
{
    if (application.type == writerName)
        return true;
    if (!equalsNoCase(application.friendlyType, "Exchange"))
        return false;
    bool replica = false;
    return exchangePartnerWriter(application.type, replica) == writerName;
}

// Clears exclusion flags for what the applications need and does not set any on writers; what
// nothing claims stays as it was loaded. Needs restoreWriters filled, and must run before the
// validation and selection steps, which read the flags.
int32_t VssRequestor::discoverExcludedWritersForRestore(const std::vector<BackupApplication>& applications)
{
    for (VssWriterMetadata& writer : restoreWriters) {
        LOG_DEBUG("Discovering writer %s for restore\n", writer.writerName);
        // With no applications named, each writer is included, even one that does not take part in
        // restores; the flags of its components are not touched.
        if (applications.empty()) {
            writer.isExcluded = false;
            continue;
        }
        if (!writer.participatesInRestore) {
            LOG_DEBUG("Writer %s does not support restore\n", writer.writerName);
            continue;
        }
        for (const BackupApplication& application : applications) {
            if (application.type == "FileSystem") {
                LOG_DEBUG("Application %s is not a VSS application\n", application.name);
                continue;
            }
            if (!isApplicationOfWriter(application, writer.writerName)) {
                LOG_DEBUG("Writer %s does not support application %s\n", writer.writerName, application.name);
                continue;
            }
            writer.isExcluded = false;
            // Writers of user data are narrowed down to the components of the application; for
            // others the name test is skipped and each component is included. Hyper-V is matched
            // by component name in both cases.
            writer.matchByApplication = writer.isUserData;
            for (VssWriterComponent& component : writer.components) {
                bool included = application.type == VssWriterNames::kHyperVWriter
                                    ? equalsNoCase(component.name, application.path)
                                    : !writer.matchByApplication || sameApplications(writer, component, application);
                if (!included)
                    continue;
                LOG_DEBUG("discoverExcludedWritersForRestore: component %s %s is included\n", component.name,
                          component.logicalPath);
                component.isExcluded = false;
                // What an included component depends on is included too, along with its writer,
                // which may be this same one. This goes one step only: dependencies of the target
                // are not followed from here.
                for (const VssComponentDependency& dependency : component.dependencies) {
                    for (VssWriterMetadata& other : restoreWriters) {
                        if (other.writerId != dependency.writerId)
                            continue;
                        other.isExcluded = false;
                        for (VssWriterComponent& target : other.components)
                            if (target.name == dependency.componentName)
                                target.isExcluded = false;
                    }
                }
            }
            // selectApplicationsForVssRestore reads the flags of the backup components, so they
            // are copied over by name and logical path. This comes after the component loop so
            // that flags cleared through a dependency inside this writer are included. For a
            // mapped application the backup components keep the flags they have.
            if (!application.mapped) {
                for (const VssWriterComponent& component : writer.components)
                    for (VssWriterComponent& backup : writer.backupComponents)
                        if (backup.name == component.name && backup.logicalPath == component.logicalPath)
                            backup.isExcluded = component.isExcluded;
            }
        }
    }
    return 0;
}
