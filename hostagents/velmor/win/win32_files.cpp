// The wrappers of win32.h on files, links, listings, volumes and text.
#include "hostagents/platform/code_page.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/win32_throw.h"
#include "hostagents/zurozira/core/system_error.h"

#include <cstdio>
#include <vector>

namespace {

// One piece of copyFileData.
constexpr uint32_t kCopyPiece = 512 * 1024;
// getHandlePath gives its placeholder for a name of this many characters or more.
constexpr size_t kMaxHandlePath = 4096;
// Tested as a single bit when the volume state is read, but written as the whole value when it is
// set.
constexpr uint32_t kShortNameCreationDisabled = 1;

uint32_t lastError() { return platform::getLastError(); }

// With its final backslash a volume GUID path means the root folder; without it, the volume
// itself, which is what openVolume needs. "\\?\Volume{x}\" becomes "\\?\Volume{x}".
std::wstring withoutTrailingBackslashes(std::wstring path)
{
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

// Opens the volume of a path for the short-name state calls; closed by the caller.
HANDLE openVolume(const std::wstring& path)
{
    std::wstring volume = withoutTrailingBackslashes(getVolumeGuidPath(path));
    HANDLE handle = platform::openDevice(volume);
    if (handle == platform::INVALID_HANDLE_VALUE)
        VL_THROW(2, failedFor(lastError(), "OpenVolume", path));
    return handle;
}

// Closes the handle on every way out, throws included. Create it only after the handle has been
// checked, and do not copy it, since each copy would close the same handle again. A lastError()
// inside a throw statement is still read before the closing call runs.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { platform::closeHandle(handle); }
};

// Adds a separator only where one is missing: "a" and "b" give "a\b", "\" and "a" give "\a". An
// empty path gets no leading separator, and an empty name adds just the separator.
void appendComponent(std::wstring& path, const std::wstring& name)
{
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    path += name;
}

} // namespace

std::wstring getVolumeGuidPath(const std::wstring& path)
{
    std::wstring mountPoint;
    // Three lookups feed each other: the path gives its mount point, the mount point a volume
    // name, and that name the final one. Each failure names the input of its own step.
    if (!platform::getVolumePathNameW(path, mountPoint))
        VL_THROW(2, failedFor(lastError(), "GetVolumePathName", path));
    std::wstring first;
    if (!platform::getVolumeNameForVolumeMountPointW(mountPoint, first))
        VL_THROW(2, failedFor(lastError(), "GetVolumeNameForVolumeMountPoint", mountPoint));
    // Asked again of the volume's own name, a volume mounted through another answers with its unique name.
    std::wstring second;
    if (!platform::getVolumeNameForVolumeMountPointW(first, second))
        VL_THROW(2, failedFor(lastError(), "GetVolumeNameForVolumeMountPoint", first));
    return second;
}

std::string formatFileTime(const FILETIME& time)
{
    platform::SystemTime utc, local;
    if (!platform::fileTimeToSystemTime(fileTimeValue(time), utc))
        VL_THROW(1, failedCall(lastError(), "FileTimeToSystemTime"));
    int32_t bias = 0;
    if (!platform::getTimeZoneStandardBias(bias))
        VL_THROW(1, failedCall(lastError(), "GetTimeZoneInformation"));
    if (!platform::systemTimeToLocalTime(utc, local)) {
        uint32_t code = lastError();
        if (code != platform::ERROR_INVALID_PARAMETER)
            VL_THROW(1, failedCall(code, "SystemTimeToTzSpecificLocalTime"));
        local = utc; // a time the zone rules cannot place is shown as it is
    }
    // Seven 16-bit numbers of at most five digits and six separators make 41 characters, so even
    // out-of-range fields fit with the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu", local.year, local.month, local.day,
                  local.hour, local.minute, local.second, local.milliseconds);
    return text;
}

HANDLE findFirstFile(const std::wstring& pattern, FindData& data, uint32_t* error)
{
    // Large fetches only change how Windows reads the folder; the listing is the same.
    HANDLE search = platform::findFirstFileExW(pattern, data, true);
    if (search == platform::INVALID_HANDLE_VALUE) {
        uint32_t code = lastError();
        if (!error)
            VL_THROW(2, failedFor(code, "FindFirstFileEx", pattern));
        *error = code;
        return search;
    }
    if (error)
        *error = 0;
    return search;
}

