/*
 * Works out where the change bitmaps live on disk and reads the identities that name their
 * folders. GetCbtRoot computes the root once under a mutex and then serves it without one. The
 * other functions keep no state: some turn a path into a volume GUID or file id, others turn
 * folder names back into such values. NextDirectoryEntry is the listing step that ListCbtVolumes
 * loops on, and the search handle it is given carries the position between calls.
 */
#include "hostagents/filterdriver/src/service/cbt_folders.h"

#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <atomic>
#include <mutex>

namespace ebr {

namespace {

// The prefix takes 4 characters and "\cbt" another 4, so an installation folder of up to 251
// characters fits.
constexpr size_t kCbtRootCapacity = 259; // characters
constexpr size_t kGuidTextStart = 11;     // after "\\?\Volume{"
constexpr size_t kGuidTextLength = 36;

std::mutex gCbtRootMutex;
std::wstring gCbtRoot;
std::atomic<bool> gCbtRootKnown{false};

} // namespace

const std::wstring& GetCbtRoot()
{
    if (!gCbtRootKnown.load(std::memory_order_acquire)) {
        // Worked out by one thread; another that asks meanwhile waits for it.
        std::lock_guard<std::mutex> lock(gCbtRootMutex);
        // A thread that waited for the lock finds the root finished here and must not write the
        // string again, as others may already be reading it.
        if (gCbtRootKnown.load(std::memory_order_acquire))
            return gCbtRoot;
        const std::wstring installDirectory = ReadInstallDirectory();
        std::wstring root = installDirectory.empty() ? L"\\\\?\\C:\\talvoro" : L"\\\\?\\" + installDirectory + L"\\cbt";
        if (root.size() > kCbtRootCapacity) {
            LogMessage(kBitmapError, "The bitmap folder %s is longer than %u characters: no bitmap can be kept\n", root,
                       static_cast<uint32_t>(kCbtRootCapacity));
            // The flag is still set below, so the empty root is final too and the error is logged
            // once, not on each call.
            root.clear();
        }
        gCbtRoot = root;
        // Set after the string is written: the release pairs with the acquire load above, so a
        // thread that skips the lock sees the whole text.
        gCbtRootKnown.store(true, std::memory_order_release);
    }
    // The reference is read without the lock, which holds only because the string stays unchanged
    // once the flag is set.
    return gCbtRoot;
}

void ResetCbtRootForTesting()
{
    // References handed out earlier name this same string and see it emptied, so no other thread
    // may be using the root now.
    std::lock_guard<std::mutex> lock(gCbtRootMutex);
    gCbtRootKnown.store(false, std::memory_order_release);
    gCbtRoot.clear();
}

std::wstring GuidToString(const GUID& guid) { return platform::uuidToString(guid); }

// Goes from the path to its mount point, from there to the volume's name, and cuts the GUID out of
// that name.
uint32_t GetVolumeGuidForPath(const std::wstring& path, GUID& volumeGuid)
{
    std::wstring mountPoint;
    if (!platform::getVolumePathNameW(path, mountPoint)) {
        // Taken before the log call, which could overwrite the thread's last error.
        SystemError error;
        LogMessage(kGeneralError, "GetVolumePathName(%s) failed: %hs\n", path, error);
        return static_cast<uint32_t>(error.code());
    }
    std::wstring volumeName;
    std::wstring uniqueName;
    if (!platform::getVolumeNameForVolumeMountPointW(mountPoint, volumeName) ||
        !platform::getVolumeNameForVolumeMountPointW(volumeName, uniqueName)) {
        SystemError error;
        LogMessage(kGeneralError, "GetVolumeNameForVolumeMountPoint(%s) failed: %hs\n", mountPoint, error);
        return static_cast<uint32_t>(error.code());
    }
    // substr throws when the start lies past the end, so a shorter name gives an empty text
    // instead. Of "\\?\Volume{...}\" it takes characters 11 to 46, the GUID without its braces.
    const std::wstring guidText =
        uniqueName.size() >= kGuidTextStart ? uniqueName.substr(kGuidTextStart, kGuidTextLength) : std::wstring();
    int32_t status = platform::uuidFromString(guidText, volumeGuid);
    if (status != platform::RPC_S_OK) {
        SystemError error(status);
        LogMessage(kGeneralError, "UuidFromString(%s) failed: %hs\n", guidText, error);
        return static_cast<uint32_t>(status);
    }
    return 0;
}

uint32_t GetFileIdAndSize(const std::wstring& path, uint64_t* fileId, uint64_t* size)
{
    // Asks for attributes only and shares everything, so a file that others have open for writing
    // can still be queried.
    platform::HANDLE file = platform::createFileW(path, platform::SYNCHRONIZE | platform::FILE_READ_ATTRIBUTES,
                                                  platform::kShareAll, platform::OPEN_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE)
        return platform::getLastError();
    platform::ByHandleFileInformation information;
    if (!platform::getFileInformationByHandle(file, information)) {
        // Read before the handle is closed, as closing may change the last error.
        uint32_t error = platform::getLastError();
        platform::closeHandle(file);
        return error;
    }
    platform::closeHandle(file);
    if (fileId)
        *fileId = information.fileIndex;
    if (size)
        *size = information.size;
    return 0;
}

bool HexNameValue(const std::wstring& name, uint64_t& value)
{
    // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out.
    if (name.empty() || name.size() > 16)
        return false;
    uint64_t result = 0;
    for (wchar_t c : name) {
        int digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return false;
        // "1aF" runs through 1 and 26 to 431.
        result = result << 4 | static_cast<uint64_t>(digit);
    }
    // Written on success only; a rejected name leaves the caller's value alone.
    value = result;
    return true;
}

void ListCbtVolumes(const std::wstring& rootFolder, std::vector<GUID>& volumes)
{
    volumes.clear();
    if (rootFolder.empty())
        return; // no root: never the current drive's own root
    const GUID none{};
    platform::HANDLE search = platform::INVALID_HANDLE_VALUE;
    platform::FindData entry;
    // Runs until the listing ends, which is also what closes the search handle; leaving the loop
    // early would need a findClose.
    while (NextDirectoryEntry(rootFolder, search, entry)) {
        GUID guid{};
        if (platform::uuidFromString(entry.name, guid) == platform::RPC_S_OK && guid != none)
            volumes.push_back(guid);
    }
}

bool NextDirectoryEntry(const std::wstring& folder, platform::HANDLE& search, platform::FindData& entry)
{
    for (;;) {
        bool found;
        // An unset handle means a new listing, so calling again after the end starts over from the
        // first entry.
        if (search == nullptr || search == platform::INVALID_HANDLE_VALUE) {
            std::wstring pattern = folder;
            if (pattern.empty() || pattern.back() != L'\\')
                pattern += L'\\';
            search = platform::findFirstFileExW(pattern + L"*", entry, false);
            found = search != platform::INVALID_HANDLE_VALUE;
        } else {
            found = platform::findNextFileW(search, entry);
        }
        if (!found) {
            // A first search that failed left no handle to close; one that ran out of entries did.
            if (search != nullptr && search != platform::INVALID_HANDLE_VALUE)
                platform::findClose(search);
            search = platform::INVALID_HANDLE_VALUE;
            return false;
        }
        if (entry.name != L"." && entry.name != L"..")
            return true;
    }
}

} // namespace ebr
