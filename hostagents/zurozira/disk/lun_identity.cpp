// Which LUN each disk is: the page-0x83 identifier of a disk, the disk of an identifier, and the host's disks by
// size for the disk syncer.
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/disk_device_controls.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_join.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <shared_mutex>

namespace {

// Identifies disks in two ways: by asking the device itself for its identification descriptors,
// and by searching the cached disk records. The cached walks go through diskMap_ under cacheLock_,
// shared where they only read and exclusive where they also write a size back. Lookup by
// identifier compares the exact text, so the form getLunUuid gives an identifier (hex, plain text
// or the kNoPage83 placeholder) matters to whoever compares it. Disks are brought online only
// after the lock is released, from names copied while it was held.
constexpr const char* kApplianceDiskProduct = "RevizerIde";

// Writes two uppercase digits per byte, leading zero kept, so the bytes 0x60 0x0A give "600A"; the
// third char of the buffer is for the terminator.
std::string hexBytes(const uint8_t* bytes, size_t size)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

} // namespace

// Uses the caller's handle when there is one and otherwise opens the path itself, closing only
// what it opened. Only a failed open gives -1: a query that fails or finds no identifier still
// returns 0, with kNoPage83 in lunId.
int OsdepVdsManager::getLunUuid(const std::string& path, platform::HANDLE handle, std::string& lunId)
{
    platform::HANDLE disk = handle;
    bool opened = false;
    if (disk == platform::INVALID_HANDLE_VALUE || disk == nullptr) {
        disk = openDiskDevice(path);
        if (disk == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("getLunUuid - failed to open disk %s Error code %s\n", path, error);
            return -1;
        }
        opened = true;
    }
    std::vector<uint8_t> buffer(8192, 0);
    uint32_t returned = 0;
    // The error is cleared first because a query that returns false but leaves the last error at 0
    // still counts as answered; an older error would spoil that test.
    platform::setLastError(0);
    bool answered =
        platform::queryStorageDeviceId(disk, buffer.data(), static_cast<uint32_t>(buffer.size()), &returned) ||
        platform::getLastError() == 0;
    std::string found;
    if (answered && returned >= platform::kStorageDeviceIdHeaderSize) {
        uint32_t count = static_cast<uint32_t>(platform::loadLe(&buffer[8], 4));
        size_t at = platform::kStorageDeviceIdHeaderSize;
        // The device's own count is not enough to bound the walk: each identifier header, and then
        // its payload, must also end within the bytes returned.
        for (uint32_t i = 0; i < count && at + platform::kStorageIdentifierHeaderSize <= returned; ++i) {
            const uint8_t* id = &buffer[at];
            uint32_t codeSet = static_cast<uint32_t>(platform::loadLe(id, 4));
            uint32_t type = static_cast<uint32_t>(platform::loadLe(id + 4, 4));
            uint32_t size = static_cast<uint32_t>(platform::loadLe(id + 8, 2));
            uint32_t next = static_cast<uint32_t>(platform::loadLe(id + 10, 2));
            uint32_t association = static_cast<uint32_t>(platform::loadLe(id + 12, 4));
            if (at + platform::kStorageIdentifierHeaderSize + size > returned)
                break;
            // Only a name that belongs to the disk itself counts, not one of another association,
            // and the first in a binary or ASCII code set wins. Other entries are stepped over.
            if (association == platform::StorageIdAssocDevice && type == platform::StorageIdTypeFCPHName) {
                if (codeSet == platform::StorageIdCodeSetBinary) {
                    found = hexBytes(id + 16, size);
                    break;
                }
                if (codeSet == platform::StorageIdCodeSetAscii) {
                    found.assign(reinterpret_cast<const char*>(id + 16), size);
                    break;
                }
            }
            // The offset is relative to the current identifier, so 0 would read the same one again
            // until the count ran out.
            if (next == 0)
                break;
            at += next;
        }
    }
    if (found.empty()) {
        LOG_INFO("getLunUuid - no valid lunids for disk %s, returning dummy lun extent\n", path);
        found = kNoPage83;
    }
    lunId = found;
    if (opened)
        platform::closeHandle(disk);
    return 0;
}

