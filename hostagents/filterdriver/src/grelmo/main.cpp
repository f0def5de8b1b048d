// Prints one change bitmap file: its header's fields and the tracked file's blocks as runs of modified and unchanged
// ones. The file is only read, through a read-only mapping; the service is never asked.
#include "hostagents/filterdriver/src/service/bitmap_file.h"
#include "hostagents/filterdriver/src/service/console_text.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_mapping.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/rtl_bitmap.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

using ebr::BitmapFileHeader;
using ebr::ConsoleText;
using ebr::LogMessage;

constexpr uint32_t kInvalidParameter = 87;
// A file shorter than this holds no BitmapSize field.
constexpr uint64_t kBitmapSizeFieldEnd = offsetof(BitmapFileHeader, BitmapSize) + sizeof(uint32_t);

platform::RtlInitializeBitMapFn gInitializeBitMap = nullptr;
platform::RtlAreBitsClearFn gAreBitsClear = nullptr;
platform::RtlTestBitFn gTestBit = nullptr;

// ntdll's bitmap routines, bound by name once; false when any of them is missing.
bool LoadBitmapRoutines()
{
    if (gInitializeBitMap && gAreBitsClear && gTestBit)
        return true;
    platform::ModuleHandle ntdll = platform::getModuleHandleW(L"ntdll.dll");
    if (!ntdll) {
        LogMessage(ebr::kGeneralError, "load library failed\n");
        return false;
    }
    gInitializeBitMap =
        reinterpret_cast<platform::RtlInitializeBitMapFn>(platform::getProcAddress(ntdll, "RtlInitializeBitMap"));
    gAreBitsClear = reinterpret_cast<platform::RtlAreBitsClearFn>(platform::getProcAddress(ntdll, "RtlAreBitsClear"));
    gTestBit = reinterpret_cast<platform::RtlTestBitFn>(platform::getProcAddress(ntdll, "RtlTestBit"));
    return gInitializeBitMap && gAreBitsClear && gTestBit;
}

// One opened bitmap file; closing it unmaps the view and closes the mapping and the file.
struct BitmapRecord {
    std::wstring Path;
    platform::HANDLE FileHandle = platform::INVALID_HANDLE_VALUE;
    uint64_t Length = 0;
    platform::HANDLE MappingHandle = nullptr;
    const BitmapFileHeader* Header = nullptr;
    platform::RTL_BITMAP Bits{};

    ~BitmapRecord() { CloseBitmapRecord(); }

    void CloseBitmapRecord()
    {
        if (Header)
            platform::unmapViewOfFile(Header);
        if (MappingHandle)
            platform::closeHandle(MappingHandle);
        if (FileHandle && FileHandle != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(FileHandle);
        Header = nullptr;
        MappingHandle = nullptr;
        FileHandle = platform::INVALID_HANDLE_VALUE;
    }
};

enum MapResult : int { kMapped = 0, kMapFailed = 1, kTooShort = 2 };

// Opens and maps the whole file read-only and checks that it holds its own BitmapSize bytes of bits. The open
// neither follows a final link nor waits for a named pipe's writer: what is not a file fails at the mapping.
int MapBitmapReadOnly(BitmapRecord& record)
{
    record.FileHandle =
        platform::createFileW(record.Path, platform::GENERIC_READ, platform::kShareAll, platform::OPEN_EXISTING,
                              platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_OPEN_REPARSE_POINT);
    if (record.FileHandle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LogMessage(ebr::kGeneralError, "Failed to open bitmap %s: %hs\n", record.Path, error);
        return kMapFailed;
    }
    if (!platform::getFileSizeEx(record.FileHandle, record.Length)) {
        SystemError error;
        LogMessage(ebr::kGeneralError, "GetFileSizeEx(%s) failed: %hs\n", record.Path, error);
        return kMapFailed;
    }
    record.MappingHandle = platform::createFileMappingW(record.FileHandle, platform::PAGE_READONLY, 0);
    if (!record.MappingHandle) {
        SystemError error;
        LogMessage(ebr::kGeneralError, "CreateFileMapping(%s) failed: %hs\n", record.Path, error);
        return kMapFailed;
    }
    record.Header = static_cast<const BitmapFileHeader*>(
        platform::mapViewOfFile(record.MappingHandle, platform::FILE_MAP_READ, 0, 0));
    if (!record.Header) {
        SystemError error;
        LogMessage(ebr::kGeneralError, "MapViewOfFile(%s) failed: %hs\n", record.Path, error);
        return kMapFailed;
    }
    // Nothing past the file's end is read: a file too short for the size field counts as holding no bits, and the
    // sum is taken in 64 bits so that no size wraps round to a short one.
    const uint32_t bitmapSize = record.Length >= kBitmapSizeFieldEnd ? record.Header->BitmapSize : 0;
    if (ebr::kBitmapHeaderSize + static_cast<uint64_t>(bitmapSize) > record.Length) {
        LogMessage(ebr::kGeneralError, "Bitmap %s is corrupted: header(%u) + bitmap size(%lu) > file size (%lu)\n",
                   record.Path, static_cast<uint32_t>(ebr::kBitmapHeaderSize), bitmapSize, record.Length);
        return kTooShort;
    }
    // Blocks of no bytes place no bit anywhere in the file: its offsets would all wrap round to nonsense.
    if (record.Header->BlockSize == 0) {
        LogMessage(ebr::kGeneralError, "Bitmap %s is corrupted: block size 0\n", record.Path);
        return kTooShort;
    }
    // The descriptor counts bits in 32 bits: a bitmap of more cannot be walked.
    if (static_cast<uint64_t>(bitmapSize) * 8 > std::numeric_limits<uint32_t>::max()) {
        LogMessage(ebr::kGeneralError, "Bitmap %s is too large: bitmap size(%lu)\n", record.Path, bitmapSize);
        return kTooShort;
    }
    if (bitmapSize != 0) {
        // The routines only read through the buffer.
        auto* bits = reinterpret_cast<uint32_t*>(
            const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(record.Header) + ebr::kBitmapHeaderSize));
        gInitializeBitMap(&record.Bits, bits, bitmapSize * 8);
    }
    return kMapped;
}

