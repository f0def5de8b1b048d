#include "hostagents/platform/volumes.h"

#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xml_nodes.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct VolumeRecord {
    std::wstring guid; // "{...}"
    wchar_t letter = 0;
    std::wstring mountPoint;
    std::vector<std::wstring> folders;
    bool onDisk = false;
    uint32_t disk = 0;
    uint64_t offset = 0;
    // The partitions of further disks a spanned volume goes on to ("extents"), by disk and starting offset; a word
    // that does not read makes the volume one that has no extents to tell.
    std::vector<std::pair<uint32_t, uint64_t>> spans;
    bool spansRead = true;
    bool hasFileSystem = false;
    std::wstring fileSystem;
    uint32_t serial = 0;
    std::wstring label;
};

wchar_t upperVolumeChar(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

std::wstring withoutTrailingSlash(std::wstring text)
{
    while (text.size() > 1 && (text.back() == L'\\' || text.back() == L'/'))
        text.pop_back();
    return text;
}

std::vector<VolumeRecord> recordsOf(const std::vector<std::string>& elements)
{
    std::vector<VolumeRecord> records;
    for (const std::string& element : elements) {
        if (element.empty() || element[0] == '/')
            continue; // an element that names nothing
        VolumeRecord record;
        std::string guid = volumeAttribute(element, "guid");
        if (!guid.empty())
            record.guid = fromUtf8(guid.front() == '{' ? guid : "{" + guid + "}");
        std::string letter = volumeAttribute(element, "letter");
        if (letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0])))
            record.letter = upperVolumeChar(static_cast<wchar_t>(letter[0]));
        record.mountPoint = withoutTrailingSlash(fromUtf8(volumeAttributeText(element, "mountpoint")));
        record.folders = splitMountPointList(fromUtf8(volumeAttributeText(element, "mountpoints")));
        uint64_t disk = 0, offset = 0, serial = 0;
        record.onDisk = readDecimal(volumeAttribute(element, "disk"), UINT32_MAX, disk) &&
                        readDecimal(volumeAttribute(element, "offset"), INT64_MAX, offset);
        record.disk = static_cast<uint32_t>(disk);
        record.offset = offset;
        std::string words = volumeAttribute(element, "extents");
        for (size_t at = 0; at < words.size();) {
            size_t end = std::min(words.find(' ', at), words.size());
            std::string word = words.substr(at, end - at);
            size_t colon = word.find(':');
            uint64_t spanDisk = 0, spanOffset = 0;
            if (!word.empty() &&
                (colon == std::string::npos || !readDecimal(word.substr(0, colon), UINT32_MAX, spanDisk) ||
                 !readDecimal(word.substr(colon + 1), INT64_MAX, spanOffset)))
                record.spansRead = false;
            else if (!word.empty())
                record.spans.emplace_back(static_cast<uint32_t>(spanDisk), spanOffset);
            at = end + 1;
        }
        record.hasFileSystem = !volumeAttribute(element, "fs").empty() &&
                               readDecimal(volumeAttribute(element, "serial"), UINT32_MAX, serial);
        record.fileSystem = fromUtf8(volumeAttributeText(element, "fs"));
        record.serial = static_cast<uint32_t>(serial);
        record.label = fromUtf8(volumeAttributeText(element, "label"));
        records.push_back(record);
    }
    return records;
}

std::wstring guidPath(const VolumeRecord& record) { return L"\\\\?\\Volume" + record.guid + L"\\"; }

// volumes.xml is read afresh on each call: tests and tools change it while the agent runs.
std::vector<VolumeRecord> readRecords() { return recordsOf(readVolumeElements()); }

// The records with the folder of each one's GUID path. The file is read on each call; its records are mapped
// again only when its bytes or the root changed, since an enumeration asks for every volume's extents in turn.
struct MappedRecords {
    std::string root;
    std::string text;
    std::vector<VolumeRecord> records;
    std::vector<std::string> folders; // empty for a record without a GUID
};

std::shared_ptr<const MappedRecords> readMappedRecords()
{
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<const MappedRecords> last;
    };
    // Never destroyed: threads that still run at exit may look volumes up after static destructors.
    static Cache* cache = new Cache;
    auto mapped = std::make_shared<MappedRecords>();
    mapped->root = platformRoot();
    mapped->text = volumesFileText()->text;
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (cache->last && cache->last->root == mapped->root && cache->last->text == mapped->text)
        return cache->last;
    std::vector<std::string> elements = parseVolumeElements(mapped->text);
    mapped->records = recordsOf(elements);
    std::vector<std::wstring> paths;
    for (const VolumeRecord& record : mapped->records)
        paths.push_back(record.guid.empty() ? std::wstring() : guidPath(record));
    mapped->folders = hostPaths(paths, elements);
    cache->last = mapped;
    return mapped;
}

