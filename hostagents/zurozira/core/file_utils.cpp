/*
 * Wraps the platform layer's file calls in helpers that answer with a result and often leave the
 * reason in the thread's last error, to be read before another call replaces it. Creating a
 * directory tree tries the full path first and climbs to the parent only when something is
 * missing. That decision, like the one about missing paths in removal, compares codes that
 * normalizedLastError has brought to plain Win32 form. Pattern expansion lists one parent folder,
 * filters its names with matchPathSpec and walks matching folders with listFilesBelow.
 */
#include "hostagents/zurozira/core/file_utils.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cwctype>

using platform::getLastError;
using platform::setLastError;

namespace {

// Windows tells a missing last element (ERROR_FILE_NOT_FOUND) from a missing parent
// (ERROR_PATH_NOT_FOUND); callers here treat both as absent.
bool isNotFound(uint32_t code)
{
    return code == platform::ERROR_FILE_NOT_FOUND || code == platform::ERROR_PATH_NOT_FOUND;
}
bool isExists(uint32_t code) { return code == platform::ERROR_FILE_EXISTS || code == platform::ERROR_ALREADY_EXISTS; }

// The last error with an NT status or COM result turned into its Win32 code, set again as the last error.
uint32_t normalizedLastError()
{
    uint32_t code = static_cast<uint32_t>(SystemError::normalizeErrorCode(static_cast<int32_t>(getLastError())));
    setLastError(code);
    return code;
}

bool deleteOnce(const std::wstring& path, bool asDirectory)
{
    return asDirectory ? platform::removeDirectoryW(path) : platform::deleteFileW(path);
}

// Windows path text of a child: one separator between, none doubled.
std::string joinNarrow(const std::string& directory, const std::string& name)
{
    // Without this case an empty directory would turn "a.txt" into "\a.txt", a path in the root of
    // the current drive.
    if (directory.empty())
        return name;
    char last = directory.back();
    return directory + (last == '\\' || last == '/' ? "" : "\\") + name;
}

// Windows text mode: each CR LF pair reads as LF.
void dropCarriageReturns(std::string& text)
{
    // Compacts in place: out never passes i, so no unread character is overwritten. "a\r\nb"
    // becomes "a\nb", while a CR that no LF follows stays.
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        text[out++] = text[i];
    }
    text.resize(out);
}

// Every non-directory below a folder (links as themselves, never entered), as Windows paths.
void listFilesBelow(const std::string& folder, std::vector<std::string>& result)
{
    std::vector<platform::FolderEntry> entries;
    // A folder that cannot be listed adds nothing and does not stop the walk of its siblings; what
    // was collected before stays in the result.
    if (!platform::files().listFolder(folder, entries))
        return;
    for (const platform::FolderEntry& entry : entries) {
        std::string child = joinNarrow(folder, entry.name);
        if (entry.isDirectory)
            listFilesBelow(child, result);
        else
            result.push_back(child);
    }
}

} // namespace

bool createDirectoryW(const std::wstring& path)
{
    if (isDriveRoot(path)) {
        // "C:" alone means the current folder of that drive, so the separator is added to query
        // the root itself.
        uint32_t attributes = platform::getFileAttributesW(path.size() == 2 ? path + L"\\" : path);
        setLastError(attributes != platform::INVALID_FILE_ATTRIBUTES ? platform::ERROR_ALREADY_EXISTS
                                                                     : platform::ERROR_PATH_NOT_FOUND);
        return false;
    }
    return platform::createDirectoryW(path);
}

