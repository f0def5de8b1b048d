#pragma once
// What formatting a staging volume makes of a request: the type and allocation unit fitted to the volume's size (the
// same whichever way the volume is formatted), and the properties the new file system then has. Callers record
// what was made, never what was asked: a FAT request for a large volume makes NTFS.
#include "hostagents/zurozira/disk/records/fs_prop.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The VDS file-system type numbers with the names the disk manager reports for them ("Unknown", "Raw", "FAT" ...).
const std::vector<std::pair<int32_t, std::string>>& fsTypeNameTable();
// The number of a name of the table, without regard to case; none for another name.
std::optional<int32_t> fsTypeCodeOfName(const std::string& name);

struct FittedFormat {
    int32_t type = 0;
    uint32_t blockSize = 0;
};

// The type asked for is the one the request names, when the name is one of the table's (callers change the name
// alone); else the request's number.
FittedFormat fitFormatRequest(const FsProp& requested, uint64_t volumeSize);

// The requested properties with the fitted type, as number and name, and the fitted unit.
FsProp formattedFsProp(const FsProp& requested, const FittedFormat& fitted);
