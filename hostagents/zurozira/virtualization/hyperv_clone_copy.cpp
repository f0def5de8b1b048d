// The copy of a cloned machine's disk files, with the parents of its differencing disks, out of the mounted restore
// volumes into the machine's folder: one syncer per volume that holds any of them, all at once.
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/hypervisor_smart_volume_syncer.h"
#include "hostagents/zurozira/virtualization/syncer_pass.h"
#include "hostagents/zurozira/virtualization/vm_folder.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace {

// Pause between two looks at the running syncers, and so roughly the longest time a cancel request
// goes unnoticed.
constexpr std::chrono::milliseconds kClonePollInterval{1000};

// Works byte by byte and keeps the length, so a prefix length found on lowered text can also be
// used to cut the original text.
std::string lowerForClone(std::string text)
{
    // The parameter is unsigned because tolower is undefined for negative values, which the bytes
    // of non-ASCII UTF-8 characters would be in a signed char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The size test comes first, so a text shorter than the prefix is simply no match.
bool beginsNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && lowerForClone(text.substr(0, prefix.size())) == lowerForClone(prefix);
}

// Mount paths are compared in this form so that "C:\mnt\a" does not claim "C:\mnt\ab\disk.vhdx".
// An empty path becomes a lone backslash.
std::string endedWithBackslash(const std::string& path)
{
    return !path.empty() && path.back() == '\\' ? path : path + '\\';
}

