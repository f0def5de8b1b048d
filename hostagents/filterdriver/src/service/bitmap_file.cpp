/*
 * Creates, maps, checks and closes change bitmap files on disk. A new file is written and closed
 * before the store hears of it; later use goes through a BitmapRecord, which is mapped first, then
 * taken into use, and finally released. The ClosedClean byte in the mapped header carries state
 * between runs: it is cleared and flushed when use begins and set again on release, so finding it
 * clear at the next load means that changes may have been missed. Callers must keep that order,
 * and no thread may touch the view once the record is closed.
 */
#include "hostagents/filterdriver/src/service/bitmap_file.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_mapping.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <cstring>
#include <initializer_list>
#include <mutex>

namespace ebr {

namespace {

// 16 hex digits of creation time followed by 8 hex digits of block size.
constexpr size_t kBitmapNameLength = 24;
// The header's fields up to BitmapSize: a file shorter than this has no size to read.
constexpr uint32_t kBitmapSizeEnd = offsetof(BitmapFileHeader, BitmapSize) + sizeof(uint32_t);

// Guards the cached pointer below, since bitmaps may be mapped from several threads.
std::mutex gBitmapRoutinesMutex;
platform::RtlInitializeBitMapFn gRtlInitializeBitMap = nullptr;

// ntdll's RtlInitializeBitMap, looked up on first use (with RtlAreBitsClear and RtlTestBit beside it, as the tools
// that read bitmaps need them); null after "load library failed" when the module is missing.
platform::RtlInitializeBitMapFn bitmapInitializer()
{
    std::lock_guard<std::mutex> lock(gBitmapRoutinesMutex);
    if (gRtlInitializeBitMap)
        return gRtlInitializeBitMap;
    platform::ErrorPreserver keep;
    platform::ModuleHandle ntdll = platform::getModuleHandleW(L"ntdll.dll");
    if (!ntdll) {
        LogMessage(kBitmapError, "load library failed\n");
        return nullptr;
    }
    // Only a pointer that was found ends the lookup: a null result is stored as null, so the next
    // call tries again.
    gRtlInitializeBitMap =
        reinterpret_cast<platform::RtlInitializeBitMapFn>(platform::getProcAddress(ntdll, "RtlInitializeBitMap"));
    platform::getProcAddress(ntdll, "RtlAreBitsClear");
    platform::getProcAddress(ntdll, "RtlTestBit");
    return gRtlInitializeBitMap;
}

// Points record.Bits at the mapped bits, which start 512 bytes into the view, and gives their
// number in bits: a BitmapSize of 100 bytes makes 800 bits. Header must be mapped and its size
// already checked against the file. Without the ntdll routine, Bits stays as it was.
void InitBitmapDescriptor(BitmapRecord& record)
{
    platform::RtlInitializeBitMapFn initialize = bitmapInitializer();
    if (!initialize)
        return;
    auto* bits = reinterpret_cast<uint8_t*>(record.Header) + kBitmapHeaderSize;
    initialize(&record.Bits, reinterpret_cast<uint32_t*>(bits), 8 * record.Header->BitmapSize);
}

// Writes the lowest digit first, from the right, so the text is padded with zeros to a fixed
// width: hexText(0x1a2b, 8) gives "00001a2b". Digits beyond the width are dropped, and the buffer
// allows for 17 at most.
std::wstring hexText(uint64_t value, int digits)
{
    wchar_t text[17];
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[i] = L"0123456789abcdef"[value & 0xf];
    return std::wstring(text, static_cast<size_t>(digits));
}

} // namespace

BitmapRecord::~BitmapRecord() { CloseBitmapRecord(*this); }

// May be called on a half-opened record and more than once: each member is tested and then
// cleared, so the destructor finds nothing left to do after an earlier close. It leaves
// ClosedClean alone; setting that is the job of ReleaseBitmapFile.
void CloseBitmapRecord(BitmapRecord& record)
{
    if (record.Header) {
        platform::unmapViewOfFile(record.Header);
        record.Header = nullptr;
    }
    // Bits points into the view that has just been unmapped, so it must go with it.
    record.Bits = platform::RTL_BITMAP{};
    if (record.MappingHandle) {
        platform::closeHandle(record.MappingHandle);
        record.MappingHandle = nullptr;
    }
    // A failed open leaves INVALID_HANDLE_VALUE in the record, which is not a handle to close.
    if (record.FileHandle && record.FileHandle != platform::INVALID_HANDLE_VALUE)
        platform::closeHandle(record.FileHandle);
    record.FileHandle = nullptr;
}

void StampLastTimeUpdated(BitmapFileHeader* header, uint64_t fileTime)
{
    // Writers can stamp while the idle scan reads the field, so both sides use an atomic_ref. The
    // field lies at offset 48, which gives the 8-byte alignment this needs.
    std::atomic_ref<uint64_t>(header->LastTimeUpdated).exchange(fileTime);
}

namespace {

// Makes each folder in turn. The clean-up thread removes a volume's folder once it is empty, so one that goes
// between the making of the volume's folder and the file's is made again (a few times at most).
bool makeBitmapFolders(const std::wstring& root, std::initializer_list<std::wstring> folders)
{
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        const std::wstring* failed = nullptr;
        for (const std::wstring& folder : folders) {
            // An empty root cannot hold folders. The error code is set by hand so that the log
            // line below has a reason to print.
            if (root.empty()) {
                platform::setLastError(platform::ERROR_FILENAME_EXCED_RANGE);
            } else if (platform::createDirectoryW(folder) ||
                       platform::getLastError() == platform::ERROR_ALREADY_EXISTS) {
                // A folder that is already there counts as made.
                continue;
            }
            failed = &folder;
            break;
        }
        if (!failed)
            return true;
        // Only a missing parent is worth another try, and the loop then starts again from the root
        // so that the parent is remade as well. Other errors, and the fourth failure, are logged.
        // Nothing may disturb the last error between the failed call and this test.
        if (platform::getLastError() == platform::ERROR_PATH_NOT_FOUND && attempt < kAttempts)
            continue;
        SystemError error;
        LogMessage(kBitmapError, "Failed to create directory %s: %hs\n", *failed, error);
        return false;
    }
}

} // namespace

