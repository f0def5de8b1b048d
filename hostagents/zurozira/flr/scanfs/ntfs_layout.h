#pragma once
// The parts of NTFS's on-disk layout that the raw MFT reader uses: file record headers, attribute records,
// attribute list entries and the attribute values it reads. All fields are little-endian at fixed offsets.
#include "hostagents/platform/byte_order.h"

#include <cstdint>

namespace ntfs {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(platform::loadLe(p, 2)); }
inline uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(platform::loadLe(p, 4)); }
inline uint64_t le64(const uint8_t* p) { return platform::loadLe(p, 8); }

// A file reference: the record number in bits 0-47, the record's sequence number in bits 48-63.
constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
inline uint64_t recordNumber(uint64_t reference) { return reference & kRecordNumberMask; }
inline uint64_t fileReference(uint64_t record, uint16_t sequence)
{
    return (record & kRecordNumberMask) | (static_cast<uint64_t>(sequence) << 48);
}

// File record segment header.
constexpr uint32_t kRecordUpdateSequenceOffset = 4;  // 16 bits
constexpr uint32_t kRecordUpdateSequenceSize = 6;    // 16 bits, entries including the sequence number
constexpr uint32_t kRecordSequenceNumber = 16;       // 16 bits
constexpr uint32_t kRecordFirstAttribute = 20;       // 16 bits
constexpr uint32_t kRecordFlags = 22;                // 16 bits
constexpr uint32_t kRecordBaseReference = 32;        // 64 bits
constexpr uint32_t kRecordHeaderSize = 42;           // what must lie before the first attribute
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordIsDirectory = 0x0002;
// The update sequence protects the last two bytes of every 512-byte stretch of a record.
constexpr uint32_t kUpdateSequenceStride = 512;

// Attribute record header.
constexpr uint32_t kAttributeType = 0;          // 32 bits
constexpr uint32_t kAttributeLength = 4;        // 32 bits
constexpr uint32_t kAttributeFormCode = 8;      // 8 bits: 0 resident, 1 non-resident
constexpr uint32_t kAttributeNameLength = 9;    // 8 bits, characters
constexpr uint32_t kAttributeNameOffset = 10;   // 16 bits
constexpr uint32_t kAttributeInstance = 14;     // 16 bits
constexpr uint32_t kResidentValueLength = 16;   // 32 bits
constexpr uint32_t kResidentValueOffset = 20;   // 16 bits
constexpr uint32_t kResidentHeaderSize = 24;
constexpr uint32_t kLowestVcn = 16;             // 64 bits
constexpr uint32_t kHighestVcn = 24;            // 64 bits
constexpr uint32_t kMappingPairsOffset = 32;    // 16 bits
constexpr uint32_t kFileSize = 48;              // 64 bits
constexpr uint32_t kNonResidentHeaderSize = 64;
constexpr uint8_t kResident = 0;
constexpr uint8_t kNonResident = 1;

// Attribute list entry.
constexpr uint32_t kListEntryType = 0;          // 32 bits
constexpr uint32_t kListEntryLength = 4;        // 16 bits
constexpr uint32_t kListEntrySegment = 16;      // 64 bits
constexpr uint32_t kListEntryInstance = 24;     // 16 bits
constexpr uint32_t kListEntryMinimumSize = 26;

// Attribute values.
constexpr uint32_t kStandardCreationTime = 0;       // 64 bits
constexpr uint32_t kStandardModificationTime = 8;   // 64 bits
constexpr uint32_t kStandardMinimumSize = 16;
constexpr uint32_t kFileNameParent = 0;             // 64 bits
constexpr uint32_t kFileNameLength = 64;            // 8 bits, characters
constexpr uint32_t kFileNameNamespace = 65;         // 8 bits
constexpr uint32_t kFileNameText = 66;              // UTF-16
constexpr uint8_t kDosNamespace = 2;
constexpr uint32_t kReparseTag = 0;                 // 32 bits

// Attribute type codes.
constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kData = 0x80;
constexpr uint32_t kReparsePoint = 0xC0;
constexpr uint32_t kEnd = 0xFFFFFFFFu;

constexpr uint32_t kSymbolicLinkTag = 0xA000000Cu;

// Records 0-15 are the file system's own files; 5 is the root folder, 11 the $Extend folder.
constexpr uint64_t kLastMetadataRecord = 15;
constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kExtendRecord = 11;

} // namespace ntfs

// The name of an attribute type code as messages give it ("AttributeData" ...; "AttributeUnknown" for a code
// NTFS does not define).
const char* attributeTypeName(uint32_t type);
