#include "hostagents/platform/file_streams.h"

#include "hostagents/platform/file_information.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/call_failure.h"
#include "hostagents/platform/extended_attributes.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/unix_file_time.h"
#include "hostagents/platform/volume_write_hold.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr const char* kStreamPrefix = kStreamXattrPrefix;
constexpr const char* kCompressedMark = "user.zurozira.compressed";
constexpr const char* kFileStreamsEncryptedMark = "user.zurozira.encrypted";
constexpr const char* kCreationTime = "user.zurozira.creation_time";
constexpr const char* kFileStreamsAccessAcl = "system.posix_acl_access";
constexpr const char* kFileStreamsDefaultAcl = "system.posix_acl_default";
constexpr uint32_t kSecurityMagic = 0x3144535a; // "ZSD1"
constexpr size_t kHeaderSize = 20;
// Records other than data are held in memory while they are applied; nothing the file system can store comes near.
constexpr uint64_t kMaxSmallRecord = 16u << 20;
constexpr uint32_t kMaxNameSize = 65536;
// Data moves to and from the file in calls of at most this size, whatever the caller's buffer: on this kernel
// large single reads and writes of the page cache cost two to three times more per byte.
constexpr size_t kIoSlice = 128 * 1024;

std::vector<uint8_t> header(uint32_t id, uint32_t attributes, uint64_t size, const std::vector<uint8_t>& name)
{
    std::vector<uint8_t> out;
    appendLe(out, id, 4);
    appendLe(out, attributes, 4);
    appendLe(out, size, 8);
    appendLe(out, name.size(), 4);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

// One piece of the stream being read: bytes held in memory, or a range of the file itself.
struct Piece {
    std::vector<uint8_t> bytes;
    uint64_t fileOffset = 0;
    uint64_t fileLength = 0;
    bool fromFile = false;
};

struct ReadContext {
    std::deque<Piece> pieces;
    uint64_t done = 0; // of the front piece
};

void addBytes(ReadContext& ctx, std::vector<uint8_t> bytes)
{
    Piece piece;
    piece.bytes = std::move(bytes);
    ctx.pieces.push_back(std::move(piece));
}

void addFileRange(ReadContext& ctx, uint64_t offset, uint64_t length)
{
    if (length == 0)
        return;
    Piece piece;
    piece.fromFile = true;
    piece.fileOffset = offset;
    piece.fileLength = length;
    ctx.pieces.push_back(std::move(piece));
}

bool addSecurity(ReadContext& ctx, int fd, const struct stat& st)
{
    std::vector<uint8_t> data;
    appendLe(data, kSecurityMagic, 4);
    appendLe(data, st.st_uid, 4);
    appendLe(data, st.st_gid, 4);
    appendLe(data, st.st_mode & 07777, 4);
    for (const char* name : {kFileStreamsAccessAcl, kFileStreamsDefaultAcl}) {
        std::vector<uint8_t> acl;
        bool present;
        // Only a folder has a default ACL; some file systems refuse the question of a file (EACCES).
        const bool asked = name == kFileStreamsAccessAcl || S_ISDIR(st.st_mode);
        if (asked && !readXattr(fd, name, acl, present))
            return failWithErrno();
        appendLe(data, acl.size(), 4);
        data.insert(data.end(), acl.begin(), acl.end());
    }
    std::vector<uint8_t> bytes = header(BACKUP_SECURITY_DATA, 0, data.size(), {});
    bytes.insert(bytes.end(), data.begin(), data.end());
    addBytes(ctx, std::move(bytes));
    return true;
}

// The data extents of a regular file (SEEK_DATA / SEEK_HOLE); one extent over the whole file when the file
// system cannot tell.
bool dataExtents(int fd, uint64_t size, std::vector<std::pair<uint64_t, uint64_t>>& extents)
{
    off_t pos = 0;
    while (static_cast<uint64_t>(pos) < size) {
        off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole is left
            if (errno == EINVAL || errno == ENOTSUP) {
                extents.assign(1, {0, size});
                return true;
            }
            return failWithErrno();
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return failWithErrno();
        uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
        if (static_cast<uint64_t>(data) >= end)
            break;
        extents.emplace_back(static_cast<uint64_t>(data), end - static_cast<uint64_t>(data));
        pos = hole;
    }
    return true;
}

bool addData(ReadContext& ctx, int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return true;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    if (!dataExtents(fd, size, extents))
        return false;
    if (extents.size() == 1 && extents[0].first == 0 && extents[0].second == size) {
        addBytes(ctx, header(BACKUP_DATA, 0, size, {}));
        addFileRange(ctx, 0, size);
        return true;
    }
    if (size == 0)
        return true;
    for (const auto& [offset, length] : extents) {
        std::vector<uint8_t> bytes = header(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, 8 + length, {});
        appendLe(bytes, offset, 8);
        addBytes(ctx, std::move(bytes));
        addFileRange(ctx, offset, length);
    }
    std::vector<uint8_t> end = header(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, 8, {});
    appendLe(end, size, 8);
    addBytes(ctx, std::move(end));
    return true;
}

bool addXattrs(ReadContext& ctx, int fd)
{
    const std::vector<std::string> names = xattrNames(fd);
    size_t prefixLength = std::strlen(kStreamPrefix);
    for (const auto& name : names) {
        if (name.compare(0, prefixLength, kStreamPrefix) != 0)
            continue;
        std::vector<uint8_t> value;
        bool present;
        if (!readXattr(fd, name.c_str(), value, present))
            return failWithErrno();
        if (!present)
            continue;
        std::vector<uint8_t> streamName = toUtf16Le(L":" + fromUtf8(name.substr(prefixLength)) + L":$DATA");
        std::vector<uint8_t> bytes = header(BACKUP_ALTERNATE_DATA, 0, value.size(), streamName);
        bytes.insert(bytes.end(), value.begin(), value.end());
        addBytes(ctx, std::move(bytes));
    }
    std::vector<ExtendedAttribute> attributes;
    if (!readExtendedAttributes(fd, names, attributes))
        return failWithErrno();
    std::vector<uint8_t> eas;
    for (const ExtendedAttribute& ea : attributes) {
        appendLe(eas, ea.name.size(), 4);
        eas.insert(eas.end(), ea.name.begin(), ea.name.end());
        appendLe(eas, ea.value.size(), 4);
        eas.insert(eas.end(), ea.value.begin(), ea.value.end());
    }
    if (!eas.empty()) {
        std::vector<uint8_t> bytes = header(BACKUP_EA_DATA, 0, eas.size(), {});
        bytes.insert(bytes.end(), eas.begin(), eas.end());
        addBytes(ctx, std::move(bytes));
    }
    return true;
}

bool preadAll(int fd, uint8_t* buffer, size_t size, uint64_t offset, size_t& got)
{
    got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, buffer + got, std::min(size - got, kIoSlice), static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failWithErrno();
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, std::min(size - done, kIoSlice), static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failWithErrno();
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The writer's state: the record being parsed and where its bytes go.
struct WriteContext {
    std::vector<uint8_t> head; // the header, then the name
    uint32_t id = 0;
    uint64_t size = 0;
    uint32_t nameSize = 0;
    bool inData = false;
    uint64_t done = 0;          // bytes of the record's data seen
    std::vector<uint8_t> small; // data of a record applied whole
    uint64_t sparseOffset = 0;
};

bool applySecurity(int fd, const std::vector<uint8_t>& data)
{
    if (data.size() < 24 || loadLe(data.data(), 4) != kSecurityMagic)
        return failWithCode(ERROR_INVALID_DATA);
    uid_t uid = static_cast<uid_t>(loadLe(data.data() + 4, 4));
    gid_t gid = static_cast<gid_t>(loadLe(data.data() + 8, 4));
    mode_t mode = static_cast<mode_t>(loadLe(data.data() + 12, 4)) & 07777;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWithErrno();
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
        return failWithErrno();
    size_t pos = 16;
    for (const char* name : {kFileStreamsAccessAcl, kFileStreamsDefaultAcl}) {
        if (data.size() - pos < 4)
            return failWithCode(ERROR_INVALID_DATA);
        size_t length = loadLe(data.data() + pos, 4);
        pos += 4;
        if (data.size() - pos < length)
            return failWithCode(ERROR_INVALID_DATA);
        if (length > 0) {
            if (::fsetxattr(fd, name, data.data() + pos, length, 0) != 0)
                return failWithErrno();
        } else if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EACCES) {
            return failWithErrno(); // a file cannot have a default ACL (EACCES): it had none to remove
        }
        pos += length;
    }
    if (pos != data.size())
        return failWithCode(ERROR_INVALID_DATA);
    // After the owner: changing the owner clears the set-id bits.
    if (::fchmod(fd, mode) != 0)
        return failWithErrno();
    return true;
}

bool applyEas(int fd, const std::vector<uint8_t>& data)
{
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 4)
            return failWithCode(ERROR_INVALID_DATA);
        size_t nameLength = loadLe(data.data() + pos, 4);
        pos += 4;
        if (nameLength == 0 || data.size() - pos < nameLength + 4)
            return failWithCode(ERROR_INVALID_DATA);
        std::string name(reinterpret_cast<const char*>(data.data() + pos), nameLength);
        pos += nameLength;
        size_t valueLength = loadLe(data.data() + pos, 4);
        pos += 4;
        if (data.size() - pos < valueLength || name.find('\0') != std::string::npos || !isExtendedAttributeName(name))
            return failWithCode(ERROR_INVALID_DATA);
        if (int error = setExtendedAttribute(fd, name, data.data() + pos, valueLength)) {
            errno = error;
            return failWithErrno();
        }
        pos += valueLength;
    }
    return true;
}

