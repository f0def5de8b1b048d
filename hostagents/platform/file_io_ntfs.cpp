// The calls of file_io.h on what NTFS keeps beside a file's data: attributes and times, length, streams, extended
// attributes, allocated ranges, sparse marks, reparse data, short names, further names and the handle's path.
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/call_failure.h"
#include "hostagents/platform/extended_attributes.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kFileIoNtfsReparseXattr = "user.zurozira.reparse";
constexpr const char* kShortNameXattr = "user.zurozira.short_name";
constexpr uint32_t kErrorNotAReparsePoint = 4390;
constexpr uint32_t kSymlinkFlagRelative = 1;
// Reparse data larger than this is refused, as NTFS refuses it (MAXIMUM_REPARSE_DATA_BUFFER_SIZE).
constexpr uint32_t kMaxReparseData = 16 * 1024;

// The descriptor of a handle for a call of this file, or the reason the call fails before it starts: a handle
// that is no open file, or a fault set for the call. Win32-style calls get the reason as their last error.
// A call on what a file keeps beside its data reaches, through a stream's handle, the stream's file (as on NTFS);
// one on the data (onData) reaches the stream's bytes.
std::optional<uint32_t> refusal(HANDLE handle, const char* call, bool ntStatus, int& fd, bool onData = false)
{
    fd = fdFromHandle(handle);
    if (fd < 0)
        return ntStatus ? STATUS_INVALID_HANDLE : ERROR_INVALID_HANDLE;
    if (!onData)
        fd = streamFileDescriptor(fd);
    return injectedFault(call);
}

bool refused(HANDLE handle, const char* call, int& fd, bool onData = false)
{
    auto code = refusal(handle, call, false, fd, onData);
    if (code)
        setLastError(*code);
    return code.has_value();
}

// FILE_FULL_EA_INFORMATION record sizes: the fixed 8 bytes, the name with its NUL, the value; records after the
// first start on 4-byte boundaries.
size_t eaRecordSize(size_t nameLength, size_t valueLength) { return 8 + nameLength + 1 + valueLength; }
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The file's extended attributes, or an NT status.
uint32_t readEas(int fd, std::vector<ExtendedAttribute>& eas)
{
    if (!readExtendedAttributes(fd, xattrNames(fd), eas))
        return ntStatusFromErrno(errno);
    for (const ExtendedAttribute& ea : eas)
        if (ea.name.size() > 255 || ea.value.size() > 0xFFFF)
            return STATUS_EA_TOO_LARGE; // a record has 8 bits for the name's length and 16 for the value's
    return STATUS_SUCCESS;
}

bool isShortNameCharacter(wchar_t c)
{
    if (c <= L' ' || c > 0x7E)
        return false;
    return std::wstring_view(L"\"*+,/:;<=>?[\\]|.").find(c) == std::wstring_view::npos;
}

// Eight characters at most, a dot and three at most, none of the characters 8.3 names may not hold.
bool isShortName(const std::wstring& name)
{
    size_t dot = name.find(L'.');
    std::wstring base = name.substr(0, dot);
    std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3 || (dot != std::wstring::npos && extension.empty()))
        return false;
    return std::all_of(base.begin(), base.end(), isShortNameCharacter) &&
           std::all_of(extension.begin(), extension.end(), isShortNameCharacter);
}

} // namespace

uint32_t ntStatusFromErrno(int err)
{
    switch (err) {
    case 0: return STATUS_SUCCESS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return STATUS_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENAMETOOLONG: return STATUS_NAME_TOO_LONG;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EBADF: return STATUS_INVALID_HANDLE;
    case EINVAL: return STATUS_INVALID_PARAMETER;
    case ENOTSUP: return STATUS_NOT_SUPPORTED;
    case E2BIG:
    case ERANGE: return STATUS_EA_TOO_LARGE;
    default: return STATUS_UNSUCCESSFUL;
    }
}

