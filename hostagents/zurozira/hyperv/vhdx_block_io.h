#pragma once
// The virtual disk of a VHDX file as bytes: reads follow the chain of differencing disks (a block not present in a
// file comes from its parent, or reads as zeros in a base disk; zero and unmapped blocks read as zeros; a partially
// present block takes the sectors its sector bitmap marks from the file and the rest from the parent), writes go to
// this file alone, allocating a block at the end of the file when it has none there.
#include "hostagents/zurozira/hyperv/vhdx.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VhdxBlockIo {
public:
    explicit VhdxBlockIo(std::wstring path);
    ~VhdxBlockIo();
    VhdxBlockIo(const VhdxBlockIo&) = delete;
    VhdxBlockIo& operator=(const VhdxBlockIo&) = delete;

    // Opens the file (for writing too when asked) and its parents for reading; false when any of them does not
    // open as a VHDX or a differencing disk's parent cannot be found.
    bool open(bool writable);

    uint64_t virtualSize() const { return file_.virtualSize(); }
    uint32_t blockSize() const { return file_.blockSize(); }
    uint64_t blockCount() const { return file_.blockCount(); }

    // Reads virtual bytes [offset, offset + length), which must lie inside the disk.
    bool read(uint64_t offset, uint8_t* buffer, uint64_t length);
    // Writes virtual bytes. A block without data of its own here is first written whole at the end of the file
    // (what it read before, with the new bytes over it) and only then named in the table as fully present, so a
    // failure in between leaves the table as it was.
    bool write(uint64_t offset, const uint8_t* data, uint64_t length);
    // Whether the file itself holds data for the block (fully or partially present).
    bool blockHasOwnData(uint64_t block) const;
    // Whether the file or one of its parents holds data for the block.
    bool blockHasDataInChain(uint64_t block) const;
    // Marks the block unmapped in this file: it reads zeros from now on, in a differencing disk too (whose
    // parents' data for it no longer counts).
    bool unmapBlock(uint64_t block);

private:
    // One whole block as the chain reads it; the last block of the disk is read short.
    bool readBlock(uint64_t block, std::vector<uint8_t>& out);
    // The bytes of the block from the parent chain (zeros without a parent).
    bool readFromParent(uint64_t block, uint64_t length, std::vector<uint8_t>& out);
    bool allocateBlock(uint64_t block, const std::vector<uint8_t>& content);

    Vhdx file_;
    std::unique_ptr<VhdxBlockIo> parent_;
};
