#pragma once
// The catalogue of the change bitmaps on disk, by tracked file (volume GUID and FileId), each file's bitmaps in the
// order they were added. A bitmap is mapped only while somebody needs it: lookups load it and pin it, the idle
// scanner unloads it once it has seen no event for the idle time-out and nobody holds it. One lock, the cache lock,
// guards it all; bits are set outside it, on pinned bitmaps.
#include "hostagents/filterdriver/src/service/bitmap_file.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ebr {

class BitmapData {
public:
    GUID VolumeGuid{};
    uint64_t FileId = 0;
    uint64_t BitmapId = 0;
    std::wstring Path;
    uint64_t VerifiedTime = 0;
    std::shared_ptr<BitmapRecord> Record; // set while the bitmap is loaded
    bool Discarded = false;                // final: deleted as soon as no pin holds it
    // A change event found the bitmap unloadable: its next load marks it unreliable, as it missed that change.
    bool MissedChanges = false;
};

// bitmapCacheLock: guards the catalogue and every field of every BitmapData. It is constant-initialised, so it
// exists before any code of the program runs.
std::mutex& BitmapCacheLock();

// Starts the idle scanner (a pass every 10 seconds, on the platform clock) and fills the catalogue from the folder
// tree under the bitmap root; nothing is mapped. ShutdownBitmapManager stops the scanner and unloads every bitmap,
// pinned or not (the threads that pin have stopped by then).
void InitBitmapManager();
void ShutdownBitmapManager();

// Adds a bitmap that is not loaded; one with the same volume, FileId and BitmapId already known is logged and left.
void AddBitmap(const GUID& volumeGuid, uint64_t fileId, uint64_t bitmapId, const std::wstring& path);

// Whom a lookup serves: a change event marks the bitmaps it cannot load (they missed the change), a reader does not.
enum class PinFor { Reading, Recording };

// A pinned bitmap: its record stays mapped until the pin is given back (UnpinBitmap, without the lock).
using PinnedBitmap = std::shared_ptr<BitmapRecord>;

// The file's usable bitmaps (not discarded, loadable), each pinned, in the file's order.
std::vector<PinnedBitmap> PinBitmapsForFile(const GUID& volumeGuid, uint64_t fileId, PinFor purpose);
// The bitmap of that id, pinned, or null.
PinnedBitmap PinBitmapById(uint64_t bitmapId);
void UnpinBitmap(const PinnedBitmap& bitmap);
void UnpinBitmaps(const std::vector<PinnedBitmap>& bitmaps);

// Deletes the bitmap and reports whose it was (both zero when no bitmap has the id). A pinned one is only marked
// discarded: lookups skip it, and the idle pass after its last pin deletes it.
void DeleteBitmapById(uint64_t bitmapId, GUID& volumeGuid, uint64_t& fileId);
// The same for every bitmap of the file.
void DeleteBitmapsForFile(const GUID& volumeGuid, uint64_t fileId);

// Where CopyBitmap sends a bitmap's file: runs of at most kCopyPieceBytes bytes in order, then the end.
struct BitmapPipe {
    std::function<void(const uint8_t* bytes, uint32_t count)> push;
    std::function<void()> end;
};
constexpr uint32_t kCopyPieceBytes = 65536;
// The bitmap's whole file (header and bits) through the pipe: 0, or ERROR_NOT_FOUND (nothing pushed).
uint32_t CopyBitmap(uint64_t bitmapId, const BitmapPipe& pipe);

// The time of the driver's last verify message for the file, on each of its bitmaps; and whether every bitmap of
// the file was verified at or after a time (false for a file the catalogue does not know).
void SetVerifiedTime(const GUID& volumeGuid, uint64_t fileId, uint64_t time);
bool AreBitmapsVerifiedSince(const GUID& volumeGuid, uint64_t fileId, uint64_t time);

// One pass of the idle scanner: unloads loaded, unpinned bitmaps without an event for the idle time-out, and
// deletes discarded ones that no pin holds.
void UnloadIdleBitmaps();

// With BitmapCacheLock held only.
bool LoadBitmap(BitmapData& data);
void UnloadBitmap(BitmapData& data);
void DeleteBitmapFile(BitmapData& data);

// Every file the catalogue knows bitmaps of, as (volume GUID, FileId).
std::vector<std::pair<GUID, uint64_t>> CataloguedFiles();

// The file's bitmaps in their order (copies of the shared entries; empty when the file has none).
std::vector<std::shared_ptr<BitmapData>> BitmapsOfFile(const GUID& volumeGuid, uint64_t fileId);

// Forgets every bitmap (the catalogue as at program start), for tests.
void ClearBitmapCacheForTesting();

} // namespace ebr