namespace {

bool setBasicInfo(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite,
                  bool noAttributeWord)
{
    int fd;
    if (refused(handle, "SetFileInformationByHandle", fd))
        return false;
    const bool times = creation || lastAccess || lastWrite;
    if (!times && attributes == 0)
        return true;
    // One status for the times and the attributes: setting the times changes no mode.
    struct stat st {};
    if (!scopedStatus(fd, st))
        return failWithErrno();
    FILETIME created = makeFileTime(creation), accessed = makeFileTime(lastAccess), written = makeFileTime(lastWrite);
    if (times) {
        if (auto fault = injectedFault("SetFileTime"))
            return failWithCode(*fault);
        if (!setFileTimeOf(fd, st, creation ? &created : nullptr, lastAccess ? &accessed : nullptr,
                           lastWrite ? &written : nullptr))
            return false;
    }
    if (attributes == 0)
        return true;
    if (S_ISLNK(st.st_mode))
        return true; // a link has no permissions or xattrs of its own: its attributes are those of its kind
    // A folder's descriptor is read-only; its mode and xattrs change through its path.
    std::string self = descriptorPath(fd);
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = readOnlyMode(mode, (attributes & FILE_ATTRIBUTE_READONLY) != 0);
    if (wanted != mode) {
        if (::chmod(self.c_str(), wanted) != 0)
            return failWithErrno();
        keepScopedMode(fd, wanted);
    }
    // A named pipe or device has no place for the other bits: none to keep is success, some is a failure.
    if (!takesUserXattrs(st.st_mode) && (attributes & kStoredAttributes) == 0)
        return true;
    // No bit to keep: the mark goes (a missing one says the same), so that no listing of the file has to read it.
    if ((attributes & kStoredAttributes) == 0) {
        if (!noAttributeWord && ::removexattr(self.c_str(), kAttributesXattr) != 0 && errno != ENODATA &&
            errno != ENOTSUP)
            return failWithErrno();
        return true;
    }
    std::vector<uint8_t> stored;
    appendLe(stored, attributes & kStoredAttributes, 4);
    if (::setxattr(self.c_str(), kAttributesXattr, stored.data(), stored.size(), 0) != 0)
        return failWithErrno();
    return true;
}

} // namespace

bool setFileBasicInfo(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite)
{
    return setBasicInfo(handle, attributes, creation, lastAccess, lastWrite, false);
}

bool setFreshFileBasicInfo(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess,
                           uint64_t lastWrite)
{
    return setBasicInfo(handle, attributes, creation, lastAccess, lastWrite, true);
}

uint32_t ntSetEndOfFile(HANDLE handle, uint64_t size)
{
    int fd;
    if (auto status = refusal(handle, "NtSetInformationFile", true, fd, true))
        return *status;
    if (size > static_cast<uint64_t>(INT64_MAX))
        return STATUS_INVALID_PARAMETER;
    // A length already right is left alone: ext4 truncates even to the same length (a journalled change, and a
    // read of the last block from the disk when it is not cached), and that for every file a copy ends.
    struct stat st {};
    if (scopedStatus(fd, st) && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size)
        return STATUS_SUCCESS;
    if (!namedStreamTakes(fd, size, 0))
        return STATUS_DISK_FULL;
    forgetScopedStatus(fd);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || !storeNamedStream(fd))
        return ntStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

uint32_t ntQueryCompressedSize(HANDLE handle, uint64_t& compressedSize)
{
    int fd;
    if (auto status = refusal(handle, "NtQueryInformationFile", true, fd, true))
        return *status;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return ntStatusFromErrno(errno);
    compressedSize = static_cast<uint64_t>(st.st_blocks) * 512;
    return STATUS_SUCCESS;
}

