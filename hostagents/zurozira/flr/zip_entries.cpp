/*
 * Builds the byte records of a ZIP archive that is written in one pass, as strings the caller
 * appends to its stream. The factory asks the disk what a path is and fixes the entry's raw size,
 * which then decides the method and whether the sizes take 8 bytes. The caller sets the local
 * header's offset before it asks for the local header, because the version needed depends on it.
 * CRC and sizes must be set before the data descriptor and the central header are built, and the
 * end record comes last.
 */
#include "hostagents/zurozira/flr/zip_entries.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/flr/browse_entries.h"

#include <algorithm>

namespace flr_zip {

namespace {

// Fields are written lowest byte first, so this signature appears in the archive as 50 4b 03 04,
// the letters "PK" followed by 3 and 4.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
// ZIP versions are stored as ten times the number: 0x14 is 20 for 2.0, 0x0a is 1.0 and 0x2d is
// 4.5, the first with ZIP64.
constexpr uint16_t kVersionFile = 0x0014;
constexpr uint16_t kVersionFolder = 0x000a;
constexpr uint16_t kVersionZip64 = 0x002d;
// Data descriptor follows, name in UTF-8: in the local and the central header alike.
constexpr uint16_t kFlags = 0x0808;
// 1980-01-01 00:00:00 UTC: no earlier time has a DOS form, in any zone.
constexpr int64_t kSecondsOf1980 = 315532800;
// Seconds since 1970 that still fit a file time, either way: centuries past the DOS form's range.
constexpr int64_t kLargestConvertedSeconds = 100000000000LL;

// Little-endian fields appended one after the other.
class Record {
public:
    Record& u16(uint16_t value) { return put(value, 2); }
    Record& u32(uint32_t value) { return put(value, 4); }
    Record& u64(uint64_t value) { return put(value, 8); }
    Record& bytes(const std::string& text)
    {
        out_ += text;
        return *this;
    }
    // Moves the buffer out, so this has to be the last call on a record.
    std::string take() { return std::move(out_); }

private:
    // Shifting makes the byte order independent of the host: 0x0014 in two bytes becomes 14 00.
    // Bits above the given size are dropped, so callers must clamp a larger value first.
    Record& put(uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            out_ += static_cast<char>((value >> (8 * i)) & 0xff);
        return *this;
    }
    std::string out_;
};

// All ones in a 32-bit field tells the reader to look in the ZIP64 record. A value of exactly
// 0xFFFFFFFF must therefore move there too, hence >= and not >.
uint32_t field32(uint64_t value) { return value >= kMax32 ? kMax32 : static_cast<uint32_t>(value); }

// The last write time is divided from nanoseconds to seconds; plain division would turn -1 ns into
// second 0, while the added 999999999 makes it second -1. A path whose status cannot be read gets
// 1980-01-01, as time 0 lies before the DOS range.
DosDateTime dosDateTimeOf(const std::wstring& path)
{
    platform::FileStatus status;
    if (!platform::files().getStatus(platform::toUtf8(path), status, true))
        return toDosDateTime(0);
    // Seconds rounded down, also before 1970.
    const int64_t seconds =
        status.lastWrite >= 0 ? status.lastWrite / 1000000000 : -((-status.lastWrite + 999999999) / 1000000000);
    return toDosDateTime(static_cast<time_t>(seconds));
}

} // namespace

DosDateTime toDosDateTime(time_t when)
{
    const int64_t seconds = static_cast<int64_t>(when);
    // Both limits are checked before the multiplication below: 10^11 seconds times 10^7 is 10^18,
    // which still fits in 64 signed bits.
    if (seconds > kLargestConvertedSeconds)
        return kLastDosTime;
    if (seconds < -kLargestConvertedSeconds)
        return kFirstDosTime;
    // The DOS form counts seconds in steps of two: 7 becomes 8, and 8 stays 8.
    const int64_t even = (seconds + 1) & ~int64_t(1);
    platform::SystemTime utc;
    platform::SystemTime local;
    const int64_t fileTime = even * 10000000 + static_cast<int64_t>(flr_browse::kFileTimeOf1970);
    // A negative file time would turn into a huge unsigned one, so it is caught first. When no
    // conversion is possible, the side of 1980 decides which end of the range is returned.
    if (fileTime < 0 || !platform::fileTimeToSystemTime(static_cast<uint64_t>(fileTime), utc) ||
        !platform::systemTimeToLocalTime(utc, local))
        return seconds < kSecondsOf1980 ? kFirstDosTime : kLastDosTime;
    // The year is tested in local time, since the zone can move a moment across New Year:
    // 1980-01-01 00:00 UTC is still 1979 west of Greenwich.
    if (local.year < 1980)
        return kFirstDosTime;
    if (local.year > 2107)
        return kLastDosTime;
    DosDateTime dos;
    // 13:45:30 packs as 13 << 11 | 45 << 5 | 15 = 0x6DAF, and the date 2024-03-15 as 44 << 9 | 3
    // << 5 | 15 = 0x586F.
    dos.time = static_cast<uint16_t>(local.hour << 11 | local.minute << 5 | local.second / 2);
    dos.date = static_cast<uint16_t>((local.year - 1980) << 9 | local.month << 5 | local.day);
    return dos;
}

std::string endOfCentralDirectory(uint64_t count, uint64_t directorySize, uint64_t directoryOffset)
{
    Record record;
    const bool zip64 = count >= kMaxCount16 || directorySize >= kMax32 || directoryOffset >= kMax32;
    if (zip64) {
        // The locator needs the position of the ZIP64 end record. This sum is right as long as the
        // returned bytes are written directly after the central directory.
        const uint64_t zip64EndOffset = directoryOffset + directorySize;
        // 44 counts the bytes after this size field: two versions (4), two disk numbers (8) and
        // four 8-byte values (32).
        record.u32(kZip64EndSignature).u64(44).u16(kVersionZip64).u16(kVersionZip64).u32(0).u32(0);
        record.u64(count).u64(count).u64(directorySize).u64(directoryOffset);
        record.u32(kZip64LocatorSignature).u32(0).u64(zip64EndOffset).u32(1);
    }
    const uint16_t count16 = count >= kMaxCount16 ? kMaxCount16 : static_cast<uint16_t>(count);
    record.u32(kEndSignature).u16(0).u16(0).u16(count16).u16(count16);
    record.u32(field32(directorySize)).u32(field32(directoryOffset)).u16(0);
    return record.take();
}

} // namespace flr_zip

