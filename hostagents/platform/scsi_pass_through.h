#pragma once
// Storage device controls on an open disk: the capacity query (IOCTL_STORAGE_READ_CAPACITY) and SCSI
// pass-through (IOCTL_SCSI_PASS_THROUGH), with the buffers laid out as on Windows. A block device gets the
// command through SG_IO; a disk image (a regular file) stands in for a thin-provisioned disk of 512-byte blocks
// that knows UNMAP, which punches a hole over the blocks, and answers other commands with CHECK CONDITION.
// Each call is a fault point of its control code's name.
#include <cstdint>

#include "hostagents/platform/handle.h"

namespace platform {

constexpr uint32_t IOCTL_STORAGE_READ_CAPACITY = 0x2D5140;
constexpr uint32_t IOCTL_SCSI_PASS_THROUGH = 0x4D004;
constexpr uint8_t SCSI_IOCTL_DATA_OUT = 0;
constexpr uint8_t SCSI_IOCTL_DATA_IN = 1;
constexpr uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;
// The header of a pass-through request in a 64-bit process.
constexpr uint32_t kScsiPassThroughSize = 56;

// Fills 32 bytes: version, size, block length, a gap, number of blocks (64 bits), disk length (64 bits).
bool storageReadCapacity(HANDLE device, uint8_t* out, uint32_t outSize, uint32_t* returned);

// input: the pass-through header, the command block in it, and for data out the data at its data offset. output
// receives the header with the SCSI status (byte 2) and the sense length (byte 7) the device gave, the sense data
// at the sense offset, and for data in the data at the data offset. A header that does not describe its buffers
// fails with ERROR_INVALID_PARAMETER. The data direction is in (1) or unspecified (2) as named; any other value
// sends the data out. A device that did not run the command fails the call; a command it refused succeeds with a
// non-zero SCSI status.
bool scsiPassThrough(HANDLE device, const uint8_t* input, uint32_t inputSize, uint8_t* output, uint32_t outputSize,
                     uint32_t* returned);

} // namespace platform
