/*
 * Picks the Hyper-V machines out of a job's application list and works on those, so a mixed list
 * may be handed to the backup and restore steps. An in-place restore runs through three of them in
 * order: power the machines off, list the disk files for the copy, and start the machines again if
 * asked. A disk's path passes two tests before it is listed, one on the text that resolves its dot
 * elements and one on the disk that follows links. A refused path is dropped with an error
 * message, while a failed state change ends its step with a non-zero code.
 */
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "rux/common/utils/string_utils.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>

namespace {

// Compared as endings without regard to case, so "WEB.VHDX" counts as a disk. The last two are the
// differencing disks of checkpoints, without which a machine's chain of disks would be incomplete.
constexpr const char* kDiskExtensions[] = {".vhd", ".vhdx", ".avhd", ".avhdx"};

// A null entry answers false, so the loops below can pass over empty places without a test of
// their own.
bool isHyperV(const std::shared_ptr<Application>& application)
{
    return application && equalsNoCase(application->getType(), VssWriterNames::kHyperVWriter);
}

bool isVirtualDisk(const std::string& fileSpec)
{
    // Only the end of the name counts: "web.vhdx" and the pattern "*.vhdx" pass, "web.vhdx.bak"
    // does not.
    for (const char* extension : kDiskExtensions) {
        if (boost::iends_with(fileSpec, extension))
            return true;
    }
    return false;
}

// The path below a volume root with its "." and ".." elements resolved ("\\" and "/" both separate), joined by
// single backslashes; false when a ".." would climb above the root.
bool resolveBelowRoot(const std::string& relative, std::string& resolved)
{
    // The elements kept so far work as a stack. For "\VMs\old\..\web.vhdx" it grows to VMs, old,
    // loses old at the "..", and ends as "VMs\web.vhdx".
    std::vector<std::string> kept;
    size_t start = 0;
    // The loop runs one step past the last character, so the end of the text closes the final
    // element just as a separator would.
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && relative[i] != '\\' && relative[i] != '/')
            continue;
        const std::string element = relative.substr(start, i - start);
        start = i + 1;
        // Leading, trailing and doubled separators give empty elements, which add nothing to the
        // path.
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            // With nothing left to remove, this ".." would leave the volume. "a\..\..\b" fails
            // here at its second "..", even though a later element goes down again, and the
            // caller's resolved is left as it was.
            if (kept.empty())
                return false;
            kept.pop_back();
            continue;
        }
        kept.push_back(element);
    }
    resolved.clear();
    for (const std::string& element : kept)
        appendPathComponent(resolved, element);
    return true;
}

// Whether every entry that the file set names below the mounted volume (a pattern's matches, links as themselves),
// links followed, lies below the volume too; an entry that is not there is left to the copy.
bool staysBelow(const std::string& fileSet, const std::string& volumeRoot)
{
    // A pattern is judged match by match, and one match that leads outside refuses the whole file
    // set. A pattern without matches passes.
    for (const std::string& file : expandPathPatterns({fileSet})) {
        platform::FileStatus entry;
        if (platform::files().getStatus(file, entry, false) &&
            !resolvesBelowFolder(platform::fromUtf8(file), platform::fromUtf8(volumeRoot)))
            return false;
    }
    return true;
}

// Asks for the machine's state with a management service of its own; false when Hyper-V refused it.
bool changeState(const std::shared_ptr<Application>& application, uint32_t state)
{
    // The machine record carries nothing but the name, so the application's name must be the one
    // Hyper-V knows the machine by.
    std::shared_ptr<HypervManagementService> service = HypervManagementService::create();
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = application->getName();
    return service->changeVirtualMachineState(machine, state);
}

}  // namespace

bool HyperVAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kHyperVWriter;
}

// Returns the first application that matches in list order, or null when none does. The item's
// type may hold either the writer type or the friendly type.
std::shared_ptr<Application> HyperVAppService::findApplication(ApplicationList applications, const BackupItem& item)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        const bool sameType =
            application->getType() == item.getType() || application->getFriendlyType() == item.getType();
        if (!sameType)
            continue;
        // A path, when the item has one, decides alone: an equal name does not make up for a
        // different path. Without a path, the name or the display name is enough.
        const bool same = item.getPath().empty() ? application->getName() == item.getName() ||
                                                       application->getDisplayName() == item.getName()
                                                 : application->getPath() == item.getPath();
        if (same)
            return application;
    }
    return nullptr;
}

