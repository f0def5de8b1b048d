/*
 * Keeps, in memory and in the registry, which files are tracked on each volume, and deletes bitmap
 * folders that belong to none of them. InitTrackedFileList opens the key, loads it whole and then
 * starts the clean-up thread. Adding or removing a file builds a changed copy of the volume's
 * list, saves it, puts it in the map only if that worked, and wakes the thread. One mutex is
 * shared by the changes, the look-ups and the deletion of a single folder. ShutdownTrackedFileList
 * undoes the start, after which the list can be started again.
 */
#include "hostagents/filterdriver/src/service/tracked_file_list.h"

#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/overlapped_io.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <locale>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ebr {

const wchar_t* const kTrackedFileListKey =
    L"SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor\\Parameters\\TrackedFileList";

namespace {

// The longest rest between two passes when no change of the list wakes the thread: one minute.
constexpr std::chrono::milliseconds kCleanupInterval{60000};
// A value larger than this is not a list the service wrote (a million paths of maximal length would not reach it).
constexpr uint32_t kLargestValue = 256u * 1024 * 1024;

// Byte order, which only has to be consistent: it need not be the order of the GUIDs' text, as
// their first fields are multi-byte integers.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
using TrackedFileMap = std::map<GUID, std::shared_ptr<VolumeFileList>, GuidLess>;

// trackedFileListLock: the maps and every write of the values.
constinit std::mutex gListLock;
TrackedFileMap& trackedFiles()
{
    // Built at the first call, so the map does not depend on the order in which globals are
    // constructed.
    static TrackedFileMap files;
    return files;
}

// Stays open until ShutdownTrackedFileList, even after a failed load. While it is null,
// SaveTrackedFileList reports success without writing.
platform::HKEY gKey = nullptr;
// The list in the registry could not be read whole: what memory holds is part of it at best. Writing that back
// would drop the other files from the driver's list, so the list is not changed until the service starts afresh.
bool gLoadFailed = false;
// Manual-reset: set for a change of the list and for the stop request, cleared only by the
// clean-up thread before a pass.
platform::HANDLE gCleanupEvent = nullptr;
std::thread gCleanupThread;
std::atomic<bool> gCleanupStop{false};

wchar_t upper(wchar_t c)
{
    // Beyond ASCII the C.UTF-8 tables, as Windows compares names without case in the whole of Unicode.
    static const std::locale unicode = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            // The classic locale is only sure to map ASCII letters, so paths that differ in the
            // case of other letters may then count as two.
            return std::locale::classic();
        }
    }();
    // The facet belongs to the locale above, which is static so that this reference stays valid.
    static const auto& types = std::use_facet<std::ctype<wchar_t>>(unicode);
    return c < 0x80 ? static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))) : types.toupper(c);
}

