/*
 * Answers Win32-style queries about drives, volumes and path names from a parsed copy of
 * volumes.xml. Queries that need volume data start at volumeTable(), which hands out a shared,
 * read-only snapshot and reads the file again only when it or the platform root has changed. They
 * then find their volume in it by GUID path, drive letter, folder or the longest matching host
 * folder. VolumeInfo pointers point into that snapshot, so a caller must hold the shared_ptr for
 * as long as it uses them; another thread may replace the cached table meanwhile.
 */
#include "hostagents/platform/volume_paths.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/network_connections.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/volumes_file_watch.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct VolumeInfo {
    std::wstring guidPath;             // \\?\Volume{...}\ as given
    // Upper case matters: getDriveTypeW compares it directly with a root it has already
    // upper-cased.
    wchar_t letter = 0;                // upper case, 0 when none
    std::wstring mountPoint;           // C:\mnt\data without the trailing backslash, empty when none
    std::vector<std::wstring> folders; // folder mount points set by SetVolumeMountPointW, without the backslash
    uint32_t driveType = DRIVE_FIXED;
    // Taken from the device attribute when that is a plain number of up to nine digits, else the
    // volume's place in the file.
    uint32_t device = 0;    // N of \Device\HarddiskVolumeN
    // Compared byte by byte with link targets read from /proc, so a path that still held a
    // symbolic link would match no open file.
    std::string hostFolder; // the volume's folder, resolved as /proc shows open files
};

// The volumes together with what identifies the file they came from; root and fileStat let
// sameVolumesFile decide whether a cached table still holds.
struct VolumeTable {
    std::string root;
    struct stat fileStat {};
    // Also stays false when a watch generation vouches for the file, because no stat is made then.
    bool hasFile = false;
    std::vector<VolumeInfo> volumes;
};

// Folds ASCII letters only, so the result does not depend on the locale.
wchar_t upperPathChar(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

std::wstring withSlashes(std::wstring text)
{
    for (auto& c : text)
        if (c == L'/')
            c = L'\\';
    return text;
}

// Keeps the last character, so "\" stays as it is, while "C:\" becomes "C:"; that is why drive
// roots are recognised by a length of 2 further down.
std::wstring withoutTrailingBackslash(std::wstring text)
{
    while (text.size() > 1 && text.back() == L'\\')
        text.pop_back();
    return text;
}

// Falls back to the path as given when realpath fails, for instance for a folder that does not
// exist, so the volume still gets its table entry.
std::string pathResolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// An absent type means fixed, but a word outside the table gives DRIVE_UNKNOWN. The comparison is
// case-sensitive, so "Fixed" is unknown too.
uint32_t driveTypeFromText(const std::string& text)
{
    static const std::pair<const char*, uint32_t> kTypes[] = {{"fixed", DRIVE_FIXED},
                                                              {"removable", DRIVE_REMOVABLE},
                                                              {"remote", DRIVE_REMOTE},
                                                              {"cdrom", DRIVE_CDROM},
                                                              {"ramdisk", DRIVE_RAMDISK}};
    for (const auto& [name, type] : kTypes)
        if (text == name)
            return type;
    return text.empty() ? DRIVE_FIXED : DRIVE_UNKNOWN;
}

std::vector<VolumeInfo> readVolumes()
{
    std::vector<VolumeInfo> volumes;
    uint32_t place = 0;
    for (const std::string& element : readVolumeElements()) {
        std::string guid = volumeAttribute(element, "guid");
        if (guid.empty())
            continue;
        // Counted after the guid check, so an element without a guid takes no number: of three
        // elements with the second lacking one, the third gets place 2.
        ++place;
        VolumeInfo volume;
        // The braces are optional in the file: "{ab}" and "ab" both give \\?\Volume{ab}\.
        volume.guidPath = L"\\\\?\\Volume" + fromUtf8(guid.front() == '{' ? guid : "{" + guid + "}") + L"\\";
        std::string letter = volumeAttribute(element, "letter");
        if (letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0])))
            volume.letter = upperPathChar(static_cast<wchar_t>(letter[0]));
        volume.mountPoint = withoutTrailingBackslash(withSlashes(fromUtf8(volumeAttribute(element, "mountpoint"))));
        for (const std::wstring& folder : splitMountPointList(fromUtf8(volumeAttributeText(element, "mountpoints"))))
            volume.folders.push_back(folder);
        volume.driveType = driveTypeFromText(volumeAttribute(element, "type"));
        std::string device = volumeAttribute(element, "device");
        volume.device = place;
        // At most nine digits keeps the value within uint32_t and std::stoul from throwing; "12"
        // gives 12, while "", "x1" or a ten-digit number leave the place.
        if (!device.empty() && device.size() < 10 && device.find_first_not_of("0123456789") == std::string::npos)
            volume.device = static_cast<uint32_t>(std::stoul(device));
        // Resolved once per read of the file, which spares the lookups a realpath for each volume.
        volume.hostFolder = pathResolved(hostPath(volume.guidPath));
        volumes.push_back(volume);
    }
    return volumes;
}

