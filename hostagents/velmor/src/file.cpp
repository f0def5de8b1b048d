/*
 * Wraps one system handle and reports trouble in two ways: opening, reading and writing answer
 * false and leave the cause in the last error, while positioning and sizing throw. An open
 * translates the class's own types and flags into system words, then tries up to four times,
 * changing one obstacle between attempts. Because callers read the last error after a false,
 * cleanup and timer stops run under an ErrorPreserver. An overlapped transfer leaves its handle in
 * an AsyncIo, whose wait collects the byte count.
 */
#include "hostagents/velmor/src/file.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/security_reset_guard.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

constexpr const char* kFileSource = "src\\File";
// Room for each remedy once and a last try: attempt 1 meets a sharing violation, 2 a read-only
// attribute, 3 a refusing DACL, and 4 opens the file.
constexpr int kOpenAttempts = 4;
using platform::kShareAll;

uint32_t lastError() { return platform::getLastError(); }

[[noreturn]] void throwFor(const std::string& call, const std::wstring& path)
{
    ApiErrorMessage message(static_cast<int32_t>(lastError()));
    message.formatFailedFor(call, path);
    throw VL_ExcT<2>(message, kFileSource, __LINE__);
}

// A network path: "\\?\UNC\..." or two backslashes followed by neither "?" nor ".".
bool isUncPath(const std::wstring& path)
{
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return true;
    return path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
}

// The path without a ":stream" suffix of its last component (a drive's colon is no stream).
std::wstring basePathOf(const std::wstring& path)
{
    size_t lastSeparator = path.find_last_of(L'\\');
    size_t start = lastSeparator == std::wstring::npos ? 0 : lastSeparator + 1;
    // The search starts after the last separator, so the drive colon of "C:\dir\a.txt:s" is not
    // seen and the result is "C:\dir\a.txt". Without a separator, "C:a.txt" has its first colon at
    // index 1 and comes back whole.
    size_t colon = path.find(L':', start);
    if (colon == std::wstring::npos || (lastSeparator == std::wstring::npos && colon == 1))
        return path;
    return path.substr(0, colon);
}

uint32_t accessFor(uint32_t type, uint32_t flags, const std::wstring& path)
{
    if (flags & File::kQueryOnly)
        return 0;
    bool metadataOnly = (flags & File::kMetadataOnly) != 0;
    uint32_t access = 0;
    if (type == File::kRead) {
        access = metadataOnly ? platform::SYNCHRONIZE | platform::READ_CONTROL | platform::FILE_READ_ATTRIBUTES |
                                    platform::FILE_READ_EA
                              : platform::GENERIC_READ;
    } else if (type == File::kWrite || type == File::kCreateDirectory) {
        access = metadataOnly
                     ? platform::SYNCHRONIZE | platform::STANDARD_RIGHTS_REQUIRED | platform::FILE_WRITE_ATTRIBUTES |
                           platform::FILE_READ_ATTRIBUTES | platform::FILE_WRITE_EA | platform::FILE_READ_EA
                     : platform::GENERIC_READ | platform::GENERIC_WRITE | platform::WRITE_OWNER | platform::WRITE_DAC |
                           platform::DELETE;
    } else {
        return 0;
    }
    // This right, which reading or setting the audit part of a security descriptor takes, is asked
    // for on local paths only; a network path is opened without it.
    if (!isUncPath(path))
        access |= platform::ACCESS_SYSTEM_SECURITY;
    return access;
}

uint32_t systemDisposition(uint32_t disposition)
{
    switch (disposition) {
    case File::kOpenExisting: return platform::OPEN_EXISTING;
    case File::kCreateNew: return platform::CREATE_NEW;
    case File::kOpenAlways: return platform::OPEN_ALWAYS;
    case File::kCreateAlways: return platform::CREATE_ALWAYS;
    default: return 0;
    }
}

uint32_t systemFlags(uint32_t flags)
{
    // Backup semantics let a directory be opened like a file. Unbuffered access wins over the
    // read-ahead hint, and unless following is asked for, a link or other reparse point is opened
    // itself and not what it leads to.
    uint32_t word =
        platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_POSIX_SEMANTICS | platform::FILE_FLAG_OPEN_NO_RECALL;
    if (flags & File::kUnbuffered)
        word |= platform::FILE_FLAG_NO_BUFFERING;
    else if (!(flags & File::kNoReadAhead))
        word |= platform::FILE_FLAG_SEQUENTIAL_SCAN;
    if (!(flags & File::kFollowReparsePoints))
        word |= platform::FILE_FLAG_OPEN_REPARSE_POINT;
    if (flags & File::kOverlapped)
        word |= platform::FILE_FLAG_OVERLAPPED;
    return word;
}

} // namespace

AsyncIo::AsyncIo() { overlapped.hEvent = platform::createEventW(true, false); }