// Copies the bytes out, because the layout leaves fields unaligned. The caller must have checked
// that the offset plus the size of T lies within the data.
template <typename T>
T fieldAt(const std::vector<uint8_t>& data, size_t offset)
{
    T value;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// Adds the value's bytes in the machine's own order, so the little-endian layout comes out on a
// little-endian machine only.
template <typename T>
void append(std::vector<uint8_t>& data, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    data.insert(data.end(), bytes, bytes + sizeof value);
}

// With the list's lock held.
bool isFileIdTracked(const GUID& volumeGuid, uint64_t fileId);
// With the list's lock held: every value of the key into the list; false when the enumeration failed.
bool loadValues();

void wakeCleanup()
{
    // Without a running thread there is nothing to wake: a change made before it starts is seen by
    // its first pass.
    if (gCleanupEvent != nullptr && gCleanupThread.joinable() && !gCleanupStop)
        platform::setEvent(gCleanupEvent);
}

// With the list's lock held: false for a damaged value.
bool loadValue(const std::wstring& name, const std::vector<uint8_t>& data)
{
    auto list = ParseTrackedFileListValue(name, data);
    // Filed under the GUID inside the data, not the one in the value's name; a later value with
    // the same GUID replaces the list.
    if (list)
        trackedFiles()[list->VolumeGuid] = list;
    return list != nullptr;
}

// Values of another type or name are passed over and do not fail the load. 36 characters is the
// length of a GUID's text without braces, and uuidFromString returns 0 when it parses.
bool isTaken(const std::wstring& name, uint32_t type)
{
    GUID guid{};
    return type == platform::REG_BINARY && name.size() == 36 && platform::uuidFromString(name, guid) == 0;
}

// Removes the folder and everything below it, links themselves and never what they name; true when the folder
// went. Files that cannot be deleted (a mapped bitmap) stay, and so does the folder then.
bool deleteDirectoryTree(const std::wstring& folder)
{
    platform::HANDLE search = platform::INVALID_HANDLE_VALUE;
    platform::FindData entry;
    while (NextDirectoryEntry(folder, search, entry)) {
        const std::wstring path = folder + L"\\" + entry.name;
        const bool directory = (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool link = (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // Depth first, since a folder can only be removed once it is empty. A link to a folder is
        // removed as a folder but not entered, or the files it leads to would be deleted.
        if (directory && !link)
            deleteDirectoryTree(path);
        else if (directory)
            platform::removeDirectoryW(path);
        else if (platform::deleteFileW(path))
            LogMessage(kBitmapDebug, "Deleted bitmap %s\n", path);
    }
    return platform::removeDirectoryW(folder);
}

void cleanupVolumeDirectory(const std::wstring& root, const GUID& volumeGuid)
{
    const std::wstring volumeFolder = root + L"\\" + GuidToString(volumeGuid);
    platform::HANDLE search = platform::INVALID_HANDLE_VALUE;
    platform::FindData entry;
    while (NextDirectoryEntry(volumeFolder, search, entry)) {
        // Looked at once per entry, with no lock held. Leaving before the enumeration ends means
        // closing the search here.
        if (gCleanupStop) {
            platform::findClose(search);
            return;
        }
        uint64_t fileId = 0;
        // Only folders named with 16 hex digits are taken for a file's. Others, and the ids 0 and
        // UINT64_MAX, are left alone, and the volume's folder then stays too because it is not
        // empty.
        if (!(entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) || entry.name.size() != 16 ||
            !HexNameValue(entry.name, fileId) || fileId == 0 || fileId == UINT64_MAX)
            continue;
        // The list's lock is held from the look-up to the end of the deletion: a file added meanwhile (its bitmap
        // folder made right after) waits, so its new bitmaps are never taken for a stopped file's leftovers.
        std::lock_guard<std::mutex> lock(gListLock);
        // The variant without locking: gListLock is not recursive, so IsFileIdTracked would
        // deadlock here.
        if (isFileIdTracked(volumeGuid, fileId))
            continue;
        LogMessage(kGeneralDebug, "Cleaning up directory for untracked Volume %s, FileId 0x%016I64x\n",
                   GuidToString(volumeGuid), fileId);
        const std::wstring path = volumeFolder + L"\\" + entry.name;
        // A link is removed by itself; deleteDirectoryTree would list the folder it points to.
        if (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
            platform::removeDirectoryW(path);
        else
            deleteDirectoryTree(path);
    }
    platform::removeDirectoryW(volumeFolder); // only an empty folder goes
}

void untrackedCleanupThread()
{
    const int event = platform::fdFromHandle(gCleanupEvent);
    while (!gCleanupStop) {
        // Cleared before the pass, not after it: a change that sets the event while the pass runs
        // leaves it set, so the wait below returns at once and another pass follows.
        platform::resetEvent(gCleanupEvent);
        // A stop request set the flag before the event: one that came just before the reset is seen here, and the
        // wait below never outlasts it.
        if (gCleanupStop)
            break;
        CleanupUntrackedBitmaps();
        // A wake-up and the end of the interval both lead to the next round. A failed wait ends
        // the thread, as going on would loop without a pause.
        if (platform::clock().waitReadable(&event, 1, kCleanupInterval) == platform::Clock::kWaitFailed) {
            LogMessage(kGeneralError, "Untracked bitmap clean-up thread cannot wait: %u\n", platform::getLastError());
            break;
        }
    }
}

} // namespace

bool PathLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const wchar_t x = upper(a[i]), y = upper(b[i]);
        if (x != y)
            return x < y;
    }
    // When one path is the start of the other, the shorter comes first: C:\a before C:\a.txt.
    // C:\Data and c:\DATA are neither before the other, so the map sees one key.
    return a.size() < b.size();
}

uint32_t InitTrackedFileList()
{
    platform::HKEY key = nullptr;
    // Creates the key if need be, so that a machine without it starts with an empty list and not
    // with an error.
    uint32_t error = platform::registry().createKey(platform::RegistryRoot::LocalMachine, kTrackedFileListKey);
    if (error == 0)
        error = platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, kTrackedFileListKey, 0,
                                        platform::KEY_READ | platform::KEY_SET_VALUE, &key);
    if (error != 0) {
        LogMessage(kGeneralWarn, "RegCreateKey %ls failed: %u\n", std::wstring(kTrackedFileListKey), error);
        std::lock_guard<std::mutex> lock(gListLock);
        gLoadFailed = true;
        return kErrorFunctionFailed;
    }
    // Set before the load, which enumerates the values through it.
    gKey = key;
    // The clean-up thread is started only after a whole load: with part of the list, it would take
    // the folders of tracked files for leftovers and delete them.
    if (!LoadTrackedFileList()) {
        LogMessage(kGeneralError, "The tracked file list could not be read: it is left as it is, and no file can start "
                                  "or stop being tracked until the service starts again\n");
        return kErrorFunctionFailed;
    }
    // Cleared before the thread starts, which would otherwise end at its first check.
    gCleanupStop = false;
    gCleanupEvent = platform::createEventW(true, false);
    if (gCleanupEvent == nullptr)
        return platform::getLastError();
    try {
        gCleanupThread = std::thread(untrackedCleanupThread);
    } catch (const std::system_error& failure) {
        // std::thread reports failure by an exception, whose errno becomes a Win32 code. The event
        // and the key stay open until ShutdownTrackedFileList.
        return static_cast<uint32_t>(platform::win32FromErrno(failure.code().value()));
    }
    return 0;
}