// Both tables were made from the same volumes.xml under the same root, as far as its status tells.
bool sameVolumesFile(const VolumeTable& a, const VolumeTable& b)
{
    if (a.root != b.root || a.hasFile != b.hasFile)
        return false;
    // Two absent files count as equal. The inode tells a file replaced by a rename, size and
    // nanosecond time one rewritten in place.
    return !a.hasFile || (a.fileStat.st_ino == b.fileStat.st_ino && a.fileStat.st_size == b.fileStat.st_size &&
                          a.fileStat.st_mtim.tv_sec == b.fileStat.st_mtim.tv_sec &&
                          a.fileStat.st_mtim.tv_nsec == b.fileStat.st_mtim.tv_nsec);
}

// volumes.xml may change while the agent runs; the table is read again whenever the file or the root changes, so
// that a name query over many open files costs no parse and no realpath per volume, and while the root's watch
// vouches for the file, no call for it either.
std::shared_ptr<const VolumeTable> volumeTable()
{
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<const VolumeTable> table;
        uint64_t generation = 0;
    };
    // Never destroyed: threads still ask for volumes while the process ends, after static destructors have run.
    static Cache* cache = new Cache;
    const std::string& root = currentPlatformRoot();
    // Taken before the file is read: if it moves on during the parse, the table is stored under
    // the older number and the next call reads again. Zero means there is no generation to go by,
    // and the file's status decides instead.
    const uint64_t generation = volumesFileGeneration(root);
    if (generation != 0) {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->table && cache->table->root == root && cache->generation == generation)
            return cache->table;
    }
    auto table = std::make_shared<VolumeTable>();
    table->root = root;
    // The status is taken before the parse, so a later change to the file shows as a difference on
    // the next call.
    if (generation == 0)
        table->hasFile = ::stat(platformPath("volumes.xml").c_str(), &table->fileStat) == 0;
    // Held across the parse: threads that noticed the same change by its status wait here, then
    // find the first one's table instead of parsing again.
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (generation == 0 && cache->table && sameVolumesFile(*cache->table, *table))
        return cache->table;
    table->volumes = readVolumes();
    // A thread that arrives late with an older generation must not displace a newer table: with 5
    // stored, a caller holding 4 gets its own table back and the cache stays at 5.
    if (generation == 0 || generation >= cache->generation) {
        cache->table = table;
        cache->generation = generation;
    }
    return table;
}

