/*
 * Builds the handle table by walking the numeric folders of /proc, reading each descriptor's link
 * for its type and its fdinfo for its access. The link text is the common key: queryHandles and
 * queryObjectTypeName both turn it into an index through typeIndexOfLink, so an object gets the
 * same type from either. Names beyond the fixed types live in one shared, locked table that only
 * grows. Processes and duplicated handles are ordinary descriptors of this process, a pidfd and a
 * pidfd_getfd copy, and stay open until closed.
 */
#include "hostagents/platform/system_handles_impl.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// These three values are positions in TypeNames::names, so the order there must match.
constexpr uint16_t kFileType = 1;
constexpr uint16_t kPipeType = 2;
constexpr uint16_t kSocketType = 3;
// The mark the kernel appends to the link of a removed file; sizeof counts the terminator, hence
// the "- 1" where its 10 characters are cut off.
constexpr const char kDeleted[] = " (deleted)";

// Type names beyond the three fixed ones get indices as they are first seen, for the life of the process.
struct TypeNames {
    // Guards both containers, which must change together: indices maps a kind to its position in
    // names.
    std::mutex mutex;
    std::map<std::string, uint16_t> indices;
    // Position 0 is the empty name, used when no index can be given. The fixed names are not in
    // indices, since typeIndexOfLink settles them before it looks there.
    std::vector<std::string> names{"", "File", "Pipe", "Socket"};
};

TypeNames& typeNames()
{
    // Never deleted, so threads still running during exit do not meet a destroyed table.
    static TypeNames* names = new TypeNames; // used by name queries until the process ends
    return *names;
}

bool isNumber(const char* text)
{
    // Without this test an empty name would pass the loop and count as a number.
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// The access a descriptor was opened with, from the "flags:" line of its fdinfo (octal open flags).
uint32_t accessFromFdInfo(int fdInfoFolder, const char* name)
{
    int fd = ::openat(fdInfoFolder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[256];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (!flags)
        return 0;
    // strtoul skips the blank after the colon. "flags: 0100002" has access bits 2, O_RDWR, and so
    // gives both the read and the write mask.
    unsigned long value = std::strtoul(flags + 6, nullptr, 8);
    // An O_PATH descriptor can neither read nor write, yet its access bits are 0 and would look
    // like O_RDONLY.
    if (value & O_PATH)
        return 0;
    switch (value & O_ACCMODE) {
    case O_RDONLY: return FILE_GENERIC_READ;
    case O_WRONLY: return FILE_GENERIC_WRITE;
    default: return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    }
}

// The link text of one of this process's descriptors; empty when it is not open.
std::string ownLink(HANDLE handle)
{
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return {};
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char link[PATH_MAX];
    ssize_t length = ::readlink(path, link, sizeof link);
    // readlink cuts long text silently and adds no terminator, so a completely filled buffer is
    // treated as cut and refused.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link)
        return {};
    return std::string(link, static_cast<size_t>(length));
}

} // namespace

uint16_t SystemHandlesImpl::typeIndexOfLink(const char* link, size_t length)
{
    if (length > 0 && link[0] == '/')
        return kFileType;
    std::string text(link, length);
    if (text.compare(0, 5, "pipe:") == 0)
        return kPipeType;
    if (text.compare(0, 7, "socket:") == 0)
        return kSocketType;
    // anon_inode:[eventfd], anon_inode:inotify, net:[4026531840] ...: the kind after the colon, else before it.
    std::string kind = text.compare(0, 11, "anon_inode:") == 0 ? text.substr(11) : text.substr(0, text.find(':'));
    // "anon_inode:[eventfd]" loses its prefix above and its brackets here, leaving "eventfd";
    // "net:[4026531840]" has already become "net".
    if (kind.size() > 2 && kind.front() == '[' && kind.back() == ']')
        kind = kind.substr(1, kind.size() - 2);
    TypeNames& names = typeNames();
    // Held over both search and insertion, so two threads that meet a new kind together cannot
    // give it two indices.
    std::lock_guard<std::mutex> lock(names.mutex);
    auto found = names.indices.find(kind);
    if (found != names.indices.end())
        return found->second;
    // Keeps the index within uint16_t; once the table is full, new kinds share index 0 and its
    // empty name.
    if (names.names.size() >= 0xFFFF)
        return 0;
    auto index = static_cast<uint16_t>(names.names.size());
    names.names.push_back(kind);
    names.indices.emplace(kind, index);
    return index;
}

std::wstring SystemHandlesImpl::typeName(uint16_t index)
{
    TypeNames& names = typeNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    return index < names.names.size() ? fromUtf8(names.names[index]) : std::wstring();
}

uint32_t SystemHandlesImpl::queryHandles(std::vector<SystemHandleEntry>& entries)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return STATUS_UNSUCCESSFUL;
    // Cleared only once /proc is open, so a failure leaves the caller's list as it was.
    entries.clear();
    char path[300];
    char link[PATH_MAX];
    while (dirent* process = ::readdir(proc)) {
        if (!isNumber(process->d_name))
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/fd", process->d_name);
        int fdFolder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder < 0)
            continue; // gone, or not ours to see
        std::snprintf(path, sizeof path, "/proc/%s/fdinfo", process->d_name);
        int fdInfoFolder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // On success the stream owns fdFolder and closedir closes it; only the failure branch may
        // close it directly. It stays usable for readlinkat while the stream is open.
        DIR* descriptors = ::fdopendir(fdFolder);
        if (!descriptors) {
            ::close(fdFolder);
            if (fdInfoFolder >= 0)
                ::close(fdInfoFolder);
            continue;
        }
        const auto processId = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
        // This process is walked as well, so the folders opened for the scan appear among its own
        // entries.
        while (dirent* descriptor = ::readdir(descriptors)) {
            if (!isNumber(descriptor->d_name))
                continue;
            ssize_t length = ::readlinkat(fdFolder, descriptor->d_name, link, sizeof link);
            if (length <= 0)
                continue; // closed meanwhile
            SystemHandleEntry entry;
            entry.processId = processId;
            entry.handleValue = std::strtoull(descriptor->d_name, nullptr, 10);
            entry.objectTypeIndex = typeIndexOfLink(link, static_cast<size_t>(length));
            // A descriptor whose fdinfo cannot be read is still listed, with access 0.
            entry.grantedAccess = fdInfoFolder >= 0 ? accessFromFdInfo(fdInfoFolder, descriptor->d_name) : 0;
            entries.push_back(entry);
        }
        ::closedir(descriptors);
        if (fdInfoFolder >= 0)
            ::close(fdInfoFolder);
    }
    ::closedir(proc);
    return STATUS_SUCCESS;
}