uint32_t ntQueryStreamInformation(HANDLE handle, uint8_t* buffer, uint32_t size, uint32_t* returned)
{
    *returned = 0;
    int fd;
    if (auto status = refusal(handle, "NtQueryInformationFile", true, fd))
        return *status;
    struct stat st {};
    if (!descriptorStatus(fd, st))
        return ntStatusFromErrno(errno);
    // FILE_STREAM_INFORMATION: next-entry offset, name length in bytes, size, allocation size, UTF-16 name; entries
    // start on 8-byte boundaries.
    uint32_t at = 0, previous = 0;
    bool first = true;
    auto put = [&](const std::vector<uint8_t>& name, uint64_t streamSize) {
        size_t recordSize = 24 + name.size();
        size_t start = first ? 0 : alignUp(at, 8);
        if (start + recordSize > size)
            return false;
        if (!first)
            storeLe(buffer + previous, start - previous, 4);
        std::memset(buffer + start, 0, 24);
        storeLe(buffer + start + 4, name.size(), 4);
        storeLe(buffer + start + 8, streamSize, 8);
        storeLe(buffer + start + 16, alignUp(streamSize, 4096), 8);
        std::memcpy(buffer + start + 24, name.data(), name.size());
        previous = static_cast<uint32_t>(start);
        at = static_cast<uint32_t>(start + recordSize);
        first = false;
        *returned = at;
        return true;
    };
    // Every file's copy asks: the unnamed stream's record is written without building its name each time.
    static const std::vector<uint8_t> kUnnamedStream = toUtf16Le(L"::$DATA");
    if (S_ISREG(st.st_mode) && !put(kUnnamedStream, static_cast<uint64_t>(st.st_size)))
        return STATUS_BUFFER_OVERFLOW;
    size_t prefixLength = std::strlen(kStreamXattrPrefix);
    for (const auto& name : xattrNames(fd)) {
        if (name.compare(0, prefixLength, kStreamXattrPrefix) != 0)
            continue;
        ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (length < 0)
            continue; // removed in between
        if (!put(toUtf16Le(L":" + fromUtf8(name.substr(prefixLength)) + L":$DATA"), static_cast<uint64_t>(length)))
            return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

uint32_t ntQueryEaSize(HANDLE handle, uint32_t& eaSize)
{
    eaSize = 0;
    int fd;
    if (auto status = refusal(handle, "NtQueryInformationFile", true, fd))
        return *status;
    std::vector<ExtendedAttribute> eas;
    if (uint32_t status = readEas(fd, eas))
        return status;
    size_t total = 0;
    for (const auto& ea : eas)
        total += alignUp(eaRecordSize(ea.name.size(), ea.value.size()), 4);
    eaSize = static_cast<uint32_t>(total);
    return STATUS_SUCCESS;
}

uint32_t ntQueryEaFile(HANDLE handle, uint8_t* buffer, uint32_t size, uint32_t* returned)
{
    *returned = 0;
    int fd;
    if (auto status = refusal(handle, "NtQueryEaFile", true, fd))
        return *status;
    std::vector<ExtendedAttribute> eas;
    if (uint32_t status = readEas(fd, eas))
        return status;
    if (eas.empty())
        return STATUS_NO_EAS_ON_FILE;
    size_t at = 0, previous = 0;
    for (size_t i = 0; i < eas.size(); ++i) {
        const ExtendedAttribute& ea = eas[i];
        size_t start = alignUp(at, 4);
        size_t recordSize = eaRecordSize(ea.name.size(), ea.value.size());
        if (start + recordSize > size)
            return i == 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
        if (i > 0)
            storeLe(buffer + previous, start - previous, 4);
        uint8_t* record = buffer + start;
        storeLe(record, 0, 4);
        record[4] = 0; // flags: Linux keeps none
        record[5] = static_cast<uint8_t>(ea.name.size());
        storeLe(record + 6, ea.value.size(), 2);
        std::memcpy(record + 8, ea.name.data(), ea.name.size());
        record[8 + ea.name.size()] = 0;
        if (!ea.value.empty())
            std::memcpy(record + 9 + ea.name.size(), ea.value.data(), ea.value.size());
        previous = start;
        at = start + recordSize;
        *returned = static_cast<uint32_t>(at);
    }
    return STATUS_SUCCESS;
}

uint32_t ntSetEaFile(HANDLE handle, const uint8_t* buffer, uint32_t length)
{
    int fd;
    if (auto status = refusal(handle, "NtSetEaFile", true, fd))
        return *status;
    // The whole list is checked before anything is set, so that a malformed list changes nothing.
    std::vector<ExtendedAttribute> eas;
    size_t at = 0;
    while (length > 0) {
        if (length - at < 8)
            return STATUS_INVALID_PARAMETER;
        const uint8_t* record = buffer + at;
        size_t next = loadLe(record, 4);
        size_t nameLength = record[5];
        size_t valueLength = loadLe(record + 6, 2);
        if (length - at < eaRecordSize(nameLength, valueLength) || nameLength == 0 || record[8 + nameLength] != 0 ||
            (next != 0 && (next < eaRecordSize(nameLength, valueLength) || next > length - at)))
            return STATUS_INVALID_PARAMETER;
        ExtendedAttribute ea;
        ea.name.assign(reinterpret_cast<const char*>(record + 8), nameLength);
        if (ea.name.find('\0') != std::string::npos || !isExtendedAttributeName(ea.name))
            return STATUS_INVALID_EA_NAME;
        ea.value.assign(record + 9 + nameLength, record + 9 + nameLength + valueLength);
        eas.push_back(std::move(ea));
        if (next == 0)
            break;
        at += next;
    }
    // A file capability among them is kept or cleared by the kernel's own rules.
    forgetScopedStatus(fd);
    for (const auto& ea : eas) {
        int error = ea.value.empty() ? removeExtendedAttribute(fd, ea.name)
                                     : setExtendedAttribute(fd, ea.name, ea.value.data(), ea.value.size());
        if (error == EOPNOTSUPP)
            return STATUS_EAS_NOT_SUPPORTED;
        if (error != 0)
            return ntStatusFromErrno(error);
    }
    return STATUS_SUCCESS;
}

uint32_t ntSetLinkInformation(HANDLE handle, const std::wstring& linkPath, bool replaceIfExists)
{
    int fd;
    if (auto status = refusal(handle, "NtSetInformationFile", true, fd))
        return *status;
    std::wstring path = linkPath.compare(0, 4, L"\\??\\") == 0 ? linkPath.substr(4) : linkPath;
    if (pastWindowsPathLimit(path))
        return STATUS_NAME_TOO_LONG;
    std::string host = hostPath(path);
    if (host.empty())
        return STATUS_INVALID_PARAMETER;
    const PathAt at(host);
    if (!at.reached())
        return ntStatusFromErrno(errno);
    if (replaceIfExists && ::unlinkat(at.at(), at.name(), 0) != 0 && errno != ENOENT)
        return ntStatusFromErrno(errno);
    // The descriptor's own entry in /proc names the open file whatever its path, so this links the open file even
    // where the file's folder may not be searched.
    if (::linkat(AT_FDCWD, descriptorPath(fd).c_str(), at.at(), at.name(), AT_SYMLINK_FOLLOW) != 0)
        return ntStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

namespace {

// The unit in which a file system that hides its holes is read for data: NTFS's cluster.
constexpr uint64_t kScanBlock = 4096;
constexpr size_t kScanPiece = 1024 * 1024;

bool allZero(const uint8_t* data, size_t size)
{
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Whether the file system keeps holes it does not show: less is allocated than the file is long, and yet no hole is
// found before the end. ntfs-3g is one: it keeps sparse files, but its FUSE driver answers SEEK_HOLE with the end.
bool hidesHoles(int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size))
        return false;
    return ::lseek(fd, 0, SEEK_HOLE) >= st.st_size;
}

// Calls found(start, end) for each stretch of [from, to) whose blocks hold a byte other than zero, in order: where
// the file system does not say where its data lies, what the file reads is what it holds. False with errno.
template <typename Found>
bool forEachNonzeroStretch(int fd, uint64_t from, uint64_t to, Found found)
{
    std::vector<uint8_t> piece(kScanPiece);
    uint64_t stretchStart = 0;
    bool inStretch = false;
    uint64_t pos = from;
    while (pos < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), to - pos));
        ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // shorter than it was a moment ago: nothing is left to hold data
        for (size_t at = 0; at < static_cast<size_t>(n);) {
            // Blocks are counted from the start of the file, so that stretches fall on the file system's clusters.
            const uint64_t blockEnd = (pos + at) / kScanBlock * kScanBlock + kScanBlock;
            const size_t size = static_cast<size_t>(std::min<uint64_t>(blockEnd - (pos + at), n - at));
            const bool data = !allZero(piece.data() + at, size);
            if (data && !inStretch) {
                stretchStart = pos + at;
                inStretch = true;
            } else if (!data && inStretch) {
                if (!found(stretchStart, pos + at))
                    return true;
                inStretch = false;
            }
            at += size;
        }
        pos += static_cast<uint64_t>(n);
    }
    if (inStretch)
        found(stretchStart, pos);
    return true;
}