bool createDirectories(const std::wstring& path, int mode)
{
    if (path.empty()) {
        setLastError(platform::ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Trying the full path first costs one call when the parent exists. For "C:\a\b\c" with only
    // "C:\a" present, c fails as not found, the recursion creates b, and the call after it creates
    // c.
    if (createDirectoryW(path))
        return true;
    uint32_t error = normalizedLastError();
    // Only a missing parent is worth climbing for. An existing path or a refusal such as access
    // denied returns at once, with the normalised code left as last error.
    if (isExists(error) || !isNotFound(error))
        return false;
    std::wstring parent = parentPath(path);
    // The recursion ends where no shorter parent is left; the code from the failed creation is set
    // again so that the caller sees that one.
    if (parent.empty() || parent == path) {
        setLastError(error);
        return false;
    }
    // A parent that exists by now, perhaps made by another process since the first attempt, serves
    // as well as one created here.
    if (createDirectories(parent, mode) || isExists(normalizedLastError()))
        return createDirectoryW(path);
    return false;
}

bool createDirectories(const std::string& path)
{
    platform::FileStatus status;
    if (!path.empty() && platform::files().getStatus(path, status))
        return true;
    if (path.empty() || !platform::files().makeDirectories(path, 0755)) {
        LOG_DEBUG("Failed to create directory: %s\n", path);
        return false;
    }
    return true;
}

bool removePath(const std::wstring& path, int flags)
{
    bool asDirectory = false;
    bool attempted = false;
    bool done = false;
    // An explicit type skips the attribute query, and the file flag wins when both are set. With
    // neither, the attributes decide which delete call is used.
    if (flags & kRemoveAsFile) {
        asDirectory = false;
    } else if (flags & kRemoveAsDirectory) {
        asDirectory = true;
    } else {
        uint32_t attributes = platform::getFileAttributesW(path);
        if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
            attempted = true; // nothing to delete: judge the error below
        } else {
            // Windows refuses to delete a read-only file, so the attribute is cleared before the
            // first attempt.
            if ((attributes & platform::FILE_ATTRIBUTE_READONLY) &&
                !platform::setFileAttributesW(path, attributes & ~platform::FILE_ATTRIBUTE_READONLY))
                return false;
            asDirectory = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        }
    }
    if (!attempted) {
        done = deleteOnce(path, asDirectory);
        if (done)
            return true;
        // When a flag gave the type, no attributes were read, so a read-only entry first shows up
        // here as access denied. It is made writable and deleted once more; a second failure goes
        // on to the check below.
        if (getLastError() == platform::ERROR_ACCESS_DENIED) {
            uint32_t attributes = platform::getFileAttributesW(path);
            if (attributes == platform::INVALID_FILE_ATTRIBUTES)
                return false;
            if (!platform::setFileAttributesW(path, attributes & ~platform::FILE_ATTRIBUTE_READONLY))
                return false;
            if (deleteOnce(path, asDirectory))
                return true;
        }
    }
    // Reached after a failed query or delete. A missing path counts as success only with
    // kRemoveMissingIsSuccess, and the last error stays set even then.
    uint32_t error = normalizedLastError();
    return (flags & kRemoveMissingIsSuccess) && isNotFound(error);
}

int unlinkFile(const std::string& path)
{
    LOG_INFO("Unlinking file %s", path);
    return platform::removeEntry(path);
}

void removeNamedFiles(const std::string& directory, const std::vector<std::string>& names)
{
    std::vector<platform::FolderEntry> entries;
    if (directory.empty() || !platform::files().listFolder(directory, entries))
        return;
    // Going through the listing gives the exact byte match: Windows itself ignores case by
    // default, so deleting by the given name could hit an entry spelled differently.
    for (const platform::FolderEntry& entry : entries) {
        if (std::find(names.begin(), names.end(), entry.name) == names.end())
            continue;
        // What stays was meant to go (a saved request left behind is replayed at the next start): say so.
        const std::string path = joinNarrow(directory, entry.name);
        if (unlinkFile(path) != 0) {
            SystemError failure;
            LOG_WARN("Could not remove %s: %s", path, failure);
        }
    }
}

bool matchPathSpec(const std::wstring& name, const std::wstring& pattern)
{
    // By Windows convention "*.*" also covers names without a dot, such as "README", which a
    // literal match of the dot would miss.
    if (pattern == L"*.*" || pattern == L"*")
        return true;
    return platform::wildcardMatch(name, pattern, false);
}

std::vector<std::string> expandPathPatterns(const std::vector<std::string>& paths)
{
    std::vector<std::string> result;
    for (const auto& input : paths) {
        // Only the part after the last separator can be a pattern. An input without wildcards
        // there is passed on unchanged, whether or not it exists.
        size_t sep = input.find_last_of("\\/");
        std::string pattern = sep == std::string::npos ? input : input.substr(sep + 1);
        if (pattern.find_first_of("*?") == std::string::npos) {
            result.push_back(input);
            continue;
        }
        std::string directory = sep == std::string::npos ? "" : input.substr(0, sep);
        // Cutting at the separator would leave "C:", the drive's current folder, or for "\*.x" an
        // empty text that is skipped below; both roots therefore keep their separator.
        if (sep == 2 && input[1] == ':')
            directory = input.substr(0, 3); // "C:\*.x": the drive's root
        else if (sep == 0)
            directory = input.substr(0, 1);
        // A bare pattern has an empty parent, which does not exist: it never lists the agent's current folder.
        if (directory.empty())
            continue;
        std::vector<platform::FolderEntry> entries;
        if (!platform::files().listFolder(directory, entries))
            continue;
        std::wstring widePattern = platform::fromUtf8(pattern);
        // Matches are appended without a check for duplicates, so a file that fits two of the
        // inputs appears twice.
        for (const platform::FolderEntry& entry : entries) {
            if (!matchPathSpec(platform::fromUtf8(entry.name), widePattern))
                continue;
            std::string child = joinNarrow(directory, entry.name);
            // A link is listed as itself, never entered.
            if (entry.isDirectory)
                listFilesBelow(child, result);
            else
                result.push_back(child);
        }
    }
    return result;
}

uint32_t readFile(const std::string& path, std::string& content)
{
    if (path.empty())
        return static_cast<uint32_t>(-1);
    // Read-only: a reader has no business holding write access to what it reads.
    FILE* file = platform::openFileStream(path, "r");
    if (!file) {
        LOG_WARN("Failed to open file: %s\n", path);
        return static_cast<uint32_t>(-1);
    }
    uint32_t result = readFile(file, content);
    std::fclose(file);
    return result;
}

uint32_t readFile(FILE* file, std::string& content)
{
    if (!file) {
        LOG_WARN("Invalid file handle\n");
        return static_cast<uint32_t>(-1);
    }
    // The length comes from seeking to the end, and the read starts at the beginning wherever the
    // caller's position was. A length of 0 or a failed ftell gives empty content and still returns
    // 0.
    std::fseek(file, 0, SEEK_END);
    long length = std::ftell(file);
    std::rewind(file);
    content.assign(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    size_t got = length > 0 ? std::fread(content.data(), 1, content.size(), file) : 0;
    // The buffer shrinks to the bytes really read before the line ends are converted, so no
    // padding zeros remain after a short read.
    content.resize(got);
    dropCarriageReturns(content);
    return 0;
}

void readFileIntoString(const std::wstring& path, std::string& content)
{
    std::string text;
    if (path.empty() || !platform::files().readFile(platform::toUtf8(path), text))
        return;
    // Lines are joined with nothing between them: "a\r\nb\n" appends "ab". Earlier text in content
    // is kept.
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - begin;
        // The length test keeps an empty line from looking at the character before its own start.
        if (length > 0 && text[end - 1] == '\r')
            --length;
        content.append(text, begin, length);
        begin = end + 1;
    }
}

bool getDiskFreeSpace(const std::wstring& path, uint64_t& totalBytes, uint64_t& freeBytes)
{
    totalBytes = 0;
    freeBytes = 0;
    std::wstring root = path;
    // A share path such as "\\server\share" needs the trailing separator for this query; one
    // already there is not doubled.
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    uint64_t available = 0;
    uint64_t total = 0;
    uint64_t totalFree = 0;
    if (!platform::getDiskFreeSpaceExW(root, &available, &total, &totalFree))
        return false;
    totalBytes = total;
    // This is the free space of the whole volume; the amount available to the calling user, which
    // a quota can make smaller, is not reported.
    freeBytes = totalFree;
    return true;
}

bool getBlockDeviceSize(const std::wstring& path, uint64_t* size)
{
    std::wstring device = toDevicePath(path);
    platform::HANDLE handle = platform::openDevice(device);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("getBlockDeviceSize: Failed to open %s: %s", device, SystemError());
        return false;
    }
    uint64_t length = 0;
    bool ok = platform::getDeviceLengthInfo(handle, length);
    if (!ok)
        LOG_WARN("getBlockDeviceSize: DeviceIoControl(IOCTL_DISK_GET_LENGTH_INFO) for %s failed: %s", device,
                 SystemError());
    {
        // The inner block limits the preserver to the close, so that the caller still finds the
        // last error from before it.
        platform::ErrorPreserver keep;
        closeHandle(handle);
    }
    // The caller's value is written only on success and is left untouched otherwise; a null
    // pointer just asks whether the size can be read.
    if (ok && size)
        *size = length;
    return ok;
}

