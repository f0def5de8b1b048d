/*
 * Keeps the catalogue of known bitmaps, grouped by volume and file, and loads their files only
 * when someone pins them. One mutex guards the catalogue and the state of its entries; a use count
 * on each loaded record lets callers work on the mapped bits after the lock is dropped. A
 * background thread unloads bitmaps that have been idle too long and deletes discarded ones once
 * nobody has them pinned. Each pin must be matched by one unpin, and pins must be gone before
 * shutdown, which unloads everything.
 */
#include "hostagents/filterdriver/src/service/bitmap_store.h"

#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/overlapped_io.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace ebr {

namespace {

// Keys in the order of the GUID's 16 bytes as unsigned bytes (memory order), then the FileId.
struct BitmapKey {
    GUID volumeGuid;
    uint64_t fileId;

    // Comparing raw bytes is not the numeric order of the GUID's fields: a first field of 0x100 is
    // stored as 00 01 00 00 and sorts before 0x1, stored as 01 00 00 00. The map needs only a
    // consistent order, and the files of one volume stay next to each other.
    bool operator<(const BitmapKey& other) const
    {
        int order = std::memcmp(&volumeGuid, &other.volumeGuid, sizeof(GUID));
        return order != 0 ? order < 0 : fileId < other.fileId;
    }
};

using BitmapList = std::vector<std::shared_ptr<BitmapData>>;
using BitmapCache = std::map<BitmapKey, BitmapList>;

// Not recursive. The functions that look up the catalogue take it themselves, while LoadBitmap,
// UnloadBitmap and DeleteBitmapFile do not and are called here with it held. constinit makes it
// ready before any dynamic initialisation runs.
constinit std::mutex gBitmapCacheLock;

// Built on first use; callers hold gBitmapCacheLock for as long as they use the reference.
BitmapCache& bitmapCache()
{
    static BitmapCache cache;
    return cache;
}

// A bitmap can stay loaded about this much longer than its idle timeout, as it is looked at only
// once per scan.
constexpr std::chrono::milliseconds kIdleScanInterval{10000};
// FILETIME counts in units of 100 nanoseconds.
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

// The idle scanner: its stop event (manual reset) and its thread.
platform::HANDLE gScannerStop = nullptr;
std::thread gScanner;

// Call with the cache lock held. Pins are added only under that lock, so a count of 0 stays 0
// until it is released; a count above 0 may drop at any moment, as unpinning takes no lock.
bool isPinned(const BitmapData& data) { return data.Record && data.Record->UseCount.load() > 0; }

// The bitmap must be loaded and the cache lock held. The returned pointer keeps the record object
// alive, but it is the count that keeps its view mapped.
PinnedBitmap pin(BitmapData& data)
{
    data.Record->UseCount.fetch_add(1);
    return data.Record;
}

// Deletes the bitmap's file and takes it out of its list; true when the list is empty then.
bool deleteFromList(BitmapList& list, BitmapList::iterator at)
{
    // The file goes first, while the entry still exists; after the erase neither the iterator nor
    // a reference to its data may be used.
    DeleteBitmapFile(**at);
    list.erase(at);
    return list.empty();
}

// Runs on its own thread until the stop event is set. Each wait that times out leads to one scan.
void bitmapIdleScanner()
{
    const int stop = platform::fdFromHandle(gScannerStop);
    for (;;) {
        int woken = platform::clock().waitReadable(&stop, 1, kIdleScanInterval);
        if (woken == platform::Clock::kWaitFailed) {
            // Waiting again at once would spin: the scanner ends, and bitmaps stay loaded until the service stops.
            SystemError error;
            LogMessage(kBitmapError, "Bitmap idle scanner thread cannot wait: %hs\n", error);
            return;
        }
        // 0 is the index of the stop event, the one handle waited on; the remaining result is a
        // timeout.
        if (woken == 0)
            break;
        UnloadIdleBitmaps();
    }
    LogMessage(kBitmapDebug, "Bitmap idle scanner thread exiting...\n");
}

// The bitmaps of one FileId folder, in the order the listing gives them.
void addBitmapsOfFolder(const GUID& volumeGuid, uint64_t fileId, const std::wstring& folder)
{
    // NextDirectoryEntry carries the search from call to call in this handle, which has to start
    // out invalid.
    platform::HANDLE search = platform::INVALID_HANDLE_VALUE;
    platform::FindData entry;
    while (NextDirectoryEntry(folder, search, entry)) {
        const std::wstring path = folder + L"\\" + entry.name;
        uint64_t bitmapId = 0;
        // An entry whose file id cannot be read is passed over, as it could not be found by
        // BitmapId later.
        if (GetFileIdAndSize(path, &bitmapId, nullptr) != 0)
            continue;
        LogMessage(kBitmapDebug, "Adding bitmap FileName %s, BitmapId 0x%016I64x to cache\n", path, bitmapId);
        // AddBitmap takes the cache lock itself, so this walk must run without holding it.
        AddBitmap(volumeGuid, fileId, bitmapId, path);
    }
}

// Rebuilds the catalogue from names and file ids alone; no bitmap is mapped until it is pinned. A
// folder counts as a FileId only if its name is 16 hex digits and neither all zeros nor all ones:
// "00000000000004d2" is FileId 1234.
void fillCacheFromFolders()
{
    const std::wstring& root = GetCbtRoot();
    std::vector<GUID> volumes;
    ListCbtVolumes(root, volumes);
    for (const GUID& volumeGuid : volumes) {
        const std::wstring volumeFolder = root + L"\\" + GuidToString(volumeGuid);
        platform::HANDLE search = platform::INVALID_HANDLE_VALUE;
        platform::FindData entry;
        while (NextDirectoryEntry(volumeFolder, search, entry)) {
            uint64_t fileId = 0;
            if (!(entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) || entry.name.size() != 16 ||
                !HexNameValue(entry.name, fileId) || fileId == 0 || fileId == UINT64_MAX)
                continue;
            addBitmapsOfFolder(volumeGuid, fileId, volumeFolder + L"\\" + entry.name);
        }
    }
}

} // namespace