bool LoadTrackedFileList()
{
    std::lock_guard<std::mutex> lock(gListLock);
    // Lists read before a failure stay in the map: look-ups still answer from them, while changes
    // are refused.
    gLoadFailed = !loadValues();
    return !gLoadFailed;
}

namespace {

bool loadValues()
{
    std::vector<wchar_t> name(64);
    std::vector<uint8_t> data(1024);
    for (uint32_t index = 0;;) {
        // Both sizes go in as capacity and come back as length, so they are set anew for each
        // call.
        uint32_t nameLength = static_cast<uint32_t>(name.size());
        uint32_t dataSize = static_cast<uint32_t>(data.size());
        uint32_t type = 0;
        const uint32_t result =
            platform::regEnumValueW(gKey, index, name.data(), &nameLength, &type, data.data(), &dataSize);
        if (result == platform::ERROR_NO_MORE_ITEMS)
            return true;
        // The index stays, so the same value is read again with a larger buffer: one of 3000 bytes
        // makes the data grow from 1024 to 3000. The name grows once at most; a value that still
        // does not fit is skipped.
        if (result == platform::ERROR_MORE_DATA) {
            // The name's size is not reported: a name that does not fit gets the longest the registry keeps.
            if (dataSize > data.size() && dataSize <= kLargestValue)
                data.resize(dataSize);
            else if (name.size() <= platform::kMaxRegistryValueName)
                name.resize(platform::kMaxRegistryValueName + 1);
            else {
                LogMessage(kGeneralWarn, "RegEnumValue(%u): value of %u bytes ignored\n", index, dataSize);
                ++index;
            }
            continue;
        }
        if (result != 0) {
            LogMessage(kGeneralError, "RegEnumValue(%u) failed: %u\n", index, result);
            return false;
        }
        const std::wstring valueName(name.data(), std::min<size_t>(nameLength, name.size()));
        if (isTaken(valueName, type) &&
            !loadValue(valueName,
                       std::vector<uint8_t>(data.begin(), data.begin() + std::min<size_t>(dataSize, data.size()))))
            return false;
        ++index;
    }
}

} // namespace

