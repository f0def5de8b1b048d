#pragma once
// The dirty flag a file system keeps in its own bytes, as FSCTL_IS_VOLUME_DIRTY reports it: NTFS's volume flag in
// the $VOLUME_INFORMATION attribute of the $Volume file (MFT record 3), the FAT boot sector's dirty bit (byte 0x25,
// FAT32 0x41), exFAT's VolumeDirty flag. The bytes are outside input: a record that does not add up is no answer.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

constexpr uint32_t VOLUME_IS_DIRTY = 0x1;

// The dirty flag of the file system on a partition of disk n's image (its first byte at offset, length bytes):
// true or false, or none with `error` set (ERROR_UNRECOGNIZED_VOLUME for no file system this reader knows,
// ERROR_FILE_CORRUPT for one whose records do not add up, the read's error otherwise). `fileSystem` receives its
// name ("NTFS", "FAT", "FAT32", "exFAT") when the boot sector is known.
std::optional<bool> simVolumeDirtyFlag(uint32_t disk, uint64_t offset, uint64_t length, std::string& fileSystem,
                                       uint32_t& error);

// FSCTL_IS_VOLUME_DIRTY on a volume device opened by createFileW: the flags (VOLUME_IS_DIRTY) of the volume's file
// system. False with the last error set: ERROR_INVALID_FUNCTION for a handle that is no volume device of a disk
// image, ERROR_NOT_READY for an offline volume, or the reader's error. Fault point "FSCTL_IS_VOLUME_DIRTY".
bool queryVolumeDirty(HANDLE volume, uint32_t& flags);

} // namespace platform