// "yyyy-mm-dd hh:mm:ss.mmm" in the local zone (UTC where the zone cannot convert it), or empty.
std::string FileTimeToLocalText(uint64_t fileTime)
{
    platform::SystemTime utc;
    if (!platform::fileTimeToSystemTime(fileTime, utc))
        return {};
    int32_t bias = 0;
    if (!platform::getTimeZoneStandardBias(bias))
        return {};
    platform::SystemTime local;
    if (!platform::systemTimeToLocalTime(utc, local)) {
        if (platform::getLastError() != kInvalidParameter)
            return {};
        local = utc;
    }
    return formatString("%04hd-%02hd-%02hd %02hd:%02hd:%02hd.%03hd", local.year, local.month, local.day, local.hour,
                        local.minute, local.second, local.milliseconds);
}

const char* YesNo(uint8_t flag) { return flag ? "yes" : "no"; }

void PrintHeader(const BitmapFileHeader& header)
{
    ConsoleText("Bitmap Information:\n");
    ConsoleText("\t        BitmapSize: 0x%x\n", header.BitmapSize);
    ConsoleText("\t         BlockSize: 0x%x\n", header.BlockSize);
    ConsoleText("\t       ClosedClean: %s\n", YesNo(header.ClosedClean));
    ConsoleText("\t       Volume GUID: %s\n", platform::uuidToString(header.VolumeGuid));
    ConsoleText("\t           File Id: 0x%16.16I64x\n", header.FileId);
    ConsoleText("\t       Header Size: 0x%x\n", header.HeaderSize);
    ConsoleText("\t  Last Time Closed: %hs (0x%016I64x)\n", FileTimeToLocalText(header.LastTimeClosed),
                header.LastTimeClosed);
    ConsoleText("\t  Last Time Opened: %hs (0x%016I64x)\n", FileTimeToLocalText(header.LastTimeOpened),
                header.LastTimeOpened);
    ConsoleText("\t Last Time Updated: %hs (0x%016I64x)\n", FileTimeToLocalText(header.LastTimeUpdated),
                header.LastTimeUpdated);
    ConsoleText("\t   FileSizeChanged: %s\n", YesNo(header.FileSizeChanged));
    ConsoleText("\t   TrackedFileSize: 0x%16.16I64x\n", header.TrackedFileSize);
    ConsoleText("\t  UntrackedChanges: %s\n", YesNo(header.UntrackedChanges));
    ConsoleText("\t     BitmapDeleted: %s\n", YesNo(header.BitmapDeleted));
    if (header.BitmapId != 0)
        ConsoleText("\t          BitmapId: 0x%016I64x\n", header.BitmapId);
    if (header.CreationTime != 0)
        ConsoleText("\t     Creation Time: %hs (0x%016I64x)\n", FileTimeToLocalText(header.CreationTime),
                    header.CreationTime);
}

// The tracked file's blocks as runs of equal bits, in byte offsets.
void DumpBits(BitmapRecord& record)
{
    const BitmapFileHeader& header = *record.Header;
    if (header.BitmapSize == 0) {
        ConsoleText("zero length bitmap, no data to display\n");
        return;
    }
    const uint32_t bits = record.Bits.SizeOfBitMap;
    if (gAreBitsClear(&record.Bits, 0, bits)) {
        ConsoleText("no modifications recorded");
        return;
    }
    if (header.FileSizeChanged)
        ConsoleText("caution: file size changed during life of bitmap\n");
    ConsoleText("dump coalesced bitmap information:\n");
    const uint64_t blockSize = header.BlockSize;
    for (uint32_t start = 0; start < bits;) {
        const uint8_t set = gTestBit(&record.Bits, start);
        uint32_t end = start + 1;
        while (end < bits && gTestBit(&record.Bits, end) == set)
            ++end;
        ConsoleText("[0x%16.16I64x - 0x%16.16I64x] is %s\n", blockSize * start, blockSize * end - 1,
                    set ? "modified" : "unchanged");
        start = end;
    }
    ConsoleText("bitmap dump complete\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        ConsoleText("usage: %s <file name>\n", argc > 0 ? argv[0] : "grelmo");
        ConsoleText("this utility attempts to interpret the contents of the given file as a bitmap file.\n"
                    "If it is not a bitmap file, it will fail\n");
        return 1;
    }
    if (!LoadBitmapRoutines())
        return 1;
    BitmapRecord record;
    record.Path = platform::fromUtf8(argv[1]);
    if (MapBitmapReadOnly(record) != kMapped) {
        ConsoleText("Unable to open %s (not a bitmap file?)\n", record.Path);
        return 1;
    }
    PrintHeader(*record.Header);
    DumpBits(record);
    record.CloseBitmapRecord();
    return 0;
}
