#pragma once
// One change bitmap file: a 512-byte header, then one bit per block of the tracked file (bit n is bit n mod 8 of
// byte 512 + n / 8). The file is created whole, mapped while it is in use, and its bits are set in the mapped view;
// the header says whether the file was closed cleanly, so a bitmap left in use by a process that ended is known to
// have missed changes.
#include "hostagents/platform/guid.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/rtl_bitmap.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace ebr {

static_assert(std::endian::native == std::endian::little, "the bitmap header is little-endian in memory and on disk");

constexpr uint32_t kBitmapMagic = 0x62524245; // "EBRb"
constexpr uint16_t kBitmapHeaderSize = 512;
constexpr uint16_t kOldBitmapHeaderSize = 520; // what the header record's size was once written as
constexpr uint16_t kBitmapVersion = 22;
constexpr uint16_t kOldBitmapVersion = 21;

// The header record, written whole (520 bytes) when a bitmap is created; its last 8 bytes are then the first bit
// bytes, as the bits start at 512.
struct BitmapFileHeader {
    uint32_t Magic;
    uint16_t HeaderSize;
    uint16_t Version;
    GUID VolumeGuid;
    uint64_t FileId;
    uint64_t LastTimeOpened;
    uint64_t LastTimeClosed;
    uint64_t LastTimeUpdated; // stamped by several threads at once: only through StampLastTimeUpdated
    uint32_t BlockSize;
    uint8_t ClosedClean;
    uint8_t BitmapDeleted;
    uint8_t FileSizeChanged;
    uint8_t UntrackedChanges;
    uint32_t BitmapSize;
    uint32_t Reserved1;
    uint64_t TrackedFileSize;
    uint64_t BitmapId;
    uint64_t CreationTime;
    uint8_t Reserved2[424];
};
static_assert(sizeof(BitmapFileHeader) == 520);
static_assert(offsetof(BitmapFileHeader, VolumeGuid) == 8 && offsetof(BitmapFileHeader, LastTimeUpdated) == 48 &&
              offsetof(BitmapFileHeader, BlockSize) == 56 && offsetof(BitmapFileHeader, ClosedClean) == 60 &&
              offsetof(BitmapFileHeader, BitmapSize) == 64 && offsetof(BitmapFileHeader, TrackedFileSize) == 72 &&
              offsetof(BitmapFileHeader, CreationTime) == 88 && offsetof(BitmapFileHeader, Reserved2) == 96);

// One loaded (mapped) bitmap. Destroying it unmaps the view and closes the mapping and the file; it does not touch
// the header.
struct BitmapRecord {
    uint64_t BitmapId = 0;
    std::wstring Path;
    BitmapFileHeader* Header = nullptr; // the mapped view
    platform::RTL_BITMAP Bits{};
    platform::HANDLE FileHandle = nullptr;
    platform::HANDLE MappingHandle = nullptr;
    uint32_t FileSize = 0; // low 32 bits of the file's length when mapped
    std::atomic<int32_t> UseCount{0};

    BitmapRecord() = default;
    BitmapRecord(uint64_t bitmapId, std::wstring path) : BitmapId(bitmapId), Path(std::move(path)) {}
    ~BitmapRecord();
    BitmapRecord(const BitmapRecord&) = delete;
    BitmapRecord& operator=(const BitmapRecord&) = delete;
};

// Unmaps the view and closes the mapping and the file, whichever are set.
void CloseBitmapRecord(BitmapRecord& record);

// Sets LastTimeUpdated with one atomic 64-bit store.
void StampLastTimeUpdated(BitmapFileHeader* header, uint64_t fileTime);

// Creates <root>\<volume>\<file id>\<creation time><block size>: the header and BitmapSize zero bytes of bits,
// closed cleanly; its file index is the BitmapId, given back at once. On success the bitmap is handed to the store
// (AddBitmap). A failure is logged and leaves what was made on disk.
bool CreateNewBitmap(const GUID& volumeGuid, uint64_t fileId, uint32_t bitmapSize, uint32_t blockSize,
                     uint64_t trackedFileSize, uint64_t* bitmapId);

enum MapResult : int { kBitmapMapped = 0, kBitmapMapFailed = 1, kBitmapCorrupted = 2 };
// Opens and maps the record's file whole; the record keeps what was opened, also on failure.
int MapBitmapFile(BitmapRecord& record);

// Puts a mapped file into use: marks it in use (or unreliable, when it was not closed cleanly), checks its name and
// header, upgrades a version-21 header in place. False when a check fails; the record is closed then.
bool TakeBitmapIntoUse(BitmapRecord& record);
// Marks the file closed cleanly, flushes the whole view and closes the record.
void ReleaseBitmapFile(BitmapRecord& record);

// Write the header's 512 bytes, or the whole view, to the file (not through the disk's cache).
void FlushBitmapHeader(BitmapRecord& record);
void FlushBitmap(BitmapRecord& record);

// The creation time and block size that a bitmap's name (the path's last element) holds; either output may be null.
bool ExtractFromBitmapName(const std::wstring& path, uint32_t* blockSize, uint64_t* creationTime);

} // namespace ebr
