#pragma once
// Offset translation inside a VHDX virtual disk file: which payload block holds a virtual offset and where its data
// lies in the file, and back. Reads the file's headers, region table, metadata and block allocation table.
#include "hostagents/zurozira/hyperv/vhdx.h"

#include <cstdint>
#include <string>

// Payload block states as reported, numbered from the block entry's state bits.
enum VhdxBlockState : uint32_t {
    kVhdxBlockNotPresentState = 0,
    kVhdxBlockUndefined = 1,
    kVhdxBlockZero = 2,
    kVhdxBlockUnmapped = 3,
    kVhdxBlockFullyPresent = 4,     // entry state 6
    kVhdxBlockPartiallyPresent = 5, // entry state 7
    kVhdxBlockUnknown = 6,
};

struct VhdxOffsetInfo {
    uint64_t fileOffset = 0;
    uint64_t virtualOffset = 0;
    uint32_t found = 0;
    uint32_t blockState = kVhdxBlockNotPresentState;
    uint32_t blockSize = 0;
    uint64_t blockFileOffset = 0; // where the block's data starts in the file (0 when it has none)
};

// Finds the payload block that holds a virtual offset. The file offset is 0 for a block without data in the file;
// a block whose entry puts its data past the largest file offset makes the file invalid (kVhdxError), and such a
// block holds no file offset for the way back.
int vhdxVirtualOffsetToFile(const std::wstring& path, uint64_t virtualOffset, VhdxOffsetInfo& info);
// Finds the payload block whose data holds a file offset; the virtual offset goes into info.virtualOffset.
int vhdxFileOffsetToVirtual(const std::wstring& path, uint64_t fileOffset, VhdxOffsetInfo& info);

// The names of the results ("Success", "Error", "NotSupported", "BlockNotPresent") and of the block states
// ("NotPresent" ... "Unknown"); "<Unknown n>" for other values.
std::string vhdxResultToString(int32_t result);
std::string vhdxBlockStateToString(int32_t state);
