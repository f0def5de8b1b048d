#pragma once
// A VHDX virtual disk file opened for reading: its headers, region table, metadata (block size, virtual size,
// logical sector size, parent locator) and block allocation table.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>
#include <vector>

// Results of opening and of the offset translations.
constexpr int kVhdxSuccess = 0;
constexpr int kVhdxError = 1;           // the file cannot be opened or read, or is no valid VHDX
constexpr int kVhdxNotSupported = 2;    // a VHDX this reader cannot interpret (log to replay, unknown version)
constexpr int kVhdxBlockNotPresent = 3; // no block entry holds the offset

// Payload block entry states of the table.
constexpr uint64_t kVhdxPayloadFullyPresent = 6;
constexpr uint64_t kVhdxPayloadPartiallyPresent = 7;
// A sector bitmap entry whose bitmap block is in the file.
constexpr uint64_t kVhdxSectorBitmapPresent = 6;

// Answers of Vhdx::findOffset.
enum class VhdxOffsetLookup {
    Found,      // the file offset holds the byte
    NotPresent, // the file holds no data for it (a differencing disk's parent may)
    Zero,       // the byte reads as zero
    Failed,     // the table cannot say (a damaged entry, an offset past the table, an unreadable bitmap)
};

class Vhdx {
public:
    explicit Vhdx(std::wstring path);
    ~Vhdx();
    Vhdx(const Vhdx&) = delete;
    Vhdx& operator=(const Vhdx&) = delete;

    // Mode 0 reads, mode 1 reads and writes. Closes an earlier handle first. On success the headers, region
    // table, metadata and block allocation table are loaded; on failure openResult() tells why. A file whose log
    // still has to be replayed is refused in both modes (kVhdxNotSupported): its table may be stale, and writing
    // past it would lose what the log holds. Writes never go through the log, so they never leave one behind.
    bool open(int mode);
    int openResult() const { return openResult_; }
    void close();

    const std::wstring& path() const { return path_; }
    uint64_t virtualSize() const { return virtualSize_; }
    uint32_t blockSize() const { return blockSize_; }
    uint32_t logicalSectorSize() const { return logicalSectorSize_; }
    bool hasParent() const { return hasParent_; }
    // The parent file the locator names when it exists (relative path first, then the absolute one); empty for
    // a base disk or a parent that cannot be found.
    std::wstring getParentPath() const { return parentPath_; }

    // Payload blocks of the virtual disk, rounded up.
    uint64_t blockCount() const { return virtualSize_ / blockSize_ + (virtualSize_ % blockSize_ != 0); }
    // Payload entries that precede each sector bitmap entry of the table.
    uint64_t chunkRatio() const { return chunkRatio_; }
    // Payload blocks that have an entry in the table, at most blockCount(): the disk may announce far more blocks
    // than its table holds, and only the table's entries can say where data lies.
    uint64_t blocksInTable() const;
    // The table entry of payload block `block`; false when the table has none.
    bool payloadEntry(uint64_t block, uint64_t& entry) const;
    // The sector bitmap entry of chunk `chunk` (the chunkRatio() payload blocks from chunk * chunkRatio()); false
    // when the table has none.
    bool sectorBitmapEntry(uint64_t chunk, uint64_t& entry) const;
    // Positioned read of `size` bytes of the file.
    bool readAt(uint64_t offset, uint64_t size, std::vector<uint8_t>& out);
    // Positioned write of the whole buffer (mode 1 only); false with the last error set.
    bool writeAt(uint64_t offset, const uint8_t* data, uint64_t size);
    // Flushes the file's buffers to its storage.
    bool flush();
    // The file's length in bytes.
    bool fileSize(uint64_t& size);
    // Replaces payload block `block`'s table entry, in the table held here and in the file, and flushes.
    bool setPayloadEntry(uint64_t block, uint64_t entry);

    // Where the byte at a virtual offset lies in this file. `fileOffset` is 0 unless the answer is Found. A
    // partially present block answers by the bit of the offset's sector in its chunk's sector bitmap; entry states
    // the format leaves undefined (4 and 5) fail.
    VhdxOffsetLookup findOffset(uint64_t virtualOffset, uint64_t& fileOffset);
    // Positioned read and write of exactly `length` bytes in one call; a short transfer fails with a warning.
    // save (mode 1 only) flushes the file's buffers after the write and fails when that fails.
    bool load(uint64_t offset, uint8_t* buffer, uint32_t length);
    bool save(uint64_t offset, const uint8_t* buffer, uint32_t length);

private:
    int openFile(int mode);
    int loadHeader();
    int loadRegions();
    int loadMetadata();
    void resolveParent(const std::wstring& relativePath, const std::wstring& absolutePath);

    std::wstring path_;
    platform::HANDLE handle_;
    int openResult_ = kVhdxError;
    int mode_ = 0;
    uint64_t batOffset_ = 0, batLength_ = 0, metadataOffset_ = 0, metadataLength_ = 0;
    uint32_t blockSize_ = 0, logicalSectorSize_ = 0;
    uint64_t virtualSize_ = 0, chunkRatio_ = 0;
    bool hasParent_ = false;
    std::wstring parentPath_;
    std::vector<uint8_t> bat_;
};

// Where the data of a payload or sector bitmap entry starts in the file (its upper 44 bits, in MiB).
uint64_t vhdxEntryFileOffset(uint64_t entry);
// Whether a payload entry's block has data in the file.
bool vhdxEntryHasData(uint64_t entry);

// CRC-32C (Castagnoli), the checksum of VHDX headers and tables.
uint32_t vhdxCrc32c(const uint8_t* data, size_t size);
