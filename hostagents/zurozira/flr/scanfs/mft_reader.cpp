// Reading NTFS from the volume device: geometry, the table's runs, records with their update sequence, attributes
// (attribute lists followed) and attribute values. What the volume holds is outside input: each offset, length and
// count is checked against what holds it before it is used, and a read that comes back short fails.
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/disk_device_controls.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/scanfs/ntfs_layout.h"
#include "rux/common/utils/hex_text.h"

#include <algorithm>
#include <cstring>

namespace mft_reading {

// A little-endian field of 1 to 8 bytes whose last byte carries the sign.
int64_t signedLe(const uint8_t* p, int bytes)
{
    // The caller must pass at least 1 byte, or the sign test would read in front of p;
    // decodeMappingPairs rejects or handles zero widths before it calls.
    uint64_t value = platform::loadLe(p, bytes);
    // The single byte 0xF0 loads as 240; its top bit is set, so all bits above the lowest 8 are
    // filled in and the result is -16. Eight bytes already carry their sign, and shifting by 64
    // would be undefined.
    if (bytes < 8 && (p[bytes - 1] & 0x80))
        value |= ~0ull << (8 * bytes);
    return static_cast<int64_t>(value);
}

// Zero needs its own test because 0 & (0 - 1) is 0 as well. 4096 & 4095 is 0, while 6144 & 6143
// leaves 4096.
bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string hexOf(const uint8_t* bytes, size_t count) { return bytesToHex(bytes, count); }

} // namespace mft_reading

using mft_reading::hexOf;
using mft_reading::isPowerOfTwo;
using mft_reading::signedLe;
using ntfs::le16;
using ntfs::le32;
using ntfs::le64;

// Returns string literals, so callers may keep the pointer, and an unknown type still gets a name:
// the log lines never receive null.
const char* attributeTypeName(uint32_t type)
{
    switch (type) {
    case 0x10: return "AttributeStandardInformation";
    case 0x20: return "AttributeAttributeList";
    case 0x30: return "AttributeFileName";
    case 0x40: return "AttributeObjectId";
    case 0x50: return "AttributeSecurityDescriptor";
    case 0x60: return "AttributeVolumeName";
    case 0x70: return "AttributeVolumeInformation";
    case 0x80: return "AttributeData";
    case 0x90: return "AttributeIndexRoot";
    case 0xA0: return "AttributeIndexAllocation";
    case 0xB0: return "AttributeBitmap";
    case 0xC0: return "AttributeReparsePoint";
    case 0xD0: return "AttributeEAInformation";
    case 0xE0: return "AttributeEA";
    case 0xF0: return "AttributePropertySet";
    case 0x100: return "AttributeLoggedUtilityStream";
    case 0xFFFFFFFFu: return "AttributeEnd";
    default: return "AttributeUnknown";
    }
}

// Growing replaces the block without copying it, so earlier contents and pointers are lost; a
// smaller request reuses the block as it is. A size of 0 still allocates one byte, so the result
// is never null, which callers of readAttributeValue would take for failure.
uint8_t* MftScanner::RecordHolder::reserve(uint64_t size)
{
    if (capacity < size || !bytes) {
        bytes.reset(new uint8_t[size ? size : 1]);
        capacity = size;
    }
    return bytes.get();
}

// The set needs no attribute list type for lists to be followed: visitAttributesAt handles the end
// marker and lists before it asks here.
bool MftScanner::TypeSet::contains(uint32_t type) const
{
    return std::find(types_.begin(), types_.end(), type) != types_.end();
}

bool findVolumeGuidPath(const std::wstring& path, std::wstring& guidPath)
{
    std::wstring mountPoint;
    if (!platform::getVolumePathNameW(path, mountPoint)) {
        SystemError error;
        LOG_WARN("Failed to find the mount point for %W: %s\n", path, error);
        return false;
    }
    // GetVolumeNameForVolumeMountPoint requires the trailing backslash.
    if (mountPoint.empty() || mountPoint.back() != L'\\')
        mountPoint += L'\\';
    if (!platform::getVolumeNameForVolumeMountPointW(mountPoint, guidPath)) {
        SystemError error;
        LOG_WARN("Failed to find the volume GUID for %W: %s\n", mountPoint, error);
        return false;
    }
    return true;
}