// Whether a path below a mount point stays below it: no empty, "." or ".." element.
bool staysInFolder(const std::string& relative)
{
    // Walks the path element by element: "vm\disk.vhdx" passes, "vm\..\disk.vhdx" fails at its
    // second element. An empty path, a doubled backslash and a trailing backslash all fail through
    // an empty element.
    size_t start = 0;
    while (true) {
        const size_t end = relative.find('\\', start);
        const std::string element = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "*" and "?" are refused because existsNoCase hands each element to a file search, where
        // they would match other names; "/" is a second path separator on Windows.
        if (element.empty() || element == "." || element == ".." || element.find_first_of("/*?") != std::string::npos)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

uint32_t attributesOf(const std::string& path) { return platform::getFileAttributesW(platform::fromUtf8(path)); }

bool isLink(const std::string& path)
{
    const uint32_t attributes = attributesOf(path);
    // The invalid value has every bit set on Windows, so without the first test a missing file
    // would pass for a link.
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether the file below the folder is there under its name in any letter case, as Windows would find it; a folder
// on its way that is a link sets linkOnWay.
bool existsNoCase(const std::string& folder, const std::string& relative, bool& linkOnWay)
{
    // Goes down one element at a time, searching for each in the folder found so far. The caller
    // has to look at linkOnWay before the return value, since a link on the way also returns true.
    linkOnWay = false;
    std::wstring current = platform::fromUtf8(folder);
    // The separator is added again before each element, so one at the end is taken off first.
    if (!current.empty() && current.back() == L'\\')
        current.pop_back();
    size_t start = 0;
    while (true) {
        const size_t end = relative.find('\\', start);
        const std::string element = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        platform::FindData data;
        platform::HANDLE search =
            platform::findFirstFileExW(current + L"\\" + platform::fromUtf8(element), data, false);
        // Once an element is missing, nothing below it can exist, and the rest of the path needs
        // no look.
        if (search == platform::INVALID_HANDLE_VALUE)
            return false;
        platform::findClose(search);
        // The name as it is on disk is used from here on, not the spelling that was asked for.
        current += L"\\" + data.name;
        // The last element returns before the link test, so a link in the file's own place counts
        // as an existing file.
        if (end == std::string::npos)
            return true;
        // The walk ends here, because what lies behind the link may be outside the destination
        // folder.
        if (data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
            linkOnWay = true;
            return true;
        }
        start = end + 1;
    }
}

} // namespace

// Picks the disk files and parents that belong to one mounted volume. All mount paths are needed
// as well, as only they show whether a deeper mount owns a file.
std::vector<std::string> HypervMountService::getFilesToCopy(const VirtualDiskList& disks, const std::string& mountPath,
                                                            const std::vector<std::string>& mountPaths)
{
    // A file lies on the volume of the longest mount path it begins with: a volume may be mounted inside another.
    auto liesHere = [&](const std::string& file) {
        size_t best = 0;
        std::string owner;
        for (const std::string& path : mountPaths) {
            const std::string folder = endedWithBackslash(path);
            // With mounts "C:\mnt\a" and "C:\mnt\a\b", the file "C:\mnt\a\b\d.vhdx" matches
            // prefixes of 9 and 11 characters, so it goes to the second and is not copied twice.
            if (beginsNoCase(file, folder) && folder.size() > best) {
                best = folder.size();
                owner = path;
            }
        }
        return best != 0 && lowerForClone(owner) == lowerForClone(mountPath);
    };
    std::vector<std::string> files;
    std::set<std::string> seen;
    auto add = [&](const std::string& file) {
        // Disks may share a parent. It must be listed once only, since planCloneCopy takes a
        // second file with the same destination for a collision and refuses the whole copy.
        if (liesHere(file) && seen.insert(lowerForClone(file)).second)
            files.push_back(file);
    };
    for (const std::shared_ptr<VirtualDisk>& disk : disks) {
        if (!disk || disk->fileName.empty())
            continue;
        // Asked only in the call for the disk's own volume, and before parentFiles is read below,
        // so parents added to the shared record are seen by this call. Without a management
        // service the disk goes on with no parents.
        if (disk->parentFiles.empty() && liesHere(disk->fileName)) {
            if (std::shared_ptr<HypervManagementService> management = HypervManagementService::create())
                management->addSnapshotDisk({disk});
        }
        add(disk->fileName);
        for (const std::string& parent : disk->parentFiles)
            add(parent);
    }
    return files;
}

// Decides every source and destination before anything is copied. The first pass collects all
// mount paths, because ownership of a file depends on the full set; the second pass builds one
// plan entry per volume. After a non-zero return the plan may be partly filled and is not to be
// used.
int HypervMountService::planCloneCopy(const VirtualDiskList& disks, const std::string& destinationFolder,
                                      const VolumeSetList& volumeSets, std::vector<CloneCopyPlan>& plan)
{
    std::vector<std::pair<std::shared_ptr<RestoreVolumeSet>, SyncerVolumeMetadataMap>> volumes;
    std::vector<std::string> mountPaths;
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : volumeSets) {
        std::vector<SyncerVolumeMetadataMap> maps;
        // A null volume set counts as an error with code -1 and ends the planning, unlike a volume
        // without a mount path, which is passed over.
        if (int code = volumeSet ? volumeSet->getSyncerVolumeMetadataMaps(maps) : -1) {
            LOG_WARN("copyVirtualDisks - Failed fetching syncer volume metadata maps, err %d ", code);
            return code;
        }
        for (const SyncerVolumeMetadataMap& map : maps) {
            const std::string mountPath = map.getVolumeDetails().getMountPoint();
            if (mountPath.empty()) {
                LOG_WARN("copyVirtualDisks - a volume of set %s has no mount path; passed over", volumeSet->getUuid());
                continue;
            }
            // Both lists grow together, so one index names a volume and its mount path in the
            // second pass.
            volumes.emplace_back(volumeSet, map);
            mountPaths.push_back(mountPath);
        }
    }
    // Shared by all volumes, since their files land in the same folder: "vm\disk.vhdx" on two
    // volumes would give one destination twice.
    std::set<std::string> destinations;
    for (size_t index = 0; index < volumes.size(); ++index) {
        const std::string& mountPath = mountPaths[index];
        LOG_INFO("copyVirtualDisks - srcMntPath %s ", mountPath);
        CloneCopyPlan entry{volumes[index].first, volumes[index].second, endedWithBackslash(mountPath), {}, {}};
        for (const std::string& file : getFilesToCopy(disks, mountPath, mountPaths)) {
            // entry.mountPath ends with a backslash, so the rest has none in front: below
            // "E:\mnt", 7 characters are cut from "E:\mnt\vm\disk.vhdx" and "vm\disk.vhdx"
            // remains.
            const std::string relative = file.substr(entry.mountPath.size());
            if (!staysInFolder(relative) || isLink(file)) {
                LOG_ERROR("copyVirtualDisks - Refusing to copy %s: not a plain file below %s", file, mountPath);
                return kCloneInvalidArguments;
            }
            // Joined without a separator, so the folder is expected to end with a backslash here.
            const std::string destination = destinationFolder + relative;
            LOG_INFO("copyVirtualDisks - Validating destination file %s ", destination);
            // Names are compared without letter case, as on Windows: two files of one name in other case, or one
            // there already, would overwrite each other.
            bool linkOnWay = false;
            const bool exists = existsNoCase(destinationFolder, relative, linkOnWay);
            if (linkOnWay) {
                LOG_ERROR("copyVirtualDisks - Refusing to copy %s: a folder on its way is a link", destination);
                return kCloneInvalidArguments;
            }
            // The insert fails for a name planned earlier in this run, which the look at the disk
            // cannot find because nothing has been written yet.
            if (exists || !destinations.insert(lowerForClone(destination)).second) {
                LOG_ERROR("copyVirtualDisks - Destination file exists %s , can't overwrite", destination);
                return kDiskFileExists;
            }
            entry.files.push_back(file);
            entry.destinations.push_back(destination);
        }
        if (entry.files.empty())
            LOG_INFO("copyVirtualDisks - no file of the VM on %s; nothing copied from it", mountPath);
        else
            plan.push_back(std::move(entry));
    }
    // A file on none of the mounted volumes is not copied, and its record keeps naming it: said, not dropped quietly.
    for (const std::shared_ptr<VirtualDisk>& disk : disks) {
        if (!disk)
            continue;
        std::vector<std::string> files{disk->fileName};
        files.insert(files.end(), disk->parentFiles.begin(), disk->parentFiles.end());
        for (const std::string& file : files) {
            const bool mounted = std::any_of(mountPaths.begin(), mountPaths.end(), [&](const std::string& path) {
                return beginsNoCase(file, endedWithBackslash(path));
            });
            if (!file.empty() && !mounted)
                LOG_WARN("copyVirtualDisks - %s lies on no mounted volume; it is not copied", file);
        }
    }
    return 0;
}

// Both directions are tested: the destination inside a mounted volume, and a mounted volume inside
// the destination. The destination must end with a backslash, or "D:\vm" would also seem to hold
// "D:\vm2\".
bool HypervMountService::overlapsCloneSources(const std::string& destinationFolder, const VolumeSetList& volumeSets)
{
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : volumeSets) {
        std::vector<SyncerVolumeMetadataMap> maps;
        if (!volumeSet || volumeSet->getSyncerVolumeMetadataMaps(maps) != 0)
            continue; // the copy itself fails on it
        for (const SyncerVolumeMetadataMap& map : maps) {
            const std::string mountPath = map.getVolumeDetails().getMountPoint();
            if (mountPath.empty())
                continue;
            if (beginsNoCase(destinationFolder, endedWithBackslash(mountPath)) ||
                beginsNoCase(endedWithBackslash(mountPath), destinationFolder)) {
                LOG_ERROR("copyVirtualDisks - Destination %s and source volume %s overlap", destinationFolder,
                          mountPath);
                return true;
            }
        }
    }
    return false;
}