// Callers pass diskName in empty: it is written during the walk only for a match with status 1,
// and a leftover name would pass for such a match. When several matches have status 1, the last in
// map order is taken.
int OsdepVdsManager::findDiskFromLunId(const std::string& lunId, std::string& diskName, bool bringOnline,
                                       bool refreshVolumes)
{
    if (!isUsableLunId(lunId))
        return platform::E_FAIL;
    std::vector<std::string> matches;
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        for (const auto& [name, disk] : diskMap_) {
            if (disk->getLunId() != lunId)
                continue;
            matches.push_back(name);
            if (disk->getStatus() == 1)
                diskName = name;
        }
    }
    if (matches.empty())
        return platform::E_FAIL;
    if (matches.size() > 1)
        LOG_INFO("findDiskFromLunId - multiple disks %s found with same SCSI lun id %s\n", joinStrings(matches, ", "),
                 lunId);
    if (bringOnline) {
        if (!diskName.empty()) {
            onlineDisk(diskName, refreshVolumes);
            return 0;
        }
        // No match has status 1, so they are tried in map order: if the first cannot be brought
        // online, the second is tried, and E_FAIL is returned only when all have failed.
        for (const std::string& candidate : matches) {
            int result = onlineDisk(candidate, refreshVolumes);
            if (result >= 0) {
                diskName = candidate;
                return 0;
            }
            LOG_WARN("findDiskFromLunId - onlineDisk %s failed: %s\n", candidate, vdsErrorName(result));
        }
        return platform::E_FAIL;
    }
    if (diskName.empty())
        diskName = matches.front();
    return 0;
}

// Walks the whole map because the name is compared without regard to case. On -1 both outputs are
// left as they were.
int OsdepVdsManager::findLunUuidFromDeviceName(std::string diskName, std::string& lunId, std::string& scsiAddress)
{
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    for (const auto& [name, disk] : diskMap_) {
        if (equalsNoCase(name, diskName)) {
            lunId = disk->getLunId();
            scsiAddress = disk->getScsiAddress();
            return 0;
        }
    }
    return -1;
}

int OsdepVdsManager::getDiskMappings(bool refresh, std::string, std::map<std::string, std::string>& local,
                                     std::map<std::string, std::string>& appliance)
{
    if (refresh)
        reenumerate(true, false, true, true);
    // The walk reads and updates the cached records: a reenumeration replacing them meanwhile would leave it on
    // records that are gone, so it holds the cache lock like every other reader.
    std::unique_lock<ReadersWriterLock> held(cacheLock_);
    for (const auto& [name, disk] : diskMap_) {
        const bool appliancePresented = disk->getCaption().find(kApplianceDiskProduct) != std::string::npos;
        // The last condition drops disks without an identifier that are smaller than 900 MiB
        // (0x38400000 bytes); one of exactly that size is kept.
        if (disk->getBootable() || (name == "\\\\.\\PHYSICALDRIVE1" && !appliancePresented) ||
            (disk->getLunId() == kNoPage83 && disk->getSize() < 0x38400000ull)) {
            LOG_INFO("getDiskMappings - Skipping disk %s bootable %d size %d from local disk list\n", name,
                     disk->getBootable() ? 1 : 0, static_cast<int>(disk->getSize()));
            continue;
        }
        const std::string vdsId = registryGuidText(*disk->getVdsId());
        // Whole GiB, and one more for any part of a GiB from 1 MiB up (less than 1 MiB is rounding of the size).
        uint64_t gib = disk->getSize() >> 30;
        // The mask covers bits 20 to 29: 0x280000000 (10 GiB) and 0x280080000 (512 KiB more) both
        // give 10, while 0x280100000 (1 MiB more) gives 11.
        if (disk->getSize() & 0x3FF00000ull)
            ++gib;
        // This write to the cached record is why the walk needs the exclusive lock and not a
        // shared one.
        disk->setSizeInGiB(static_cast<int64_t>(gib));
        if (!appliancePresented) {
            LOG_INFO("getDiskMappings - Local Disk %s Index %d Uuid=%s VdsId=%s Signature=0x%x Size=0x%x inGb %d "
                     "Caption %s \n",
                     name, disk->getNumber(), disk->getLunId(), vdsId, disk->getMbrSignature(),
                     static_cast<uint32_t>(disk->getSize()), static_cast<int>(gib), disk->getCaption());
            local[name] = std::to_string(gib);
        } else {
            LOG_INFO("getDiskMappings - Iscsi Disk %s Index %d Uuid=%s VdsId=%s Signature=0x%x Size=0x%x inGb %d "
                     "Caption %s\n",
                     name, disk->getNumber(), disk->getLunId(), vdsId, disk->getMbrSignature(),
                     static_cast<uint32_t>(disk->getSize()), static_cast<int>(gib), disk->getCaption());
            appliance[name] = std::to_string(gib);
        }
    }
    return 0;
}