bool MftScanner::openVolume(const std::wstring& path)
{
    // The handle belongs to the scanner, so one left from an earlier call is closed first.
    // Clearing the member right after keeps a failure further down from leaving a closed handle
    // behind.
    if (volumeHandle_ != nullptr && volumeHandle_ != platform::INVALID_HANDLE_VALUE)
        platform::closeHandle(volumeHandle_);
    volumeHandle_ = nullptr;
    std::wstring device = path;
    if (path.rfind(L"\\\\?\\", 0) != 0) {
        if (!findVolumeGuidPath(path, device))
            return false;
        // The device itself, not its root folder.
        while (!device.empty() && device.back() == L'\\')
            device.pop_back();
    }
    // A mounted volume is in use by the system, so the open has to share reading and writing with
    // the handles that already exist.
    platform::HANDLE handle = platform::createFileW(device, platform::GENERIC_READ, platform::kShareAll,
                                                    platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("Failed to open %W for reading: %s\n", device, error);
        return false;
    }
    volumeHandle_ = handle;
    return true;
}

// Needs an open volume. The geometry must come first: loading the runs uses the table's offset,
// the record size, the cluster size and the volume size that queryVolumeData stores.
bool MftScanner::loadMftMapping()
{
    if (!queryVolumeData())
        return false;
    if (!loadMftDataRuns()) {
        LOG_WARN("Failed to load MFT block mapping\n");
        return false;
    }
    return true;
}

// Stores the four values together or not at all, so a refused geometry leaves the previous one in
// place. A volume size of 0 means unknown here and drops the check of the table's start against
// it.
bool MftScanner::setGeometry(uint32_t bytesPerCluster, uint32_t bytesPerFileRecord, uint64_t mftStartOffset,
                             uint64_t volumeSize)
{
    // A record size of 0 would divide by zero in the window arithmetic and never advance the record loop.
    const bool usable = isPowerOfTwo(bytesPerCluster) && bytesPerFileRecord >= 512 &&
                        bytesPerFileRecord <= 65536 && bytesPerFileRecord % ntfs::kUpdateSequenceStride == 0 &&
                        (volumeSize == 0 || mftStartOffset < volumeSize);
    if (!usable) {
        LOG_WARN("ERROR: Unusable NTFS volume data: %u bytes per cluster, %u bytes per file record, the MFT at offset "
                 "%u of a volume of %u bytes\n",
                 bytesPerCluster, bytesPerFileRecord, mftStartOffset, volumeSize);
        return false;
    }
    bytesPerCluster_ = bytesPerCluster;
    bytesPerFileRecord_ = bytesPerFileRecord;
    mftStartOffset_ = mftStartOffset;
    volumeSize_ = volumeSize;
    return true;
}

bool MftScanner::queryVolumeData()
{
    platform::NtfsVolumeData data;
    if (!platform::getNtfsVolumeData(volumeHandle_, data)) {
        SystemError error;
        LOG_WARN("Failed to obtain NTFS volume data: %s\n", error);
        return false;
    }
    uint64_t start = 0, volumeSize = 0;
    // The sign tests stand before the casts, as a negative cluster number would turn into a huge
    // unsigned one. Cluster 786432 with 4096 bytes each gives the byte offset 3221225472.
    const bool fits =
        data.mftStartLcn >= 0 && data.numberSectors > 0 &&
        !__builtin_mul_overflow(static_cast<uint64_t>(data.mftStartLcn), data.bytesPerCluster, &start) &&
        !__builtin_mul_overflow(static_cast<uint64_t>(data.numberSectors), data.bytesPerSector, &volumeSize);
    // A size of 0 is refused here because setGeometry would read it as unknown and skip its range
    // check.
    if (!fits || volumeSize == 0) {
        LOG_WARN("ERROR: Unusable NTFS volume data: the MFT at cluster %d of %d sectors of %u bytes\n",
                 data.mftStartLcn, data.numberSectors, data.bytesPerSector);
        return false;
    }
    return setGeometry(data.bytesPerCluster, data.bytesPerFileRecordSegment, start, volumeSize);
}