// The volume whose folder holds the Linux path, the deepest one when volumes are mounted inside others; `rest` is
// the path below the folder with backslashes ("" for the folder itself).
const VolumeInfo* volumeOfHostPath(const VolumeTable& table, const std::string& linuxPath, std::wstring& rest)
{
    const VolumeInfo* best = nullptr;
    for (const auto& volume : table.volumes) {
        const std::string& folder = volume.hostFolder;
        // The character after the folder must be a slash, or /r/vol1 would claim /r/vol10/file.
        // The folder "/" already ends in its slash and is let through separately.
        bool below = linuxPath.size() > folder.size() && linuxPath.compare(0, folder.size(), folder) == 0 &&
                     (linuxPath[folder.size()] == '/' || folder == "/");
        // Strictly longer, so of two volumes with the same host folder the first in the file wins.
        if ((linuxPath == folder || below) && (!best || folder.size() > best->hostFolder.size())) {
            best = &volume;
            // With folder /r/e and path /r/e/dir/f, the text from index 5 on, "dir/f", is
            // converted. When no volume matches, `rest` is left untouched.
            rest = below ? windowsTextOfHostPath(folder, linuxPath.substr(folder == "/" ? 1 : folder.size() + 1)) : L"";
        }
    }
    return best;
}

// The volume of a volume GUID path (any case, trailing backslash optional); null when none.
const VolumeInfo* volumeNamed(const VolumeTable& table, const std::wstring& volumeName)
{
    std::wstring wanted = upperAscii(withoutTrailingBackslash(withSlashes(volumeName)));
    const VolumeInfo* volume = nullptr;
    // Runs to the end without stopping, so the last of several elements with the same GUID is the
    // one returned.
    for (const auto& candidate : table.volumes)
        if (upperAscii(withoutTrailingBackslash(candidate.guidPath)) == wanted)
            volume = &candidate;
    return volume;
}

// The folders the volume is mounted in, without their trailing backslashes: its mount point, then the folders
// SetVolumeMountPointW added.
std::vector<std::wstring> folderMountPoints(const VolumeInfo& volume)
{
    std::vector<std::wstring> folders;
    if (!volume.mountPoint.empty())
        folders.push_back(volume.mountPoint);
    folders.insert(folders.end(), volume.folders.begin(), volume.folders.end());
    return folders;
}

// "\\SERVER\SHARE" (upper case, no trailing backslash): the root of a share.
bool isShareRoot(const std::wstring& root)
{
    if (root.size() < 5 || root.compare(0, 2, L"\\\\") != 0 || root[2] == L'?' || root[2] == L'.')
        return false;
    size_t slash = root.find(L'\\', 2);
    // Needs a server, one separator and a share, with nothing after it: \\SRV\DATA passes, \\SRV
    // and \\SRV\DATA\X do not.
    return slash != std::wstring::npos && slash > 2 && slash + 1 < root.size() &&
           root.find(L'\\', slash + 1) == std::wstring::npos;
}

// Merges the volumes' letters with the drives/ folder. The set removes duplicates and yields the
// alphabetical order that getLogicalDriveStringsW promises.
std::set<wchar_t> driveLetters(const VolumeTable& table)
{
    std::set<wchar_t> letters;
    for (const auto& volume : table.volumes)
        if (volume.letter)
            letters.insert(volume.letter);
    // Listed afresh on each call, outside the table cache, so a new drive folder shows at once;
    // without a drives folder only the volumes' letters remain.
    if (DIR* dir = ::opendir(platformPath("drives").c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (std::isalpha(static_cast<unsigned char>(entry->d_name[0])) && entry->d_name[1] == '\0')
                letters.insert(upperPathChar(static_cast<wchar_t>(entry->d_name[0])));
        }
        ::closedir(dir);
    }
    return letters;
}

} // namespace

uint32_t getLogicalDriveStringsW(uint32_t bufferLength, wchar_t* buffer)
{
    if (auto fault = injectedFault("GetLogicalDriveStringsW")) {
        setLastError(*fault);
        return 0;
    }
    std::wstring list;
    for (wchar_t letter : driveLetters(*volumeTable())) {
        list += letter;
        list += L":\\";
        list += L'\0';
    }
    // The list already holds a NUL after each root; the extra one ends the whole list. For C: and
    // D: it has 8 characters, so 9 are needed and 8 are returned on success.
    if (list.size() + 1 > bufferLength || !buffer)
        return static_cast<uint32_t>(list.size() + 1);
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = L'\0';
    return static_cast<uint32_t>(list.size());
}

