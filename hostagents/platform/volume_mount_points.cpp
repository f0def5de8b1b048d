/*
 * Gives volumes drive letters and mounted folders, and takes them away again. The state lives in
 * three places that must agree: the attributes in volumes.xml, the mark on a mounted folder and,
 * when the loop tier is on, a real mount through a loop device. setVolumeMountPointW records the
 * letter or folder first, mounts afterwards and undoes the record if the mount fails.
 * deleteVolumeMountPointW goes the other way, unmounting before it clears the record. Both work on
 * a snapshot from volumeElements while holding volumesFileMutex.
 */
#include "hostagents/platform/volume_mount_points.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loop_tier.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <climits>
#include <cwctype>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// volumes.xml is read, changed and written whole: two mounts at once must not lose each other's change.
std::mutex& volumesFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

// A snapshot of one volume's element, parsed by volumeElements. Writing an attribute does not
// refresh it, which the rollback in setVolumeMountPointW relies on to put the old folder list
// back.
struct VolumeElement {
    std::string guid; // as volumes.xml writes it
    std::wstring guidPath;
    std::string letter;
    std::string folder; // the folder attribute: where the volume's files are, when it names one
    // Folders from the mountpoints attribute, which this code adds to and removes from.
    std::vector<std::wstring> folders;
    std::wstring mountPoint; // the fixture's single mounted folder
    std::string loopDevice;
    // True only when both the disk and the offset could be read, so those two fields have meaning
    // only then.
    bool onDisk = false;
    uint32_t disk = 0;
    uint64_t offset = 0;
};

// Leaves at least one character, so a path made of separators does not become empty.
std::wstring withoutBackslash(std::wstring text)
{
    while (text.size() > 1 && (text.back() == L'\\' || text.back() == L'/'))
        text.pop_back();
    return text;
}

bool isDriveRoot(const std::wstring& path)
{
    return path.size() == 3 && path[1] == L':' && path[2] == L'\\' && std::iswalpha(path[0]);
}

// The limit of 19 digits keeps stoull from throwing, since the largest such number is still below
// 2^64. Signs, spaces and empty text are refused.
bool readMountNumber(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

std::vector<VolumeElement> volumeElements()
{
    std::vector<VolumeElement> volumes;
    for (const std::string& element : readVolumeElements()) {
        VolumeElement volume;
        volume.guid = volumeAttribute(element, "guid");
        if (volume.guid.empty())
            continue;
        // The guid may be written with or without braces; both forms give the same path, so
        // volumes can be compared by it.
        volume.guidPath =
            L"\\\\?\\Volume" + fromUtf8(volume.guid.front() == '{' ? volume.guid : "{" + volume.guid + "}") + L"\\";
        volume.letter = volumeAttribute(element, "letter");
        volume.folder = volumeAttributeText(element, "folder");
        volume.folders = splitMountPointList(fromUtf8(volumeAttributeText(element, "mountpoints")));
        volume.mountPoint = withoutBackslash(fromUtf8(volumeAttributeText(element, "mountpoint")));
        volume.loopDevice = volumeAttributeText(element, "loop");
        uint64_t disk = 0;
        volume.onDisk = readMountNumber(volumeAttribute(element, "disk"), disk) &&
                        readMountNumber(volumeAttribute(element, "offset"), volume.offset) && disk <= UINT32_MAX;
        volume.disk = static_cast<uint32_t>(disk);
        volumes.push_back(volume);
    }
    return volumes;
}

// Matches without regard to ASCII letter case or a trailing backslash, and returns a copy of the
// first volume that fits.
std::optional<VolumeElement> mountVolumeNamed(const std::wstring& volumeName)
{
    std::wstring wanted = upperAscii(withoutBackslash(volumeName));
    for (const VolumeElement& volume : volumeElements())
        if (upperAscii(withoutBackslash(volume.guidPath)) == wanted)
            return volume;
    return std::nullopt;
}

// The inverse of splitMountPointList: two folders are joined with one bar between them, and an
// empty list gives empty text.
std::wstring joinedMountPointList(const std::vector<std::wstring>& folders)
{
    std::wstring text;
    for (const std::wstring& folder : folders)
        text += (text.empty() ? L"" : L"|") + folder;
    return text;
}

// Wraps setVolumeAttribute so that a failed write also sets the last error. Cleanup paths call
// setVolumeAttribute directly, where the original error is the one to keep.
bool setAttribute(const VolumeElement& volume, const char* name, const std::string& value)
{
    if (!setVolumeAttribute(volume.guid, name, value))
        return failWith(ERROR_WRITE_FAULT);
    return true;
}

// A folder under the platform root as volumes.xml names it (relative to the root), so the file moves with the root.
std::string rootRelative(const std::string& folder)
{
    const std::string root = platformPath("");
    // The closing slash makes the match stop at a whole folder name: under a root of /srv/a,
    // "/srv/a/v1" becomes "v1" while "/srv/ab/v1" stays as it is.
    std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
    return !prefix.empty() && folder.compare(0, prefix.size(), prefix) == 0 ? folder.substr(prefix.size()) : folder;
}

// Gives 0 when no listed volume has this GUID path.
uint64_t partitionLength(const VolumeElement& volume)
{
    for (const SimVolume& simVolume : listSimVolumes())
        if (upperAscii(simVolume.guidPath) == upperAscii(volume.guidPath))
            return simVolume.length;
    return 0;
}

// Mounts the volume for real on the Linux folder when the loop tier is on and the volume lies on a disk image.
bool mountOnLoopTier(VolumeElement& volume, const std::string& hostFolder)
{
    // With nothing to mount for real this counts as success, so callers need no separate case for
    // it.
    if (!loopTierEnabled() || !volume.onDisk)
        return true;
    std::vector<std::string> mounts = hostMountsOf(volume.loopDevice);
    // The recorded device is used again only while it still has mounts; otherwise loopMount starts
    // from an empty name and an old device is detached first.
    std::string device = mounts.empty() ? std::string() : volume.loopDevice;
    if (mounts.empty() && !volume.loopDevice.empty())
        loopDetach(volume.loopDevice); // left from an earlier run
    if (!loopMount(volume.disk, volume.offset, partitionLength(volume), hostFolder, device,
                   mounts.empty() ? std::string() : mounts.front()))
        return false;
    // The record is written only if the device changed. If that write fails, the mount is undone,
    // because a device missing from volumes.xml could not be found again for unmounting.
    if (device != volume.loopDevice && !setAttribute(volume, "loop", device)) {
        loopUnmount(hostFolder);
        loopDetach(device);
        return false;
    }
    volume.loopDevice = device;
    return true;
}

bool unmountOnLoopTier(const VolumeElement& volume, const std::string& hostFolder)
{
    // Without a recorded device there was no real mount, so there is nothing to undo and the
    // caller goes on.
    if (!loopTierEnabled() || volume.loopDevice.empty())
        return true;
    return loopUnmount(hostFolder);
}

// Call after the unmount: a volume may be mounted in several places through one device, and the
// device must stay until the last of them is gone.
void detachWhenUnused(const VolumeElement& volume)
{
    if (volume.loopDevice.empty() || !hostMountsOf(volume.loopDevice).empty())
        return;
    // The attribute is cleared only after a successful detach, so a device that is still attached
    // stays on record.
    if (loopDetach(volume.loopDevice))
        setVolumeAttribute(volume.guid, "loop", "");
}

} // namespace