// Stops at the first machine that cannot give a consistent backup and returns 5212, leaving later
// ones unchecked. Machines that did not ask for consistency are passed over, and an empty list
// returns 0.
int HyperVAppService::prepareApplicationsForBackup(const ApplicationList& applications, const std::string&,
                                                   const std::string&)
{
    for (const std::shared_ptr<Application>& application : applications) {
        // Only the exact "yes" asks for the check: the option is written by the appliance in lower case.
        if (!isHyperV(application) || application->getAppConsistency() != "yes")
            continue;
        std::shared_ptr<HypervManagementService> service = HypervManagementService::create();
        if (!service->isAppConsistentBackupPossible(application->getDisplayName(), application->getPath())) {
            LOG_ERROR("AppConsistency is not supported on the VM: %s.", application->getDisplayName());
            return kAppConsistencyNotSupported;
        }
    }
    return 0;
}

// The shared fileListOf does the work and the lambda only selects the type, so the disk-only
// filter of the restore list does not apply here.
std::vector<std::string> HyperVAppService::getFileListForApplications(const ApplicationList& applications,
                                                                      const std::string& volume, bool resolve)
{
    return fileListOf(applications, volume, resolve,
                      [](const std::string& type) { return equalsNoCase(type, VssWriterNames::kHyperVWriter); });
}

std::vector<std::string> HyperVAppService::getRestoreFileListForApplications(const ApplicationList& applications,
                                                                             const std::string& volumeRoot,
                                                                             const std::string& sourceVolume, bool)
{
    std::vector<std::string> files;
    // An empty prefix would match every path below, and files of all volumes would be listed under
    // this one root.
    if (sourceVolume.empty())
        return files;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!isHyperV(application))
            continue;
        for (const std::shared_ptr<LogicalComponent>& logical : application->getLogicalComponents()) {
            if (!logical)
                continue;
            for (const std::shared_ptr<PhysicalComponent>& physical : logical->getPhysicalComponents()) {
                std::shared_ptr<FilesetDesc> fileSet = physical ? physical->getFilesetDesc() : nullptr;
                if (!fileSet)
                    continue;
                std::string path = fileSet->getFullPath();
                const std::string spec = fileSet->getSpec();
                // The prefix is compared without regard to case, as Windows paths are, so "e:\VMs"
                // belongs to "E:\". File sets on other volumes are left out without a message.
                if (!boost::istarts_with(path, sourceVolume))
                    continue;
                if (!isVirtualDisk(spec)) {
                    LOG_INFO("getRestoreFileListForApplications - Skipping file %s\\%s from restore", path, spec);
                    continue;
                }
                // The path begins with the source volume; what follows it, with the file set's name, must stay
                // below the mount root, or the copy would write outside the volume it restores.
                std::string below = path.substr(sourceVolume.size());
                // The name is joined before the dots are resolved, so a ".." in the path or in the
                // name is counted alike. With source "E:\", path "E:\VMs\web" and name "web.vhdx",
                // the part below is "VMs\web\web.vhdx".
                appendPathComponent(below, spec);
                std::string resolved;
                if (!resolveBelowRoot(below, resolved)) {
                    LOG_ERROR("getRestoreFileListForApplications - Refusing file %s\\%s: it leads out of %s", path,
                              spec, sourceVolume);
                    // A refusal drops this one file set and the loop goes on, so the returned list
                    // may hold the machine's other disks. The reason is found in the error message
                    // and the log.
                    setErrorMsg("The file " + path + "\\" + spec + " of virtual machine " + application->getName() +
                                " leads out of its volume " + sourceVolume + " and is not restored.");
                    continue;
                }
                std::string restored = volumeRoot;
                appendPathComponent(restored, resolved);
                // A backed-up link in its place would have the copy take a file of this host, wherever it leads.
                if (!staysBelow(restored, volumeRoot)) {
                    LOG_ERROR("getRestoreFileListForApplications - Refusing file %s\\%s: it resolves outside %s",
                              path, spec, volumeRoot);
                    setErrorMsg("The file " + path + "\\" + spec + " of virtual machine " + application->getName() +
                                " resolves outside its mounted volume " + volumeRoot + " and is not restored.");
                    continue;
                }
                files.push_back(restored);
            }
        }
    }
    return files;
}

// Must run before the copy, since a running machine holds its disk files open. The first failure
// returns 1, and machines already powered off are not started again here.
int HyperVAppService::prepareApplicationsForRestore(const ApplicationList& applications)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (isHyperV(application) && !changeState(application, kStateOff)) {
            LOG_ERROR("Failed to Stop Virtual Machine");
            return 1;
        }
    }
    return 0;
}

int HyperVAppService::processApplicationsPostRestore(const ApplicationList& applications,
                                                     const std::string& powerOnVm, const std::string&,
                                                     const OpenFiles&)
{
    // Any value but "true", in any letter case, leaves the machines off and still counts as
    // success; "yes" or an empty string does so too.
    if (!equalsNoCase(powerOnVm, "true"))
        return 0;
    for (const std::shared_ptr<Application>& application : applications) {
        if (isHyperV(application) && !changeState(application, kStateRunning)) {
            LOG_ERROR("Failed to Start Virtual Machine");
            return 1;
        }
    }
    return 0;
}
