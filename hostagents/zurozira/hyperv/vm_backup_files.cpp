// What a backup of a machine consists of: the configuration, runtime state and disks of the state backed up and of
// every checkpoint, each with the volume that holds it.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <algorithm>
#include <set>

namespace names = HyperVWmiNames;

namespace {

// The bits of collectSettingsFiles.
constexpr uint32_t kConfigurationBit = 1;
constexpr uint32_t kRuntimeStateBit = 2;
// A kDisksBit pass makes one entry per disk the settings name; parent files of a differencing disk
// go into that disk's parentFiles, not into entries of their own.
constexpr uint32_t kDisksBit = 4;
// This bit only picks the kind given to the disks, currentDisk instead of checkpointDisk; without
// kDisksBit it has no effect.
constexpr uint32_t kCurrentDisksBit = 8;

// When one part is empty the other is returned alone, so no separator is left dangling. L"C:\VMs"
// and L"C:\VMs\" joined with L"a.vmcx" both give C:\VMs\a.vmcx.
std::wstring joinWindowsPath(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty())
        return withPreferredSeparators(name);
    if (name.empty())
        return withPreferredSeparators(folder);
    const bool separated = folder.back() == L'\\' || folder.back() == L'/';
    return withPreferredSeparators(folder + (separated ? L"" : L"\\") + name);
}

// Where the last element's extension begins, or npos when it has none.
size_t extensionAt(const std::wstring& path)
{
    const size_t dot = path.rfind(L'.');
    const size_t separator = path.find_last_of(L"\\/");
    // A dot that belongs to a folder is no extension: in C:\vm.old\config the dot is at 5 and the
    // last separator at 9, so the result is npos.
    return dot == std::wstring::npos || (separator != std::wstring::npos && dot < separator) ? std::wstring::npos : dot;
}

// Whether the folder holds anything but its "." and ".." entries.
bool folderHoldsEntries(const std::wstring& folder)
{
    const uint32_t attributes = platform::getFileAttributesW(folder);
    // A missing path and an ordinary file both count as holding nothing, so callers need no check
    // of their own.
    if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
        return false;
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(folder + L"\\*", data, false);
    if (search == platform::INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    // The search returns "." and ".." like other entries, so even an empty folder yields results;
    // the loop steps past them and stops at the first real entry.
    do
        found = data.name != L"." && data.name != L"..";
    while (!found && platform::findNextFileW(search, data));
    platform::findClose(search);
    return found;
}

// The collectSettingsFiles bits of one step of the checkpoint chain (0 the machine's own settings).
uint32_t bitsOfStep(size_t step, bool checkpointTaken)
{
    // With a checkpoint taken for the backup, step 0 gets 1 (configuration only), step 1 gets 15,
    // since it holds the state backed up, and older steps get 7. Without one, step 0 gets 13, as
    // the machine's own disks are the current ones, and each later step gets 7.
    if (step == 0)
        return checkpointTaken ? kConfigurationBit : kConfigurationBit | kDisksBit | kCurrentDisksBit;
    if (step == 1 && checkpointTaken)
        return kConfigurationBit | kRuntimeStateBit | kDisksBit | kCurrentDisksBit;
    return kConfigurationBit | kRuntimeStateBit | kDisksBit;
}

} // namespace

// Appends to the list and never clears it, so the caller can gather several settings objects into
// one. It returns false only when the disks cannot be queried, and the entries added before that
// stay in the list.
bool HypervManagementService::collectSettingsFiles(const std::shared_ptr<WmiInstance>& settings, uint32_t bits,
                                                   std::vector<VmBackupFile>& files)
{
    auto entry = [&](VmBackupFileKind kind, const std::wstring& path, std::shared_ptr<VirtualDisk> disk = nullptr) {
        files.push_back({kind, path, getVolumeForFile(platform::toUtf8(path)), std::move(disk)});
    };
    // Built even when the configuration itself is not asked for, because the runtime state names
    // are derived from it.
    const std::wstring base = joinWindowsPath(settings->getWideStringProperty(names::kConfigurationDataRoot),
                                              settings->getWideStringProperty(names::kConfigurationFile));
    if (bits & kConfigurationBit)
        entry(VmBackupFileKind::configuration, base);
    if (bits & kRuntimeStateBit) {
        const size_t dot = extensionAt(base);
        // For C:\VMs\A.vmcx the stem is C:\VMs\A, so the state file looked for is C:\VMs\A.vmrs
        // and the state folder is C:\VMs\A.
        const std::wstring stem = dot == std::wstring::npos ? base : base.substr(0, dot);
        const std::wstring runtimeState = stem + L".vmrs";
        // The state file is optional and is listed only when it exists, while the configuration
        // above is listed without a look at the disk.
        if (platform::getFileAttributesW(runtimeState) != platform::INVALID_FILE_ATTRIBUTES)
            entry(VmBackupFileKind::runtimeState, runtimeState);
        if (folderHoldsEntries(stem))
            entry(VmBackupFileKind::other, stem + L"\\*");
    }
    if (bits & kDisksBit) {
        const std::string relPath = settings->getRelPath();
        // The query starts from these settings and not from the machine, so each checkpoint yields
        // the disks it refers to itself.
        auto found = requestor->associatorsOf(relPath, names::kStorageAllocationSettingData);
        if (!found) {
            LOG_WARN("getFilesToBackup: Unable to get associators of %s: %s", relPath, requestor->getLastErrorText());
            return false;
        }
        while (auto resource = found->next(lookupWaitMs())) {
            auto disk = std::make_shared<VirtualDisk>();
            // An allocation that cannot be read as a virtual disk is passed over and does not fail
            // the listing.
            if (!initializeVirtualDisk(resource, disk))
                continue;
            for (const std::string& parent : parentChain(disk->fileName))
                disk->parentFiles.push_back(parent);
            const VmBackupFileKind kind =
                bits & kCurrentDisksBit ? VmBackupFileKind::currentDisk : VmBackupFileKind::checkpointDisk;
            // The volume comes from the disk record's location here, not from getVolumeForFile.
            // The entry shares the record, so what getFilesToBackup later has set on the disk
            // shows in the list too.
            files.push_back({kind, withPreferredSeparators(platform::fromUtf8(disk->fileName)), disk->location, disk});
        }
    }
    return true;
}