// Empty pieces are dropped, so "C:\A||D:\B|" gives the two folders C:\A and D:\B, and empty text
// gives none.
std::vector<std::wstring> splitMountPointList(const std::wstring& text)
{
    std::vector<std::wstring> folders;
    size_t start = 0;
    while (start < text.size()) {
        size_t bar = text.find(L'|', start);
        std::wstring folder = text.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start);
        if (!folder.empty())
            folders.push_back(folder);
        if (bar == std::wstring::npos)
            break;
        start = bar + 1;
    }
    return folders;
}

bool setVolumeMountPointW(const std::wstring& mountPoint, const std::wstring& volumeName)
{
    if (failsByFault("SetVolumeMountPointW"))
        return false;
    if (mountPoint.empty() || mountPoint.back() != L'\\' || volumeName.empty() || volumeName.back() != L'\\')
        return failWith(ERROR_INVALID_NAME);
    // Taken before the volume is read and held to the end, so the check for a free letter still
    // holds when the letter is written.
    std::lock_guard<std::mutex> lock(volumesFileMutex());
    std::optional<VolumeElement> volume = mountVolumeNamed(volumeName);
    if (!volume)
        return failWith(ERROR_INVALID_PARAMETER);

    if (isDriveRoot(mountPoint)) {
        char letter = static_cast<char>(std::towupper(mountPoint[0]));
        // A volume takes one letter at most, and the letter must be free. getLogicalDrives has one
        // bit per letter, so E is tested with bit 4.
        if (!volume->letter.empty() || (getLogicalDrives() & (1u << (letter - 'A'))))
            return failWith(ERROR_DIR_NOT_EMPTY);
        const bool realMount = loopTierEnabled() && volume->onDisk;
        // Without a real mount the letter must lead to the folder the volume stands for already: a letter that led
        // to a folder of its own would hide the volume's files and leave its device without anything to open.
        if (!realMount && volume->folder.empty()) {
            // The folder that the GUID path leads to now is recorded as the volume's own, so the
            // letter and the GUID path reach the same files. mkdir's result is ignored because the
            // folder may exist already.
            std::string current = hostPath(volume->guidPath);
            ::mkdir(current.c_str(), 0755);
            if (!setAttribute(*volume, "folder", rootRelative(current)))
                return false;
        }
        if (!setAttribute(*volume, "letter", std::string(1, letter)))
            return false;
        if (realMount) {
            std::string folder = platformPath(std::string("drives/") + letter);
            ::mkdir(folder.c_str(), 0755);
            if (!mountOnLoopTier(*volume, folder)) {
                // Saved before the cleanup, whose own calls could replace the error that the
                // caller should see.
                uint32_t code = getLastError();
                ::rmdir(folder.c_str());
                // Empty is the right value to go back to, since a volume that already had a letter
                // was turned away above.
                setVolumeAttribute(volume->guid, "letter", "");
                return failWith(code);
            }
        }
        return true;
    }

    // The mark is made first, then the record, then the mount; each later failure removes what the
    // earlier steps made.
    if (!setFolderMountPoint(mountPoint, volumeName))
        return false;
    std::vector<std::wstring> folders = volume->folders;
    folders.push_back(withoutBackslash(mountPoint));
    if (!setAttribute(*volume, "mountpoints", toUtf8(joinedMountPointList(folders)))) {
        deleteFolderMountPoint(mountPoint);
        return false;
    }
    if (!mountOnLoopTier(*volume, hostPath(mountPoint))) {
        uint32_t code = getLastError();
        // The snapshot still has the list without the new folder, so writing it back restores the
        // earlier record.
        setVolumeAttribute(volume->guid, "mountpoints", toUtf8(joinedMountPointList(volume->folders)));
        deleteFolderMountPoint(mountPoint);
        return failWith(code);
    }
    return true;
}