// Works in a fixed order: folders, file, id, header, final length, close, and only then the store,
// so the store is never told of a half-made file. The id is handed out before the header is
// written, so bitmapId may be set even when the result is false.
bool CreateNewBitmap(const GUID& volumeGuid, uint64_t fileId, uint32_t bitmapSize, uint32_t blockSize,
                     uint64_t trackedFileSize, uint64_t* bitmapId)
{
    // Read once, because the file's name and the header's four times must agree.
    const uint64_t creationTime = platform::getSystemTimeAsFileTime();
    const std::wstring& root = GetCbtRoot();
    const std::wstring volumeFolder = root + L"\\" + GuidToString(volumeGuid);
    const std::wstring fileFolder = volumeFolder + L"\\" + hexText(fileId, 16);
    // A block size of 65536 ends the name in "00010000". ExtractFromBitmapName reads both numbers
    // back from these 24 digits.
    const std::wstring path = fileFolder + L"\\" + hexText(creationTime, 16) + hexText(blockSize, 8);

    if (!makeBitmapFolders(root, {root, volumeFolder, fileFolder}))
        return false;

    // CREATE_NEW fails if the name is taken, so an existing bitmap is never overwritten.
    platform::HANDLE file = platform::createFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                  platform::FILE_SHARE_READ, platform::CREATE_NEW,
                                                  platform::FILE_ATTRIBUTE_NORMAL);
    if (file == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to create new bitmap file %s: %hs\n", path, error);
        return false;
    }

    uint64_t id = 0;
    // Cleared so that the test below sees only a code set by this call. A failure that sets no
    // code lets the creation go on with an id of 0.
    platform::setLastError(0);
    platform::ByHandleFileInformation information;
    if (platform::getFileInformationByHandle(file, information)) {
        id = information.fileIndex;
    } else if (platform::getLastError() != 0) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to get the BitmapId of %s: %hs\n", path, error);
        platform::closeHandle(file);
        return false;
    }
    if (bitmapId)
        *bitmapId = id;
    LogMessage(kBitmapInfo, "New BitmapId 0x%016I64x created for Volume %s, FileId 0x%016I64x\n", id,
               GuidToString(volumeGuid), fileId);

    // Zeroed first, so the flags not set below, the reserved bytes and the last 8 bytes, which
    // double as the first bit bytes, all start at zero.
    BitmapFileHeader header;
    std::memset(&header, 0, sizeof header);
    header.Magic = kBitmapMagic;
    header.HeaderSize = kBitmapHeaderSize;
    header.Version = kBitmapVersion;
    header.VolumeGuid = volumeGuid;
    header.FileId = fileId;
    header.LastTimeOpened = header.LastTimeClosed = header.LastTimeUpdated = creationTime;
    header.BlockSize = blockSize;
    // A new file counts as closed cleanly; otherwise its first load would mark it as having
    // untracked changes.
    header.ClosedClean = 1;
    header.BitmapSize = bitmapSize;
    header.TrackedFileSize = trackedFileSize;
    header.BitmapId = id;
    header.CreationTime = creationTime;
    uint32_t written = 0;
    if (!platform::writeFile(file, &header, sizeof header, &written)) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to write out a new bitmap header to new BitmapId 0x%016I64x: %hs\n", id,
                   error);
        platform::closeHandle(file);
        return false;
    }
    // In 64 bits: the largest size a client may ask for must not wrap round to a short file.
    const int64_t end = kBitmapHeaderSize + static_cast<int64_t>(bitmapSize);
    // Sets the final length whatever the header write left behind. A bitmapSize of 1000 gives 1512
    // bytes; one of 4 gives 516, which cuts the 520 bytes already written.
    if (!platform::setFilePointerEx(file, end, nullptr, platform::FILE_BEGIN)) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to seek to offset %I64d in new BitmapId 0x%016I64x: %hs\n", end, id, error);
        platform::closeHandle(file);
        return false;
    }
    if (!platform::setEndOfFile(file)) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to set EOF at offset %I64d in new BitmapId 0x%016I64x: %hs\n", end, id,
                   error);
        platform::closeHandle(file);
        return false;
    }
    // Closed before the store learns of the file: MapBitmapFile opens it sharing only reading,
    // which would be refused while this writable handle is open.
    platform::closeHandle(file);
    AddBitmap(volumeGuid, fileId, id, path);
    return true;
}