// Walks from the machine's own settings through the parents to the oldest checkpoint, then adds
// the settings that walk did not meet. The list is emptied first; after a false result it may be
// partly filled and must not be taken as a complete backup.
bool HypervManagementService::getFilesToBackup(const std::shared_ptr<VirtualMachine>& machine, uint32_t mode,
                                               std::vector<VmBackupFile>& files)
{
    files.clear();
    if (!machine)
        return false;
    auto computerSystem = findComputerSystem(machine->name, machine->uuid);
    if (!computerSystem) {
        LOG_WARN("Unable to find the Msvm_ComputerSystem for VM %s, uuid %s", machine->name, machine->uuid);
        return false;
    }
    const std::string systemPath = computerSystem->getRelPath();
    // The query is made twice, because an enumerator is used up as it is read: once to find the
    // machine's own settings, once more for the checkpoints off the chain.
    auto allSettings = [&]() {
        auto found = requestor->associatorsOf(systemPath, names::kVirtualSystemSettingData);
        if (!found)
            LOG_WARN("Unable to find any %s for %s: %s", names::kVirtualSystemSettingData, systemPath,
                     requestor->getLastErrorText());
        return found;
    };
    auto found = allSettings();
    if (!found)
        return false;
    std::shared_ptr<WmiInstance> current;
    // The machine's own settings and its checkpoints come back from the same query; the realized
    // type tells the former apart.
    while (auto settings = found->next(lookupWaitMs()))
        if (settings->getStringProperty(names::kVirtualSystemType) == names::kSystemRealized) {
            current = settings;
            break;
        }
    if (!current) {
        LOG_WARN("Unable to find the %s for VM %s, uuid %s", names::kVirtualSystemSettingData, machine->name,
                 machine->uuid);
        return false;
    }

    const bool checkpointTaken = (mode & kVmBackupFromCheckpoint) != 0;
    // Serves both passes: it ends a chain that loops, and it keeps the second pass from listing
    // settings the chain has already covered.
    std::set<std::wstring> seen;
    for (size_t step = 0; current; ++step) {
        const std::wstring id = current->getWideStringProperty(names::kInstanceId);
        // A chain that came back to settings already walked would be walked for ever.
        if (!seen.insert(id).second) {
            LOG_WARN("getFilesToBackup: the checkpoint chain of VM %s comes back to %s; it ends there", machine->name,
                     id);
            break;
        }
        // The placeholder belongs to the machine and not to a checkpoint, so it is added once, at
        // step 0, ahead of the configuration.
        if (step == 0 && (mode & kVmBackupWithoutCheckpoint)) {
            const std::wstring placeholder = joinWindowsPath(current->getWideStringProperty(names::kSnapshotDataRoot),
                                                             platform::fromUtf8(names::kDummySnapshotFile));
            files.push_back(
                {VmBackupFileKind::other, placeholder, getVolumeForFile(platform::toUtf8(placeholder)), nullptr});
        }
        if (!collectSettingsFiles(current, bitsOfStep(step, checkpointTaken), files))
            return false;
        // The oldest checkpoint has no parent, which is the normal end of the chain.
        const std::string parent = current->getStringProperty(names::kParent);
        if (parent.empty())
            break;
        current = requestor->getInstance(parent, 0);
        // A parent that is named but cannot be fetched fails the whole call, since the list would
        // lack that checkpoint's files.
        if (!current) {
            LOG_WARN("getFilesToBackup: Unable to find a WMI object for %s", parent);
            return false;
        }
    }

    // Checkpoints on other branches than the one the machine stands on: their configuration and state only.
    found = allSettings();
    if (!found)
        return false;
    while (auto settings = found->next(lookupWaitMs())) {
        if (!seen.insert(settings->getWideStringProperty(names::kInstanceId)).second)
            continue;
        if (!collectSettingsFiles(settings, kConfigurationBit | kRuntimeStateBit, files))
            return false;
    }

    // The disks are collected as shared pointers, so the boot disk is identified on the very
    // records the file entries hold.
    std::vector<std::shared_ptr<VirtualDisk>> disks;
    for (const VmBackupFile& file : files)
        if (file.disk)
            disks.push_back(file.disk);
    // An unidentified boot disk is only logged; the file list is complete without it.
    if (!identifyBootDisk(machine, disks))
        LOG_WARN("Unable to identify the boot disk for VM %s (%s)", machine->name, machine->uuid);
    return true;
}