std::shared_ptr<VolumeFileList> ParseTrackedFileListValue(const std::wstring& name, const std::vector<uint8_t>& data)
{
    LogMessage(kGeneralInfo, "Loading tracked file list for Volume %ls:\n", name);
    if (data.size() < kTrackedFileListHeaderSize) {
        LogMessage(kGeneralWarn, "Tracked file list value %ls is too short (%u bytes)\n", name,
                   static_cast<uint32_t>(data.size()));
        return nullptr;
    }
    auto list = std::make_shared<VolumeFileList>();
    list->VolumeGuid = fieldAt<GUID>(data, 2);
    const uint32_t count = fieldAt<uint32_t>(data, 18);
    uint64_t at = kTrackedFileListHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const char* damage = nullptr;
        uint16_t nameLength = 0;
        // The fixed part must fit before NameLength, 12 bytes into the entry, can be read. The
        // 64-bit sum cannot wrap, as the position has passed this check before a 32-bit offset is
        // added to it.
        if (at + kTrackedFileEntryHeaderSize > data.size())
            damage = "runs past the data";
        else if ((nameLength = fieldAt<uint16_t>(data, at + 12)) % 2 != 0)
            damage = "has an odd NameLength";
        else if (at + kTrackedFileEntryHeaderSize + nameLength > data.size())
            damage = "runs past the data";
        if (damage) {
            LogMessage(kGeneralWarn, "Tracked file list value %ls: entry %u of %u %s\n", name, i, count, damage);
            return nullptr;
        }
        const uint64_t fileId = fieldAt<uint64_t>(data, at + 4);
        const std::wstring path = platform::fromUtf16Le(data.data() + at + kTrackedFileEntryHeaderSize, nameLength);
        // A path listed twice, in whatever case, keeps one entry, with the last FileId.
        list->Files[path] = fileId;
        LogMessage(kGeneralInfo, "   FileId 0x%016I64x: %ls\n", fileId, path);
        // Offsets count from the start of the entry. One other than 0 is followed, and the checks
        // at the top catch it if it leads out of the data; in the last entry it has no effect.
        const uint32_t next = fieldAt<uint32_t>(data, at);
        if (next == 0 && i + 1 < count) {
            LogMessage(kGeneralWarn, "Tracked file list value %ls: entry %u of %u is marked the last one\n", name, i,
                       count);
            return nullptr;
        }
        at += next;
    }
    return list;
}

std::vector<uint8_t> TrackedFileListValue(const VolumeFileList& list)
{
    std::vector<uint8_t> value;
    append(value, kTrackedFileListSignature);
    append(value, list.VolumeGuid);
    append(value, static_cast<uint32_t>(list.Files.size()));
    size_t left = list.Files.size();
    for (const auto& [path, fileId] : list.Files) {
        std::vector<uint8_t> name = platform::toUtf16Le(path);
        name.resize(std::min<size_t>(name.size(), 0xFFFE)); // NameLength is 16 bits; paths are far shorter
        const uint16_t nameLength = static_cast<uint16_t>(name.size());
        // The offset to the next entry, 0 in the last. C:\a takes 8 bytes of UTF-16, so its entry
        // gets 14 + 8 = 22 when another follows. Alone in the list it gets 0, and the whole value
        // is 22 + 22 = 44 bytes long.
        append(value, static_cast<uint32_t>(--left == 0 ? 0 : kTrackedFileEntryHeaderSize + nameLength));
        append(value, fileId);
        append(value, nameLength);
        value.insert(value.end(), name.begin(), name.end());
    }
    return value;
}

uint32_t SaveTrackedFileList(const VolumeFileList& list)
{
    if (gKey == nullptr)
        return 0;
    const std::wstring name = GuidToString(list.VolumeGuid);
    if (list.Files.empty()) {
        // A value that is not there already holds the empty list.
        const uint32_t result = platform::regDeleteValueW(gKey, name);
        if (result == platform::ERROR_FILE_NOT_FOUND)
            return 0;
        if (result != 0)
            LogMessage(kGeneralWarn, "RegDeleteValue(%ls) failed: %u\n", name, result);
        return result;
    }
    const std::vector<uint8_t> value = TrackedFileListValue(list);
    const uint32_t result =
        platform::regSetValueExW(gKey, name, platform::REG_BINARY, value.data(), static_cast<uint32_t>(value.size()));
    if (result != 0)
        LogMessage(kGeneralWarn, "RegSetValueEx(%ls) failed: %u\n", name, result);
    return result;
}

uint32_t AddTrackedFile(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, bool& changed)
{
    changed = false;
    std::lock_guard<std::mutex> lock(gListLock);
    if (gLoadFailed)
        return kErrorFunctionFailed;
    auto found = trackedFiles().find(volumeGuid);
    auto updated = std::make_shared<VolumeFileList>();
    // Works on a copy, so that a failed save leaves the map's list untouched.
    if (found != trackedFiles().end())
        *updated = *found->second;
    updated->VolumeGuid = volumeGuid;
    // try_emplace leaves a listed path alone, whatever its case. The same FileId then needs no
    // write; another one replaces the old below, under the spelling already stored.
    auto [entry, added] = updated->Files.try_emplace(path, fileId);
    if (!added && entry->second == fileId)
        return 0;
    entry->second = fileId;
    if (const uint32_t saved = SaveTrackedFileList(*updated))
        return saved;
    trackedFiles()[volumeGuid] = std::move(updated);
    LogMessage(kGeneralInfo, "Started tracking %s, Volume %s, FileId 0x%016I64x\n", path, GuidToString(volumeGuid),
               fileId);
    wakeCleanup();
    changed = true;
    return 0;
}

