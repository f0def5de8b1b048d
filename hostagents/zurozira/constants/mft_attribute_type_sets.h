#pragma once
// The NTFS attribute types that the master-file-table scan asks its attribute visitor for. Codes are those of the
// NTFS on-disk format.
#include <cstddef>
#include <cstdint>

namespace MftAttributeTypeSets {

inline constexpr uint32_t kStandardInformation = 0x10;
inline constexpr uint32_t kAttributeList = 0x20;
inline constexpr uint32_t kFileName = 0x30;
inline constexpr uint32_t kData = 0x80;
inline constexpr uint32_t kReparsePoint = 0xC0;
// Type code of the marker that ends a record's attributes.
inline constexpr uint32_t kEndMarker = 0xFFFFFFFF;

// An ordered set of attribute-type codes.
class AttributeTypeSet {
public:
    template <size_t N>
    constexpr AttributeTypeSet(const uint32_t (&codes)[N]) : codes_(codes), count_(N)
    {}
    constexpr bool contains(uint32_t type) const
    {
        for (size_t i = 0; i < count_; ++i)
            if (codes_[i] == type)
                return true;
        return false;
    }
    constexpr size_t size() const { return count_; }
    constexpr const uint32_t* begin() const { return codes_; }
    constexpr const uint32_t* end() const { return codes_ + count_; }

private:
    const uint32_t* codes_;
    size_t count_;
};

inline constexpr uint32_t kRecordAttributeCodes[] = {kStandardInformation, kFileName, kData, kReparsePoint};
inline constexpr uint32_t kDataAttributeCodes[] = {kData};
inline constexpr uint32_t kFileNameAttributeCodes[] = {kFileName};

// Visited for every file record of the scan.
inline constexpr AttributeTypeSet kRecordAttributes{kRecordAttributeCodes};
// Visited once, on the table's own record, to learn where the table's data lies.
inline constexpr AttributeTypeSet kDataAttribute{kDataAttributeCodes};
// Visited while a record's path is built from the parent references of its file names.
inline constexpr AttributeTypeSet kFileNameAttribute{kFileNameAttributeCodes};

} // namespace MftAttributeTypeSets

// A program-wide value that no code reads.
inline constexpr const char* kSharedValue660 = "660";
