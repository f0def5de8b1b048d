#include "hostagents/platform/vss_snapshot_store.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_identity.h"
#include "hostagents/platform/shared_file_mappings.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/volume_tree.h"
#include "hostagents/platform/volume_write_hold.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char kDevicePrefix[] = "HarddiskVolumeShadowCopy";

std::mutex catalogMutex;

std::string catalogPath() { return platformPath("vss/snapshots.conf"); }

// A change of the catalog, as one step for every process that keeps snapshots of this root (the agent, its tools
// and a second agent started on it): the read, the change and the write.
class CatalogChange {
public:
    CatalogChange() : inProcess_(catalogMutex), everyProcess_(platformPath("vss/snapshots.conf.lock")) {}
    bool held() const { return everyProcess_.held(); }
    const ExclusiveFileLock& lock() const { return everyProcess_; }

private:
    std::lock_guard<std::mutex> inProcess_;
    ExclusiveFileLock everyProcess_;
};

std::string deviceFolder(uint32_t device)
{
    return platformPath("devices/" + std::string(kDevicePrefix)) + std::to_string(device);
}

// Which process reserved a device that has no catalog line yet: vss/reserved/<N> holds its owner, written before the
// device's folder under the catalog's lock and removed when the line comes or the device goes. A start after that
// process died tells its folder (a copy killed while it was taken) from one that a living process is filling.
std::string reservedFolder() { return platformPath("vss/reserved"); }
std::string reservationNote(uint32_t device) { return reservedFolder() + "/" + std::to_string(device); }

// N of a name of the devices' folder (HarddiskVolumeShadowCopy<N>, or its byte copy <...>.raw); none for others.
std::optional<uint32_t> deviceNumberOfName(std::string name)
{
    const std::string prefix = kDevicePrefix;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".raw") == 0)
        name.resize(name.size() - 4);
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos || name.size() > prefix.size() + 9)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(name.substr(prefix.size())));
}