uint32_t RemoveTrackedFile(const std::wstring& path, const GUID& volumeGuid)
{
    std::lock_guard<std::mutex> lock(gListLock);
    if (gLoadFailed)
        return kErrorFunctionFailed;
    auto found = trackedFiles().find(volumeGuid);
    if (found == trackedFiles().end())
        return 0;
    auto updated = std::make_shared<VolumeFileList>(*found->second);
    if (updated->Files.erase(path) == 0)
        return 0;
    if (const uint32_t saved = SaveTrackedFileList(*updated))
        return saved;
    // The save has deleted the registry value of an emptied list, so the volume leaves the map as
    // well.
    if (updated->Files.empty())
        trackedFiles().erase(found);
    else
        found->second = std::move(updated);
    // The file's bitmap folder now counts as a leftover, and the pass woken here may delete it
    // once this call has released the lock.
    wakeCleanup();
    return 0;
}

bool TrackedFileListLoadFailed()
{
    std::lock_guard<std::mutex> lock(gListLock);
    return gLoadFailed;
}

bool IsFileIdTracked(const GUID& volumeGuid, uint64_t fileId)
{
    std::lock_guard<std::mutex> lock(gListLock);
    return isFileIdTracked(volumeGuid, fileId);
}

namespace {

// The list is keyed by path, so finding an id takes a walk through the volume's files.
bool isFileIdTracked(const GUID& volumeGuid, uint64_t fileId)
{
    auto found = trackedFiles().find(volumeGuid);
    if (found == trackedFiles().end())
        return false;
    for (const auto& [path, id] : found->second->Files)
        if (id == fileId)
            return true;
    return false;
}

} // namespace

bool FindTrackedFile(const std::wstring& path, GUID& volumeGuid, uint64_t& fileId)
{
    std::lock_guard<std::mutex> lock(gListLock);
    // Volumes are tried in GUID byte order, and the first that holds the path with a FileId other
    // than 0 wins. Without a match volumeGuid is left as the caller set it.
    for (const auto& [guid, list] : trackedFiles()) {
        auto found = list->Files.find(path);
        if (found != list->Files.end() && found->second != 0) {
            volumeGuid = guid;
            fileId = found->second;
            return true;
        }
    }
    fileId = 0;
    return false;
}

std::vector<TrackedFile> ListTrackedFiles()
{
    std::vector<TrackedFile> files;
    std::lock_guard<std::mutex> lock(gListLock);
    for (const auto& [guid, list] : trackedFiles())
        for (const auto& [path, fileId] : list->Files)
            files.push_back({path, guid, fileId});
    return files;
}

void CleanupUntrackedBitmaps()
{
    const std::wstring& root = GetCbtRoot();
    if (root.empty())
        return;
    std::vector<GUID> volumes;
    ListCbtVolumes(root, volumes);
    // The volumes were gathered beforehand, so removing a volume's folder does not disturb their
    // enumeration.
    for (const GUID& volumeGuid : volumes) {
        if (gCleanupStop)
            return;
        cleanupVolumeDirectory(root, volumeGuid);
    }
}

void ShutdownTrackedFileList()
{
    // The thread is joined before its event is closed, as it waits on that event's descriptor. The
    // flag goes up before the event, so the woken thread finds it set.
    if (gCleanupThread.joinable()) {
        gCleanupStop = true;
        platform::setEvent(gCleanupEvent);
        // The pass looks at the stop flag between folders, so the join comes within a folder's deletion.
        gCleanupThread.join();
    }
    if (gCleanupEvent != nullptr) {
        platform::closeHandle(gCleanupEvent);
        gCleanupEvent = nullptr;
    }
    if (gKey != nullptr) {
        platform::regCloseKey(gKey);
        gKey = nullptr;
    }
    trackedFiles().clear();
    // Lowered again, so that a later CleanupUntrackedBitmaps is not cut short.
    gCleanupStop = false;
    std::lock_guard<std::mutex> lock(gListLock);
    gLoadFailed = false;
}

} // namespace ebr
