#include "hostagents/platform/handle_status_scope.h"

namespace platform {

namespace {

thread_local HandleStatusScope* tStatusScope = nullptr;

HandleStatusScope* scopeOf(int fd) { return fd >= 0 && tStatusScope && tStatusScope->fd == fd ? tStatusScope : nullptr; }

} // namespace

HandleStatusScope::HandleStatusScope(HANDLE file) : fd(fdFromHandle(file)), outer_(tStatusScope)
{
    tStatusScope = this;
}

HandleStatusScope::~HandleStatusScope() { tStatusScope = outer_; }

bool scopedStatus(int fd, struct stat& st)
{
    HandleStatusScope* scope = scopeOf(fd);
    if (scope && scope->hasStatus) {
        st = scope->status;
        return true;
    }
    if (::fstat(fd, &st) != 0)
        return false;
    if (scope) {
        scope->status = st;
        scope->hasStatus = true;
    }
    return true;
}

void keepScopedMode(int fd, mode_t mode)
{
    HandleStatusScope* scope = scopeOf(fd);
    if (scope && scope->hasStatus)
        scope->status.st_mode = (scope->status.st_mode & ~static_cast<mode_t>(07777)) | (mode & 07777);
}

void forgetScopedStatus(int fd)
{
    if (HandleStatusScope* scope = scopeOf(fd))
        scope->hasStatus = false;
}

} // namespace platform