std::unique_ptr<VolumeSyncer> HypervMountService::makeCloneSyncer(const CloneCopyPlan& entry,
                                                                  const std::string& destinationFolder)
{
    // The syncer receives the source names and the folder only; the planned destinations stay with
    // the caller for clean-up and permissions.
    return std::make_unique<HypervisorSmartVolumeSyncer>(entry.volumeSet, entry.map, entry.files, getSession(),
                                                         destinationFolder);
}

// Plans the copy, opens all syncers, watches them, and waits for each to end before touching any
// result. On success the disk records name the copies; on failure the copies are removed and the
// records keep their old paths.
int HypervMountService::copyVirtualDisks(ExecutionResult& result, const VirtualDiskList& disks,
                                         std::string& destinationFolder, const VolumeSetList& volumeSets)
{
    if (destinationFolder.empty() || volumeSets.empty()) {
        LOG_WARN("copyVirtualDisks: Invalid arguments. Path: %s, Restore Volumes: %d", destinationFolder,
                 volumeSets.size());
        return kCloneInvalidArguments;
    }
    // The copy must neither read what it writes nor write into what it reads: refused before the folder is made.
    std::string wanted = destinationFolder;
    // The check works on a normalised copy of the path, so destinationFolder itself is not changed
    // by it.
    if (normaliseVmFolder(wanted) == 0 && overlapsCloneSources(endedWithBackslash(wanted), volumeSets))
        return kCloneInvalidArguments;
    if (createDirectoryRecursive(destinationFolder) < 0) {
        LOG_DEBUG("copyVirtualDisks - createDirectoryRecursive for %s failed", destinationFolder);
        return kDatastorePathMissing;
    }
    std::vector<CloneCopyPlan> plan;
    // A refused file on any volume ends the call here, before the first syncer is opened.
    if (int code = planCloneCopy(disks, destinationFolder, volumeSets, plan))
        return code;

    int code = 0;
    std::vector<std::unique_ptr<VolumeSyncer>> syncers;
    for (const CloneCopyPlan& entry : plan) {
        LOG_DEBUG("Restoring from volume set with uuid %s ", entry.volumeSet->getUuid());
        std::unique_ptr<VolumeSyncer> syncer = makeCloneSyncer(entry, destinationFolder);
        syncer->setLowSplash(true);
        // A syncer that fails to open is not added to the list and is destroyed here; those opened
        // before it are stopped and waited for below.
        if ((code = syncer->open()) != 0) {
            LOG_WARN("Failed syncing volumes, err %d ", code);
            break;
        }
        syncers.push_back(std::move(syncer));
    }
    if (code == 0)
        code = watchCloneSyncers(result, syncers);
    // All are asked to stop before the first wait, so they can wind down side by side instead of
    // one after another.
    if (code != 0)
        for (const std::unique_ptr<VolumeSyncer>& syncer : syncers)
            syncer->requestStop();
    // Needed on failure too: a syncer still at work could write a file again after the clean-up
    // had deleted it.
    for (const std::unique_ptr<VolumeSyncer>& syncer : syncers)
        syncer->wait();

    // These are the planned destinations, not a record of what was written, so the clean-up has to
    // cope with files that never appeared.
    std::vector<std::string> copies, mountPaths;
    for (const CloneCopyPlan& entry : plan) {
        copies.insert(copies.end(), entry.destinations.begin(), entry.destinations.end());
        mountPaths.push_back(entry.mountPath);
    }
    if (code != 0) {
        cleanupCopiedDisks(copies);
        // Only a full target is "not enough space"; every other failure keeps its own code.
        return code == kVelmorTargetFull ? kTargetFull : code;
    }
    // Done only after the whole copy succeeded, as the records would otherwise point to files that
    // the clean-up removes.
    updateClonedDisksPath(disks, mountPaths, destinationFolder);
    setPermissionOnFiles(copies);
    clonedFiles_ = copies;
    return 0;
}