// Bootstraps access to the table: record 0 is read at its known place on the volume, without the
// map, and its data attribute then supplies the map through which readMftBytes finds the other
// records.
bool MftScanner::loadMftDataRuns()
{
    if (!seekTo(mftStartOffset_)) {
        SystemError error;
        LOG_WARN("Failed to seek to offset %u on device: %s\n", mftStartOffset_, error);
        return false;
    }
    RecordHolder holder;
    uint8_t* record = holder.reserve(bytesPerFileRecord_);
    if (!readFully(mftStartOffset_, record, bytesPerFileRecord_)) {
        SystemError error;
        LOG_WARN("Failed to read the first %u bytes of the MFT at offset %u: %s\n", bytesPerFileRecord_,
                 mftStartOffset_, error);
        return false;
    }
    // This has to precede any look at the attributes, since the last two bytes of each stride hold
    // check values until they are restored.
    if (!applyUpdateSequence(record)) {
        LOG_WARN("ERROR: Failed to process the update sequence array for $MFT\n");
        return false;
    }
    mftMap_.clear();
    mftSize_ = 0;
    // The reference carries the record's own sequence number so that attribute list entries
    // pointing back at record 0 compare equal to it in visitAttributeList. Otherwise they would be
    // loaded as if they lay in another record.
    const uint64_t reference = ntfs::fileReference(0, le16(record + ntfs::kRecordSequenceNumber));
    // A large table may keep further runs in other records. Those are read through mftMap_ while
    // it is still being filled, so the runs decoded so far must already cover them. Named data
    // attributes are other streams and are passed over.
    const bool visited = visitAttributes(reference, record, {ntfs::kData}, [this](const uint8_t* attribute) {
        if (le32(attribute) != ntfs::kData || attribute[ntfs::kAttributeNameLength] != 0)
            return true;
        if (attribute[ntfs::kAttributeFormCode] != ntfs::kNonResident) {
            LOG_WARN("ERROR: The MFT's data is not held in runs\n");
            return false;
        }
        // The size is taken from the piece that starts at cluster 0; later pieces only add runs.
        if (le64(attribute + ntfs::kLowestVcn) == 0)
            mftSize_ = le64(attribute + ntfs::kFileSize);
        return decodeMappingPairs(attribute, mftMap_);
    });
    if (!visited) {
        LOG_WARN("WARN: Failed to load data attributes in the $MFT record\n");
        return false;
    }
    // Visiting succeeds even when no data attribute was found. mftSize_ is then still 0 and is
    // caught by the first comparison.
    if (mftSize_ < bytesPerFileRecord_ || mftSize_ > volumeSize_) {
        LOG_WARN("ERROR: An MFT of %u bytes does not fit a volume of %u bytes\n", mftSize_, volumeSize_);
        return false;
    }
    return true;
}