bool applyStream(int fd, const std::vector<uint8_t>& nameBytes, const std::vector<uint8_t>& data)
{
    std::wstring name = fromUtf16Le(nameBytes);
    const std::wstring suffix = L":$DATA";
    if (name.size() <= 1 + suffix.size() || name[0] != L':' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return failWithCode(ERROR_INVALID_DATA);
    std::wstring stream = name.substr(1, name.size() - 1 - suffix.size());
    if (stream.find_first_of(L":/\\") != std::wstring::npos || stream.find(L'\0') != std::wstring::npos)
        return failWithCode(ERROR_INVALID_DATA);
    std::string xattr = kStreamPrefix + toUtf8(stream);
    if (::fsetxattr(fd, xattr.c_str(), data.data(), data.size(), 0) != 0)
        return failWithErrno();
    return true;
}

bool finishRecord(int fd, WriteContext& ctx, bool processSecurity)
{
    std::vector<uint8_t> name(ctx.head.begin() + kHeaderSize, ctx.head.end());
    switch (ctx.id) {
    case BACKUP_DATA:
        if (::ftruncate(fd, static_cast<off_t>(ctx.size)) != 0)
            return failWithErrno();
        return true;
    case BACKUP_SPARSE_BLOCK:
        // A block without bytes marks the file's length; a block with bytes never shortens the file.
        if (ctx.size == 8 && ::ftruncate(fd, static_cast<off_t>(ctx.sparseOffset)) != 0)
            return failWithErrno();
        return true;
    case BACKUP_SECURITY_DATA: return processSecurity ? applySecurity(fd, ctx.small) : true;
    case BACKUP_EA_DATA: return applyEas(fd, ctx.small);
    case BACKUP_ALTERNATE_DATA: return applyStream(fd, name, ctx.small);
    default: return failWithCode(ERROR_INVALID_DATA);
    }
}

// Takes the data bytes of the current record that this buffer holds.
bool consumeData(int fd, WriteContext& ctx, const uint8_t* data, size_t count)
{
    switch (ctx.id) {
    case BACKUP_DATA:
        if (!pwriteAll(fd, data, count, ctx.done))
            return false;
        break;
    case BACKUP_SPARSE_BLOCK: {
        size_t used = 0;
        while (ctx.done + used < 8 && used < count) {
            ctx.sparseOffset |= static_cast<uint64_t>(data[used]) << (8 * (ctx.done + used));
            ++used;
        }
        if (used < count) {
            uint64_t at = ctx.sparseOffset + (ctx.done + used - 8);
            if (at < ctx.sparseOffset) // offset beyond what a file can hold
                return failWithCode(ERROR_INVALID_DATA);
            if (!pwriteAll(fd, data + used, count - used, at))
                return false;
        }
        break;
    }
    default: ctx.small.insert(ctx.small.end(), data, data + count); break;
    }
    ctx.done += count;
    return true;
}

// Ends the current record once all its data is in, so that the next bytes start a record.
bool endRecordIfComplete(int fd, WriteContext& ctx, bool processSecurity)
{
    if (!ctx.inData || ctx.done != ctx.size)
        return true;
    if (!finishRecord(fd, ctx, processSecurity))
        return false;
    ctx.head.clear();
    ctx.nameSize = 0;
    ctx.inData = false;
    return true;
}

// Where the next data bytes of the current record go in the file; false when the record is not in its file data.
bool dataPosition(const WriteContext& ctx, uint64_t& position)
{
    if (!ctx.inData)
        return false;
    if (ctx.id == BACKUP_DATA) {
        position = ctx.done;
        return true;
    }
    if (ctx.id == BACKUP_SPARSE_BLOCK && ctx.done >= 8) {
        position = ctx.sparseOffset + (ctx.done - 8);
        return position >= ctx.sparseOffset;
    }
    return false;
}

// Errors of copy_file_range that mean only that data cannot move this way between these files.
bool cannotMoveHere(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

bool startRecord(WriteContext& ctx)
{
    ctx.id = static_cast<uint32_t>(loadLe(ctx.head.data(), 4));
    ctx.size = loadLe(ctx.head.data() + 8, 8);
    bool known = ctx.id == BACKUP_DATA || ctx.id == BACKUP_SPARSE_BLOCK || ctx.id == BACKUP_SECURITY_DATA ||
                 ctx.id == BACKUP_EA_DATA || ctx.id == BACKUP_ALTERNATE_DATA;
    if (!known || ctx.size > static_cast<uint64_t>(INT64_MAX) || (ctx.id == BACKUP_SPARSE_BLOCK && ctx.size < 8) ||
        (ctx.id != BACKUP_DATA && ctx.id != BACKUP_SPARSE_BLOCK && ctx.size > kMaxSmallRecord))
        return failWithCode(ERROR_INVALID_DATA);
    ctx.inData = true;
    ctx.done = 0;
    ctx.small.clear();
    ctx.sparseOffset = 0;
    return true;
}

} // namespace

bool backupRead(HANDLE file, uint8_t* buffer, uint32_t size, uint32_t* bytesRead, bool abort, bool processSecurity,
                void** context)
{
    if (bytesRead)
        *bytesRead = 0;
    auto* ctx = static_cast<ReadContext*>(*context);
    if (abort) {
        delete ctx;
        *context = nullptr;
        return true;
    }
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("BackupRead"))
        return failWithCode(*fault);
    if (!ctx) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return failWithErrno();
        auto fresh = std::make_unique<ReadContext>();
        if ((processSecurity && !addSecurity(*fresh, fd, st)) || !addData(*fresh, fd, st) || !addXattrs(*fresh, fd))
            return false;
        ctx = fresh.release();
        *context = ctx;
    }
    uint32_t filled = 0;
    while (filled < size && !ctx->pieces.empty()) {
        Piece& piece = ctx->pieces.front();
        // A run of file data starts a read of its own. A caller that moves data from file to file (backupMoveData)
        // then moves the whole run from its first byte: offsets that stay block-aligned let the file systems copy
        // whole pages, or share the blocks, where a run begun in the buffer would leave the rest misaligned.
        if (piece.fromFile && ctx->done == 0 && filled > 0)
            break;
        uint64_t length = piece.fromFile ? piece.fileLength : piece.bytes.size();
        size_t take = static_cast<size_t>(std::min<uint64_t>(length - ctx->done, size - filled));
        if (piece.fromFile) {
            size_t got;
            if (!preadAll(fd, buffer + filled, take, piece.fileOffset + ctx->done, got))
                return false;
            if (got < take) // the file shrank while it was read: the stream would lie about its size
                return failWithCode(ERROR_READ_FAULT);
        } else {
            std::memcpy(buffer + filled, piece.bytes.data() + ctx->done, take);
        }
        filled += static_cast<uint32_t>(take);
        ctx->done += take;
        if (ctx->done == length) {
            ctx->pieces.pop_front();
            ctx->done = 0;
        }
    }
    if (bytesRead)
        *bytesRead = filled;
    return true;
}

