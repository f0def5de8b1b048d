/*
 * Opens a virtual disk file and later answers questions about its size. An open has the installed
 * reader work out the geometry once and stores it under the file's descriptor. A query looks that
 * record up by descriptor instead of parsing the file again. One mutex guards both the reader
 * pointer and the records, and a reader must be registered before the first open can succeed.
 */
#include "hostagents/platform/virtual_disk_api.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace platform {

namespace {

// What an open learnt, by descriptor; the file's identity tells a later handle on the same descriptor number apart.
struct OpenVirtualDiskRecord {
    dev_t device = 0;
    ino_t inode = 0;
    VirtualDiskGeometry geometry;
};

std::mutex virtualDiskMutex;
VirtualDiskReader installedReader = nullptr;
// An entry outlives its handle; the next virtual disk opened on the same descriptor number
// overwrites it.
std::map<int, OpenVirtualDiskRecord> openVirtualDisks;

} // namespace

void registerVirtualDiskReader(VirtualDiskReader reader)
{
    std::lock_guard<std::mutex> lock(virtualDiskMutex);
    installedReader = reader;
}

uint32_t openVirtualDisk(const VIRTUAL_STORAGE_TYPE* type, const wchar_t* path, uint32_t accessMask, uint32_t flags,
                         const void* parameters, HANDLE* handle)
{
    if (auto fault = injectedFault("OpenVirtualDisk"))
        return *fault;
    if (!type || !path || !handle || type->VendorId != VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT ||
        accessMask != VIRTUAL_DISK_ACCESS_GET_INFO || flags != OPEN_VIRTUAL_DISK_FLAG_NONE || parameters)
        return ERROR_INVALID_PARAMETER;
    VirtualDiskReader reader = nullptr;
    {
        // The pointer is copied out so that the reader runs without the mutex and a slow one does
        // not block queries on other handles.
        std::lock_guard<std::mutex> lock(virtualDiskMutex);
        reader = installedReader;
    }
    if (!reader)
        return ERROR_NOT_SUPPORTED;
    HANDLE file = createFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE) {
        const uint32_t error = getLastError();
        // A failed open that left no error code must not return 0, which callers take as success.
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    OpenVirtualDiskRecord record;
    struct stat st {};
    uint32_t result = ::fstat(fdFromHandle(file), &st) == 0 ? 0 : ERROR_GEN_FAILURE;
    if (result == 0)
        result = reader(path, type->DeviceId, record.geometry);
    if (result != 0) {
        closeHandle(file);
        return result;
    }
    record.device = st.st_dev;
    record.inode = st.st_ino;
    {
        std::lock_guard<std::mutex> lock(virtualDiskMutex);
        openVirtualDisks[fdFromHandle(file)] = record;
    }
    *handle = file;
    return 0;
}

uint32_t getVirtualDiskInformation(HANDLE handle, uint32_t* infoSize, GET_VIRTUAL_DISK_INFO* info, uint32_t* sizeUsed)
{
    if (auto fault = injectedFault("GetVirtualDiskInformation"))
        return *fault;
    if (!infoSize || !info)
        return ERROR_INVALID_PARAMETER;
    const int fd = fdFromHandle(handle);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return ERROR_INVALID_HANDLE;
    OpenVirtualDiskRecord record;
    {
        std::lock_guard<std::mutex> lock(virtualDiskMutex);
        auto found = openVirtualDisks.find(fd);
        // If descriptor 7 was a disk, was closed and now belongs to another file, the inode or
        // device differs and the old geometry is not handed out.
        if (found == openVirtualDisks.end() || found->second.device != st.st_dev || found->second.inode != st.st_ino)
            return ERROR_INVALID_HANDLE;
        record = found->second;
    }
    // Checked before Version is read, as a short buffer may not hold that field: a size of 16
    // fails here and reports 32.
    if (*infoSize < sizeof(GET_VIRTUAL_DISK_INFO)) {
        if (sizeUsed)
            *sizeUsed = sizeof(GET_VIRTUAL_DISK_INFO);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (info->Version != GET_VIRTUAL_DISK_INFO_SIZE)
        return ERROR_NOT_SUPPORTED;
    info->Size.VirtualSize = record.geometry.virtualSize;
    // Taken from this call's fstat, so a file that has grown since the open shows its present
    // size, while the other values date from the open.
    info->Size.PhysicalSize = static_cast<uint64_t>(st.st_size);
    info->Size.BlockSize = record.geometry.blockSize;
    info->Size.SectorSize = record.geometry.sectorSize;
    if (sizeUsed)
        *sizeUsed = sizeof(GET_VIRTUAL_DISK_INFO);
    return 0;
}

} // namespace platform