std::mutex& BitmapCacheLock() { return gBitmapCacheLock; }

void InitBitmapManager()
{
    LogMessage(kBitmapInfo, "Starting bitmap idle scanner thread\n");
    // Must exist before the thread starts, because the thread reads this handle as its first step.
    gScannerStop = platform::createEventW(true, false);
    gScanner = std::thread(bitmapIdleScanner);
    LogMessage(kBitmapInfo, "InitBitmapManager: initializing cache\n");
    // The scanner is already running by now. That does no harm to the catalogue, since each bitmap
    // is added under the lock.
    fillCacheFromFolders();
}

// The scanner is stopped and joined before the cache lock is taken: a scan needs the same lock, so
// joining while holding it could wait for ever.
void ShutdownBitmapManager()
{
    if (gScanner.joinable()) {
        platform::setEvent(gScannerStop);
        gScanner.join();
    }
    // Closed only after the join, as the thread waits on this event.
    if (gScannerStop) {
        platform::closeHandle(gScannerStop);
        gScannerStop = nullptr;
    }
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    // Use counts are not looked at here, so users of a bitmap must be done with it. The entries
    // stay in the catalogue; only their files are released and marked as closed cleanly.
    for (auto& [key, list] : bitmapCache())
        for (auto& data : list)
            UnloadBitmap(*data);
}

// Adds an unloaded entry and does not touch the file. If the BitmapId is already listed for this
// file, the first entry is kept and the new path is ignored.
void AddBitmap(const GUID& volumeGuid, uint64_t fileId, uint64_t bitmapId, const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    auto& bitmaps = bitmapCache()[BitmapKey{volumeGuid, fileId}];
    for (const auto& known : bitmaps) {
        if (known->BitmapId == bitmapId) {
            LogMessage(kBitmapError,
                       "Bitmap for Volume %s, FileId 0x%016I64x, BitmapId 0x%016I64x is already in the cache\n",
                       GuidToString(volumeGuid), fileId, bitmapId);
            return;
        }
    }
    auto data = std::make_shared<BitmapData>();
    data->VolumeGuid = volumeGuid;
    data->FileId = fileId;
    data->BitmapId = bitmapId;
    data->Path = path;
    bitmaps.push_back(std::move(data));
}

