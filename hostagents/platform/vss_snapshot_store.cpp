#include "hostagents/platform/vss_snapshot_store.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr char kDevicePrefix[] = "HarddiskVolumeShadowCopy";

std::mutex catalogMutex;

std::string catalogPath() { return platformPath("vss/snapshots.conf"); }

std::string deviceFolder(uint32_t device)
{
    return platformPath("devices/" + std::string(kDevicePrefix)) + std::to_string(device);
}

bool parseGuid(const std::string& text, GUID& id) { return clsidFromString(fromUtf8(text), id) == S_OK; }

// "snapshot=<id>|<set>|<provider>|<device>|<persistent>|<created>|<volume>": the volume last, whatever it holds.
bool parseRecord(const std::string& line, VssSnapshotRecord& record)
{
    if (line.rfind("snapshot=", 0) != 0)
        return false;
    std::vector<std::string> fields;
    size_t start = 9;
    for (int i = 0; i < 6; ++i) {
        size_t bar = line.find('|', start);
        if (bar == std::string::npos)
            return false;
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(line.substr(start));
    try {
        record.device = static_cast<uint32_t>(std::stoul(fields[3]));
        record.creationTime = std::stoll(fields[5]);
    } catch (...) {
        return false;
    }
    record.persistent = fields[4] == "1";
    record.volumeName = fromUtf8(fields[6]);
    return parseGuid(fields[0], record.snapshotId) && parseGuid(fields[1], record.snapshotSetId) &&
           parseGuid(fields[2], record.providerId) && !record.volumeName.empty();
}

std::string recordLine(const VssSnapshotRecord& record)
{
    return "snapshot=" + guidText(record.snapshotId) + "|" + guidText(record.snapshotSetId) + "|" +
           guidText(record.providerId) + "|" + std::to_string(record.device) + "|" + (record.persistent ? "1" : "0") +
           "|" + std::to_string(record.creationTime) + "|" + toUtf8(record.volumeName) + "\n";
}

std::vector<VssSnapshotRecord> readLocked()
{
    std::vector<VssSnapshotRecord> records;
    std::string text;
    if (!readWholeFile(catalogPath(), text))
        return records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        VssSnapshotRecord record;
        if (parseRecord(line, record))
            records.push_back(record);
    }
    return records;
}

bool writeLocked(const std::vector<VssSnapshotRecord>& records)
{
    std::string text;
    for (const VssSnapshotRecord& record : records)
        text += recordLine(record);
    return writeFileAtomically(catalogPath(), text, 0640) == 0;
}

// Empties a folder without leaving its file system; the folder itself stays (it may be a mount point).
bool emptyFolder(const std::string& folder)
{
    return runSystemTool({"find", folder, "-xdev", "-mindepth", "1", "-delete"});
}

} // namespace

std::wstring VssSnapshotRecord::deviceObject() const
{
    if (device == 0)
        return std::wstring();
    return L"\\\\?\\GLOBALROOT\\Device\\" + fromUtf8(kDevicePrefix) + std::to_wstring(device);
}

std::vector<VssSnapshotRecord> readVssSnapshotCatalog()
{
    std::lock_guard<std::mutex> lock(catalogMutex);
    return readLocked();
}

bool addVssSnapshotRecords(const std::vector<VssSnapshotRecord>& records)
{
    std::lock_guard<std::mutex> lock(catalogMutex);
    std::vector<VssSnapshotRecord> all = readLocked();
    all.insert(all.end(), records.begin(), records.end());
    return writeLocked(all);
}

bool removeVssSnapshotRecords(const std::vector<GUID>& snapshotIds)
{
    std::lock_guard<std::mutex> lock(catalogMutex);
    std::vector<VssSnapshotRecord> all = readLocked(), kept;
    for (const VssSnapshotRecord& record : all) {
        bool removed = false;
        for (const GUID& id : snapshotIds)
            removed = removed || id == record.snapshotId;
        if (!removed)
            kept.push_back(record);
    }
    return writeLocked(kept);
}

uint32_t nextShadowCopyDevice()
{
    uint32_t highest = 0;
    for (const VssSnapshotRecord& record : readVssSnapshotCatalog())
        highest = std::max(highest, record.device);
    if (DIR* dir = ::opendir(platformPath("devices").c_str())) {
        const std::string prefix = kDevicePrefix;
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
                name.find_first_not_of("0123456789", prefix.size()) != std::string::npos ||
                name.size() > prefix.size() + 9)
                continue;
            highest = std::max(highest, static_cast<uint32_t>(std::stoul(name.substr(prefix.size()))));
        }
        ::closedir(dir);
    }
    return highest + 1;
}

bool makeShadowCopy(const std::string& volumeFolder, uint32_t device)
{
    struct stat st {};
    if (::stat(volumeFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::string target = deviceFolder(device);
    if (makeDirectories(platformPath("devices")) != 0 || ::mkdir(target.c_str(), 0700) != 0)
        return false;
    // cp -a keeps owner, mode, times, xattrs (with the ACLs) and hard and symbolic links; reflink=auto clones the
    // data where the file system can and sparse=always keeps the holes of what it has to copy.
    if (!runSystemTool({"cp", "-a", "--reflink=auto", "--sparse=always", volumeFolder + "/.", target})) {
        removeShadowCopy(device);
        return false;
    }
    return true;
}

bool removeShadowCopy(uint32_t device)
{
    const std::string target = deviceFolder(device);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return errno == ENOENT;
    return runSystemTool({"rm", "-rf", "--one-file-system", target});
}

bool revertFromShadowCopy(uint32_t device, const std::string& volumeFolder)
{
    const std::string source = deviceFolder(device);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || ::stat(volumeFolder.c_str(), &st) != 0)
        return false;
    return emptyFolder(volumeFolder) &&
           runSystemTool({"cp", "-a", "--reflink=auto", "--sparse=always", source + "/.", volumeFolder});
}

bool isShadowCopyPath(const std::string& linuxPath)
{
    const std::string prefix = platformPath("devices/" + std::string(kDevicePrefix));
    if (linuxPath.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t end = linuxPath.find('/', prefix.size());
    std::string number =
        linuxPath.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

bool refusedAsWriteProtected(const std::string& linuxPath)
{
    if (!isShadowCopyPath(linuxPath))
        return false;
    setLastError(ERROR_WRITE_PROTECT);
    errno = EROFS;
    return true;
}

} // namespace platform