// Each run is a header byte, a length and a signed distance from the previous run's cluster. With
// 4096-byte clusters, 21 10 00 01 (hex) is 16 clusters at cluster 256: stream offset 0, 65536
// bytes, volume offset 1048576. A following 11 08 F0 is 8 clusters at 256 - 16 = 240: stream
// offset 65536, volume offset 983040. A zero byte ends the list. Runs are inserted as they are
// decoded, so a failure leaves the earlier ones in the map.
bool MftScanner::decodeMappingPairs(const uint8_t* attribute, FileDataMap& map)
{
    // The length comes from the attribute itself and bounds all reads below, so the attribute must
    // have passed checkAttribute.
    const uint32_t length = le32(attribute + ntfs::kAttributeLength);
    uint32_t p = le16(attribute + ntfs::kMappingPairsOffset);
    const int64_t lowestVcn = static_cast<int64_t>(le64(attribute + ntfs::kLowestVcn));
    // Captures p by reference, so the message names the byte reached at the time of the failure.
    auto malformed = [&](const char* why) {
        LOG_WARN("ERROR: Malformed mapping pairs of an %s at byte %u: %s\n",
                 attributeTypeName(le32(attribute + ntfs::kAttributeType)), p, why);
        return false;
    };
    if (bytesPerCluster_ == 0)
        return malformed("the cluster size is not known");
    if (lowestVcn < 0)
        return malformed("a negative first cluster");
    // Attributes split over several records start at their own first cluster, so pieces decoded
    // into one map line up. The volume cluster starts from 0 in each piece.
    int64_t vcn = lowestVcn;
    int64_t lcn = 0;
    while (true) {
        if (p >= length)
            return malformed("they run past the attribute");
        const uint8_t header = attribute[p];
        if (header == 0)
            return true;
        // The low half of the header is the width of the length, the high half the width of the
        // distance: 0x21 means 1 and 2 bytes.
        const int lengthBytes = header & 0x0F;
        const int offsetBytes = header >> 4;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8)
            return malformed("a field wider than 8 bytes");
        if (static_cast<uint64_t>(p) + 1 + lengthBytes + offsetBytes > length)
            return malformed("they run past the attribute");
        // The length is read as signed too, so 128 clusters need two bytes, 80 00; a lone 80 is
        // -128 and is refused.
        const int64_t clusters = signedLe(attribute + p + 1, lengthBytes);
        if (clusters <= 0)
            return malformed("a run without length");
        // A run without a position is a hole; the streams read here (the table, attribute lists, reparse data)
        // never have one, and reading one as data would read the wrong clusters.
        if (offsetBytes == 0)
            return malformed("a run without a position");
        int64_t next = 0;
        uint64_t streamOffset = 0, bytes = 0, volumeOffset = 0;
        // The distance is added to the running cluster in place, so lcn is ready for the next run.
        // The last two comparisons catch a run whose start fits 64 bits but whose end wraps round.
        if (__builtin_add_overflow(lcn, signedLe(attribute + p + 1 + lengthBytes, offsetBytes), &lcn) || lcn < 0 ||
            __builtin_add_overflow(vcn, clusters, &next) ||
            __builtin_mul_overflow(static_cast<uint64_t>(vcn), bytesPerCluster_, &streamOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(clusters), bytesPerCluster_, &bytes) ||
            __builtin_mul_overflow(static_cast<uint64_t>(lcn), bytesPerCluster_, &volumeOffset) ||
            streamOffset + bytes < streamOffset || volumeOffset + bytes < volumeOffset)
            return malformed("a run outside the 64-bit range");
        map.insert(streamOffset, bytes, volumeOffset);
        vcn = next;
        p += 1 + lengthBytes + offsetBytes;
    }
}

