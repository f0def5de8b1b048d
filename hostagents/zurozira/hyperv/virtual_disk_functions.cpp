/*
 * Finds the virtual size of a disk file by calling VirtDisk.dll through a table of function
 * pointers shared by the whole process. getVirtualDiskMaxSize gets the table from
 * bindVirtualDiskFunctions, opens the disk as the type its name suggests, queries the size and
 * closes the handle. Binding also registers readVirtualDiskGeometry with the platform layer, which
 * reads sizes from the file formats themselves. One mutex guards binding and rebinding, but not
 * the use of the table afterwards.
 */
#include "hostagents/zurozira/hyperv/virtual_disk_functions.h"

#include "hostagents/platform/handle.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhd_footer.h"
#include "hostagents/zurozira/hyperv/vhdx.h"

#include <cwctype>
#include <mutex>

namespace {

// Serves VirtDisk.dll's opens on this host: the VHDX reader for VHDX disks, the footer for VHD disks.
uint32_t readVirtualDiskGeometry(const std::wstring& path, uint32_t deviceId, platform::VirtualDiskGeometry& geometry)
{
    if (deviceId == platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX) {
        Vhdx disk(path);
        // A VHDX that the reader knows but does not support keeps its own error; the other open
        // failures count as not being a virtual disk.
        if (!disk.open(0))
            return disk.openResult() == kVhdxNotSupported ? platform::ERROR_NOT_SUPPORTED
                                                          : platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
        geometry.virtualSize = disk.virtualSize();
        geometry.blockSize = disk.blockSize();
        geometry.sectorSize = disk.logicalSectorSize();
        return 0;
    }
    if (deviceId == platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHD) {
        VhdFooter footer;
        if (uint32_t error = readVhdFooter(path, footer))
            return error;
        geometry.virtualSize = footer.currentSize;
        geometry.blockSize = footer.blockSize;
        geometry.sectorSize = 512;
        return 0;
    }
    return platform::ERROR_NOT_SUPPORTED;
}

// Guards gVirtDiskBound and gVirtDiskFunctions together; bindVirtDiskLocked expects its caller to
// hold it.
std::mutex gVirtDiskBindLock;
bool gVirtDiskBound = false;
VirtualDiskFunctions gVirtDiskFunctions;

void bindVirtDiskLocked()
{
    platform::registerVirtualDiskReader(readVirtualDiskGeometry);
    // Clears the old pointers, so a rebind that finds no library leaves nulls and not addresses in
    // a freed module.
    gVirtDiskFunctions = VirtualDiskFunctions();
    gVirtDiskFunctions.module = platform::loadLibraryW(L"VirtDisk.dll");
    if (gVirtDiskFunctions.module) {
        gVirtDiskFunctions.openVirtualDisk = reinterpret_cast<platform::OpenVirtualDiskFn>(
            platform::getProcAddress(gVirtDiskFunctions.module, "OpenVirtualDisk"));
        gVirtDiskFunctions.getVirtualDiskInformation = reinterpret_cast<platform::GetVirtualDiskInformationFn>(
            platform::getProcAddress(gVirtDiskFunctions.module, "GetVirtualDiskInformation"));
    }
    // Set even when the library did not load, so that later calls do not try again.
    gVirtDiskBound = true;
}

// Only the text is lowered, so the ending must be given in lower case.
bool pathEndsWithNoCase(const std::wstring& text, const std::wstring& end)
{
    // Also keeps the index below from wrapping for a text shorter than the ending.
    if (text.size() < end.size())
        return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::towlower(text[text.size() - end.size() + i]) != end[i])
            return false;
    return true;
}

} // namespace

// Bound on first use rather than by a static initialiser: the module table and the platform root are not ready
// before main, and a table bound then would be empty for the whole process.
const VirtualDiskFunctions& bindVirtualDiskFunctions()
{
    std::lock_guard<std::mutex> hold(gVirtDiskBindLock);
    if (!gVirtDiskBound)
        bindVirtDiskLocked();
    return gVirtDiskFunctions;
}

void rebindVirtualDiskFunctionsForTesting()
{
    std::lock_guard<std::mutex> hold(gVirtDiskBindLock);
    if (gVirtDiskFunctions.module)
        platform::freeLibrary(gVirtDiskFunctions.module);
    // Binds directly, since bindVirtualDiskFunctions would take the same non-recursive mutex
    // again.
    bindVirtDiskLocked();
}

bool isVhdxPath(const std::wstring& path) { return pathEndsWithNoCase(path, L".vhdx"); }

// Needs its own test: the last five characters of "disk.avhdx" are "avhdx", which is not ".vhdx".
bool isAvhdxPath(const std::wstring& path) { return pathEndsWithNoCase(path, L".avhdx"); }

uint32_t virtualStorageTypeFor(const std::wstring& path)
{
    return isVhdxPath(path) || isAvhdxPath(path) ? platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX
                                                 : platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
}

uint32_t getVirtualDiskMaxSize(const std::wstring& path, uint64_t& size)
{
    const VirtualDiskFunctions& table = bindVirtualDiskFunctions();
    if (!table.openVirtualDisk || !table.getVirtualDiskInformation)
        return platform::ERROR_NOT_SUPPORTED;
    platform::VIRTUAL_STORAGE_TYPE type{virtualStorageTypeFor(path), platform::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
    platform::HANDLE disk = nullptr;
    uint32_t error = table.openVirtualDisk(&type, path.c_str(), platform::VIRTUAL_DISK_ACCESS_GET_INFO,
                                           platform::OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, &disk);
    if (error != 0) {
        LOG_WARN("getVirtualDiskMaxSize: Failed to open VHD %s: %s", path, SystemError(static_cast<int32_t>(error)));
        return error;
    }
    platform::GET_VIRTUAL_DISK_INFO info{};
    // Version tells the query which member of the result to fill, so it is set before the call,
    // and Size is the member read afterwards.
    info.Version = platform::GET_VIRTUAL_DISK_INFO_SIZE;
    uint32_t infoSize = sizeof(info);
    uint32_t used = 0;
    error = table.getVirtualDiskInformation(disk, &infoSize, &info, &used);
    // Closed before the error is looked at, so the handle is released on both paths.
    platform::closeHandle(disk);
    if (error != 0) {
        LOG_WARN("getVirtualDiskMaxSize: Failed to get size info for VHD %s: %s", path,
                 SystemError(static_cast<int32_t>(error)));
        return error;
    }
    size = info.Size.VirtualSize;
    return 0;
}