bool findNextFile(const std::wstring& pattern, HANDLE search, FindData& data)
{
    if (platform::findNextFileW(search, data))
        return true;
    // The end of the listing also arrives as a failed call, and only its code tells it from a real
    // error. The search handle stays open in either case, and the pattern serves only the message.
    uint32_t code = lastError();
    if (code == platform::ERROR_NO_MORE_FILES)
        return false;
    VL_THROW(2, failedFor(code, "FindNextFile", pattern));
}

void setBasicInformation(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite,
                         bool freshFile)
{
    if (!(freshFile ? platform::setFreshFileBasicInfo(handle, attributes, creation, lastAccess, lastWrite)
                    : platform::setFileBasicInfo(handle, attributes, creation, lastAccess, lastWrite))) {
        // The code is taken into a local first because the arguments of failedFor are evaluated in
        // no fixed order, and getHandlePath makes a platform call of its own. The other wrappers
        // that name a handle do the same.
        uint32_t code = lastError();
        VL_THROW(2, failedFor(code, "SetFileInformationByHandle", getHandlePath(handle)));
    }
}

void setCompression(HANDLE handle, uint16_t format)
{
    if (!platform::setCompression(handle, format)) {
        uint32_t code = lastError();
        VL_THROW(2, failedFor(code, "DeviceIoControl(FSCTL_SET_COMPRESSION)", getHandlePath(handle)));
    }
}

uint64_t queryCompressionInformation(HANDLE handle)
{
    uint64_t size = 0;
    // The nt calls return their status directly, with 0 for success, so the last error is not
    // consulted here.
    if (uint32_t status = platform::ntQueryCompressedSize(handle, size))
        VL_THROW(2, failedFor(status, "ZwQueryInformationFile(CompressionInformation)", getHandlePath(handle)));
    return size;
}

void setFileSize(HANDLE handle, uint64_t size)
{
    // isSetSizeError looks for "SetFileSize" in the message, so this call name must keep that
    // text.
    if (uint32_t status = platform::ntSetEndOfFile(handle, size))
        VL_THROW(2, failedFor(status, "SetFileSize(" + std::to_string(size) + ")", getHandlePath(handle)));
}

uint64_t copyFileData(HANDLE source, HANDLE target, uint64_t count)
{
    if (count == 0)
        return 0;
    std::vector<uint8_t> buffer(kCopyPiece);
    uint64_t total = 0;
    while (count > 0) {
        // The comparison is made in 64 bits before the cast, so a count beyond 4 GiB is not cut
        // down. A count of 1,300,000 is read as 524,288, 524,288 and 251,424 bytes.
        uint32_t want = count < kCopyPiece ? static_cast<uint32_t>(count) : kCopyPiece;
        uint32_t got = 0;
        if (!platform::readFile(source, buffer.data(), want, &got)) {
            // The call names used here and for the write below hold "Read" and "Write", which
            // isReadError and isWriteError search for. Renaming them would change how catchers
            // classify the failure.
            uint32_t code = lastError();
            VL_THROW(2, failedFor(code, "ReadFileSource", getHandlePath(source)));
        }
        if (got == 0)
            break; // the source ended early: the caller learns from the count
        uint32_t written = 0;
        if (!platform::writeFile(target, buffer.data(), got, &written)) {
            uint32_t code = lastError();
            VL_THROW(2, failedFor(code, "WriteFileTarget", getHandlePath(target)));
        }
        count -= written;
        total += written;
    }
    return total;
}

void rewindFile(HANDLE handle)
{
    // copyFileData starts at the current positions, so a handle that was already read or written
    // needs this before a copy from the beginning.
    if (!platform::setFilePointerEx(handle, 0, nullptr, platform::FILE_BEGIN)) {
        uint32_t code = lastError();
        VL_THROW(2, failedFor(code, "SetFilePointerEx", getHandlePath(handle)));
    }
}

void setFileShortName(HANDLE handle, const std::wstring& shortName, uint32_t* error)
{
    // Where empty names are not allowed, an empty one is skipped without a call and counts as
    // success, so *error still becomes 0.
    if (!shortName.empty() || platformState().emptyShortNameAllowed) {
        if (!platform::setFileShortNameW(handle, shortName)) {
            uint32_t code = lastError();
            // *error is input as well as output: it holds the failure the caller already knows.
            // With 5 stored, another failure 5 returns quietly, while a failure 87 throws and
            // leaves the 5 in place. A caller that wants any first failure reported here must pass
            // 0.
            if (error && (*error == 0 || *error == code)) {
                *error = code;
                return;
            }
            VL_THROW(2, failedFor(code, "SetFileShortName(" + toAnsiString(shortName) + ")", getHandlePath(handle)));
        }
    }
    if (error)
        *error = 0;
}