AsyncIo::~AsyncIo()
{
    if (pendingHandle) {
        // The destructor may run between a failed call and the caller's look at its error, which
        // the wait must not replace.
        platform::ErrorPreserver keep;
        wait();
    }
    if (overlapped.hEvent)
        platform::closeHandle(overlapped.hEvent);
}

bool AsyncIo::wait()
{
    // Nothing in flight counts as success with 0 bytes, which is what a read started at the end of
    // the file comes to.
    if (!pendingHandle) {
        bytesTransferred = 0;
        return true;
    }
    uint32_t bytes = 0;
    bool ok = platform::getOverlappedResult(pendingHandle, &overlapped, &bytes, true);
    // Cleared on failure as well, so that the destructor does not wait for the same operation
    // again.
    pendingHandle = nullptr;
    bytesTransferred = ok ? bytes : 0;
    return ok;
}

File::~File() { close(); }

bool File::isOpen() const { return handle_ != nullptr && handle_ != platform::INVALID_HANDLE_VALUE; }

bool File::open(uint32_t type, uint32_t disposition, uint32_t flags)
{
    OpTimer untimed;
    return open(type, disposition, flags, untimed);
}

bool File::open(uint32_t type, uint32_t disposition, uint32_t flags, OpTimer& timer, platform::DescriptorStatx* opened)
{
    // Done before the early return for an open file, so that the caller cannot take an old status
    // for one read by this call.
    if (opened)
        opened->asked = 0;
    if (isOpen())
        return true;
    timer.begin();
    // Kept even when the open fails, since reopen repeats the type and flags of the last attempt.
    type_ = type;
    disposition_ = disposition;
    flags_ = flags;
    uint32_t access = accessFor(type, flags, path_);
    uint32_t creation = systemDisposition(disposition);
    uint32_t word = systemFlags(flags);
    // Declared before the attempts: its destructor gives the file its owner and DACL back once this open is done,
    // whichever way it ends; the handle keeps the access it was granted meanwhile.
    SecurityResetGuard guard;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        HANDLE handle = platform::createFileW(path_, access, kShareAll, creation, word, opened);
        if (handle != platform::INVALID_HANDLE_VALUE) {
            handle_ = handle;
            // The guard gives the file its security back after the status was read.
            if (opened && guard.used())
                opened->asked = 0;
            timer.stop();
            return true;
        }
        uint32_t code = lastError();
        // Only openings that may write get these remedies; a file opened for reading keeps its
        // attributes and security as they are.
        if (code == platform::ERROR_ACCESS_DENIED && type != kRead) {
            // Attributes and security belong to the file as a whole, so a refused stream is dealt
            // with through the path of its file.
            std::wstring base = basePathOf(path_);
            uint32_t attributes = platform::getFileAttributesW(base);
            if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
                // A file that is not there yet has no attribute to clear: the folder refused it, and that refusal
                // is the answer, not the failed look at the file.
                SystemError lookError;
                if (!lookError.isNotFound())
                    LOG_WARN("File::open/GetFileAttributes(%W/%W) failed: %s\n", base, path_, lookError);
                // The attribute query has put its own error in place of the refusal, so the first
                // code is put back for the caller.
                platform::setLastError(code);
                return false;
            }
            if (attributes & platform::FILE_ATTRIBUTE_READONLY) {
                if (!platform::setFileAttributesW(base, attributes & ~platform::FILE_ATTRIBUTE_READONLY)) {
                    LOG_WARN("File::open/SetFileAttributes(%W/%W) failed: %s\n", base, path_, SystemError());
                    return false;
                }
                continue;
            }
            // The security was already replaced once and access is still refused: another reset
            // would change nothing, so the refusal stands. The error is set anew because the calls
            // since then may have changed it.
            if (guard.used()) {
                platform::setLastError(platform::ERROR_ACCESS_DENIED);
                return false;
            }
            if (!guard.setDefaultSecurityDescriptor(base)) {
                LOG_WARN("File::open/setDefaultSecurityDescriptor(%W/%W) failed: %s\n", base, path_, SystemError());
                return false;
            }
            continue;
        }
        // Another opener that does not share deletion refuses any request that includes DELETE.
        // One more try goes without that right, which writing the content does not need; a
        // violation on a later attempt is final.
        if (code == platform::ERROR_SHARING_VIOLATION && attempt == 1 && (type == kWrite || type == kCreateDirectory)) {
            access &= ~platform::DELETE;
            continue;
        }
        return false;
    }
    platform::ErrorPreserver keep;
    timer.stop();
    return false;
}

bool File::reopen()
{
    if (isOpen()) {
        throwFor("reopen", path_);
    }
    // Always with kOpenExisting: repeating a kCreateAlways would empty the file that was just
    // written, and a kCreateNew would fail on it.
    return open(type_, kOpenExisting, flags_);
}

void File::close()
{
    if (isOpen()) {
        platform::ErrorPreserver keep;
        platform::closeHandle(handle_);
    }
    handle_ = nullptr;
}