// Call with the cache lock held. data.Record is set only when every step has worked; on failure
// the local record closes whatever it had opened. A corrupted file is also marked Discarded, so
// later pins skip it and the scanner deletes it, whereas other failures are tried again at the
// next pin.
bool LoadBitmap(BitmapData& data)
{
    if (data.Record)
        return true;
    auto record = std::make_shared<BitmapRecord>(data.BitmapId, data.Path);
    const int mapped = MapBitmapFile(*record);
    if (mapped == kBitmapCorrupted)
        data.Discarded = true;
    if (mapped != kBitmapMapped || !TakeBitmapIntoUse(*record))
        return false;
    // Changes that came in while the bitmap could not be loaded are not in its bits. The mark goes
    // into the file's header before the flag in memory is dropped.
    if (data.MissedChanges) {
        record->Header->UntrackedChanges = 1;
        FlushBitmapHeader(*record);
        LogMessage(kBitmapWarn,
                   "Marking BitmapId 0x%016I64x for Volume %s, FileId 0x%016I64x unreliable because changes arrived "
                   "while it could not be loaded\n",
                   data.BitmapId, GuidToString(data.VolumeGuid), data.FileId);
        data.MissedChanges = false;
    }
    data.Record = std::move(record);
    return true;
}

// Call with the cache lock held. It does not check the use count: afterwards Header is null for
// anyone who still holds the record, so callers must know that it is unpinned. An entry that is
// not loaded is left alone.
void UnloadBitmap(BitmapData& data)
{
    if (!data.Record)
        return;
    ReleaseBitmapFile(*data.Record);
    data.Record.reset();
    LogMessage(kBitmapDebug, "Cleanly unloaded BitmapId 0x%016I64x for Volume %s, FileId 0x%016I64x\n", data.BitmapId,
               GuidToString(data.VolumeGuid), data.FileId);
}

void DeleteBitmapFile(BitmapData& data)
{
    // A loaded file is open without delete sharing, so it has to be released before it can be
    // deleted. A file or folder that has already gone counts as deleted.
    UnloadBitmap(data);
    if (platform::deleteFileW(data.Path) || platform::getLastError() == platform::ERROR_FILE_NOT_FOUND ||
        platform::getLastError() == platform::ERROR_PATH_NOT_FOUND) {
        LogMessage(kBitmapDebug, "Deleted bitmap %s\n", data.Path);
        return;
    }
    SystemError error;
    LogMessage(kBitmapError, "Failed to delete bitmap %s: %hs\n", data.Path, error);
}

// Loads and pins each bitmap of the file that is not discarded; the caller hands the result to
// UnpinBitmaps. One that will not load is left out. If the caller wanted to record changes, the
// entry remembers that it missed some, unless the load has just found it corrupted.
std::vector<PinnedBitmap> PinBitmapsForFile(const GUID& volumeGuid, uint64_t fileId, PinFor purpose)
{
    std::vector<PinnedBitmap> pinned;
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    auto entry = bitmapCache().find(BitmapKey{volumeGuid, fileId});
    if (entry == bitmapCache().end())
        return pinned;
    for (auto& data : entry->second) {
        if (data->Discarded)
            continue;
        if (LoadBitmap(*data))
            pinned.push_back(pin(*data));
        else if (purpose == PinFor::Recording && !data->Discarded)
            data->MissedChanges = true;
    }
    return pinned;
}

// The catalogue is keyed by file, so an id has to be searched for list by list. Null means
// unknown, discarded or not loadable; a pointer that is not null needs one UnpinBitmap.
PinnedBitmap PinBitmapById(uint64_t bitmapId)
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    for (auto& [key, list] : bitmapCache()) {
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& data) { return data->BitmapId == bitmapId; });
        if (found == list.end())
            continue;
        BitmapData& data = **found;
        return !data.Discarded && LoadBitmap(data) ? pin(data) : nullptr;
    }
    return nullptr;
}