bool createSymbolicLink(const std::wstring& link, const std::wstring& target, bool directory)
{
    if (!platformState().symbolicLinksAvailable) {
        // No system call was made, so there is no last error to read and the code is supplied
        // here.
        ApiErrorMessage message(static_cast<int32_t>(platform::ERROR_NOT_SUPPORTED));
        message.formatFailedFor("CreateSymbolicLink is unavailable", link);
        VL_THROW(2, message);
    }
    if (!platform::createSymbolicLinkW(link, target, directory))
        VL_THROW(2, failedFor(lastError(), "CreateSymbolicLink", link));
    return true;
}

// Works through up to three attempts: by name, by name again after deleting an existing entry, and
// through the opened file. Only an access-denied code from the latest attempt by name leads to the
// third; any other code throws.
void createHardLink(const std::wstring& link, const std::wstring& existing)
{
    const std::wstring names = link + L" -> " + existing;
    if (platform::createHardLinkW(link, existing))
        return;
    uint32_t code = lastError();
    if (code == platform::ERROR_ALREADY_EXISTS) {
        // The name is taken by an older entry: it goes, and the link is made again.
        platform::deleteFileW(link);
        if (platform::createHardLinkW(link, existing))
            return;
        // Replaces the first code, so a refusal on the second attempt still reaches the route
        // below. If the name is still taken, the retry's own code is thrown.
        code = lastError();
    }
    if (code != platform::ERROR_ACCESS_DENIED)
        VL_THROW(2, failedFor(code, "CreateHardLink", names));
    // Access to the link's folder by name was refused: the open file itself gets the further name.
    HANDLE file = platform::createFileW(
        existing, platform::GENERIC_READ | platform::GENERIC_WRITE,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE, platform::OPEN_EXISTING,
        platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OPEN_REPARSE_POINT);
    // The reparse flag opens a symbolic link itself, so the further name goes to the link and not
    // to its target.
    if (file == platform::INVALID_HANDLE_VALUE)
        VL_THROW(2, failedFor(lastError(), "CreateHardLink/CreateFile", names));
    HandleCloser closer{file};
    std::wstring ntName = link.compare(0, 4, L"\\\\?\\") == 0 ? L"\\??\\" + link.substr(4) : link;
    if (uint32_t status = platform::ntSetLinkInformation(file, ntName, false))
        VL_THROW(2, failedFor(status, "ZwSetInformationFile(FileLinkInformation)", names));
}

bool getReparsePoint(HANDLE handle, std::vector<uint8_t>& buffer, uint32_t* error)
{
    // Filled apart from the caller's buffer, which therefore keeps its old content when the call
    // fails.
    std::vector<uint8_t> data;
    if (!platform::getReparsePoint(handle, data)) {
        uint32_t code = lastError();
        // The same rule as in setFileShortName, except that success here leaves *error untouched,
        // so an earlier code stays stored until the caller clears it.
        if (error && (*error == 0 || *error == code)) {
            *error = code;
            return false;
        }
        VL_THROW(2, failedFor(code, "DeviceIoControl(FSCTL_GET_REPARSE_POINT)", getHandlePath(handle)));
    }
    buffer = std::move(data);
    return true;
}

void setReparsePoint(HANDLE handle, const uint8_t* data, uint32_t size)
{
    if (!platform::setReparsePoint(handle, data, size)) {
        uint32_t code = lastError();
        VL_THROW(2, failedFor(code, "DeviceIoControl(FSCTL_SET_REPARSE_POINT)", getHandlePath(handle)));
    }
}

bool isShortNameCreationEnabled(const std::wstring& path)
{
    HANDLE volume = openVolume(path);
    HandleCloser closer{volume};
    uint32_t flags = 0;
    if (!platform::queryPersistentVolumeState(volume, flags)) {
        uint32_t code = lastError();
        if (code == platform::ERROR_INVALID_FUNCTION)
            return true; // the file system keeps no such setting: it makes short names as it always did
        VL_THROW(2, failedFor(code, "QueryPersistentVolumeState", path));
    }
    // The bit means disabled, so the answer is its inverse: flags 0 or 2 give true, 1 or 3 give
    // false.
    return (flags & kShortNameCreationDisabled) == 0;
}

void setShortNameCreation(const std::wstring& path, bool enable)
{
    HANDLE volume = openVolume(path);
    HandleCloser closer{volume};
    if (!platform::setPersistentVolumeState(volume, enable ? 0 : kShortNameCreationDisabled))
        VL_THROW(2, failedFor(lastError(), "SetPersistentVolumeState", path));
}