void File::seek(uint64_t offset)
{
    bool toEnd = offset == UINT64_MAX;
    int64_t distance = toEnd ? 0 : static_cast<int64_t>(offset);
    if (!platform::setFilePointerEx(handle_, distance, nullptr, toEnd ? platform::FILE_END : platform::FILE_BEGIN))
        throwFor("SetFilePointerEx(BEGIN," + std::to_string(distance) + ")", path_);
}

uint64_t File::seekToEnd()
{
    int64_t end = 0;
    if (!platform::setFilePointerEx(handle_, 0, &end, platform::FILE_END))
        throwFor("SetFilePointerEx(END,0)", path_);
    return static_cast<uint64_t>(end);
}

void File::seekRelative(uint64_t count)
{
    if (!platform::setFilePointerEx(handle_, static_cast<int64_t>(count), nullptr, platform::FILE_CURRENT))
        throwFor("SetFilePointerEx(CURRENT," + std::to_string(count) + ")", path_);
}

void File::seekBack(uint64_t count)
{
    int64_t distance = -static_cast<int64_t>(count);
    if (!platform::setFilePointerEx(handle_, distance, nullptr, platform::FILE_CURRENT))
        throwFor("SetFilePointerEx(CURRENT," + std::to_string(distance) + ")", path_);
}

void File::setSizeAndValidData(uint64_t size, bool alsoValidData)
{
    // The size comes first because the valid-data length may not lie beyond the end of the file. A
    // refused valid-data length costs speed, not correctness, so it is only logged.
    setFileSize(handle_, size);
    if (!alsoValidData || platform::setFileValidData(handle_, size))
        return;
    platform::ErrorPreserver keep;
    SystemError error;
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Non-fatal Win32 API failure: SetValidFileData(\"%W\", %d) failed: %s",
            path_, static_cast<int64_t>(size), error);
}

bool File::read(void* buffer, uint32_t count, uint32_t* bytesRead, OpTimer& timer)
{
    timer.begin();
    bool ok = platform::readFile(handle_, buffer, count, bytesRead);
    // Stopping the timer must not disturb the error the caller reads when ok is false.
    platform::ErrorPreserver keep;
    timer.stop();
    return ok;
}

bool File::write(const void* buffer, uint32_t count, OpTimer& timer)
{
    timer.begin();
    uint32_t written = 0;
    bool ok = platform::writeFile(handle_, buffer, count, &written);
    {
        // The inner block ends the preserver before the short-write check below; were it still
        // alive at the return, it would put the old error back over ERROR_PARTIAL_COPY.
        platform::ErrorPreserver keep;
        timer.stop();
    }
    if (ok && written < count) {
        platform::setLastError(platform::ERROR_PARTIAL_COPY);
        return false;
    }
    return ok;
}

bool File::readAt(void* buffer, uint32_t count, uint64_t offset, uint32_t* bytesRead, OpTimer& timer)
{
    timer.begin();
    bool ok = platform::readFileAt(handle_, buffer, count, offset, bytesRead);
    platform::ErrorPreserver keep;
    timer.stop();
    return ok;
}

bool File::writeAt(const void* buffer, uint32_t count, uint64_t offset, OpTimer& timer)
{
    timer.begin();
    uint32_t written = 0;
    bool ok = platform::writeFileAt(handle_, buffer, count, offset, &written);
    {
        platform::ErrorPreserver keep;
        timer.stop();
    }
    if (ok && written < count) {
        platform::setLastError(platform::ERROR_PARTIAL_COPY);
        return false;
    }
    return ok;
}

bool File::readAsync(void* buffer, uint32_t count, uint64_t offset, AsyncIo& io)
{
    // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    io.overlapped.Offset = static_cast<uint32_t>(offset);
    io.overlapped.OffsetHigh = static_cast<uint32_t>(offset >> 32);
    if (platform::readFileOverlapped(handle_, buffer, count, &io.overlapped))
        return false; // completed at once: the caller only takes operations it can wait for
    uint32_t code = lastError();
    if (code == platform::ERROR_IO_PENDING) {
        io.pendingHandle = handle_;
        return true;
    }
    // Answers true with no pending handle, so that the caller's wait returns at once with 0 bytes,
    // like a read that found nothing.
    if (code == platform::ERROR_HANDLE_EOF) {
        io.pendingHandle = nullptr;
        return true;
    }
    return false;
}

bool File::writeAsync(const void* buffer, uint32_t count, uint64_t offset, AsyncIo& io)
{
    io.overlapped.Offset = static_cast<uint32_t>(offset);
    io.overlapped.OffsetHigh = static_cast<uint32_t>(offset >> 32);
    if (platform::writeFileOverlapped(handle_, buffer, count, &io.overlapped))
        return false;
    // The handle is recorded only for an operation that is really in flight, as wait would
    // otherwise block on one that never started.
    if (lastError() == platform::ERROR_IO_PENDING) {
        io.pendingHandle = handle_;
        return true;
    }
    return false;
}