// The names of a folder's entries, "." and ".." left out; none when it cannot be read.
std::vector<std::string> folderNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// A device's folder as reserveShadowCopyDevices made it, or as a torn copy left it once emptied.
bool isEmptyFolder(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (struct dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            empty = false;
    ::closedir(dir);
    return empty;
}

// The partition's bytes as they are now, into the device's byte copy.
bool copyVolumeBytes(const ShadowCopyRequest& volume)
{
    if (volume.rawLength == 0)
        return true;
    int in = ::open(volume.rawSource.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(shadowCopyBytesPath(volume.device).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool copied = out >= 0 && copyByteRange(in, volume.rawOffset, volume.rawLength, out);
    int err = errno;
    ::close(in);
    if (out >= 0)
        ::close(out);
    errno = err;
    return copied;
}

// Whether a disk whose bytes were copied changed from the moment on (its image's change time; a block device's
// writers are held by the kernel's freeze or seen through the folder check).
TreeChange bytesChangeSince(const std::vector<ShadowCopyRequest>& volumes, const struct timespec& since)
{
    for (const ShadowCopyRequest& volume : volumes) {
        struct stat st {};
        if (volume.rawLength == 0)
            continue;
        if (::stat(volume.rawSource.c_str(), &st) != 0)
            return TreeChange::Unreadable;
        if (S_ISREG(st.st_mode) && (st.st_ctim.tv_sec > since.tv_sec ||
                                    (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec >= since.tv_nsec)))
            return TreeChange::Changed;
    }
    return TreeChange::Unchanged;
}

bool parseStoreGuid(const std::string& text, GUID& id) { return clsidFromString(fromUtf8(text), id) == S_OK; }

// "snapshot=<id>|<set>|<provider>|<device>|<persistent>|<created>|<owner>|<volume>": the volume last, whatever it
// holds (no Windows path holds "|"). Lines of earlier versions have no owner field.
bool parseRecord(const std::string& line, VssSnapshotRecord& record)
{
    if (line.rfind("snapshot=", 0) != 0)
        return false;
    std::vector<std::string> fields;
    size_t start = 9;
    const bool withOwner = std::count(line.begin(), line.end(), '|') >= 7;
    for (int i = 0; i < (withOwner ? 7 : 6); ++i) {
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
    record.owner = withOwner ? fields[6] : std::string();
    record.volumeName = fromUtf8(fields.back());
    return parseStoreGuid(fields[0], record.snapshotId) && parseStoreGuid(fields[1], record.snapshotSetId) &&
           parseStoreGuid(fields[2], record.providerId) && !record.volumeName.empty();
}

std::string recordLine(const VssSnapshotRecord& record)
{
    return "snapshot=" + guidText(record.snapshotId) + "|" + guidText(record.snapshotSetId) + "|" +
           guidText(record.providerId) + "|" + std::to_string(record.device) + "|" + (record.persistent ? "1" : "0") +
           "|" + std::to_string(record.creationTime) + "|" + record.owner + "|" + toUtf8(record.volumeName) + "\n";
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

bool writeLocked(const CatalogChange& change, const std::vector<VssSnapshotRecord>& records)
{
    std::string text;
    for (const VssSnapshotRecord& record : records)
        text += recordLine(record);
    return writeFileHoldingLock(change.lock(), catalogPath(), text, 0640) == 0;
}

// Volumes this process froze, each noted in vss/frozen/ while it is, so that a start after a crash thaws them.
std::string frozenFolder() { return platformPath("vss/frozen"); }

bool thaw(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool thawed = ::ioctl(fd, FITHAW, 0) == 0 || errno == EINVAL; // EINVAL: not frozen
    ::close(fd);
    return thawed;
}

// Holds every writer of a file system the kernel can freeze, for as long as it lives; does nothing where the kernel
// cannot (FUSE, no privilege).
class KernelFreeze {
public:
    explicit KernelFreeze(const std::string& folder)
    {
        static std::atomic<unsigned> serial{0};
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        note_ = frozenFolder() + "/" + currentSnapshotOwner() + "-" + std::to_string(++serial);
        // Noted before the freeze: a process that dies frozen leaves its note for the next start to thaw.
        if (makeDirectories(frozenFolder()) != 0 || writeFileAtomically(note_, folder, 0600) != 0 ||
            ::ioctl(fd, FIFREEZE, 0) != 0) {
            ::unlink(note_.c_str());
            note_.clear();
        } else {
            folder_ = folder;
        }
        ::close(fd);
    }
    ~KernelFreeze()
    {
        if (!folder_.empty() && thaw(folder_))
            ::unlink(note_.c_str());
    }
    KernelFreeze(const KernelFreeze&) = delete;
    KernelFreeze& operator=(const KernelFreeze&) = delete;

    // The kernel holds every writer of the file system, those through shared mappings too: their next write faults
    // and waits for the thaw, as the freeze wrote their pages back and took write access from them.
    bool holds() const { return !folder_.empty(); }

private:
    std::string folder_;
    std::string note_;
};

void thawWhatTheGoneLeftFrozen()
{
    DIR* dir = ::opendir(frozenFolder().c_str());
    if (!dir)
        return;
    std::vector<std::string> notes;
    while (struct dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            notes.push_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& note : notes) {
        std::string folder, path = frozenFolder() + "/" + note;
        size_t dash = note.rfind('-');
        if (dash == std::string::npos || !processIdentityIsGone(note.substr(0, dash)) || !readWholeFile(path, folder))
            continue;
        if (thaw(folder))
            ::unlink(path.c_str());
    }
}

// The moment a copy starts, in the kernel's own time stamps: the coarse clock that change times are taken from, less
// a margin for file systems that round their times down (ntfs-3g keeps 100 ns).
struct timespec copyStart()
{
    constexpr long kMarginNs = 10 * 1000 * 1000;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_nsec >= kMarginNs) {
        now.tv_nsec -= kMarginNs;
    } else {
        now.tv_sec -= 1;
        now.tv_nsec += 1000000000L - kMarginNs;
    }
    return now;
}

// Windows holds a volume's writes for at most this long; between two attempts the writers get a moment.
constexpr std::chrono::seconds kHoldWritesLimit{10};
constexpr int64_t kRetryPauseMs = 50;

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
    CatalogChange change;
    if (!change.held())
        return false;
    std::vector<VssSnapshotRecord> all = readLocked();
    all.insert(all.end(), records.begin(), records.end());
    if (!writeLocked(change, all))
        return false;
    // Their lines name the devices now.
    for (const VssSnapshotRecord& record : records)
        if (record.device != 0)
            ::unlink(reservationNote(record.device).c_str());
    return true;
}

bool removeVssSnapshotRecords(const std::vector<GUID>& snapshotIds)
{
    CatalogChange change;
    if (!change.held())
        return false;
    std::vector<VssSnapshotRecord> all = readLocked(), kept;
    for (const VssSnapshotRecord& record : all) {
        bool removed = false;
        for (const GUID& id : snapshotIds)
            removed = removed || id == record.snapshotId;
        if (!removed)
            kept.push_back(record);
    }
    return writeLocked(change, kept);
}

std::string currentSnapshotOwner() { return ownProcessIdentity(); }

std::vector<VssSnapshotRecord> removeLeftBehindSnapshots()
{
    std::vector<VssSnapshotRecord> removed;
    // Without the catalog's lock nothing is removed: another process may be adding the lines it would not see.
    if (CatalogChange change; change.held()) {
        std::vector<VssSnapshotRecord> kept;
        for (const VssSnapshotRecord& record : readLocked()) {
            // One that ends with its object and names no process outlived that object already.
            if (!record.persistent && processIdentityIsGone(record.owner) && removeShadowCopy(record.device))
                removed.push_back(record);
            else
                kept.push_back(record);
        }
        if (!removed.empty() && !writeLocked(change, kept))
            removed.clear(); // the lines stay, and the next start tries again (their devices are gone already)
    }
    thawWhatTheGoneLeftFrozen();
    return removed;
}

std::vector<AbandonedShadowCopy> removeAbandonedShadowCopies()
{
    std::vector<AbandonedShadowCopy> removed;
    // Under the catalog's lock: a device is reserved, and gets its line, under it too.
    CatalogChange change;
    if (!change.held())
        return removed;
    std::set<uint32_t> catalogued;
    for (const VssSnapshotRecord& record : readLocked())
        catalogued.insert(record.device);
    std::set<uint32_t> devices;
    for (const std::string& name : folderNames(platformPath("devices")))
        if (std::optional<uint32_t> device = deviceNumberOfName(name))
            devices.insert(*device);
    for (const std::string& name : folderNames(reservedFolder()))
        if (!name.empty() && name.size() <= 9 && name.find_first_not_of("0123456789") == std::string::npos)
            devices.insert(static_cast<uint32_t>(std::stoul(name)));
    for (uint32_t device : devices) {
        if (catalogued.count(device) != 0) {
            ::unlink(reservationNote(device).c_str()); // a line came after all
            continue;
        }
        // A folder without a note was reserved by no process of this layer that may still live: each writes its
        // note before it makes the folder, under this lock.
        std::string owner;
        if (readWholeFile(reservationNote(device), owner) && !processIdentityIsGone(owner))
            continue;
        if (removeShadowCopy(device))
            removed.push_back({device, owner});
    }
    return removed;
}

std::vector<uint32_t> reserveShadowCopyDevices(size_t count)
{
    std::vector<uint32_t> reserved;
    // Chosen and made under the catalog's lock: two processes that chose apart from it took the same number, and
    // the second one's copy failed.
    CatalogChange change;
    if (!change.held() || makeDirectories(platformPath("devices")) != 0 || makeDirectories(reservedFolder()) != 0)
        return reserved;
    uint32_t highest = 0;
    for (const VssSnapshotRecord& record : readLocked())
        highest = std::max(highest, record.device);
    for (const std::string& name : folderNames(platformPath("devices")))
        if (std::optional<uint32_t> device = deviceNumberOfName(name))
            highest = std::max(highest, *device);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t device = highest + 1 + static_cast<uint32_t>(i);
        // The owner first: a process killed between the two leaves a note without a folder, never the reverse.
        if (writeFileAtomically(reservationNote(device), currentSnapshotOwner(), 0600) != 0 ||
            ::mkdir(deviceFolder(device).c_str(), 0700) != 0) {
            ::unlink(reservationNote(device).c_str());
            for (uint32_t made : reserved)
                removeShadowCopy(made);
            return {};
        }
        reserved.push_back(device);
    }
    return reserved;
}

ShadowCopyResult makeShadowCopies(const std::vector<ShadowCopyRequest>& volumes)
{
    auto removeAll = [&volumes] {
        for (const ShadowCopyRequest& volume : volumes)
            removeShadowCopy(volume.device);
    };
    std::vector<std::string> folders;
    std::vector<MountPointSet> stops;
    for (const ShadowCopyRequest& volume : volumes) {
        struct stat st {};
        if (::stat(volume.volumeFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            holdsShadowCopies(volume.volumeFolder)) {
            removeAll();
            return ShadowCopyResult::Failed;
        }
        folders.push_back(volume.volumeFolder);
        stops.push_back(mountPointsInside(volume.volumeFolder));
    }
    // A torn copy is emptied, not removed, between attempts: its folder keeps the device number reserved.
    auto emptyAll = [&volumes] {
        for (const ShadowCopyRequest& volume : volumes) {
            ::unlink(shadowCopyBytesPath(volume.device).c_str());
            emptyVolumeTree(deviceFolder(volume.device), {});
        }
    };
    std::vector<std::string> held = folders;
    for (const ShadowCopyRequest& volume : volumes)
        if (volume.rawLength != 0)
            held.push_back(volume.rawSource);
    VolumeWriteHold hold(held);
    std::vector<std::unique_ptr<KernelFreeze>> frozen;
    std::vector<bool> kernelHeld(volumes.size(), false);
    for (size_t i = 0; i < volumes.size(); ++i) {
        if (volumes[i].freezable) {
            frozen.push_back(std::make_unique<KernelFreeze>(volumes[i].volumeFolder));
            kernelHeld[i] = frozen.back()->holds();
        }
    }
    const bool allHeld = std::all_of(kernelHeld.begin(), kernelHeld.end(), [](bool h) { return h; });
    const auto began = clock().steadyNow();
    for (;;) {
        const struct timespec start = copyStart();
        // A file mapped shared and writable when the copy starts or ends may have been written at any moment of
        // it without a change time; one mapped only in between set one at its first write (or, on a file system
        // that sets none for such writes, goes unseen: the README says which).
        SharedFileMappings mapped;
        bool mappingsRead = allHeld || mapped.read();
        bool copied = true;
        for (size_t i = 0; i < volumes.size() && copied; ++i) {
            const std::string target = deviceFolder(volumes[i].device);
            copied = isEmptyFolder(target) && copyVolumeTree(folders[i], stops[i], target) &&
                     copyVolumeBytes(volumes[i]);
        }
        mappingsRead = mappingsRead && (allHeld || mapped.read());
        TreeChange change = mappingsRead ? TreeChange::Unchanged : TreeChange::Unreadable;
        for (size_t i = 0; i < volumes.size() && change == TreeChange::Unchanged; ++i)
            change = volumeTreeChangeSince(folders[i], stops[i], start, kernelHeld[i] ? nullptr : &mapped);
        if (change == TreeChange::Unchanged)
            change = bytesChangeSince(volumes, start);
        if (copied && change == TreeChange::Unchanged)
            return ShadowCopyResult::Made;
        // A copy that failed on volumes that did not change, or that cannot be read, cannot do better a second time;
        // one that met a file going away under it is taken again like any other torn copy.
        if (change == TreeChange::Unreadable || (!copied && change == TreeChange::Unchanged)) {
            removeAll();
            return ShadowCopyResult::Failed;
        }
        if (clock().steadyNow() - began >= kHoldWritesLimit) {
            removeAll();
            return ShadowCopyResult::HoldWritesTimeout;
        }
        emptyAll();
        sleepMs(kRetryPauseMs);
    }
}

std::optional<uint32_t> shadowCopyDeviceNumber(const std::wstring& path)
{
    // Every file opened asks: the path is compared in place, without case, "\\.\" read as "\\?\". A literal, not
    // a static text: files are still opened while the process ends, after static destructors have run.
    constexpr std::wstring_view prefix = L"\\\\?\\GLOBALROOT\\DEVICE\\HARDDISKVOLUMESHADOWCOPY";
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 9)
        return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i) {
        wchar_t c = path[i] >= L'a' && path[i] <= L'z' ? static_cast<wchar_t>(path[i] - L'a' + L'A') : path[i];
        if (c != prefix[i] && !(i == 2 && c == L'.'))
            return std::nullopt;
    }
    if (path.find_first_not_of(L"0123456789", prefix.size()) != std::wstring::npos)
        return std::nullopt;
    return static_cast<uint32_t>(std::wcstoul(path.c_str() + prefix.size(), nullptr, 10));
}

std::string shadowCopyBytesPath(uint32_t device) { return deviceFolder(device) + ".raw"; }

bool removeShadowCopy(uint32_t device)
{
    if (device == 0)
        return true;
    if (::unlink(shadowCopyBytesPath(device).c_str()) != 0 && errno != ENOENT)
        return false;
    const std::string target = deviceFolder(device);
    struct stat st {};
    const bool gone = ::lstat(target.c_str(), &st) != 0 ? errno == ENOENT
                                                        : runSystemTool({"rm", "-rf", "--one-file-system", target});
    if (gone)
        ::unlink(reservationNote(device).c_str());
    return gone;
}

bool revertFromShadowCopy(uint32_t device, const std::string& volumeFolder)
{
    const std::string source = deviceFolder(device);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || ::stat(volumeFolder.c_str(), &st) != 0)
        return false;
    // The volumes mounted inside are theirs: neither emptied nor overwritten by the copy's empty mount points.
    const MountPointSet mounted = mountPointsInside(volumeFolder);
    return emptyVolumeTree(volumeFolder, mounted) && copyVolumeTree(source, {}, volumeFolder, true, mounted);
}

