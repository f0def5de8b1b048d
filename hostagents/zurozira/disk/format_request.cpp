/*
 * Settles a request in a fixed order: the type is resolved, the unit is raised to its minimum,
 * then both are adjusted to the type and the volume size. The result is later merged back into the
 * request to describe what was made. One table serves both directions, name to number and number
 * to name.
 */
#include "hostagents/zurozira/disk/format_request.h"

#include "rux/common/utils/string_utils.h"

namespace {

constexpr int32_t kFat = 2;
constexpr int32_t kFat32 = 3;
constexpr int32_t kNtfs = 4;
constexpr int32_t kCsvfs = 8;
constexpr int32_t kRefs = 9;

constexpr uint32_t kSmallestUnit = 4096;
constexpr uint32_t kLargeUnit = 65536;
constexpr uint64_t kGiB = 1ull << 30;

} // namespace

const std::vector<std::pair<int32_t, std::string>>& fsTypeNameTable()
{
    static const std::vector<std::pair<int32_t, std::string>> table = {
        {0, "Unknown"}, {1, "Raw"}, {2, "FAT"},   {3, "FAT32"}, {4, "NTFS"},
        {5, "CDFS"},    {6, "UDF"}, {7, "EXFAT"}, {8, "CSVFS"}, {9, "ReFS"},
    };
    return table;
}

std::optional<int32_t> fsTypeCodeOfName(const std::string& name)
{
    for (const auto& [type, known] : fsTypeNameTable())
        if (equalsNoCase(known, name))
            return type;
    return std::nullopt;
}

FittedFormat fitFormatRequest(const FsProp& requested, uint64_t volumeSize)
{
    FittedFormat fitted;
    // The name wins: "ntfs" with number 3 gives 4, while a name outside the table leaves the 3.
    fitted.type = fsTypeCodeOfName(requested.fsType).value_or(requested.fsTypeCode);
    // Unsigned on purpose: a request carrying -1 keeps it as 4,294,967,295.
    fitted.blockSize = static_cast<uint32_t>(requested.blockSize);
    if (fitted.blockSize <= kSmallestUnit)
        fitted.blockSize = kSmallestUnit;
    switch (fitted.type) {
    case 0:
    case -1:
    case kCsvfs: fitted.type = kNtfs; break;
    case kFat:
        // FAT on 1 GiB keeps its unit, on 2 up to exactly 4 GiB it gets 65536, and on 5 GiB it
        // becomes NTFS.
        if (volumeSize > 4 * kGiB)
            fitted.type = kNtfs;
        else if (volumeSize >= 2 * kGiB)
            fitted.blockSize = kLargeUnit;
        break;
    case kFat32:
        if (volumeSize > 32 * kGiB)
            fitted.type = kNtfs;
        break;
    case kRefs:
        // A floor, not a fixed size: 4096 rises to 65536, 131072 stays.
        if (fitted.blockSize <= kLargeUnit)
            fitted.blockSize = kLargeUnit;
        break;
    default: break;
    }
    return fitted;
}

FsProp formattedFsProp(const FsProp& requested, const FittedFormat& fitted)
{
    FsProp made = requested;
    made.fsTypeCode = fitted.type;
    made.blockSize = static_cast<int32_t>(fitted.blockSize);
    // A type without a row in the table leaves the requested name standing.
    for (const auto& [type, name] : fsTypeNameTable())
        if (type == fitted.type)
            made.fsType = name;
    return made;
}