// The two failures mean different things to LoadBitmap: kBitmapCorrupted makes it discard the
// bitmap for good, while kBitmapMapFailed leaves it to be tried again. In both cases the caller's
// record still owns what was opened, and its destructor closes it.
int MapBitmapFile(BitmapRecord& record)
{
    // Sharing only reading keeps other writers out for as long as the bitmap is loaded.
    record.FileHandle = platform::createFileW(record.Path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                              platform::FILE_SHARE_READ, platform::OPEN_EXISTING,
                                              platform::FILE_ATTRIBUTE_NORMAL);
    if (record.FileHandle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to open bitmap %s: %hs\n", record.Path, error);
        return kBitmapMapFailed;
    }
    uint64_t length = 0;
    if (!platform::getFileSizeEx(record.FileHandle, length)) {
        SystemError error;
        LogMessage(kBitmapError, "GetFileSizeEx(%s) failed: %hs\n", record.Path, error);
        return kBitmapMapFailed;
    }
    record.FileSize = static_cast<uint32_t>(length);
    record.MappingHandle = platform::createFileMappingW(record.FileHandle, platform::PAGE_READWRITE, 0);
    if (!record.MappingHandle) {
        SystemError error;
        LogMessage(kBitmapError, "CreateFileMapping(%s) failed: %hs\n", record.Path, error);
        return kBitmapMapFailed;
    }
    record.Header = static_cast<BitmapFileHeader*>(
        platform::mapViewOfFile(record.MappingHandle, platform::FILE_MAP_READ | platform::FILE_MAP_WRITE, 0, 0));
    if (!record.Header) {
        SystemError error;
        LogMessage(kBitmapError, "MapViewOfFile(%s) failed: %hs\n", record.Path, error);
        return kBitmapMapFailed;
    }
    // Nothing past the file's end is read: a file too short to hold the size counts as holding none. The sum is
    // taken in 64 bits, so that no size wraps round to a short one.
    const uint32_t bitmapSize = record.FileSize >= kBitmapSizeEnd ? record.Header->BitmapSize : 0;
    // With a BitmapSize of 1000 the file must have at least 1512 bytes. A 60-byte file ends before
    // the size field does, so its size counts as 0, and it still fails because 512 is more than
    // 60.
    if (kBitmapHeaderSize + static_cast<uint64_t>(bitmapSize) > record.FileSize) {
        LogMessage(kBitmapError, "Bitmap %s is corrupted: header(%u) + bitmap size(%lu) > file size (%lu)\n",
                   record.Path, static_cast<uint32_t>(kBitmapHeaderSize), bitmapSize, record.FileSize);
        return kBitmapCorrupted;
    }
    // A bitmap of size 0 is mapped all the same, with Bits left empty.
    if (bitmapSize != 0)
        InitBitmapDescriptor(record);
    return kBitmapMapped;
}

