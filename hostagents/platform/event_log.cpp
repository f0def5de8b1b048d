/*
 * Opens, copies and closes event logs that are kept as plain files. A handle holds just the log's
 * name, so each backup opens the log file afresh and copies what it reads then. The open call
 * allocates the handle and the close call frees it, so a handle must be closed once and not used
 * afterwards. Failures leave their reason in the last error, with errno values translated.
 */
#include "hostagents/platform/event_log.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/write_all.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint32_t kErrorRpcServerUnavailable = 1722;

// A log name names one file of the folder: nothing that could leave it.
bool isPlainName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    // An embedded NUL is refused because c_str() would end the path there and name a different
    // file.
    return name.find_first_of(L"\\/:") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}


} // namespace

struct EventLogHandleData {
    std::wstring name;
};

std::string eventLogHostPath(const std::wstring& sourceName)
{
    return platformPath("eventlog/" + toUtf8(sourceName) + ".evt");
}

EventLogHandle openEventLogW(const std::wstring& server, const std::wstring& sourceName)
{
    if (auto fault = injectedFault("OpenEventLogW")) {
        setLastError(*fault);
        return nullptr;
    }
    if (!server.empty()) {
        setLastError(kErrorRpcServerUnavailable);
        return nullptr;
    }
    if (!isPlainName(sourceName)) {
        setLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // No descriptor is kept from this check, so a log removed later is noticed by the backup's own
    // open.
    if (::access(eventLogHostPath(sourceName).c_str(), R_OK) != 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    return new EventLogHandleData{sourceName};
}

bool backupEventLogW(EventLogHandle log, const std::wstring& backupFileName)
{
    // Null is tested before the fault point, so such a call is not counted as a use.
    if (log == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (auto fault = injectedFault("BackupEventLogW")) {
        setLastError(*fault);
        return false;
    }
    const std::string target = hostPath(backupFileName);
    if (target.empty()) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    int in = ::open(eventLogHostPath(log->name).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Closing the source may change errno, so the reason is saved first.
        const int err = errno;
        ::close(in);
        if (err == EEXIST)
            setLastError(ERROR_ALREADY_EXISTS);
        else
            setLastErrorFromErrno(err);
        return false;
    }
    bool good = true;
    int err = 0;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        if (n < 0 || !writeAll(out, buffer, static_cast<size_t>(n))) {
            good = false;
            err = errno;
            break;
        }
    }
    // Flushing brings delayed write errors to light while the backup can still be reported as
    // failed.
    if (good && ::fsync(out) != 0) {
        good = false;
        err = errno;
    }
    ::close(in);
    // The target is closed whatever happened before, but an error here does not replace an earlier
    // one.
    if (::close(out) != 0 && good) {
        good = false;
        err = errno;
    }
    // An existing target has already returned at the exclusive open, so what is unlinked here is
    // the partial copy this call created.
    if (!good) {
        ::unlink(target.c_str());
        setLastErrorFromErrno(err != 0 ? err : EIO);
        return false;
    }
    return true;
}

bool closeEventLog(EventLogHandle log)
{
    if (log == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete log;
    return true;
}

} // namespace platform