bool backupWrite(HANDLE file, const uint8_t* buffer, uint32_t size, uint32_t* bytesWritten, bool abort,
                 bool processSecurity, void** context)
{
    if (bytesWritten)
        *bytesWritten = 0;
    auto* ctx = static_cast<WriteContext*>(*context);
    if (abort) {
        delete ctx;
        *context = nullptr;
        return true;
    }
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("BackupWrite"))
        return failWithCode(*fault);
    waitWhileWritesHeld(fd);
    if (!ctx) {
        ctx = new WriteContext;
        *context = ctx;
    }
    size_t pos = 0;
    while (pos < size) {
        if (!ctx->inData) {
            size_t want = ctx->head.size() < kHeaderSize ? kHeaderSize : kHeaderSize + ctx->nameSize;
            size_t take = std::min(want - ctx->head.size(), size - pos);
            ctx->head.insert(ctx->head.end(), buffer + pos, buffer + pos + take);
            pos += take;
            if (ctx->head.size() == kHeaderSize) {
                ctx->nameSize = static_cast<uint32_t>(loadLe(ctx->head.data() + 16, 4));
                if (ctx->nameSize > kMaxNameSize || ctx->nameSize % 2 != 0)
                    return failWithCode(ERROR_INVALID_DATA);
            }
            if (ctx->head.size() < kHeaderSize || ctx->head.size() < kHeaderSize + ctx->nameSize)
                continue;
            if (!startRecord(*ctx))
                return false;
        } else {
            size_t take = static_cast<size_t>(std::min<uint64_t>(ctx->size - ctx->done, size - pos));
            if (!consumeData(fd, *ctx, buffer + pos, take))
                return false;
            pos += take;
        }
        if (!endRecordIfComplete(fd, *ctx, processSecurity))
            return false;
    }
    if (bytesWritten)
        *bytesWritten = size;
    return true;
}