// The record a mount point or volume path names; null when none does.
const VolumeRecord* findRecord(const std::vector<VolumeRecord>& records, const std::wstring& path)
{
    std::wstring bare = upperAscii(withoutTrailingSlash(path));
    for (const auto& record : records) {
        if (record.guid.empty())
            continue;
        if (bare.size() == 2 && bare[1] == L':' && record.letter == bare[0])
            return &record;
        if (bare == upperAscii(withoutTrailingSlash(guidPath(record))))
            return &record;
        if (!record.mountPoint.empty() && bare == upperAscii(record.mountPoint))
            return &record;
        // A folder mounted for real hides its mark under the mounted file system; the record still names it.
        for (const std::wstring& folder : record.folders)
            if (bare == upperAscii(folder))
                return &record;
    }
    return nullptr;
}

std::string realPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Which folders resolve to a given real path. A folder whose last component is no symbolic link resolves to its
// parent's real path and that name, so most folders are ruled out without a system call of their own: the real
// path of each parent and the links among its entries are read once.
class FolderResolver {
public:
    explicit FolderResolver(std::string target) : target_(std::move(target)) {}

    bool resolvesToTarget(const std::string& folder)
    {
        size_t slash = folder.rfind('/');
        std::string name = slash == std::string::npos ? std::string() : folder.substr(slash + 1);
        if (name.empty() || name == "." || name == "..")
            return realPath(folder) == target_;
        const Parent& parent = parentOf(slash == 0 ? "/" : folder.substr(0, slash));
        if (!parent.listed || parent.links.count(name))
            return realPath(folder) == target_;
        if (parent.realPath.empty())
            return false; // nothing below a parent that does not resolve resolves either
        std::string joined = parent.realPath == "/" ? "/" + name : parent.realPath + "/" + name;
        return joined == target_ && realPath(folder) == target_;
    }

private:
    struct Parent {
        std::string realPath;
        bool listed = false;
        std::set<std::string> links; // entries that are links, or whose type the listing does not tell
    };

    const Parent& parentOf(const std::string& folder)
    {
        auto found = parents_.find(folder);
        if (found != parents_.end())
            return found->second;
        Parent& parent = parents_[folder];
        parent.realPath = realPath(folder);
        if (parent.realPath.empty()) {
            parent.listed = true;
            return parent;
        }
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
                    parent.links.insert(entry->d_name);
            ::closedir(dir);
            parent.listed = true;
        }
        return parent;
    }

    std::string target_;
    std::map<std::string, Parent> parents_;
};

// The extent of the partition that starts at the offset of the disk, from the disk's own table.
bool partitionExtent(uint32_t diskNumber, uint64_t offset, DiskExtent& extent)
{
    HANDLE disk = createFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(diskNumber), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (disk == INVALID_HANDLE_VALUE)
        return false;
    DriveLayout layout;
    bool read = getDriveLayoutEx(disk, layout);
    {
        ErrorPreserver keep;
        closeHandle(disk);
    }
    if (!read)
        return false;
    for (const auto& partition : layout.partitions) {
        if (partition.startingOffset == offset) {
            extent = DiskExtent{diskNumber, partition.startingOffset, partition.length};
            return true;
        }
    }
    return failWith(ERROR_NOT_FOUND);
}

} // namespace