// What a look at a file whose holes are hidden found, kept for one call only when it did not fit the caller's
// buffer: the caller asks again at once with a larger one, and a large file is not read again for it.
struct UnreturnedRanges {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t offset = 0, end = 0;
    std::vector<AllocatedRange> ranges;
};

thread_local UnreturnedRanges tUnreturned;

bool nonzeroRanges(int fd, const struct stat& st, uint64_t from, uint64_t to, std::vector<AllocatedRange>& ranges)
{
    UnreturnedRanges last = std::move(tUnreturned);
    tUnreturned = UnreturnedRanges();
    if (last.fd == fd && last.device == st.st_dev && last.inode == st.st_ino && last.offset == from && last.end == to) {
        ranges = std::move(last.ranges);
        return true;
    }
    ranges.clear();
    return forEachNonzeroStretch(fd, from, to, [&ranges](uint64_t start, uint64_t end) {
        ranges.push_back({start, end - start});
        return true;
    });
}

} // namespace

bool queryAllocatedRanges(HANDLE handle, uint64_t offset, uint64_t length, AllocatedRange* ranges, uint32_t capacity,
                          uint32_t* returnedBytes)
{
    *returnedBytes = 0;
    int fd;
    if (refused(handle, "FSCTL_QUERY_ALLOCATED_RANGES", fd, true))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWithErrno();
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return failWithCode(ERROR_INVALID_PARAMETER);
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t end =
        length > static_cast<uint64_t>(INT64_MAX) - offset ? static_cast<uint64_t>(INT64_MAX) : offset + length;
    end = std::min(end, fileSize);
    uint32_t stored = 0;
    if (offset < end && hidesHoles(fd, st)) {
        // The ranges that may hold data other than zeros, which is what the call promises: read from the file.
        std::vector<AllocatedRange> found;
        if (!nonzeroRanges(fd, st, offset, end, found))
            return failWithErrno();
        for (const AllocatedRange& range : found) {
            if (stored == capacity) {
                *returnedBytes = stored * 16;
                tUnreturned = UnreturnedRanges{fd, st.st_dev, st.st_ino, offset, end, std::move(found)};
                return failWithCode(ERROR_MORE_DATA);
            }
            ranges[stored++] = range;
        }
        *returnedBytes = stored * 16;
        return true;
    }
    uint64_t pos = offset;
    while (pos < end) {
        off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole is left
            if (errno != EINVAL && errno != ENOTSUP)
                return failWithErrno();
            data = static_cast<off_t>(pos); // the file system cannot tell: all of it is data
        }
        if (static_cast<uint64_t>(data) >= end)
            break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        uint64_t stop = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        if (stored == capacity) {
            *returnedBytes = stored * 16;
            return failWithCode(ERROR_MORE_DATA);
        }
        ranges[stored++] = {static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data)};
        pos = stop;
    }
    *returnedBytes = stored * 16;
    return true;
}