// Polls until a syncer pass reports an error, nothing runs any more, or the session is cancelled.
// It only reports the code; stopping and waiting for the syncers is left to copyVirtualDisks.
int HypervMountService::watchCloneSyncers(ExecutionResult& result,
                                          const std::vector<std::unique_ptr<VolumeSyncer>>& syncers)
{
    int code = 0;
    bool running = true;
    while (code == 0 && running) {
        platform::clock().sleepFor(kClonePollInterval);
        const SyncerPass pass = readSyncerPass(syncers, result);
        code = pass.code;
        running = pass.running;
        // Looked at after the pass, so a cancel replaces the pass's own code, even when that pass
        // was the last and had succeeded.
        if (SessionContext* session = getSession(); session && session->isCancelled()) {
            LOG_WARN("HypervMountService:%s cancel requested", "HypervMountService::copyVirtualDisks");
            code = kCloneCancelled;
        }
    }
    return code;
}

// Changes the shared disk records in place, using the same longest-prefix rule as getFilesToCopy
// so that record and copied file agree.
int HypervMountService::updateClonedDisksPath(const VirtualDiskList& disks, const std::vector<std::string>& mountPaths,
                                              const std::string& destinationFolder)
{
    if (destinationFolder.empty())
        return 0;
    const std::string folder = endedWithBackslash(destinationFolder);
    // Each path by the mount path it lies under (the longest that begins it), so that a parent on another volume
    // than its child lands where that volume's syncer put it.
    auto rewrite = [&](std::string& path) {
        size_t best = 0;
        for (const std::string& mountPath : mountPaths) {
            const std::string prefix = endedWithBackslash(mountPath);
            if (beginsNoCase(path, prefix) && prefix.size() > best)
                best = prefix.size();
        }
        // With the mount "E:\mnt" and the folder "D:\vm", best is 7 and "E:\mnt\a\d.vhdx" becomes
        // "D:\vm\a\d.vhdx". A path below none of the mounts stays as it is.
        if (best != 0)
            path = folder + path.substr(best);
    };
    for (const std::shared_ptr<VirtualDisk>& disk : disks) {
        if (!disk)
            continue;
        rewrite(disk->fileName);
        for (std::string& parent : disk->parentFiles)
            rewrite(parent);
    }
    return 0;
}

// Returns 0 even when a file could not be deleted, so the caller reports the copy's own failure.
// Folders made for the copy are left in place.
int HypervMountService::cleanupCopiedDisks(const std::vector<std::string>& copies)
{
    // Only the files this copy was to write: each was checked not to be there before it began.
    for (const std::string& copy : copies) {
        // Passes over files that the syncers had not yet created when the copy ended.
        if (attributesOf(copy) == platform::INVALID_FILE_ATTRIBUTES)
            continue;
        LOG_INFO("copyVirtualDisks - Cleaning copied file %s as clone failed", copy);
        if (!platform::deleteFileW(platform::fromUtf8(copy)))
            LOG_WARN("copyVirtualDisks - Could not remove %s; the clean-up goes on", copy);
    }
    return 0;
}