bool holdsShadowCopies(const std::string& volumeFolder)
{
    char folder[PATH_MAX], devices[PATH_MAX];
    if (!::realpath(volumeFolder.c_str(), folder))
        return true; // what cannot be placed is refused
    const std::string devicesPath = platformPath("devices");
    std::string resolvedDevices = ::realpath(devicesPath.c_str(), devices) ? std::string(devices) : devicesPath;
    std::string a = folder, b = resolvedDevices;
    auto inside = [](const std::string& path, const std::string& base) {
        return path == base || base == "/" ||
               (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
    };
    return inside(b, a) || inside(a, b);
}

bool isShadowCopyPath(const std::string& linuxPath)
{
    // Every file opened for writing asks: the path is compared in place. Never destroyed: threads that still
    // write files while the process ends (the log's rotation) ask after static destructors have run.
    static const std::string* const devices = new std::string("devices/" + std::string(kDevicePrefix));
    size_t from = 0;
    if (!underPlatformPath(linuxPath, devices->c_str(), &from))
        return false;
    size_t end = linuxPath.find('/', from);
    std::string number = linuxPath.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (end == std::string::npos && number.size() > 4 && number.compare(number.size() - 4, 4, ".raw") == 0)
        number.resize(number.size() - 4); // the device's byte copy
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

bool refusedAsWriteProtected(const std::string& linuxPath)
{
    waitWhileWritesHeld(linuxPath);
    if (!isShadowCopyPath(linuxPath))
        return false;
    setLastError(ERROR_WRITE_PROTECT);
    errno = EROFS;
    return true;
}

} // namespace platform