bool setSparse(HANDLE handle)
{
    int fd;
    if (refused(handle, "FSCTL_SET_SPARSE", fd, true))
        return false;
    // A stream's bytes are held whole: it has no holes to mark.
    if (isNamedStream(fd))
        return true;
    if (::setxattr(descriptorPath(fd).c_str(), kSparseXattr, "1", 1, 0) != 0)
        return failWithErrno();
    return true;
}

bool setZeroData(HANDLE handle, uint64_t offset, uint64_t beyondFinalZero)
{
    int fd;
    if (refused(handle, "FSCTL_SET_ZERO_DATA", fd, true))
        return false;
    if (beyondFinalZero < offset || beyondFinalZero > static_cast<uint64_t>(INT64_MAX))
        return failWithCode(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWithErrno();
    // Zeroing never makes the file longer.
    uint64_t end = std::min<uint64_t>(beyondFinalZero, static_cast<uint64_t>(st.st_size));
    if (end <= offset)
        return true;
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(end - offset)) == 0)
        return storeNamedStream(fd);
    if (errno != EOPNOTSUPP)
        return failWithErrno();
    // A file system that punches no hole (ntfs-3g): what reads as zeros already (a hole never written, or zeros)
    // is left as it is, so that a new file's holes stay unallocated; only what holds data gets zeros written.
    const std::vector<uint8_t> zeros(kScanPiece, 0);
    bool written = true;
    const bool scanned = forEachNonzeroStretch(fd, offset, end, [&](uint64_t start, uint64_t stop) {
        for (uint64_t pos = start; pos < stop;) {
            size_t count = static_cast<size_t>(std::min<uint64_t>(zeros.size(), stop - pos));
            ssize_t n = ::pwrite(fd, zeros.data(), count, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                written = false;
                return false;
            }
            pos += static_cast<uint64_t>(n);
        }
        return true;
    });
    if (!scanned || !written)
        return failWithErrno();
    return true;
}