// Needs a record that MapBitmapFile has mapped. It records the use in the header first, then tests
// block size, magic, version and header size in that order, and each failure is logged with its
// own message. On success the file stays marked as in use until ReleaseBitmapFile.
bool TakeBitmapIntoUse(BitmapRecord& record)
{
    BitmapFileHeader* header = record.Header;
    // These marks stay in the file whatever the checks below find.
    if (header->ClosedClean != 0) {
        // Flushed to the file before the bitmap is handed out, so a process that ends without
        // releasing it leaves 0 behind and the next load takes the branch below.
        header->ClosedClean = 0;
        StampLastTimeUpdated(header, platform::getSystemTimeAsFileTime());
        FlushBitmapHeader(record);
    } else {
        header->UntrackedChanges = 1;
        FlushBitmapHeader(record);
        LogMessage(kBitmapInfo,
                   "Marking BitmapId 0x%016I64x for Volume %s, FileId 0x%016I64x unreliable because it was not closed "
                   "cleanly\n",
                   record.BitmapId, GuidToString(header->VolumeGuid), header->FileId);
    }

    uint32_t nameBlockSize = 0;
    uint64_t nameCreationTime = 0;
    // A name that parses never yields 0, so 0 stands for an unreadable name and does not match a
    // header with a real block size.
    if (!ExtractFromBitmapName(record.Path, &nameBlockSize, &nameCreationTime))
        nameBlockSize = 0;
    bool usable = true;
    if (nameBlockSize != header->BlockSize) {
        LogMessage(kBitmapError, "Bitmap %s is invalid, block size doesn't match\n", record.Path);
        usable = false;
    } else if (header->Magic != kBitmapMagic) {
        LogMessage(kBitmapError, "Bitmap %s has the wrong magic number: expected 0x%04x, found 0x%04x\n", record.Path,
                   kBitmapMagic, header->Magic);
        usable = false;
    } else {
        // A version-21 header gets its id from the record and its creation time from the name.
        // Version is changed in memory before the next test, so an upgraded header passes it in
        // the same call.
        if (header->Version == kOldBitmapVersion) {
            header->BitmapId = record.BitmapId;
            header->CreationTime = nameCreationTime;
            header->Version = kBitmapVersion;
            FlushBitmapHeader(record);
            LogMessage(kBitmapDebug, "Upgraded bitmap %s\n", record.Path);
        }
        if (header->Version != kBitmapVersion) {
            LogMessage(kBitmapError, "Bitmap %s has the wrong version: expected 0x%04x, found 0x%04x\n", record.Path,
                       kBitmapVersion, header->Version);
            usable = false;
        } else if (header->HeaderSize == kOldBitmapHeaderSize) {
            // Only the recorded number changes; the bits start at 512 either way. CopyBitmap adds
            // HeaderSize to BitmapSize to get its length, so an old 520 left here would count 8
            // bytes too many.
            header->HeaderSize = kBitmapHeaderSize;
            FlushBitmapHeader(record);
        } else if (header->HeaderSize != kBitmapHeaderSize) {
            LogMessage(kBitmapError, "Bitmap %s has the wrong header size: expected %hu, found %hu\n", record.Path,
                       kBitmapHeaderSize, header->HeaderSize);
            usable = false;
        }
    }
    if (!usable) {
        // Closes without setting ClosedClean again, so the file keeps the marks made at the top.
        CloseBitmapRecord(record);
        return false;
    }
    LogMessage(kBitmapDebug, "Loaded BitmapId 0x%016I64x for Volume %s, FileId 0x%016I64x\n", record.BitmapId,
               GuidToString(header->VolumeGuid), header->FileId);
    return true;
}

