/*
 * Holds one last-error value per thread and translates between errno, Win32 and socket codes
 * through a single table. Lookups scan it from the top and take the first match. Going from errno,
 * each value has one row; going back, several rows share a code, so there the order of the rows
 * decides the answer.
 */
#include "hostagents/platform/last_error.h"

#include "hostagents/platform/win32_errors.h"

#include <cerrno>

namespace platform {

namespace {

thread_local uint32_t tlsLastError = 0;

struct ErrnoRow {
    int err;
    uint32_t win32;
    uint32_t wsa; // 0: no socket form
};

// One table for every errno the agent meets; socket calls read the third column.
constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS_, 0},
    {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
    {ENOENT, ERROR_FILE_NOT_FOUND, 0},
    {ESRCH, ERROR_NOT_FOUND, 0},
    {EINTR, ERROR_OPERATION_ABORTED, WSAEINTR},
    {EIO, ERROR_IO_DEVICE, 0},
    {ENXIO, ERROR_FILE_NOT_FOUND, 0},
    {E2BIG, ERROR_FILENAME_EXCED_RANGE, 0},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT, 0},
    {EBADF, ERROR_INVALID_HANDLE, WSAEBADF},
    {ECHILD, ERROR_NOT_FOUND, 0},
    {EAGAIN, ERROR_BUSY, WSAEWOULDBLOCK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
    {EFAULT, ERROR_INVALID_PARAMETER, WSAEFAULT},
    {EBUSY, ERROR_BUSY, 0},
    {EEXIST, ERROR_ALREADY_EXISTS, 0},
    {EXDEV, ERROR_NOT_SAME_DEVICE, 0},
    {ENODEV, ERROR_FILE_NOT_FOUND, 0},
    {ENOTDIR, ERROR_DIRECTORY, 0},
    {EISDIR, ERROR_ACCESS_DENIED, 0},
    {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {ETXTBSY, ERROR_SHARING_VIOLATION, 0},
    {EFBIG, ERROR_DISK_FULL, 0},
    {ENOSPC, ERROR_DISK_FULL, 0},
    {ESPIPE, ERROR_SEEK, 0},
    {EROFS, ERROR_WRITE_PROTECT, 0},
    {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ERANGE, ERROR_INVALID_PARAMETER, 0},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, 0},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED, 0},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, 0},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, 0},
    {ENODATA, ERROR_NOT_FOUND, 0},
    {ETIME, ERROR_TIMEOUT, 0},
    {ENOTSOCK, ERROR_INVALID_HANDLE, WSAENOTSOCK},
    {EMSGSIZE, ERROR_INSUFFICIENT_BUFFER, WSAEMSGSIZE},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED, 0},
    {EADDRINUSE, ERROR_ALREADY_EXISTS, WSAEADDRINUSE},
    {EADDRNOTAVAIL, ERROR_INVALID_PARAMETER, WSAEADDRNOTAVAIL},
    {ENETDOWN, ERROR_NOT_READY, WSAENETDOWN},
    {ENETUNREACH, ERROR_NOT_READY, WSAENETUNREACH},
    {ECONNABORTED, ERROR_OPERATION_ABORTED, WSAECONNABORTED},
    {ECONNRESET, ERROR_BROKEN_PIPE, WSAECONNRESET},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EISCONN, ERROR_ALREADY_EXISTS, WSAEISCONN},
    {ENOTCONN, ERROR_NOT_READY, WSAENOTCONN},
    {ESHUTDOWN, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, ERROR_NOT_READY, WSAEHOSTUNREACH},
    {EALREADY, ERROR_BUSY, WSAEALREADY},
    {EINPROGRESS, ERROR_BUSY, WSAEINPROGRESS},
    {ECANCELED, ERROR_CANCELLED, 0},
    {EDQUOT, ERROR_DISK_FULL, 0},
};

// Null means the table lacks the value; the callers turn that into ERROR_GEN_FAILURE.
const ErrnoRow* findErrno(int err)
{
    for (const auto& row : kErrnoTable)
        if (row.err == err)
            return &row;
    return nullptr;
}

} // namespace

uint32_t getLastError() { return tlsLastError; }

void setLastError(uint32_t code) { tlsLastError = code; }

uint32_t win32FromErrno(int err)
{
    const ErrnoRow* row = findErrno(err);
    return row ? row->win32 : ERROR_GEN_FAILURE;
}

uint32_t wsaFromErrno(int err)
{
    const ErrnoRow* row = findErrno(err);
    if (!row)
        return ERROR_GEN_FAILURE;
    // EPIPE gives WSAESHUTDOWN, while ENOENT has no socket code and gives ERROR_FILE_NOT_FOUND.
    return row->wsa ? row->wsa : row->win32;
}

int errnoFromWsa(uint32_t code)
{
    // Zero also marks rows without a socket code, so it is answered before the scan.
    if (code == 0)
        return 0;
    // The socket column is searched in full before the Win32 one. Shared codes do not round-trip:
    // EACCES becomes WSAEACCES, which comes back as EPERM because that row stands first. Moving
    // rows changes such answers.
    for (const auto& row : kErrnoTable)
        if (row.wsa == code)
            return row.err;
    for (const auto& row : kErrnoTable)
        if (row.win32 == code)
            return row.err;
    // An unknown code still gives a nonzero errno, so a failure never turns into success.
    return EIO;
}

// Works on the value passed in and does not read errno itself, so a caller can save errno before
// other calls overwrite it.
uint32_t setLastErrorFromErrno(int err)
{
    uint32_t code = win32FromErrno(err);
    tlsLastError = code;
    return code;
}

// Must be constructed before the first call that could change either value, since it saves what is
// current at that moment.
ErrorPreserver::ErrorPreserver() : lastError_(tlsLastError), savedErrno_(errno) {}

// Restores both values unconditionally, so an error set on purpose inside the scope is lost when
// it ends.
ErrorPreserver::~ErrorPreserver()
{
    tlsLastError = lastError_;
    errno = savedErrno_;
}

} // namespace platform