bool getReparsePoint(HANDLE handle, std::vector<uint8_t>& data)
{
    data.clear();
    int fd;
    if (refused(handle, "FSCTL_GET_REPARSE_POINT", fd))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWithErrno();
    if (!S_ISLNK(st.st_mode)) {
        bool present;
        // An O_PATH descriptor reads no xattrs; the path in /proc does, without following anything further.
        int readable = ::open(descriptorPath(fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (readable < 0)
            return failWithErrno();
        bool ok = readXattr(readable, kFileIoNtfsReparseXattr, data, present);
        int err = errno;
        ::close(readable);
        if (!ok) {
            errno = err;
            return failWithErrno();
        }
        return present ? true : failWithCode(kErrorNotAReparsePoint);
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0)
        return failWithErrno();
    target.resize(static_cast<size_t>(n));
    std::wstring printName;
    uint32_t flags = 0;
    if (target.empty() || target[0] != '/') {
        printName = windowsTextOfLinkTarget(target, nameFormOfDescriptor(fd));
        flags = kSymlinkFlagRelative;
    } else if (!windowsPathFromHost(target, printName)) {
        return failWithCode(ERROR_PATH_NOT_FOUND); // a target outside the simulated drives has no Windows name
    }
    std::wstring substitute = flags ? printName : L"\\??\\" + printName;
    std::vector<uint8_t> substituteBytes = toUtf16Le(substitute), printBytes = toUtf16Le(printName);
    // REPARSE_DATA_BUFFER of a symbolic link: tag, data length, reserved, then the substitute and print names'
    // offsets and lengths, the flags and the two names.
    size_t dataLength = 12 + substituteBytes.size() + printBytes.size();
    appendLe(data, IO_REPARSE_TAG_SYMLINK, 4);
    appendLe(data, dataLength, 2);
    appendLe(data, 0, 2);
    appendLe(data, 0, 2);
    appendLe(data, substituteBytes.size(), 2);
    appendLe(data, substituteBytes.size(), 2);
    appendLe(data, printBytes.size(), 2);
    appendLe(data, flags, 4);
    data.insert(data.end(), substituteBytes.begin(), substituteBytes.end());
    data.insert(data.end(), printBytes.begin(), printBytes.end());
    return true;
}

bool setReparsePoint(HANDLE handle, const uint8_t* data, uint32_t size)
{
    int fd;
    if (refused(handle, "FSCTL_SET_REPARSE_POINT", fd))
        return false;
    if (size < 8 || size > kMaxReparseData || loadLe(data + 4, 2) != size - 8)
        return failWithCode(ERROR_INVALID_PARAMETER); // ERROR_INVALID_REPARSE_DATA's neighbour: the header is wrong
    if (loadLe(data, 4) == IO_REPARSE_TAG_SYMLINK)
        return failWithCode(ERROR_NOT_SUPPORTED);
    if (::setxattr(descriptorPath(fd).c_str(), kFileIoNtfsReparseXattr, data, size, 0) != 0)
        return failWithErrno();
    return true;
}

bool setFileShortNameW(HANDLE handle, const std::wstring& shortName)
{
    int fd;
    if (refused(handle, "SetFileShortNameW", fd))
        return false;
    std::string self = descriptorPath(fd);
    if (shortName.empty()) {
        if (::removexattr(self.c_str(), kShortNameXattr) != 0 && errno != ENODATA)
            return failWithErrno();
        return true;
    }
    if (!isShortName(shortName))
        return failWithCode(ERROR_INVALID_PARAMETER);
    std::string value = toUtf8(shortName);
    if (::setxattr(self.c_str(), kShortNameXattr, value.data(), value.size(), 0) != 0)
        return failWithErrno();
    return true;
}

bool getFinalPathNameByHandleW(HANDLE handle, std::wstring& path)
{
    int fd;
    if (refused(handle, "GetFinalPathNameByHandleW", fd))
        return false;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(descriptorPath(fd).c_str(), target.data(), target.size());
    if (n < 0)
        return failWithErrno();
    target.resize(static_cast<size_t>(n));
    std::wstring windowsPath;
    if (target.empty() || target[0] != '/' || !windowsPathFromHost(target, windowsPath))
        return failWithCode(ERROR_PATH_NOT_FOUND);
    path = L"\\\\?\\" + windowsPath;
    return true;
}

} // namespace platform