bool backupMoveData(HANDLE source, void** readContext, HANDLE destination, void** writeContext, uint64_t* bytesMoved)
{
    if (bytesMoved)
        *bytesMoved = 0;
    int in = fdFromHandle(source);
    int out = fdFromHandle(destination);
    if (in < 0 || out < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    auto* reader = static_cast<ReadContext*>(*readContext);
    auto* writer = static_cast<WriteContext*>(*writeContext);
    uint64_t position = 0;
    if (!reader || !writer || reader->pieces.empty() || !reader->pieces.front().fromFile ||
        !dataPosition(*writer, position))
        return true;
    const uint64_t from = reader->pieces.front().fileOffset + reader->done;
    const uint64_t left = reader->pieces.front().fileLength - reader->done;
    // Out of step (bytes read but not written, or another stream written): only the buffer knows what goes where.
    if (from != position || left != writer->size - writer->done)
        return true;
    if (auto fault = injectedFault("BackupMoveData"))
        return failWithCode(*fault);
    uint64_t moved = 0;
    bool ok = true;
    while (moved < left) {
        loff_t inOffset = static_cast<loff_t>(from + moved);
        loff_t outOffset = inOffset;
        ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, static_cast<size_t>(left - moved), 0);
        if (n > 0) {
            moved += static_cast<uint64_t>(n);
        } else if (n == 0) { // the file shrank while it was read: the stream would lie about its size
            ok = failWithCode(ERROR_READ_FAULT);
            break;
        } else if (errno != EINTR) {
            // What cannot move here goes on through the buffer from where the contexts now stand.
            if (!cannotMoveHere(errno))
                ok = failWithErrno();
            break;
        }
    }
    reader->done += moved;
    if (reader->done == reader->pieces.front().fileLength) {
        reader->pieces.pop_front();
        reader->done = 0;
    }
    writer->done += moved;
    if (ok)
        ok = endRecordIfComplete(out, *writer, false);
    if (bytesMoved)
        *bytesMoved = moved;
    return ok;
}

