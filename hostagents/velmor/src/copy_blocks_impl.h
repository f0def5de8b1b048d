#pragma once
// What the block copiers share: the incremental copy over the file's changed extents or change bitmap (each changed
// run one CopyFull), the forced allocation of VHDX blocks before a write of zeros, the skipping of unreadable
// ranges of a live source, and the counting.
#include "hostagents/velmor/src/copy_blocks_strategy.h"

#include <cstdint>
#include <memory>
#include <string>

class FileLease;
struct VelmorStatistics;

class CopyBlocksImpl : public CopyBlocksStrategy {
public:
    CopyBlocksImpl(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);

    // The kernel copies what it can of the range from file to file, never through the engine's memory (a hole inside
    // the range becomes data, as a read and a write would make it); the rest, from where the kernel stopped (the
    // source's end, or file systems that cannot copy between each other), goes through the copier's buffers, which
    // also give the failure its side and words. Block devices and attached virtual disks always take the buffers.
    void CopyFull(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined) final;
    void CopyIncremental(File& source, File& target, uint64_t offset, uint64_t length) override;

    // Before a write of length bytes of buffer at offset (the target's position) to an attached virtual disk: a
    // block not yet known to be allocated that would receive only zeros is first written with 0xFF bytes, so that
    // the disk allocates it; the position is moved back. True when it wrote.
    bool forceBlockAllocation(File& target, uint64_t offset, const uint8_t* buffer, uint64_t length);
    // A failed source read of a live copy with a lock violation or a corrupt file is skipped; the first of a file
    // is logged and remembered.
    bool skipReadError(int32_t error, uint64_t offset, uint64_t length);
    static bool isAllZero(const uint8_t* bytes, uint64_t count);
    // "<operation> of <count> bytes at offset <offset>".
    static std::string formatIoRequest(const char* operation, uint64_t count, uint64_t offset);

protected:
    // Copies [offset, offset + length) through the copier's own buffers.
    virtual void copyFullBuffered(File& source, File& target, uint64_t offset, uint64_t length,
                                  bool countExamined) = 0;

    // What both copiers do the same way; sourceFile names the copier in the exceptions they raise.

    // "<operation> failed for <path>: <error text>" as a failed Windows call.
    [[noreturn]] static void throwIoFailure(const char* sourceFile, int line, const std::string& operation,
                                            const std::wstring& path, int32_t code);
    // The end of a block device or an attached virtual disk inside a range: the job ends with 64.
    [[noreturn]] static void endOfDevice();
    // Writes size bytes of a piece of count bytes; the bytes past count up to size (a direct write's rounding) are
    // zeros, never what an earlier piece left in the buffer.
    void writePiece(File& target, uint8_t* buffer, uint64_t count, uint64_t size, uint64_t position,
                    const char* sourceFile);
    // After a full-copy read of got bytes (0 at the end of the source) out of asked: false when the range ends
    // there quietly (a live file that shrank); the end or a short read of a device throws, as does a short read of
    // a snapshot before the range's end.
    bool checkFullRead(File& source, uint64_t asked, uint64_t got, uint64_t remaining, uint64_t position,
                       const char* sourceFile);
    // After reading s source and t target bytes of a low-splash piece: false when the range ends there (both ended,
    // or a live file whose two sides disagree in length, which is marked as changed during the copy); a snapshot
    // whose sides disagree, or the end of a device, throws.
    bool checkLowSplashPiece(File& source, File& compare, uint64_t asked, uint64_t s, uint64_t t, uint64_t remaining,
                             uint64_t position, const char* sourceFile);
    // The second target File that a low-splash copy reads the target through, open for reading.
    FileLease leaseCompareTarget(const char* sourceFile);

    std::shared_ptr<WorkItemData> data_;
    uint64_t offset_;
    uint64_t length_;
    VelmorStatistics* statistics_;

private:
    // The bytes of the range's start that the kernel copied.
    uint64_t copyInKernel(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined);
    void copyChangedExtents(File& source, File& target);
    void copyChangedBitmap(File& source, File& target, uint64_t offset, uint64_t length);
};