bool getCompressedFileSize(const std::wstring& path, uint64_t* size)
{
    if (size)
        *size = 0;
    uint32_t high = 0;
    uint32_t low = platform::getCompressedFileSizeW(path, &high);
    // INVALID_FILE_SIZE is also a valid low half, so only a nonzero last error makes it a failure.
    // With high 1 and low 0xFFFFFFFF the size is 8589934591.
    if (low == platform::INVALID_FILE_SIZE && platform::getLastError() != 0)
        return false;
    if (size)
        *size = (static_cast<uint64_t>(high) << 32) + low;
    return true;
}

bool resolvesBelowFolder(const std::wstring& path, const std::wstring& folder)
{
    platform::FileStatus status;
    if (!platform::files().getStatus(platform::toUtf8(path), status, true))
        return false;
    // folderContains is asked about a folder. A directory is passed as given, while a file is
    // replaced by the parent of its final path, so a link to "D:\x\y.txt" is judged by "D:\x".
    std::wstring place = path;
    if (!status.isDirectory) {
        // Only a regular file is opened: a named pipe would hold the open until a writer came.
        if (!status.isRegular)
            return false;
        const platform::HANDLE file = platform::createFileW(path, 0, platform::kShareAll, platform::OPEN_EXISTING, 0);
        if (file == platform::INVALID_HANDLE_VALUE)
            return false;
        std::wstring final;
        const bool found = platform::getFinalPathNameByHandleW(file, final);
        platform::closeHandle(file);
        const size_t separator = final.rfind(L'\\');
        if (!found || separator == std::wstring::npos)
            return false;
        // A file in a drive's root keeps the root's separator: "\\?\C:" alone would name no folder.
        place = final.substr(0, separator > 0 && final[separator - 1] == L':' ? separator + 1 : separator);
    }
    bool contains = false;
    // Both the comparison and its answer must be true: a failed comparison counts as not
    // contained.
    return platform::folderContains(folder, place, contains) && contains;
}