uint32_t SystemHandlesImpl::queryObjectName(HANDLE object, std::wstring& name)
{
    std::string link = ownLink(object);
    if (link.empty())
        return STATUS_INVALID_HANDLE;
    if (link[0] == '/') {
        // A file removed while open keeps its name in the link with a mark after it.
        struct stat st {};
        size_t mark = sizeof kDeleted - 1;
        // The suffix alone proves nothing, as a file may really be called "a (deleted)". Only a
        // link count of 0 confirms the removal; otherwise the name stays whole.
        if (link.size() > mark && link.compare(link.size() - mark, mark, kDeleted) == 0 &&
            ::fstat(fdFromHandle(object), &st) == 0 && st.st_nlink == 0)
            link.resize(link.size() - mark);
        name = ntNameForHostPath(link);
    } else {
        name = fromUtf8(link);
    }
    return STATUS_SUCCESS;
}

uint32_t SystemHandlesImpl::queryObjectTypeName(HANDLE object, std::wstring& type)
{
    std::string link = ownLink(object);
    if (link.empty())
        return STATUS_INVALID_HANDLE;
    // A kind not met before is entered in the table here, and later scans report the same index
    // for it.
    type = typeName(typeIndexOfLink(link.data(), link.size()));
    return STATUS_SUCCESS;
}

bool SystemHandlesImpl::processSnapshot(std::vector<ProcessEntry>& processes)
{
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        setLastErrorFromErrno(errno);
        return false;
    }
    processes.clear();
    char path[300];
    char link[PATH_MAX];
    while (dirent* process = ::readdir(proc)) {
        if (!isNumber(process->d_name))
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/exe", process->d_name);
        ssize_t length = ::readlink(path, link, sizeof link);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof link)
            continue; // kernel threads have no executable, and hold no handles
        std::string exe(link, static_cast<size_t>(length));
        size_t mark = sizeof kDeleted - 1;
        // A program replaced while running has the mark too: "/opt/tool (deleted)" becomes "tool"
        // and then "tool.exe".
        if (exe.size() > mark && exe.compare(exe.size() - mark, mark, kDeleted) == 0)
            exe.resize(exe.size() - mark);
        std::string name = exe.substr(exe.find_last_of('/') + 1);
        // An existing ".exe" in any letter case is kept, so "Setup.EXE" does not become
        // "Setup.EXE.exe".
        if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".exe") != 0)
            name += ".exe";
        processes.push_back({static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10)), fromUtf8(name)});
    }
    ::closedir(proc);
    return true;
}

HANDLE SystemHandlesImpl::openProcess(uint32_t processId)
{
    long fd = processId == 0 || processId > INT_MAX ? -1 : ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    if (fd < 0) {
        int err = processId == 0 ? ESRCH : errno;
        // Windows reports an id that names no process as ERROR_INVALID_PARAMETER, so ESRCH is
        // translated by hand.
        setLastError(err == ESRCH ? ERROR_INVALID_PARAMETER : win32FromErrno(err));
        return nullptr;
    }
    return handleFromFd(static_cast<int>(fd));
}

bool SystemHandlesImpl::duplicateHandle(HANDLE process, uint64_t handleValue, HANDLE& duplicate)
{
    int processFd = fdFromHandle(process);
    if (processFd < 0 || handleValue > INT_MAX) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The copy shares the open file description with the process, including its file position, and
    // is close-on-exec, which makes it not inherited.
    long fd = ::syscall(SYS_pidfd_getfd, processFd, static_cast<int>(handleValue), 0);
    if (fd < 0) {
        setLastError(errno == EBADF ? ERROR_INVALID_HANDLE : win32FromErrno(errno));
        return false;
    }
    // Written only on success; the caller then owns the copy and must close it.
    duplicate = handleFromFd(static_cast<int>(fd));
    return true;
}

// The qualification matters: a bare closeHandle would find this member and call itself without
// end.
bool SystemHandlesImpl::closeHandle(HANDLE handle) { return platform::closeHandle(handle); }

} // namespace platform