bool deleteVolumeMountPointW(const std::wstring& mountPoint)
{
    if (failsByFault("DeleteVolumeMountPointW"))
        return false;
    if (mountPoint.empty() || (mountPoint.back() != L'\\' && mountPoint.back() != L'/'))
        return failWith(ERROR_INVALID_NAME);
    std::lock_guard<std::mutex> lock(volumesFileMutex());
    // Either separator ends the name; the rest works with the backslash form.
    const std::wstring point = withoutBackslash(mountPoint) + L"\\";
    std::wstring bare = upperAscii(withoutBackslash(point));

    if (isDriveRoot(point)) {
        std::string letter(1, static_cast<char>(std::towupper(point[0])));
        for (const VolumeElement& volume : volumeElements()) {
            if (volume.letter.size() != 1 || std::toupper(static_cast<unsigned char>(volume.letter[0])) != letter[0])
                continue;
            std::string folder = platformPath("drives/" + letter);
            // A failed unmount returns here with the letter still on record, so the removal can be
            // tried again.
            if (!unmountOnLoopTier(volume, folder))
                return false;
            if (!setAttribute(volume, "letter", ""))
                return false;
            if (!volume.loopDevice.empty())
                ::rmdir(folder.c_str()); // made for the mount; a folder with files stays
            detachWhenUnused(volume);
            return true;
        }
        return failWith(ERROR_FILE_NOT_FOUND);
    }

    for (const VolumeElement& volume : volumeElements()) {
        // This attribute stands alone, so clearing it is the whole removal: no mark is deleted and
        // nothing is unmounted.
        if (!volume.mountPoint.empty() && upperAscii(volume.mountPoint) == bare)
            return setAttribute(volume, "mountpoint", "");
        std::vector<std::wstring> kept;
        std::wstring recorded;
        // Splits the list into the folders that stay and the one being removed. If the same folder
        // is listed twice, both entries go.
        for (const std::wstring& folder : volume.folders) {
            if (upperAscii(folder) != bare)
                kept.push_back(folder);
            else
                recorded = folder + L"\\"; // the folder as it was mounted, in its own letter case
        }
        if (recorded.empty())
            continue;
        // Unmounting comes before the mark is deleted, since while the mount is in place the host
        // path leads into the mounted volume and not to the folder beneath it.
        if (!unmountOnLoopTier(volume, hostPath(recorded)))
            return false;
        bool removed = deleteFolderMountPoint(recorded);
        // Read at once, before the attribute write and the detach can change it. After a
        // successful removal the value is not used to decide the result.
        uint32_t code = getLastError();
        // A mark that is gone already (its folder deleted, say) leaves nothing to keep on record.
        if (removed || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            code == ERROR_NOT_A_REPARSE_POINT)
            setVolumeAttribute(volume.guid, "mountpoints", toUtf8(joinedMountPointList(kept)));
        detachWhenUnused(volume);
        // When the mark was already gone the record has been cleaned up, yet the call still
        // reports failure with that code.
        return removed ? true : failWith(code);
    }
    // A folder that is not there (or cannot be) holds no mount point: callers take that as already removed.
    std::string host = hostPath(withoutBackslash(point));
    struct stat st {};
    if (host.empty() || ::stat(host.c_str(), &st) != 0)
        return failWith(ERROR_FILE_NOT_FOUND);
    // No volume lists this folder, but it exists and may still carry a mark, so
    // deleteFolderMountPoint decides the result.
    return deleteFolderMountPoint(point);
}

} // namespace platform