std::wstring getSymlinkTarget(platform::HANDLE handle, const std::wstring& name)
{
    uint32_t tag = 0;
    std::wstring target;
    if (!platform::readReparseTarget(handle, tag, target))
        return {};
    // Junctions are reparse points too but carry another tag, so they end here with a warning and
    // an empty result.
    if (tag != platform::IO_REPARSE_TAG_SYMLINK) {
        LOG_WARN("Unable to get symlink target for %s because it is not a symlink, reparse tag value is 0x%08x", name,
                 tag);
        return {};
    }
    return target;
}

void closeHandle(platform::HANDLE& handle)
{
    // Depending on the call that made it, an unopened handle is null or INVALID_HANDLE_VALUE, so
    // both are ignored.
    if (handle == nullptr || handle == platform::INVALID_HANDLE_VALUE)
        return;
    // The qualifier matters: a plain closeHandle would name this function again. Setting null
    // afterwards makes a second call harmless.
    platform::closeHandle(handle);
    handle = nullptr;
}

void closeEncryptedFileRaw(platform::RawEncryptionContext& context)
{
    // Null marks a context that was never opened or is already closed, so cleanup code may call
    // this more than once.
    if (context == nullptr)
        return;
    platform::closeEncryptedFileRaw(context);
    context = nullptr;
}