// Takes no lock and unloads nothing: the bitmap stays mapped until a later scan finds it idle.
void UnpinBitmap(const PinnedBitmap& bitmap) { bitmap->UseCount.fetch_sub(1); }

void UnpinBitmaps(const std::vector<PinnedBitmap>& bitmaps)
{
    for (const PinnedBitmap& bitmap : bitmaps)
        UnpinBitmap(bitmap);
}

// Both outputs are zero when the id is unknown. A bitmap that is pinned is only marked, so that
// new pins skip it, and the idle scan deletes it once its last pin is gone.
void DeleteBitmapById(uint64_t bitmapId, GUID& volumeGuid, uint64_t& fileId)
{
    volumeGuid = GUID{};
    fileId = 0;
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    for (auto entry = bitmapCache().begin(); entry != bitmapCache().end(); ++entry) {
        BitmapList& list = entry->second;
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& data) { return data->BitmapId == bitmapId; });
        if (found == list.end())
            continue;
        BitmapData& data = **found;
        volumeGuid = data.VolumeGuid;
        fileId = data.FileId;
        data.Discarded = true;
        // Deleting frees the entry's data, which is why the outputs were filled in beforehand. The
        // search ends here, as the map iterator may have been erased.
        if (!isPinned(data) && deleteFromList(list, found))
            bitmapCache().erase(entry);
        return;
    }
}

// Marks all of the file's bitmaps as discarded but deletes only the unpinned ones; the others keep
// the entry alive until the idle scan removes them.
void DeleteBitmapsForFile(const GUID& volumeGuid, uint64_t fileId)
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    auto entry = bitmapCache().find(BitmapKey{volumeGuid, fileId});
    if (entry == bitmapCache().end())
        return;
    BitmapList& list = entry->second;
    for (auto at = list.begin(); at != list.end();) {
        (*at)->Discarded = true;
        if (isPinned(**at)) {
            ++at;
            continue;
        }
        DeleteBitmapFile(**at);
        at = list.erase(at);
    }
    if (list.empty())
        bitmapCache().erase(entry);
}

// The cache lock is held only while pinning, so a slow pipe does not hold up other threads; the
// pin keeps the view mapped meanwhile. Bits set during the copy may or may not be in it, depending
// on whether their byte has been read yet.
uint32_t CopyBitmap(uint64_t bitmapId, const BitmapPipe& pipe)
{
    LogMessage(kBitmapDebug, "CopyBitmap invoked: BitmapId 0x%016I64x\n", bitmapId);
    PinnedBitmap bitmap = PinBitmapById(bitmapId);
    if (!bitmap) {
        LogMessage(kBitmapError, "Failed to find BitmapId 0x%016I64x to copy\n", bitmapId);
        return platform::ERROR_NOT_FOUND;
    }
    const BitmapFileHeader* header = bitmap->Header;
    // Loading checked that header and bits lie within the mapped file; never read past it all the same.
    const uint32_t total = std::min<uint32_t>(header->HeaderSize + header->BitmapSize, bitmap->FileSize);
    // Writers set bits and stamp the header meanwhile: each piece is read byte by byte as the atomics they are into
    // a buffer of its own, so that a copy never reads a byte while a write changes it.
    std::vector<uint8_t> piece(std::min(total, kCopyPieceBytes));
    auto* view = reinterpret_cast<uint8_t*>(bitmap->Header);
    for (uint32_t offset = 0; offset < total;) {
        const uint32_t count = std::min(total - offset, kCopyPieceBytes);
        for (uint32_t i = 0; i < count; ++i)
            piece[i] = std::atomic_ref<uint8_t>(view[offset + i]).load(std::memory_order_relaxed);
        pipe.push(piece.data(), count);
        offset += count;
    }
    pipe.end();
    LogMessage(kBitmapInfo, "Copied BitmapId 0x%016I64x, %u bytes, Volume %s, FileId 0x%016I64x\n", bitmapId, total,
               GuidToString(header->VolumeGuid), header->FileId);
    // Comes after the log line, which still reads the header: once unpinned, the view may be
    // unmapped by the scanner.
    UnpinBitmap(bitmap);
    return 0;
}

