#pragma once
// File-system properties of a volume, as the disk manager reports and formats them.
#include <cstdint>
#include <string>

struct FsProp {
    // The disk manager's code for fsType; 0 when the name is not in its table.
    int32_t fsTypeCode = 0;
    int32_t blockSize = -1;
    uint32_t fileRecordSize = 0;
    std::string mountOptions;
    // The file-system name; "__unknown__" for a type the disk manager does not recognise.
    std::string fsType;
};
