#include "hostagents/zurozira/hyperv/vhd_utils.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_block_io.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

// A key value of an object path in double quotes, with "\" and '"' escaped.
std::string quotedKeyValue(const std::string& value)
{
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The path as Hyper-V is given it: without a long-path prefix.
std::wstring withoutLongPathPrefix(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

bool samePath(const std::wstring& a, const std::wstring& b)
{
    return equalsNoCase(platform::toUtf8(withoutLongPathPrefix(a)), platform::toUtf8(withoutLongPathPrefix(b)));
}

std::wstring drivePath(uint32_t number) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(number); }

platform::HANDLE openDrive(uint32_t number, uint32_t access)
{
    return platform::createFileW(drivePath(number), access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                 platform::OPEN_EXISTING, 0);
}

bool readAt(platform::HANDLE handle, uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (!platform::setFilePointerEx(handle, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    uint32_t done = 0;
    while (done < length) {
        uint32_t got = 0;
        if (!platform::readFile(handle, buffer + done, length - done, &got))
            return false;
        if (got == 0) {
            std::memset(buffer + done, 0, length - done);
            break;
        }
        done += got;
    }
    return true;
}

bool writeAt(platform::HANDLE handle, uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (!platform::setFilePointerEx(handle, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    uint32_t done = 0;
    while (done < length) {
        uint32_t put = 0;
        if (!platform::writeFile(handle, buffer + done, length - done, &put) || put == 0)
            return false;
        done += put;
    }
    return true;
}

// Fills the drive with every block that the chain holds data for; blocks without data stay holes.
bool fillDrive(VhdxBlockIo& disk, uint32_t number)
{
    platform::HANDLE drive = openDrive(number, platform::GENERIC_READ | platform::GENERIC_WRITE);
    if (drive == platform::INVALID_HANDLE_VALUE)
        return false;
    std::vector<uint8_t> block(disk.blockSize());
    bool ok = true;
    for (uint64_t b = 0; ok && b < disk.blockCount(); ++b) {
        if (!disk.blockHasDataInChain(b))
            continue;
        const uint64_t start = b * disk.blockSize();
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(disk.blockSize(), disk.virtualSize() - start));
        ok = disk.read(start, block.data(), length) && writeAt(drive, start, block.data(), length);
    }
    ok = ok && platform::flushFileBuffers(drive);
    platform::ErrorPreserver keep;
    platform::closeHandle(drive);
    return ok;
}

// Carries the drive's bytes back into the .vhdx: a block whose bytes differ from what the file reads, or that was
// written where the chain held nothing, is written (allocated when needed); a block that the drive holds no data
// for any more (unmapped) is marked not present.
bool carryBack(const std::wstring& path, uint32_t number)
{
    VhdxBlockIo disk(path);
    if (!disk.open(true))
        return false;
    platform::HANDLE drive = openDrive(number, platform::GENERIC_READ);
    if (drive == platform::INVALID_HANDLE_VALUE)
        return false;
    std::vector<uint8_t> written(disk.blockSize()), current(disk.blockSize());
    bool ok = true;
    for (uint64_t b = 0; ok && b < disk.blockCount(); ++b) {
        const uint64_t start = b * disk.blockSize();
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(disk.blockSize(), disk.virtualSize() - start));
        platform::AllocatedRange range;
        uint32_t returned = 0;
        bool hasData = !platform::queryAllocatedRanges(drive, start, length, &range, 1, &returned) || returned > 0;
        if (!hasData) {
            if (disk.blockHasOwnData(b))
                ok = disk.unmapBlock(b);
            continue;
        }
        ok = readAt(drive, start, written.data(), length) && disk.read(start, current.data(), length);
        // A block that nothing in the chain held was written through the disk: it is allocated even when what was
        // written reads like the zeros it read before, as a disk allocates on any write.
        if (ok && (!disk.blockHasDataInChain(b) || std::memcmp(written.data(), current.data(), length) != 0))
            ok = disk.write(start, written.data(), length);
    }
    platform::ErrorPreserver keep;
    platform::closeHandle(drive);
    return ok;
}

// Of a partially present first block, whether its first sector is there (kVhdxSuccess), as the offset lookup of
// such a block decides: kVhdxBlockNotPresent when not, kVhdxError when the file cannot say.
int firstSectorPresence(Vhdx& file)
{
    uint64_t bitmapEntry = 0;
    std::vector<uint8_t> bitmap;
    if (!file.sectorBitmapEntry(0, bitmapEntry))
        return kVhdxError;
    if ((bitmapEntry & 7) != kVhdxSectorBitmapPresent)
        return kVhdxBlockNotPresent;
    if (!file.readAt(vhdxEntryFileOffset(bitmapEntry), 1, bitmap))
        return kVhdxError;
    return bitmap[0] & 1 ? kVhdxSuccess : kVhdxBlockNotPresent;
}

} // namespace

namespace VhdUtils {

std::string makeReferencePointPath(const std::string& identifier)
{
    size_t comma = identifier.find(',');
    if (comma == std::string::npos || findNoCase(identifier, "InstanceID") != std::string::npos)
        return {};
    return "Msvm_VirtualSystemReferencePoint.InstanceID=" + quotedKeyValue(identifier.substr(0, comma)) +
           ",VirtualSystemIdentifier=" + quotedKeyValue(identifier.substr(comma + 1));
}

bool attachVhd(const std::wstring& path, std::string& device, bool writable)
{
    const std::wstring source = withoutLongPathPrefix(path);
    for (const platform::AttachedDiskImage& image : platform::listAttachedDiskImages()) {
        if (samePath(image.source, source)) {
            LOG_WARN("VhdUtils::attachVhd: %s is attached already as %s", source, drivePath(image.number));
            platform::setLastError(platform::ERROR_SHARING_VIOLATION);
            return false;
        }
    }
    VhdxBlockIo disk(source);
    if (!disk.open(false)) {
        SystemError error;
        LOG_WARN("VhdUtils::attachVhd: Unable to open %s: %s", source, error);
        return false;
    }
    // The disk is filled before it is handed out; a read-only one refuses writes only from then on.
    uint32_t number = 0;
    if (!platform::createAttachedDiskImage(source, disk.virtualSize(), false, number)) {
        SystemError error;
        LOG_WARN("VhdUtils::attachVhd: Unable to make a disk for %s: %s", source, error);
        return false;
    }
    if (!fillDrive(disk, number) || (!writable && !platform::setAttachedDiskReadOnly(number))) {
        SystemError error;
        LOG_WARN("VhdUtils::attachVhd: Unable to read %s into %s: %s", source, drivePath(number), error);
        platform::removeAttachedDiskImage(number);
        return false;
    }
    device = platform::toUtf8(drivePath(number));
    return true;
}

bool detachVhd(const std::wstring& path, std::vector<std::string>& devices)
{
    const std::wstring source = withoutLongPathPrefix(path);
    for (const platform::AttachedDiskImage& image : platform::listAttachedDiskImages()) {
        if (!samePath(image.source, source))
            continue;
        if (!image.readOnly && !carryBack(source, image.number)) {
            SystemError error;
            LOG_WARN("VhdUtils::detachVhd: Unable to write %s back into %s: %s", drivePath(image.number), source,
                     error);
            return false;
        }
        if (!platform::removeAttachedDiskImage(image.number))
            return false;
        devices.push_back(platform::toUtf8(drivePath(image.number)));
    }
    return true;
}

bool getVirtualDiskChanges(const std::wstring& path, const std::string& limitId, uint64_t length,
                           std::vector<Extent>& extents)
{
    const std::string listPath = platform::toUtf8(withoutLongPathPrefix(path)) + ".changes";
    std::string text;
    if (!platform::files().readFile(listPath, text)) {
        SystemError error;
        LOG_WARN("VhdUtils::getVirtualDiskChanges: Unable to read the change list %s: %s", listPath, error);
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    bool answers = false;
    std::vector<Extent> found;
    while (std::getline(lines, line)) {
        if (line.rfind("id=", 0) == 0) {
            answers = answers || line.substr(3) == limitId;
            continue;
        }
        std::istringstream fields(line);
        Extent extent;
        if (!(fields >> extent.offset >> extent.length))
            continue;
        // Ranges over [0, length) only, as asked.
        if (extent.offset >= length)
            continue;
        extent.length = std::min(extent.length, length - extent.offset);
        found.push_back(extent);
    }
    if (!answers) {
        LOG_WARN("VhdUtils::getVirtualDiskChanges: %s has no changes since %s", listPath, limitId);
        return false;
    }
    std::sort(found.begin(), found.end(), [](const Extent& a, const Extent& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
    });
    extents = std::move(found);
    return true;
}

int readVirtual(const std::wstring& path, uint8_t* buffer, uint32_t length)
{
    Vhdx file(path);
    if (!file.open(0))
        return kVhdxError;
    if (length > file.blockSize()) {
        LOG_WARN("VhdUtils::readVirtual: Requested length %u is not supported because it is larger than the %u block "
                 "size of %s",
                 length, file.blockSize(), path);
        return kVhdxNotSupported;
    }
    uint64_t entry = 0;
    if (!file.payloadEntry(0, entry))
        return kVhdxBlockNotPresent;
    switch (entry & 7) {
    case 2:
    case 3: std::memset(buffer, 0, length); return kVhdxSuccess;
    case kVhdxPayloadFullyPresent:
    case kVhdxPayloadPartiallyPresent: {
        if (!vhdxEntryHasData(entry))
            return kVhdxError;
        if ((entry & 7) == kVhdxPayloadPartiallyPresent) {
            int present = firstSectorPresence(file);
            if (present != kVhdxSuccess)
                return present;
        }
        std::vector<uint8_t> bytes;
        if (!file.readAt(vhdxEntryFileOffset(entry), length, bytes))
            return kVhdxError;
        std::memcpy(buffer, bytes.data(), length);
        return kVhdxSuccess;
    }
    case 0:
    case 1: return kVhdxBlockNotPresent;
    default: return kVhdxError;
    }
}

int writeVirtual(const std::wstring& path, const uint8_t* buffer, uint32_t length)
{
    Vhdx file(path);
    if (!file.open(1))
        return kVhdxError;
    if (length > file.blockSize()) {
        LOG_WARN("VhdUtils::writeVirtual: Requested length %u is not supported because it is larger than the %u MB "
                 "block size of %s",
                 length, file.blockSize() / (1024 * 1024), path);
        return kVhdxError;
    }
    uint64_t entry = 0;
    if (!file.payloadEntry(0, entry))
        return kVhdxBlockNotPresent;
    const uint64_t state = entry & 7;
    if (state == kVhdxPayloadPartiallyPresent || state == kVhdxPayloadFullyPresent) {
        if (!vhdxEntryHasData(entry))
            return kVhdxError;
        if (state == kVhdxPayloadPartiallyPresent) {
            int present = firstSectorPresence(file);
            if (present != kVhdxSuccess)
                return present;
        }
        return file.writeAt(vhdxEntryFileOffset(entry), buffer, length) && file.flush() ? kVhdxSuccess : kVhdxError;
    }
    return state <= 3 ? kVhdxBlockNotPresent : kVhdxError;
}

} // namespace VhdUtils