bool getVolumeNameForVolumeMountPointW(const std::wstring& mountPoint, std::wstring& volumeName)
{
    if (auto fault = injectedFault("GetVolumeNameForVolumeMountPointW"))
        return failWith(*fault);
    if (mountPoint.empty() || (mountPoint.back() != L'\\' && mountPoint.back() != L'/'))
        return failWith(ERROR_INVALID_NAME); // a mount point is named with its trailing backslash
    auto records = readRecords();
    if (const VolumeRecord* record = findRecord(records, mountPoint)) {
        volumeName = guidPath(*record);
        return true;
    }
    // A device that is no volume (a shadow copy) is a file system without a volume GUID.
    if (upperAscii(withoutTrailingSlash(mountPoint)).compare(0, 22, L"\\\\?\\GLOBALROOT\\DEVICE\\") == 0)
        return failWith(ERROR_NOT_A_REPARSE_POINT);
    struct stat st {};
    std::string host = hostPath(mountPoint);
    // A folder mount point names its volume, also once the volume is gone (a stale mount point).
    std::string folder = host;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const PathAt at(folder);
    const bool reached = !folder.empty() && at.reached();
    if (reached && ::fstatat(at.at(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        folderMountMark(at.path(), volumeName))
        return true;
    return failWith(reached && ::fstatat(at.at(), at.name(), &st, 0) == 0 ? ERROR_NOT_A_REPARSE_POINT
                                                                          : ERROR_FILE_NOT_FOUND);
}

bool setVolumeLabelW(const std::wstring& rootPath, const std::wstring& label)
{
    if (auto fault = injectedFault("SetVolumeLabelW"))
        return failWith(*fault);
    auto records = readRecords();
    const VolumeRecord* record = findRecord(records, rootPath);
    if (!record) {
        struct stat st {};
        std::string host = hostPath(rootPath);
        return failWith(!host.empty() && ::stat(host.c_str(), &st) == 0 ? ERROR_DIR_NOT_ROOT : ERROR_PATH_NOT_FOUND);
    }
    if (!record->hasFileSystem)
        return failWith(ERROR_UNRECOGNIZED_VOLUME);
    if (label.size() > 32)
        return failWith(ERROR_LABEL_TOO_LONG);
    if (!isXmlAttributeText(toUtf8(label)))
        return failWith(ERROR_INVALID_NAME);
    if (!setVolumeAttribute(toUtf8(record->guid), "label", toUtf8(label)))
        return failWith(ERROR_WRITE_FAULT);
    return true;
}

bool getVolumeInformationW(const std::wstring& rootPath, std::wstring& label, uint32_t& serial,
                           std::wstring& fileSystem)
{
    if (auto fault = injectedFault("GetVolumeInformationW"))
        return failWith(*fault);
    auto records = readRecords();
    const VolumeRecord* record = findRecord(records, rootPath);
    if (!record)
        return failWith(ERROR_FILE_NOT_FOUND);
    if (!record->hasFileSystem)
        return failWith(ERROR_UNRECOGNIZED_VOLUME);
    label = record->label;
    serial = record->serial;
    fileSystem = record->fileSystem;
    return true;
}

bool getVolumeDiskExtents(HANDLE volume, std::vector<DiskExtent>& extents)
{
    int fd = fdFromHandle(volume);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS"))
        return failWith(*fault);
    std::string opened = realPath("/proc/self/fd/" + std::to_string(fd));
    if (opened.empty())
        return failWith(ERROR_INVALID_FUNCTION);
    std::shared_ptr<const MappedRecords> mapped = readMappedRecords();
    FolderResolver resolver(opened);
    for (size_t i = 0; i < mapped->records.size(); ++i) {
        const VolumeRecord& record = mapped->records[i];
        if (record.guid.empty() || !resolver.resolvesToTarget(mapped->folders[i]))
            continue;
        if (!record.onDisk || !record.spansRead)
            return failWith(ERROR_INVALID_FUNCTION);
        std::vector<DiskExtent> found(1);
        if (!partitionExtent(record.disk, record.offset, found.front()))
            return false;
        for (const auto& [spanDisk, spanOffset] : record.spans) {
            found.emplace_back();
            if (!partitionExtent(spanDisk, spanOffset, found.back()))
                return false;
        }
        extents = std::move(found);
        return true;
    }
    return failWith(ERROR_INVALID_FUNCTION);
}

bool listVolumeGuidPaths(std::vector<std::wstring>& names)
{
    if (auto fault = injectedFault("FindFirstVolumeW"))
        return failWith(*fault);
    names.clear();
    for (const SimVolume& volume : listSimVolumes())
        names.push_back(volume.guidPath);
    for (const std::string& element : readVolumeElements()) {
        std::string guid = volumeAttribute(element, "guid");
        if (guid.empty() || !volumeAttribute(element, "disk").empty() || volumeAttribute(element, "type") == "remote")
            continue;
        std::wstring path = L"\\\\?\\Volume" + fromUtf8(guid.front() == '{' ? guid : "{" + guid + "}") + L"\\";
        bool known = false;
        for (const std::wstring& name : names)
            known = known || upperAscii(name) == upperAscii(path);
        if (!known)
            names.push_back(path);
    }
    return true;
}

} // namespace platform