using flr_zip::Record;

// ZIP64 is tested first because a folder far into the archive needs it as well.
uint16_t ZipfileEntryAbstract::versionNeeded() const
{
    if (needsZip64())
        return flr_zip::kVersionZip64;
    return isFolder() ? flr_zip::kVersionFolder : flr_zip::kVersionFile;
}

flr_zip::DosDateTime ZipfileEntryAbstract::lastWriteTime() const
{
    // A failed read is remembered too, so both headers then carry the same fallback time.
    if (!timeRead_) {
        time_ = flr_zip::dosDateTimeOf(path_);
        timeRead_ = true;
    }
    return time_;
}

std::string ZipfileEntryAbstract::archiveName() const
{
    std::string name = name_;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string ZipfileEntryAbstract::getLocalFileHeader() const
{
    const flr_zip::DosDateTime when = lastWriteTime();
    const std::string name = archiveName();
    Record record;
    record.u32(flr_zip::kLocalHeaderSignature).u16(versionNeeded());
    record.u16(flr_zip::kFlags).u16(method()).u16(when.time).u16(when.date).u32(0);
    // The extra field is 20 bytes: 4 for its id and length, 16 for two sizes left at zero. The
    // name may have at most kMaxNameLength bytes, as its length goes into 16 bits.
    if (isZip64()) {
        // The sizes follow in the descriptor; the field says they are 8 bytes there.
        record.u32(flr_zip::kMax32).u32(flr_zip::kMax32).u16(static_cast<uint16_t>(name.size())).u16(20);
        record.bytes(name).u16(flr_zip::kZip64ExtraId).u16(16).u64(0).u64(0);
    } else {
        record.u32(0).u32(0).u16(static_cast<uint16_t>(name.size())).u16(0).bytes(name);
    }
    return record.take();
}

// The width follows the raw size, as in the local header, and not the sizes actually written; a
// reader could not find the end of the descriptor otherwise.
std::string ZipfileEntryAbstract::getDataDescriptor() const
{
    Record record;
    record.u32(flr_zip::kDescriptorSignature).u32(crc32_);
    if (isZip64())
        record.u64(compressedSize_).u64(uncompressedSize_);
    else
        record.u32(static_cast<uint32_t>(compressedSize_)).u32(static_cast<uint32_t>(uncompressedSize_));
    return record.take();
}

std::string ZipfileEntryAbstract::getCentralDirectoryHeader() const
{
    const flr_zip::DosDateTime when = lastWriteTime();
    const std::string name = archiveName();
    // An entry with ZIP64 sizes in its local header keeps them here; any other number that does not fit its field
    // moves to the ZIP64 field too.
    const bool bigSizes = isZip64() || compressedSize_ >= flr_zip::kMax32 || uncompressedSize_ >= flr_zip::kMax32;
    const bool bigOffset = localHeaderOffset_ >= flr_zip::kMax32;
    Record extra;
    // ZIP64 values have a fixed order without tags: uncompressed size, compressed size, offset.
    // Each one present must have all ones in its classic field below, so the same two flags steer
    // both places.
    if (bigSizes)
        extra.u64(uncompressedSize_).u64(compressedSize_);
    if (bigOffset)
        extra.u64(localHeaderOffset_);
    std::string extraData = extra.take();
    // The id and length go in front once the length is known: sizes and offset together give 24
    // bytes of data, 28 with this prefix.
    if (!extraData.empty())
        extraData =
            Record().u16(flr_zip::kZip64ExtraId).u16(static_cast<uint16_t>(extraData.size())).take() + extraData;
    // The version needed is the local header's; only a size that outgrew its field while the entry was written
    // (which fails the stream) could need more.
    const uint16_t version = bigSizes && !isZip64() ? flr_zip::kVersionZip64 : versionNeeded();
    Record record;
    record.u32(flr_zip::kCentralHeaderSignature)
        .u16(extraData.empty() ? flr_zip::kVersionFile : flr_zip::kVersionZip64);
    record.u16(version).u16(flr_zip::kFlags).u16(method()).u16(when.time).u16(when.date).u32(crc32_);
    record.u32(bigSizes ? flr_zip::kMax32 : static_cast<uint32_t>(compressedSize_));
    record.u32(bigSizes ? flr_zip::kMax32 : static_cast<uint32_t>(uncompressedSize_));
    record.u16(static_cast<uint16_t>(name.size())).u16(static_cast<uint16_t>(extraData.size())).u16(0).u16(0).u16(0);
    record.u32(0).u32(bigOffset ? flr_zip::kMax32 : static_cast<uint32_t>(localHeaderOffset_));
    return record.bytes(name).bytes(extraData).take();
}

ZipfileEntryFactory* ZipfileEntryFactory::instance()
{
    return ACE_Singleton<ZipfileEntryFactory, ACE_Thread_Mutex>::instance();
}

// A path whose status cannot be read becomes a file entry of raw size 0, which is stored and not
// deflated.
std::shared_ptr<ZipfileEntryAbstract> ZipfileEntryFactory::createEntry(const std::string& name,
                                                                       const std::wstring& path) const
{
    platform::FileStatus status;
    const bool known = platform::files().getStatus(platform::toUtf8(path), status, true);
    if (known && status.isDirectory)
        return std::make_shared<ZipfileEntryFolder>(name, path);
    return std::make_shared<ZipfileEntryFile>(name, path, known ? status.size : 0);
}