// Sets the time on every bitmap of the file, loaded or not. It lives in memory only, and a file
// without bitmaps is ignored.
void SetVerifiedTime(const GUID& volumeGuid, uint64_t fileId, uint64_t time)
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    auto entry = bitmapCache().find(BitmapKey{volumeGuid, fileId});
    if (entry == bitmapCache().end())
        return;
    for (auto& data : entry->second)
        data->VerifiedTime = time;
}

// True only if each bitmap of the file was verified at or after the given time, so one added since
// then makes it false. A file without an entry also gives false.
bool AreBitmapsVerifiedSince(const GUID& volumeGuid, uint64_t fileId, uint64_t time)
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    auto entry = bitmapCache().find(BitmapKey{volumeGuid, fileId});
    if (entry == bitmapCache().end())
        return false;
    return std::all_of(entry->second.begin(), entry->second.end(),
                       [&](const auto& data) { return data->VerifiedTime >= time; });
}

void UnloadIdleBitmaps()
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    // Bitmaps last stamped at or before this time are idle: a timeout of 60 seconds puts it
    // 600,000,000 units before now.
    const uint64_t threshold =
        platform::getSystemTimeAsFileTime() - static_cast<uint64_t>(BitmapIdleTimeout()) * kFileTimeUnitsPerSecond;
    for (auto entry = bitmapCache().begin(); entry != bitmapCache().end();) {
        BitmapList& list = entry->second;
        for (auto at = list.begin(); at != list.end();) {
            BitmapData& data = **at;
            // The count cannot rise while the lock is held, so a bitmap seen here as unpinned can
            // be unmapped. Loading after a clean close stamps the time, which gives a newly loaded
            // bitmap its full timeout.
            if (data.Record && data.Record->UseCount.load() == 0 &&
                std::atomic_ref<uint64_t>(data.Record->Header->LastTimeUpdated).load() <= threshold) {
                LogMessage(kBitmapDebug, "Unloading idle bitmap: Volume %s, FileId 0x%016I64x, BitmapId 0x%016I64x\n",
                           GuidToString(data.VolumeGuid), data.FileId, data.BitmapId);
                UnloadBitmap(data);
            }
            // Tested separately from idleness: a discarded bitmap is deleted as soon as it is
            // unpinned, even if it was updated a moment ago or was never loaded.
            if (!isPinned(data) && data.Discarded) {
                DeleteBitmapFile(data);
                at = list.erase(at);
            } else {
                ++at;
            }
        }
        // Both forms give the next entry; an entry whose list has become empty is removed on the
        // way.
        entry = list.empty() ? bitmapCache().erase(entry) : std::next(entry);
    }
}

// A snapshot with one pair per file, however many bitmaps it has, in the map's key order. Files
// may come and go once the lock is released.
std::vector<std::pair<GUID, uint64_t>> CataloguedFiles()
{
    std::vector<std::pair<GUID, uint64_t>> files;
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    for (const auto& entry : bitmapCache())
        files.emplace_back(entry.first.volumeGuid, entry.first.fileId);
    return files;
}

// Copies the list of pointers, so the entries outlive their removal from the catalogue. They are
// still the catalogue's own objects, whose fields other threads change under the cache lock.
std::vector<std::shared_ptr<BitmapData>> BitmapsOfFile(const GUID& volumeGuid, uint64_t fileId)
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    auto it = bitmapCache().find(BitmapKey{volumeGuid, fileId});
    return it == bitmapCache().end() ? std::vector<std::shared_ptr<BitmapData>>() : it->second;
}

// Drops the entries without UnloadBitmap. A loaded record that nobody else holds is closed by its
// destructor with ClosedClean still 0, so the next load of that file marks it as having untracked
// changes.
void ClearBitmapCacheForTesting()
{
    std::lock_guard<std::mutex> lock(gBitmapCacheLock);
    bitmapCache().clear();
}

} // namespace ebr