// The flag is set before the flush so that one flush writes both it and the bits, and the view is
// unmapped last. A record that was never mapped is just closed. No other thread may be using the
// view by now.
void ReleaseBitmapFile(BitmapRecord& record)
{
    if (record.Header) {
        record.Header->ClosedClean = 1;
        FlushBitmap(record);
    }
    CloseBitmapRecord(record);
}

// Needs a mapped header. A failed flush is logged and not reported, so callers carry on with the
// mapped view.
void FlushBitmapHeader(BitmapRecord& record)
{
    if (!platform::flushViewOfFile(record.Header, kBitmapHeaderSize)) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to flush bitmap header to disk: %hs\n", error);
    }
}

void FlushBitmap(BitmapRecord& record)
{
    // A length of 0 means from the start of the view to its end.
    if (!platform::flushViewOfFile(record.Header, 0)) {
        SystemError error;
        LogMessage(kBitmapError, "Failed to flush entire bitmap to disk: %hs\n", error);
    }
}

// Splits the name by position: "01da000000000000" followed by "00010000" gives that creation time
// and a block size of 65536. Outputs are written only after both parts have passed, so on failure
// the caller's values are unchanged.
bool ExtractFromBitmapName(const std::wstring& path, uint32_t* blockSize, uint64_t* creationTime)
{
    const size_t slash = path.find_last_of(L'\\');
    // A path without a backslash is taken to be the name itself.
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (name.size() != kBitmapNameLength) {
        LogMessage(kBitmapWarn, "ExtractFromBitmapName(%s) failed: bitmap name is %u characters long\n", path,
                   static_cast<uint32_t>(name.size()));
        return false;
    }
    uint64_t time = 0;
    // All zeros and all ones are refused as times, even though they are valid hex.
    if (!HexNameValue(name.substr(0, 16), time) || time == 0 || time == UINT64_MAX) {
        LogMessage(kBitmapWarn, "ExtractFromBitmapName(%s) failed: could not extract creation time\n", path);
        return false;
    }
    uint64_t size = 0;
    // The same two extremes are refused here, for the 32-bit block size.
    if (!HexNameValue(name.substr(16, 8), size) || size == 0 || size == UINT32_MAX) {
        LogMessage(kBitmapWarn, "ExtractFromBitmapName(%s) failed: could not extract block size\n", path);
        return false;
    }
    if (blockSize)
        *blockSize = static_cast<uint32_t>(size);
    if (creationTime)
        *creationTime = time;
    return true;
}

} // namespace ebr