// Rebuilds the path from left to right, looking up each component below the part already
// corrected. If the disk holds "Data\Log", "data\LOG" is probed as "data", then as "Data\LOG".
// Each existing component costs one lookup; after the first miss there are no more.
std::wstring correctPathCase(const std::wstring& rootPrefix, const std::wstring& path)
{
    std::vector<std::wstring> components;
    // Empty components carry the separators at the ends: "\a\b\" splits into "", "a", "b" and "".
    // The first restores the leading backslash and the last the trailing one. An empty component
    // in the middle is dropped, so a doubled separator becomes single.
    for (size_t start = 0;;) {
        size_t end = path.find(L'\\', start);
        components.push_back(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    std::wstring result;
    bool notFound = false;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::wstring& component = components[i];
        bool last = i + 1 == components.size();
        if (component.empty()) {
            if (i == 0)
                result += L'\\'; // the root folder
            else if (last)
                appendComponent(result, L""); // a trailing separator stays
            continue;
        }
        if (notFound) {
            appendComponent(result, component);
            continue;
        }
        // A wildcard would match some entry and be replaced by that entry's name, so a last
        // component with one is kept unprobed. Below a missing component this test is not reached,
        // and a wildcard there is kept too.
        if (component.find_first_of(L"*?") != std::wstring::npos) {
            if (!last)
                VL_THROW(0, logicError("Unsupported wildcard"));
            appendComponent(result, component);
            continue;
        }
        std::wstring probe = result;
        appendComponent(probe, component);
        // The prefix serves the lookup only; the result never contains it.
        probe = rootPrefix + probe;
        FindData data;
        HANDLE search = platform::findFirstFileExW(probe, data, false);
        if (search == platform::INVALID_HANDLE_VALUE) {
            uint32_t code = lastError();
            int32_t normalised = SystemError::normalizeErrorCode(static_cast<int32_t>(code));
            // These two codes count as a missing component; anything else, such as a refused
            // access, throws.
            if (normalised != 2 && normalised != 3)
                VL_THROW(2, failedFor(code, "FindFirstFile", probe));
            appendComponent(result, component);
            notFound = true;
            continue;
        }
        platform::findClose(search);
        // The name from the listing, not the one given, supplies the corrected spelling.
        appendComponent(result, data.name);
    }
    return result;
}

std::string toAnsiString(const std::wstring& text)
{
    // WideCharToMultiByte fails for a length of 0, so empty text must return before the call.
    if (text.empty())
        return {};
    // Two bytes per character and ten spare: five characters get 20. The length is passed
    // explicitly, so no terminator is counted in n, and the resize below cuts the unused room.
    // Text that does not fit makes the call return 0 and throws.
    int room = static_cast<int>(text.size() * 2 + 10);
    std::string out(static_cast<size_t>(room), '\0');
    int n = platform::wideCharToMultiByte(platform::kCodePageAnsi, 0, text.data(), static_cast<int>(text.size()),
                                          out.data(), room);
    if (n == 0)
        VL_THROW(1, failedCall(lastError(), "WideCharToMultiByte"));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::wstring getProgramDirectory()
{
    std::string module = platform::moduleFileName();
    std::wstring windowsPath;
    // The empty name is tested first, so no conversion runs and lastError below still belongs to
    // moduleFileName.
    if (module.empty() || !platform::windowsPathFromHost(module, windowsPath)) {
        // An executable outside the simulated drives has no Windows folder.
        SystemError error(module.empty() ? static_cast<int32_t>(lastError())
                                         : static_cast<int32_t>(platform::ERROR_PATH_NOT_FOUND));
        std::fprintf(stderr, "GetModuleFileName failed: %s\n", error.text());
        return {};
    }
    size_t slash = windowsPath.find_last_of(L'\\');
    // The separator itself is left out: "C:\tools\a.exe" gives "C:\tools", and "C:\a.exe" gives
    // "C:".
    return slash == std::wstring::npos ? std::wstring() : windowsPath.substr(0, slash);
}

// Answers a failure with a placeholder instead of throwing, because callers use it while composing
// the message for another error, which must not be lost.
std::wstring getHandlePath(HANDLE handle)
{
    platform::ErrorPreserver keep; // the caller's error code is still to be read
    std::wstring path;
    if (!platform::getFinalPathNameByHandleW(handle, path) || path.empty() || path.size() >= kMaxHandlePath)
        return L"<failed to get filename>";
    return path;
}
