// FindFirstFileExW / FindNextFileW / FindClose of file_system.h: a listing's names are read whole when the search
// starts, and each entry is described as it is handed out.
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/unix_file_time.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

struct Search;

// The searches that are open, so that a handle of anything else is refused instead of being read as one.
std::mutex gSearchesLock;
std::set<Search*> gSearches;

wchar_t folded(wchar_t c, bool caseSensitive)
{
    if (caseSensitive)
        return c;
    if (c >= L'A' && c <= L'Z')
        return static_cast<wchar_t>(c - L'A' + L'a');
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

// The reparse tag that a special file is listed with, 0 for any other kind of entry.
uint32_t specialFileTag(uint32_t mode)
{
    if (S_ISFIFO(mode))
        return IO_REPARSE_TAG_LX_FIFO;
    if (S_ISSOCK(mode))
        return IO_REPARSE_TAG_AF_UNIX;
    if (S_ISCHR(mode))
        return IO_REPARSE_TAG_LX_CHR;
    if (S_ISBLK(mode))
        return IO_REPARSE_TAG_LX_BLK;
    return 0;
}

bool listedName(const std::vector<std::string>& names, const char* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether every xattr listed is one whose meaning the listing's fields already carry.
bool onlyStatusXattrs(const std::vector<std::string>& names)
{
    static const char* const kCarried[] = {"user.zurozira.creation_time", "user.zurozira.short_name",
                                           kAttributesXattr};
    return std::all_of(names.begin(), names.end(), [](const std::string& name) {
        return std::any_of(std::begin(kCarried), std::end(kCarried), [&](const char* c) { return name == c; });
    });
}

// The entry's status, or false with errno. An entry whose status cannot be read is still one of the folder's
// entries: the listing keeps it, with the error. Unless a plain file's path tells all (statusByPath), everything is
// read through one descriptor of the entry itself, so that all of it describes one file; its xattrs are listed
// once, and only the ones listed are read. An entry the folder lists as a regular file is opened for reading (the
// look for a hole needs a reader, and a second descriptor would cost two calls more for every file); any other, or
// one that refuses a reader, for its path only (never as a reader of a named pipe).
constexpr unsigned int kStatusMask = STATX_BASIC_STATS | STATX_BTIME;

// An entry of a folder being listed is named from the folder's descriptor (a path from the root would walk every
// folder above for each entry); one looked up alone, by its whole path (path_at.h). host names the same entry as one
// path the kernel takes.
struct EntryPath {
    int at;
    const char* relative;
    const std::string& host;
};

// Where a listing reads its regular files by their paths: while most turn out to carry no xattr (a tree of
// plain files), each by its path (statusByPath); once most carry some (a copy, which marks every file with its
// creation time), straight through a descriptor, as the path would only lead there after two calls more.
struct PathRoute {
    size_t seen = 0;
    size_t marked = 0;
    bool worthTrying() const { return marked * 2 <= seen; }
    void count(bool carriesXattrs)
    {
        ++seen;
        marked += carriesXattrs ? 1 : 0;
    }
};

// A regular file that carries no xattr, read by its path: its status and its empty listing tell all that a
// descriptor of its own would (no look for a hole is needed, file_information.h), for two calls fewer than an open
// and a close. False with errno when its status cannot be read; false with errno 0 when it needs the descriptor
// (it carries xattrs, may hold a hole, or is no regular file by now).
bool statusByPath(const EntryPath& entry, struct statx& stx)
{
    if (::statx(entry.at, entry.relative, AT_SYMLINK_NOFOLLOW, kStatusMask, &stx) != 0)
        return false;
    std::vector<std::string> names;
    const bool plain = S_ISREG(stx.stx_mode) && listEntryXattrNamesAt(entry.at, entry.relative, entry.host, names) &&
                       names.empty() && !needsHoleLook(statOfStatx(stx), true);
    errno = 0;
    return plain;
}

bool describe(const EntryPath& entry, const std::wstring& name, FindData& data, bool listedRegular, PathRoute& route)
{
    const std::string& host = entry.host;
    struct statx stx {};
    int fd = -1;
    bool reader = false;
    const bool tryPath = listedRegular && route.worthTrying();
    const bool byPath = tryPath && statusByPath(entry, stx);
    if (!byPath) {
        if (tryPath && errno != 0)
            return false;
        constexpr int kReader = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        fd = listedRegular ? ::openat(entry.at, entry.relative, kReader) : -1;
        reader = fd >= 0;
        if (!reader)
            fd = ::openat(entry.at, entry.relative, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            int err = errno;
            if (fd >= 0)
                ::close(fd);
            errno = err;
        }
    } closer{fd};
    if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatusMask, &stx) != 0)
        return false;
    data = FindData();
    data.name = name;
    data.mode = stx.stx_mode;
    data.ownerId = stx.stx_uid;
    data.groupId = stx.stx_gid;
    data.linkCount = stx.stx_nlink;
    const struct stat st = statOfStatx(stx);
    // Only an entry read without a reader is read by a path: its own, or its descriptor's.
    const std::string procPath = fd >= 0 && !reader ? descriptorPath(fd) : std::string();
    const std::string& self = fd >= 0 ? procPath : host;
    std::vector<std::string> names;
    // A listing that failed says nothing about what the entry carries. Read by its path, the entry has none.
    const bool listedAll = fd < 0 || S_ISLNK(stx.stx_mode) ||
                           (reader ? listXattrNames(fd, names) : listXattrNamesOf(self, names));
    if (listedRegular && S_ISREG(stx.stx_mode))
        route.count(!byPath && (!names.empty() || needsHoleLook(st, names.empty())));
    auto readNamed = [&](const char* xattr, void* value, size_t size) {
        return reader ? ::fgetxattr(fd, xattr, value, size) : ::getxattr(self.c_str(), xattr, value, size);
    };
    // Where listings do not name ACLs, no listing tells that the entry has none.
    data.statusOnly =
        listedAll && onlyStatusXattrs(names) &&
        (S_ISLNK(st.st_mode) || (fd >= 0 ? listingShowsAcls(st.st_dev, fd) : listingShowsAclsOf(st.st_dev, self)));
    // The attributes follow the one rule of file_information.h. Where a link leads is looked up from its folder: the
    // link's own path, which that rule reads from /proc, is there only while the kernel can spell it.
    uint32_t attributes = 0;
    struct stat target {};
    if (S_ISLNK(stx.stx_mode))
        attributes = FILE_ATTRIBUTE_REPARSE_POINT |
                     (::fstatat(entry.at, entry.relative, &target, 0) == 0 && S_ISDIR(target.st_mode)
                          ? FILE_ATTRIBUTE_DIRECTORY
                          : 0);
    else if (!fileAttributesOf(fd, st, !reader, names, attributes, false, listedAll))
        return false;
    std::vector<uint8_t> reparse;
    bool hasReparse = false;
    const uint32_t specialTag = specialFileTag(stx.stx_mode);
    if (!S_ISLNK(stx.stx_mode) && !specialTag && listedName(names, "user.zurozira.reparse"))
        readXattr(fd, "user.zurozira.reparse", reparse, hasReparse);
    data.attributes = attributes;
    if (specialTag) {
        data.attributes = (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
        data.reparseTag = specialTag;
    } else if (S_ISLNK(stx.stx_mode))
        data.reparseTag = IO_REPARSE_TAG_SYMLINK;
    else if (hasReparse && reparse.size() >= 4)
        data.reparseTag = static_cast<uint32_t>(loadLe(reparse.data(), 4));
    else if (S_ISDIR(stx.stx_mode) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        data.reparseTag = IO_REPARSE_TAG_MOUNT_POINT; // a folder mount point's mark
    if (S_ISREG(stx.stx_mode))
        data.size = stx.stx_size;
    uint8_t created[8];
    if (S_ISLNK(stx.stx_mode) || specialTag) {
        // A link or a special file keeps no creation time of its own (it can carry no xattr to keep one in).
        data.creationTime = fileTimeOfStatx(stx.stx_mtime);
    } else if (listedName(names, "user.zurozira.creation_time") &&
               readNamed("user.zurozira.creation_time", created, sizeof created) == 8) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | created[i];
        data.creationTime = value;
    } else {
        data.creationTime = fileTimeOfStatx((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
    }
    data.lastAccessTime = fileTimeOfStatx(stx.stx_atime);
    data.lastWriteTime = fileTimeOfStatx(stx.stx_mtime);
    data.stamp = stampOfStatx(stx);
    char shortName[32];
    ssize_t n = listedName(names, "user.zurozira.short_name")
                    ? readNamed("user.zurozira.short_name", shortName, sizeof shortName)
                    : -1;
    if (n > 0)
        data.alternateName = fromUtf8(std::string(shortName, static_cast<size_t>(n)));
    return true;
}

// A search hands out what it has described, then describes the next of the names its folder held when it started:
// a copy compares and copies the first entries of a large folder while the rest are still being read, and a name
// made or removed meanwhile is no more listed than it would have been. Each such search keeps its folder open; a
// walk that keeps a search open in every folder above the one it reads would run out of descriptors in a deep
// tree, so past a number of them a search describes its entries at its start, as they all did.
constexpr int kFoldersHeldOpen = 64;
std::atomic<int> gFoldersHeld{0};

struct Search {
    struct Name {
        std::string host;
        std::wstring windows;
        bool listedRegular;
    };
    std::vector<FindData> entries;
    size_t next = 0;
    std::vector<Name> names;
    size_t nextName = 0;
    DIR* dir = nullptr; // the folder, open while names are left to describe
    bool counted = false;
    std::string entryFolder;
    std::string entryHost; // the entry being described, its room kept for the next
    PathRoute route;

    Search() = default;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() { closeFolder(); }

    // Whether the folder may stay open for the entries to be described as they are handed out.
    bool holdFolder()
    {
        if (gFoldersHeld.fetch_add(1) < kFoldersHeldOpen)
            return counted = true;
        gFoldersHeld.fetch_sub(1);
        return false;
    }

    void closeFolder()
    {
        if (dir)
            ::closedir(dir);
        dir = nullptr;
        names.clear();
        if (counted)
            gFoldersHeld.fetch_sub(1);
        counted = false;
    }

    // The next name described into data; false once none is left. An entry gone since the folder was read is gone;
    // one that cannot be described is given with its error: nobody may silently lose it.
    bool describeNext(FindData& data)
    {
        while (nextName < names.size()) {
            const Name& name = names[nextName++];
            entryHost.assign(entryFolder).append(1, '/').append(name.host);
            if (describe({::dirfd(dir), name.host.c_str(), entryHost}, name.windows, data, name.listedRegular, route))
                return true;
            if (errno != ENOENT) {
                data = FindData();
                data.name = name.windows;
                data.statusError = win32FromErrno(errno);
                return true;
            }
        }
        closeFolder();
        return false;
    }

    bool take(FindData& data)
    {
        if (next < entries.size()) {
            data = entries[next++];
            return true;
        }
        return dir != nullptr && describeNext(data);
    }
};

Search* searchOf(HANDLE handle)
{
    std::lock_guard<std::mutex> hold(gSearchesLock);
    auto found = gSearches.find(static_cast<Search*>(handle));
    return found == gSearches.end() ? nullptr : *found;
}

bool matchWhole(const std::wstring& name, const std::wstring& pattern, bool caseSensitive)
{
    // Iterative, going back to the last "*" on a mismatch.
    size_t p = 0, n = 0, star = std::wstring::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && folded(pattern[p], caseSensitive) ==
                                                                                    folded(name[n], caseSensitive)))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool wildcardMatch(const std::wstring& name, const std::wstring& pattern, bool caseSensitive)
{
    // Windows lets a final ".*" stand for no extension as well: "*.*" lists every entry, "name.*" finds "name".
    if (matchWhole(name, pattern, caseSensitive))
        return true;
    const size_t size = pattern.size();
    return size >= 2 && pattern.compare(size - 2, 2, L".*") == 0 &&
           matchWhole(name, pattern.substr(0, size - 2), caseSensitive);
}

HANDLE findFirstFileExW(const std::wstring& pattern, FindData& data, bool caseSensitive)
{
    if (auto fault = injectedFault("FindFirstFileExW")) {
        setLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    if (pastWindowsPathLimit(pattern)) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = pattern.find_last_of(L"\\/");
    std::wstring folder = slash == std::wstring::npos ? L"." : pattern.substr(0, slash + 1);
    std::wstring last = slash == std::wstring::npos ? pattern : pattern.substr(slash + 1);
    std::string host = hostPath(folder);
    if (last.empty() || host.empty()) {
        setLastError(last.empty() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    auto search = std::make_unique<Search>();
    bool wildcard = last.find_first_of(L"*?") != std::wstring::npos;
    FindData entry;
    // The name as given first: on a file system that tells case apart it is the one the caller means. An entry
    // that is there but cannot be described answers with its error, not as a missing one.
    uint32_t exactError = 0;
    PathRoute route;
    FolderNames names(host);
    std::string exactName;
    // A name that maps to nothing on this machine is looked for among the entries (it may differ in case only).
    const bool exactMapped = !wildcard && names.hostName(last, exactName);
    const std::string exactHost = exactMapped ? host + "/" + exactName : std::string();
    const PathAt exact(exactHost);
    if (exactMapped && exact.reached() && describe({exact.at(), exact.name(), exact.path()}, last, entry, false, route)) {
        search->entries.push_back(entry);
    } else if (exactMapped && errno != ENOENT && errno != ENOTDIR) {
        exactError = win32FromErrno(errno);
    } else {
        DIR* dir = openListing(PathAt(host));
        if (!dir) {
            setLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : setLastErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        // Each entry as one path too: below the folder's own path while the kernel takes that whole.
        search->dir = dir;
        search->entryFolder = host.size() + 1 + NAME_MAX < PATH_MAX ? host : descriptorPath(::dirfd(dir));
        FolderNames listed(host, ::dirfd(dir));
        while (struct dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            std::wstring windowsName = listed.windowsName(name);
            if (wildcardMatch(windowsName, last, caseSensitive))
                search->names.push_back({std::move(name), std::move(windowsName), d->d_type == DT_REG});
        }
        // A name asked for without a wildcard that differs in case only: the first entry that matches.
        FindData found;
        if (!wildcard) {
            while (search->entries.empty() && exactError == 0 && search->describeNext(found)) {
                if (found.statusError != 0)
                    exactError = found.statusError;
                else
                    search->entries.push_back(found);
            }
            search->closeFolder();
        } else if (!search->holdFolder()) {
            while (search->describeNext(found))
                search->entries.push_back(found);
        }
    }
    if (exactError != 0) {
        setLastError(exactError);
        return INVALID_HANDLE_VALUE;
    }
    if (!search->take(data)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> hold(gSearchesLock);
    gSearches.insert(search.get());
    return search.release();
}

bool listFolderKeeping(const std::wstring& folder, const KeptListing& kept, std::vector<FindData>& entries)
{
    entries.clear();
    if (auto fault = injectedFault("FindFirstFileExW")) {
        setLastError(*fault);
        return false;
    }
    if (pastWindowsPathLimit(folder)) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::string host = hostPath(folder);
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    DIR* dir = host.empty() ? nullptr : openListing(PathAt(host));
    if (!dir) {
        setLastError(host.empty() || errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                                          : setLastErrorFromErrno(errno));
        return false;
    }
    const std::string entryFolder = host.size() + 1 + NAME_MAX < PATH_MAX ? host : descriptorPath(::dirfd(dir));
    PathRoute route;
    FolderNames listed(host, ::dirfd(dir));
    while (struct dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        const std::wstring wideName = listed.windowsName(name);
        FindData entry;
        struct statx stx {};
        if (kept.holds(wideName) && ::statx(::dirfd(dir), d->d_name, AT_SYMLINK_NOFOLLOW, kStatusMask, &stx) == 0 &&
            (S_ISREG(stx.stx_mode) || S_ISDIR(stx.stx_mode)) && kept.keptAs(wideName, stampOfStatx(stx), entry)) {
            // What the status tells is this call's; only what the xattrs tell comes from the kept entry.
            entry.name = wideName;
            entry.mode = stx.stx_mode;
            entry.ownerId = stx.stx_uid;
            entry.groupId = stx.stx_gid;
            entry.linkCount = stx.stx_nlink;
            entry.size = S_ISREG(stx.stx_mode) ? stx.stx_size : 0;
            entry.lastAccessTime = fileTimeOfStatx(stx.stx_atime);
            entry.lastWriteTime = fileTimeOfStatx(stx.stx_mtime);
            entry.stamp = stampOfStatx(stx);
            entry.statusError = 0;
            entries.push_back(std::move(entry));
        } else if (describe({::dirfd(dir), d->d_name, entryFolder + "/" + name}, wideName, entry,
                            d->d_type == DT_REG, route)) {
            entries.push_back(std::move(entry));
        } else if (errno != ENOENT) {
            FindData unreadable;
            unreadable.name = wideName;
            unreadable.statusError = win32FromErrno(errno);
            entries.push_back(std::move(unreadable));
        }
    }
    ::closedir(dir);
    return true;
}

bool findNextFileW(HANDLE handle, FindData& data)
{
    Search* search = searchOf(handle);
    if (!search) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (auto fault = injectedFault("FindNextFileW")) {
        setLastError(*fault);
        return false;
    }
    if (!search->take(data)) {
        setLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    return true;
}

bool findClose(HANDLE handle)
{
    std::unique_lock<std::mutex> hold(gSearchesLock);
    auto found = gSearches.find(static_cast<Search*>(handle));
    if (found == gSearches.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Search* search = *found;
    gSearches.erase(found);
    hold.unlock();
    delete search;
    return true;
}

} // namespace platform