uint32_t getDriveTypeW(const std::wstring& rootPathName)
{
    // Reduces "c:/", "C:\" and "C:" to the same "C:", so the trailing backslash is not required
    // here.
    std::wstring root = upperAscii(withoutTrailingBackslash(withSlashes(rootPathName)));
    auto table = volumeTable();
    // Volumes are asked first, so a volume's own type wins over the fixed or remote answer its
    // letter would get below.
    for (const auto& volume : table->volumes) {
        if ((volume.letter && root.size() == 2 && root[0] == volume.letter && root[1] == L':') ||
            root == upperAscii(withoutTrailingBackslash(volume.guidPath)))
            return volume.driveType;
        for (const std::wstring& folder : folderMountPoints(volume))
            if (root == upperAscii(folder))
                return volume.driveType;
    }
    // Letters of volumes have returned already; what is left to match here is a folder under
    // drives/.
    if (root.size() == 2 && root[1] == L':' && driveLetters(*table).count(root[0]))
        return DRIVE_FIXED;
    if (root.size() == 2 && root[1] == L':') {
        for (char letter : connectedNetworkDriveLetters())
            if (static_cast<wchar_t>(letter) == root[0])
                return DRIVE_REMOTE;
    }
    if (isShareRoot(root)) {
        struct stat st {};
        std::string folder = hostPath(withSlashes(rootPathName)); // share names keep their case here
        if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return DRIVE_REMOTE;
    }
    return DRIVE_NO_ROOT_DIR;
}

uint32_t getLogicalDrives()
{
    if (auto fault = injectedFault("GetLogicalDrives")) {
        setLastError(*fault);
        return 0;
    }
    // Letter E sets bit 4 (0x10). A letter that is both a local drive and a connected one just
    // sets the same bit twice.
    uint32_t mask = 0;
    for (wchar_t letter : driveLetters(*volumeTable()))
        if (letter >= L'A' && letter <= L'Z')
            mask |= 1u << (letter - L'A');
    for (char letter : connectedNetworkDriveLetters())
        mask |= 1u << (letter - 'A');
    return mask;
}

bool getVolumePathNamesForVolumeNameW(const std::wstring& volumeName, wchar_t* buffer, uint32_t bufferLength,
                                      uint32_t* returnLength)
{
    if (auto fault = injectedFault("GetVolumePathNamesForVolumeNameW"))
        return failWith(*fault);
    if (volumeName.empty() || volumeName.back() != L'\\')
        return failWith(ERROR_INVALID_NAME);
    auto table = volumeTable();
    const VolumeInfo* volume = volumeNamed(*table, volumeName);
    if (!volume)
        return failWith(ERROR_FILE_NOT_FOUND);
    std::wstring list;
    if (volume->letter) {
        list += volume->letter;
        // The NUL is appended as a character because a string built from a literal ends at the
        // literal's first NUL.
        list += std::wstring(L":\\") + L'\0';
    }
    if (!volume->mountPoint.empty())
        list += volume->mountPoint + L"\\" + L'\0';
    for (const std::wstring& folder : volume->folders)
        list += folder + L"\\" + L'\0';
    list += L'\0';
    // Stored before the size check, so the caller learns the needed size along with
    // ERROR_MORE_DATA. The count includes the closing NUL: "E:\" and "C:\mnt\data\" give 4 + 13 +
    // 1 = 18.
    if (returnLength)
        *returnLength = static_cast<uint32_t>(list.size());
    if (!buffer || list.size() > bufferLength)
        return failWith(ERROR_MORE_DATA);
    std::copy(list.begin(), list.end(), buffer);
    return true;
}