bool MftScanner::seekTo(uint64_t offset)
{
    // Above INT64_MAX the cast would give a negative position. The error is set by hand because no
    // system call has run that would set one for the message.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        platform::setLastError(platform::ERROR_NEGATIVE_SEEK);
    else if (platform::setFilePointerEx(volumeHandle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return true;
    SystemError error;
    LOG_WARN("ERROR: Unable to seek to offset %u on the volume %W: %s\n", offset, volume_, error);
    return false;
}

// Reads count bytes at the file pointer, which stands at volumeOffset. A call that returns no bytes while bytes are
// still wanted ends the read: the volume ends there, and waiting for more would loop for ever.
bool MftScanner::readFully(uint64_t volumeOffset, uint8_t* buffer, uint32_t count)
{
    // volumeOffset is used only in the message; the caller must have moved the file pointer with
    // seekTo.
    uint32_t done = 0;
    while (done < count) {
        uint32_t got = 0;
        bool read = platform::readFile(volumeHandle_, buffer + done, count - done, &got);
        // A read that succeeds with 0 bytes sets no error, so end of file is recorded for the
        // message below and for callers that report the last error.
        if (read && got == 0)
            platform::setLastError(platform::ERROR_HANDLE_EOF);
        if (!read || got == 0 || got > count - done) {
            SystemError error;
            LOG_WARN("ERROR: ReadFile failed at disk offset %u with %u bytes left to be read: %s\n", volumeOffset,
                     count - done, error);
            return false;
        }
        done += got;
    }
    return true;
}

// Reads a range of a stream that may cross runs, one seek and read for each piece. With the runs 0
// to 65535 at 1048576 and from 65536 at 983040, 8192 bytes at offset 61440 become 4096 bytes from
// 1110016 and 4096 from 983040. An offset that no run covers fails the whole read, with the buffer
// partly filled.
bool MftScanner::readbytes(const FileDataMap& map, uint8_t* buffer, uint32_t length, uint64_t offset,
                           uint32_t& bytesRead)
{
    if (map.empty()) {
        LOG_WARN("ERROR: MftScanner::readbytes: the given FileDataMap is empty\n");
        return false;
    }
    bytesRead = 0;
    while (bytesRead < length) {
        uint64_t volumeOffset = 0, bytesLeft = 0;
        if (!map.lookup(offset, volumeOffset, bytesLeft)) {
            LOG_WARN("ERROR: Unable to find virtual offset %d\n", offset);
            return false;
        }
        if (!seekTo(volumeOffset)) {
            LOG_WARN("ERROR: Failed to seek to offset %u. VCN mapping:\n", volumeOffset);
            for (const auto& [start, run] : map.runs())
                LOG_WARN("ERROR:   offset %u, length %u, disk offset %u\n", run.streamOffset, run.length,
                         run.volumeOffset);
            return false;
        }
        // The smaller of what the run still holds and what is still wanted, so it fits 32 bits
        // however long the run is.
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(bytesLeft, length - bytesRead));
        if (!readFully(volumeOffset, buffer + bytesRead, chunk))
            return false;
        bytesRead += chunk;
        offset += chunk;
    }
    return true;
}

bool MftScanner::readMftBytes(uint8_t* buffer, uint32_t length, uint64_t offset, uint32_t& bytesRead)
{
    if (readbytes(mftMap_, buffer, length, offset, bytesRead))
        return true;
    LOG_WARN("ERROR: Failed to read %u bytes at offset %u in the MFT\n", length, offset);
    return false;
}

// Copies a stretch of the table so that loadFileRecord can serve records without reading the
// device. The offset counts within the table, not the volume. A new window overwrites the old one,
// so record pointers into it must no longer be in use.
void MftScanner::holdWindow(const uint8_t* bytes, uint32_t size, uint64_t offset)
{
    if (!scanBuffer_ || scanBufferSize_ < size) {
        scanBuffer_.reset(new uint8_t[size ? size : 1]);
        scanBufferSize_ = size;
    }
    std::memcpy(scanBuffer_.get(), bytes, size);
    bufferOffset_ = offset;
    bytesInWindow_ = size;
}

// The result points into the window or into the holder, so it lasts only until the next holdWindow
// or the next use of that holder. It is writable because the update sequence is applied in place.
uint8_t* MftScanner::loadFileRecord(uint64_t reference, RecordHolder& holder)
{
    const uint64_t number = ntfs::recordNumber(reference);
    uint64_t offset = 0;
    uint8_t* record = nullptr;
    if (bytesPerFileRecord_ == 0 || __builtin_mul_overflow(number, bytesPerFileRecord_, &offset)) {
        LOG_WARN("ERROR: FileId 0x%016x lies beyond any MFT\n", reference);
        return nullptr;
    }
    // The order of the tests keeps the unsigned subtractions from wrapping. For 65536 bytes held
    // from offset 1048576 and 1024-byte records, record 1087 starts 64512 in and just fits; record
    // 1088 starts 65536 in, leaves 0 bytes and is read from the volume.
    if (scanBuffer_ && offset >= bufferOffset_ && offset - bufferOffset_ <= bytesInWindow_ &&
        bytesInWindow_ - (offset - bufferOffset_) >= bytesPerFileRecord_) {
        record = scanBuffer_.get() + (offset - bufferOffset_);
    } else {
        record = holder.reserve(bytesPerFileRecord_);
        uint32_t read = 0;
        if (!readMftBytes(record, bytesPerFileRecord_, offset, read))
            return nullptr;
    }
    if (!applyUpdateSequence(record)) {
        LOG_WARN("ERROR: Failed to process the update sequence array for FileId 0x%016x\n", reference);
        return nullptr;
    }
    return record;
}

// NTFS replaces the last two bytes of each stride with a common number and keeps the real bytes in
// an array, which exposes a half-written record. This compares the numbers and puts the real bytes
// back.
bool MftScanner::applyUpdateSequence(uint8_t* record)
{
    const uint32_t arrayOffset = le16(record + ntfs::kRecordUpdateSequenceOffset);
    // Zero marks a record already restored, as the last step below sets it. A window record can be
    // loaded many times, and a second pass would compare real data with the number and fail.
    if (arrayOffset == 0)
        return true;
    // One slot for the number and one for each stride: a 1024-byte record with a stride of 512 has
    // 3.
    const uint32_t expected = bytesPerFileRecord_ / ntfs::kUpdateSequenceStride + 1;
    const uint32_t size = le16(record + ntfs::kRecordUpdateSequenceSize);
    if (size != expected || bytesPerFileRecord_ == 0) {
        LOG_WARN("ERROR: Unexpected UpdateSequenceArraySize; found %u but expected %u\n", size, expected);
        // Limited to the record size, because the header length comes from the damaged record
        // itself.
        const uint32_t header = std::min<uint32_t>(le16(record + ntfs::kRecordFirstAttribute), bytesPerFileRecord_);
        LOG_WARN("ERROR:   Raw FILE_RECORD_SEGMENT_HEADER data:\n%s\n", hexOf(record, header));
        return false;
    }
    // The array must lie before the first protected bytes, or fixing the record would overwrite it midway.
    if (arrayOffset + 2 * size > ntfs::kUpdateSequenceStride - 2) {
        LOG_WARN("ERROR: The update sequence array at offset %u runs into the protected bytes\n", arrayOffset);
        return false;
    }
    const uint8_t* array = record + arrayOffset;
    // All strides are compared before the first is changed, so a rejected record keeps its bytes
    // as read.
    for (uint32_t i = 1; i < size; ++i) {
        if (std::memcmp(record + i * ntfs::kUpdateSequenceStride - 2, array, 2) != 0) {
            LOG_WARN("ERROR: Corrupted MFT entry; update sequences do not match\n");
            return false;
        }
    }
    for (uint32_t i = 1; i < size; ++i)
        std::memcpy(record + i * ntfs::kUpdateSequenceStride - 2, array + 2 * i, 2);
    platform::storeLe(record + ntfs::kRecordUpdateSequenceOffset, 0, 2);
    return true;
}

// Whether an attribute record lies inside the room left in its record, with its name, its value or its mapping
// pairs inside itself.
bool MftScanner::checkAttribute(const uint8_t* attribute, uint32_t room) const
{
    if (room < 16)
        return false;
    // At least 16 bytes also guarantees that the walk in visitAttributesAt moves forward on each
    // step.
    const uint32_t length = le32(attribute + ntfs::kAttributeLength);
    if (length < 16 || length > room)
        return false;
    const uint8_t form = attribute[ntfs::kAttributeFormCode];
    if (form == ntfs::kResident) {
        // The sum is formed in 64 bits; in 32 bits a value length near the maximum would wrap to a
        // small number and pass.
        if (length < ntfs::kResidentHeaderSize ||
            static_cast<uint64_t>(le16(attribute + ntfs::kResidentValueOffset)) +
                    le32(attribute + ntfs::kResidentValueLength) >
                length)
            return false;
    } else if (form == ntfs::kNonResident) {
        if (length < ntfs::kNonResidentHeaderSize || le16(attribute + ntfs::kMappingPairsOffset) >= length)
            return false;
    }
    // The name length counts 2-byte characters and is itself one byte, so a name takes at most 510
    // bytes.
    const uint32_t nameLength = attribute[ntfs::kAttributeNameLength];
    return nameLength == 0 || le16(attribute + ntfs::kAttributeNameOffset) + 2 * nameLength <= length;
}

// Calls the visitor for each attribute of the wanted types, or for the one with the given instance
// number. Finding none still returns true, so a caller that needs one must check for itself. The
// pointer passed to the visitor is good only during the call, as the record behind it may be
// replaced.
bool MftScanner::visitAttributes(uint64_t reference, const uint8_t* record, const TypeSet& types,
                                 const AttributeVisitor& visitor, uint16_t instance)
{
    return visitAttributesAt(reference, record, types, visitor, instance, 0);
}

bool MftScanner::visitAttributesAt(uint64_t reference, const uint8_t* record, const TypeSet& types,
                                   const AttributeVisitor& visitor, uint16_t instance, int depth)
{
    uint32_t offset = le16(record + ntfs::kRecordFirstAttribute);
    while (true) {
        // Needs the 4 bytes of the type only, since the end marker may be all that is left. The
        // second test keeps the subtraction in the third from wrapping.
        if (offset < ntfs::kRecordHeaderSize || offset > bytesPerFileRecord_ || bytesPerFileRecord_ - offset < 4) {
            LOG_WARN("ERROR: The attributes of FileId %016x run past the end of its record\n", reference);
            return false;
        }
        const uint8_t* attribute = record + offset;
        const uint32_t type = le32(attribute + ntfs::kAttributeType);
        if (type == ntfs::kEnd)
            return true;
        if (!checkAttribute(attribute, bytesPerFileRecord_ - offset)) {
            LOG_WARN("ERROR: Malformed %s at offset %u of FileId %016x\n", attributeTypeName(type), offset, reference);
            return false;
        }
        const uint32_t length = le32(attribute + ntfs::kAttributeLength);
        // Advanced before the filters, so that continue moves on to the next attribute.
        offset += length;
        if (instance != kAllInstances && le16(attribute + ntfs::kAttributeInstance) != instance)
            continue;
        if (type == ntfs::kAttributeList) {
            // Only a base record's list is followed: a list reached through a list could lead on for ever.
            if (depth > 0) {
                LOG_WARN("ERROR: Found an %s in an %s\n", attributeTypeName(type), attributeTypeName(type));
                return false;
            }
            // Holds a list stored outside the record and has to live until the visit returns. It
            // is separate from the holder used for other records, which would otherwise overwrite
            // the list while it is being walked.
            RecordHolder listHolder;
            uint64_t listLength = 0;
            const uint8_t* list = readAttributeValue(attribute, listHolder, listLength);
            if (list == nullptr) {
                LOG_WARN("ERROR: Failed to load an AttributeList for FileId 0x%016x\n", reference);
                return false;
            }
            // The list names the attributes of the base record as well, so it replaces the rest of
            // this walk; going on here would visit those after it twice.
            return visitAttributeList(reference, record, list, listLength, types, visitor);
        }
        if (types.contains(type)) {
            if (!visitor(attribute)) {
                LOG_WARN("ERROR: Failed to read an %s on FileId %016x\n", attributeTypeName(type), reference);
                return false;
            }
            // An instance number identifies one attribute within a record, so there is nothing
            // more to look for.
            if (instance != kAllInstances)
                return true;
        }
    }
}

bool MftScanner::visitAttributeList(uint64_t reference, const uint8_t* record, const uint8_t* list, uint64_t length,
                                    const TypeSet& types, const AttributeVisitor& visitor)
{
    const char* listName = attributeTypeName(ntfs::kAttributeList);
    RecordHolder other;
    for (uint64_t at = 0; at < length;) {
        // The length field is read only if a minimum-size entry still fits. Otherwise the length
        // counts as 0, which the next test refuses along with entries that would not advance.
        const uint8_t* entry = list + at;
        const uint32_t entryLength =
            length - at >= ntfs::kListEntryMinimumSize ? le16(entry + ntfs::kListEntryLength) : 0;
        if (entryLength < ntfs::kListEntryMinimumSize || entryLength > length - at) {
            LOG_WARN("ERROR: Malformed %s entry at offset %u for FileId 0x%016x\n", listName, at, reference);
            return false;
        }
        at += entryLength;
        const uint32_t type = le32(entry + ntfs::kListEntryType);
        const uint64_t segment = le64(entry + ntfs::kListEntrySegment);
        const uint16_t instance = le16(entry + ntfs::kListEntryInstance);
        const uint8_t* target = record;
        if (segment != reference) {
            // Never valid, whatever is being looked for: refused before the type filter so that it shows.
            if (type == ntfs::kAttributeList) {
                LOG_WARN("ERROR: Found an %s in an %s\n", attributeTypeName(type), listName);
                return false;
            }
            // Filtering before the load spares a read of the device for records that hold nothing
            // wanted.
            if (!types.contains(type))
                continue;
            // The holder is reused for each entry, so the previous target is gone once the next
            // one is loaded.
            target = loadFileRecord(segment, other);
            if (target == nullptr)
                return false;
        } else if (!types.contains(type) || type < ntfs::kAttributeList) {
            continue; // those before the list in this record were visited already
        }
        // The instance number limits the visit to the attribute this entry names. Depth 1 makes a
        // list met there an error instead of a further descent.
        if (!visitAttributesAt(segment, target, types, visitor, instance, 1)) {
            LOG_WARN("WARN: Previous error occurred while loading from an %s\n", listName);
            return false;
        }
    }
    return true;
}

// A resident value is returned in place and lasts as long as its record, leaving the holder
// unused; a non-resident one is read into the holder. On success length is the value's true size,
// without the padding read from the last cluster.
const uint8_t* MftScanner::readAttributeValue(const uint8_t* attribute, RecordHolder& holder, uint64_t& length)
{
    const uint32_t type = le32(attribute + ntfs::kAttributeType);
    const uint8_t form = attribute[ntfs::kAttributeFormCode];
    if (form == ntfs::kResident) {
        length = le32(attribute + ntfs::kResidentValueLength);
        return attribute + le16(attribute + ntfs::kResidentValueOffset);
    }
    if (form != ntfs::kNonResident) {
        LOG_WARN("ERROR: Unhandled FormCode %u for an %s\n", form, attributeTypeName(type));
        return nullptr;
    }
    const uint64_t fileSize = le64(attribute + ntfs::kFileSize);
    // The limit comes before the allocation, because the size is whatever the volume claims.
    if (fileSize > kMaxAttributeValue || bytesPerCluster_ == 0) {
        LOG_WARN("ERROR: An %s of %u bytes is larger than the %u bytes a scan reads\n", attributeTypeName(type),
                 fileSize, kMaxAttributeValue);
        return nullptr;
    }
    FileDataMap runs;
    // A volume handle reads whole sectors only, so the size is rounded up to clusters: 5000 bytes
    // with 4096 per cluster become (5000 + 4095) / 4096 = 2 clusters, or 8192 bytes.
    const uint64_t readSize = (fileSize + bytesPerCluster_ - 1) / bytesPerCluster_ * bytesPerCluster_;
    uint8_t* value = holder.reserve(readSize);
    uint32_t read = 0;
    // Reading starts at stream offset 0 with the runs of this attribute alone, so a piece that
    // begins at a later cluster fails in the lookup.
    if (!decodeMappingPairs(attribute, runs) || !readbytes(runs, value, static_cast<uint32_t>(readSize), 0, read)) {
        const uint32_t pairs = le16(attribute + ntfs::kMappingPairsOffset);
        LOG_WARN("ERROR: Failed read bytes for an %s\n", attributeTypeName(type));
        // checkAttribute has made sure that the pairs start before the attribute's end, so the
        // subtraction cannot wrap.
        LOG_WARN("ERROR: Raw mapping  pairs: %s\n",
                 hexOf(attribute + pairs, le32(attribute + ntfs::kAttributeLength) - pairs));
        return nullptr;
    }
    length = fileSize;
    return value;
}
