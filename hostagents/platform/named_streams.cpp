#include "hostagents/platform/named_streams.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/volume_write_hold.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/write_all.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/windows_name_characters.h"
#include "hostagents/platform/xattrs.h"

#include <atomic>
#include <cerrno>
#include <cwctype>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint32_t kWriteData = 0x2; // FILE_WRITE_DATA

struct OpenStream {
    int fileFd = -1;
    std::string xattr;
};

// Never destroyed: a handle may be closed while the program's statics are torn down (the logger's last writes).
struct OpenStreams {
    std::mutex lock;
    // Held from reading a memory file to storing it: of two writes through one handle in two threads, the store
    // that comes last holds both.
    std::mutex storeLock;
    std::unordered_map<int, OpenStream> byDescriptor;
};
OpenStreams& openStreams()
{
    static OpenStreams* streams = new OpenStreams;
    return *streams;
}
std::atomic<size_t> gStreamCount{0};

bool lookUp(int fd, OpenStream& stream)
{
    if (gStreamCount.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> hold(openStreams().lock);
    auto found = openStreams().byDescriptor.find(fd);
    if (found == openStreams().byDescriptor.end())
        return false;
    stream = found->second;
    return true;
}

// The Win32 code of a refused xattr store: a value past what the file system keeps in one xattr is a file too large
// for it, not a bad argument. ext4 says ENOSPC when the value does not fit the block that holds a file's xattrs,
// with the disk far from full: a file system with room for many such values has no full disk.
uint32_t storeError(int err, int fd, size_t size)
{
    struct statvfs room {};
    if (err == ENOSPC && ::fstatvfs(fd, &room) == 0 &&
        static_cast<uint64_t>(room.f_bavail) * room.f_frsize > 16 * (size + kMaxNamedStreamSize))
        return ERROR_FILE_TOO_LARGE;
    return err == E2BIG || err == ERANGE ? ERROR_FILE_TOO_LARGE : win32FromErrno(err);
}

bool readValue(int fd, const std::string& xattr, std::vector<uint8_t>& value, bool& present)
{
    present = false;
    for (;;) {
        ssize_t length = ::fgetxattr(fd, xattr.c_str(), nullptr, 0);
        if (length < 0)
            return errno == ENODATA;
        value.resize(static_cast<size_t>(length));
        length = ::fgetxattr(fd, xattr.c_str(), value.data(), value.size());
        if (length >= 0) {
            value.resize(static_cast<size_t>(length));
            present = true;
            return true;
        }
        if (errno != ERANGE) // grown in between: ask its length again
            return errno == ENODATA;
    }
}

// The memory file's bytes become value; its position stays where it was.
bool loadBytes(int memory, const std::vector<uint8_t>& value)
{
    const off_t position = ::lseek(memory, 0, SEEK_CUR);
    const bool loaded = position >= 0 && ::ftruncate(memory, 0) == 0 && ::lseek(memory, 0, SEEK_SET) == 0 &&
                        writeAll(memory, value.data(), value.size());
    return ::lseek(memory, position, SEEK_SET) == position && loaded;
}

bool readBytes(int memory, std::vector<uint8_t>& bytes)
{
    struct stat st {};
    if (::fstat(memory, &st) != 0)
        return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(memory, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool isDataType(const std::wstring& type)
{
    constexpr std::wstring_view kData = L"$data";
    if (type.size() != kData.size())
        return false;
    for (size_t i = 0; i < type.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(type[i])) != kData[i])
            return false;
    return true;
}

} // namespace

StreamPathKind parseStreamPath(const std::wstring& path, std::wstring& file, std::wstring& name)
{
    size_t separator = path.find_last_of(L"\\/");
    size_t start = separator == std::wstring::npos ? 0 : separator + 1;
    // "C:name" has no separator; "\\.\C:" and "\\?\C:" name a volume.
    if (separator == std::wstring::npos && path.size() >= 2 && path[1] == L':')
        start = 2;
    if (separator == 3 && path.size() == 6 && path[5] == L':')
        return StreamPathKind::Plain;
    const size_t colon = path.find(L':', start);
    if (colon == std::wstring::npos)
        return StreamPathKind::Plain;
    file = path.substr(0, colon);
    const size_t typeColon = path.find(L':', colon + 1);
    name = path.substr(colon + 1, typeColon == std::wstring::npos ? std::wstring::npos : typeColon - colon - 1);
    if (typeColon != std::wstring::npos && !isDataType(path.substr(typeColon + 1)))
        return StreamPathKind::Invalid;
    if (colon == start)
        return StreamPathKind::Invalid; // no file before the stream's name
    if (name.empty())
        return typeColon == std::wstring::npos ? StreamPathKind::Invalid : StreamPathKind::MainData;
    for (wchar_t c : name)
        if (c == 0 || c == L'/' || isForbiddenInWindowsName(static_cast<uint32_t>(c)))
            return StreamPathKind::Invalid;
    return StreamPathKind::Stream;
}

HANDLE openNamedStream(const std::wstring& file, const std::wstring& name, uint32_t access, uint32_t disposition)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | kWriteData | FILE_APPEND_DATA)) != 0;
    const bool creates = disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
    if (disposition == TRUNCATE_EXISTING && !writes) {
        setLastError(ERROR_ACCESS_DENIED); // emptying is writing
        return INVALID_HANDLE_VALUE;
    }
    std::string host = fileCallPath(file);
    if (host.empty())
        return INVALID_HANDLE_VALUE;
    if ((writes || disposition != OPEN_EXISTING) && refusedAsWriteProtected(host))
        return INVALID_HANDLE_VALUE;
    if (writes && refusedAsReadOnlyDisk(host))
        return INVALID_HANDLE_VALUE;
    // The file itself is opened to read (its xattrs are set through any descriptor of it), with every kind of
    // sharing: sharing on NTFS is a matter of each stream, never of the file's data. A folder's streams open too.
    HANDLE fileHandle =
        createFileW(file, GENERIC_READ, kShareAll, creates ? OPEN_ALWAYS : OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const int fileFd = fdFromHandle(fileHandle);
    if (fileFd < 0)
        return INVALID_HANDLE_VALUE;
    auto fail = [fileHandle](uint32_t code) {
        closeHandle(fileHandle);
        setLastError(code);
        return INVALID_HANDLE_VALUE;
    };
    const std::string xattr = kStreamXattrPrefix + toUtf8(name);
    std::vector<uint8_t> value;
    bool present = false;
    if (!readValue(fileFd, xattr, value, present))
        return fail(win32FromErrno(errno));
    if (!present && !creates)
        return fail(ERROR_FILE_NOT_FOUND);
    if (present && disposition == CREATE_NEW)
        return fail(ERROR_FILE_EXISTS);
    const bool empties = !present || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (empties) {
        value.clear();
        // The stream exists once the open succeeds, whatever is written to it later.
        if (::fsetxattr(fileFd, xattr.c_str(), "", 0, 0) != 0)
            return fail(storeError(errno, fileFd, 0));
    }
    int memory = ::memfd_create("zurozira-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0)
        return fail(win32FromErrno(errno));
    if (!loadBytes(memory, value) ||
        // A handle without write access refuses writes and new lengths (EPERM: ERROR_ACCESS_DENIED), as Windows does.
        (!writes && ::fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) {
        const int err = errno;
        ::close(memory);
        return fail(win32FromErrno(err));
    }
    {
        std::lock_guard<std::mutex> hold(openStreams().lock);
        openStreams().byDescriptor[memory] = OpenStream{fileFd, xattr};
        gStreamCount.fetch_add(1, std::memory_order_release);
    }
    return handleFromFd(memory);
}

int streamFileDescriptor(int fd)
{
    OpenStream stream;
    return lookUp(fd, stream) ? stream.fileFd : fd;
}

bool isNamedStream(int fd)
{
    OpenStream stream;
    return lookUp(fd, stream);
}

bool namedStreamTakes(int fd, uint64_t offset, uint64_t size)
{
    if (!isNamedStream(fd) || (offset <= kMaxNamedStreamSize && size <= kMaxNamedStreamSize - offset))
        return true;
    return failWith(ERROR_FILE_TOO_LARGE);
}

bool storeNamedStream(int fd)
{
    OpenStream stream;
    if (!lookUp(fd, stream))
        return true;
    // The write's own wait looked at the memory file: a snapshot being taken holds the file's volume.
    waitWhileWritesHeld(stream.fileFd);
    std::lock_guard<std::mutex> storing(openStreams().storeLock);
    std::vector<uint8_t> bytes;
    if (!readBytes(fd, bytes))
        return failWith(win32FromErrno(errno));
    if (bytes.size() > kMaxNamedStreamSize ||
        ::fsetxattr(stream.fileFd, stream.xattr.c_str(), bytes.data(), bytes.size(), 0) != 0) {
        const int err = bytes.size() > kMaxNamedStreamSize ? E2BIG : errno;
        const uint32_t code = storeError(err, stream.fileFd, bytes.size());
        // The handle reads what the file keeps, not bytes that were never stored.
        std::vector<uint8_t> kept;
        bool present = false;
        if (readValue(stream.fileFd, stream.xattr, kept, present))
            loadBytes(fd, kept);
        errno = err;
        return failWith(code);
    }
    // Writing a stream is writing the file. A file whose time this caller may not set still has the new bytes.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(stream.fileFd, times);
    return true;
}

void releaseNamedStream(int fd)
{
    if (gStreamCount.load(std::memory_order_acquire) == 0)
        return;
    int fileFd = -1;
    {
        std::lock_guard<std::mutex> hold(openStreams().lock);
        auto found = openStreams().byDescriptor.find(fd);
        if (found == openStreams().byDescriptor.end())
            return;
        fileFd = found->second.fileFd;
        openStreams().byDescriptor.erase(found);
        gStreamCount.fetch_sub(1, std::memory_order_release);
    }
    closeHandle(handleFromFd(fileFd));
}

uint32_t streamAttributes(uint32_t fileAttributes)
{
    constexpr uint32_t kDirectory = 0x10, kNormal = 0x80;
    if (!(fileAttributes & kDirectory))
        return fileAttributes;
    return fileAttributes == kDirectory ? kNormal : fileAttributes & ~kDirectory;
}

bool deleteNamedStream(const std::wstring& file, const std::wstring& name)
{
    std::string host = fileCallPath(file);
    if (host.empty())
        return false;
    if (refusedAsWriteProtected(host))
        return false;
    HANDLE fileHandle = createFileW(file, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const int fileFd = fdFromHandle(fileHandle);
    if (fileFd < 0)
        return false;
    struct stat st {};
    uint32_t code = 0;
    const std::string xattr = kStreamXattrPrefix + toUtf8(name);
    if (::fstat(fileFd, &st) != 0)
        code = win32FromErrno(errno);
    else if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR))
        code = ERROR_ACCESS_DENIED; // a read-only file's streams stay, as the file would
    else if (::fremovexattr(fileFd, xattr.c_str()) != 0)
        code = errno == ENODATA ? ERROR_FILE_NOT_FOUND : win32FromErrno(errno);
    closeHandle(fileHandle);
    return code == 0 || failWith(code);
}

} // namespace platform