bool findVolumeMountPoints(const std::wstring& volumeName, std::vector<std::wstring>& mountPoints)
{
    if (auto fault = injectedFault("FindFirstVolumeMountPointW"))
        return failWith(*fault);
    auto table = volumeTable();
    const VolumeInfo* volume = volumeNamed(*table, volumeName);
    if (!volume)
        return failWith(ERROR_FILE_NOT_FOUND);
    // Cleared only once the volume is known, so the failures above leave the caller's list as it
    // was.
    mountPoints.clear();
    // Every folder mount point whose folder lies on the volume, whichever volume is mounted there (the volume
    // itself included, mounted again in one of its own folders).
    for (const auto& other : table->volumes) {
        for (const std::wstring& folder : folderMountPoints(other)) {
            // The mount point's folder lies on the volume that holds its parent.
            std::wstring parent = folder.substr(0, folder.find_last_of(L'\\') + 1);
            std::wstring holder, holderName;
            // Both volumeNamed results point into the same table, so comparing addresses compares
            // volumes. A folder whose parent cannot be resolved to a volume is skipped, not
            // reported as an error.
            if (parent.empty() || !getVolumePathNameW(parent, holder) ||
                !getVolumeNameForVolumeMountPointW(holder, holderName) || volumeNamed(*table, holderName) != volume)
                continue;
            // The holder ends in a backslash, so cutting its length leaves a relative path:
            // "C:\mnt\data" on "C:\" becomes "mnt\data\".
            mountPoints.push_back(folder.substr(holder.size()) + L"\\");
        }
    }
    return mountPoints.empty() ? failWith(ERROR_NO_MORE_FILES) : true;
}

std::wstring ntNameForHostPath(const std::string& linuxPath)
{
    auto table = volumeTable();
    std::wstring rest;
    const VolumeInfo* volume = volumeOfHostPath(*table, linuxPath, rest);
    if (!volume)
        return fromUtf8(linuxPath);
    std::wstring name = L"\\Device\\HarddiskVolume" + std::to_wstring(volume->device);
    // The volume's folder itself gets no trailing backslash here, whereas
    // getFinalPathNameByHandleW gives it one.
    return rest.empty() ? name : name + L"\\" + rest;
}

uint32_t getFinalPathNameByHandleW(HANDLE file, wchar_t* buffer, uint32_t bufferLength, uint32_t flags)
{
    if (auto fault = injectedFault("GetFinalPathNameByHandleW")) {
        setLastError(*fault);
        return 0;
    }
    int fd = fdFromHandle(file);
    char link[PATH_MAX];
    ssize_t length = fd < 0 ? -1 : ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    // readlink cuts a long target silently and adds no NUL, so a completely filled buffer counts
    // as failure and the length is passed on explicitly below.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Only the volume part of the flags matters here; names are always the normalised ones.
    uint32_t volumeForm = flags & 0x3;
    // Bits 0, 1 and 3 are let through, and bit 3 changes nothing. Of the volume forms only GUID
    // and NT remain: 0 (the DOS form) and both bits together are refused.
    if ((flags & ~0xBu) != 0 || volumeForm == 0x3 || volumeForm == VOLUME_NAME_DOS) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto table = volumeTable();
    std::wstring rest;
    const VolumeInfo* volume = volumeOfHostPath(*table, std::string(link, static_cast<size_t>(length)), rest);
    if (!volume) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // The GUID path brings its own trailing backslash, while the device name needs one added
    // before the rest.
    std::wstring path = volumeForm == VOLUME_NAME_GUID
                            ? volume->guidPath + rest
                            : L"\\Device\\HarddiskVolume" + std::to_wstring(volume->device) + L"\\" + rest;
    // A short or null buffer is not treated as an error: the size including the NUL is returned
    // and the last error is left alone.
    if (path.size() + 1 > bufferLength || !buffer)
        return static_cast<uint32_t>(path.size() + 1);
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = L'\0';
    return static_cast<uint32_t>(path.size());
}

} // namespace platform