bool getFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite)
{
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("GetFileTime"))
        return failWithCode(*fault);
    // Through a stream's handle: its file's.
    fd = streamFileDescriptor(fd);
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return failWithErrno();
    auto toFileTime = [](const struct statx_timestamp& t) {
        return makeFileTime(fileTimeOfStatx(t));
    };
    if (creation && !takesUserXattrs(stx.stx_mode)) {
        // A symbolic link or special file keeps no xattrs of its own: its creation time is its last-write time.
        *creation = toFileTime(stx.stx_mtime);
    } else if (creation) {
        std::vector<uint8_t> value;
        bool present;
        if (!readXattr(fd, kCreationTime, value, present))
            return failWithErrno();
        if (present && value.size() == 8)
            *creation = makeFileTime(loadLe(value.data(), 8));
        else
            *creation = toFileTime((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
    }
    if (lastAccess)
        *lastAccess = toFileTime(stx.stx_atime);
    if (lastWrite)
        *lastWrite = toFileTime(stx.stx_mtime);
    return true;
}

bool setFileTimeOf(int fd, const struct stat& st, const FILETIME* creation, const FILETIME* lastAccess,
                   const FILETIME* lastWrite)
{
    auto toTimespec = [](const FILETIME* ft) {
        struct timespec ts {};
        if (!ft) {
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        return timespecOfFileTime(fileTimeValue(*ft));
    };
    struct timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
    // The descriptor's own calls first: only one opened for its path only (a symbolic link itself) refuses them
    // (EBADF), and takes its times and xattrs through its path. Asking for its kind first would cost every file a
    // call.
    if (::futimens(fd, times) != 0 &&
        (errno != EBADF || !isPathOnlyDescriptor(fd) || ::utimensat(fd, "", times, AT_EMPTY_PATH) != 0))
        return failWithErrno();
    // A symbolic link's or special file's creation time is its last-write time (getFileTime): nothing more to keep.
    if (creation && takesUserXattrs(st.st_mode)) {
        uint8_t value[8];
        storeLe(value, fileTimeValue(*creation), 8);
        if (::fsetxattr(fd, kCreationTime, value, sizeof value, 0) != 0 &&
            (errno != EBADF || !isPathOnlyDescriptor(fd) ||
             ::setxattr(descriptorPath(fd).c_str(), kCreationTime, value, sizeof value, 0) != 0))
            return failWithErrno();
    }
    return true;
}

bool setFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite)
{
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("SetFileTime"))
        return failWithCode(*fault);
    // Through a stream's handle: its file's.
    fd = streamFileDescriptor(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWithErrno();
    return setFileTimeOf(fd, st, creation, lastAccess, lastWrite);
}

bool setCompression(HANDLE file, uint16_t format)
{
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("FSCTL_SET_COMPRESSION"))
        return failWithCode(*fault);
    // The mark is the file's, also through one of its streams.
    fd = streamFileDescriptor(fd);
    if (format == COMPRESSION_FORMAT_NONE) {
        if (::fremovexattr(fd, kCompressedMark) != 0 && errno != ENODATA)
            return failWithErrno();
        return true;
    }
    if (::fsetxattr(fd, kCompressedMark, "1", 1, 0) != 0)
        return failWithErrno();
    return true;
}

uint32_t markedAttributes(const char* hostPath)
{
    uint32_t attributes = 0;
    if (::lgetxattr(hostPath, kCompressedMark, nullptr, 0) >= 0)
        attributes |= FILE_ATTRIBUTE_COMPRESSED;
    if (::lgetxattr(hostPath, kFileStreamsEncryptedMark, nullptr, 0) >= 0)
        attributes |= FILE_ATTRIBUTE_ENCRYPTED;
    if (::lgetxattr(hostPath, kSparseXattr, nullptr, 0) >= 0)
        attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    uint8_t stored[4];
    if (::lgetxattr(hostPath, kAttributesXattr, stored, sizeof stored) == static_cast<ssize_t>(sizeof stored))
        attributes |= static_cast<uint32_t>(loadLe(stored, 4)) & kStoredAttributes;
    return attributes;
}

} // namespace platform
