#include "hostagents/platform/handle_status_scope.h"

namespace platform {

namespace {

thread_local HandleStatusScope* tStatusScope = nullptr;

HandleStatusScope* scopeOf(int fd) { return fd >= 0 && tStatusScope && tStatusScope->fd == fd ? tStatusScope : nullptr; }

} // namespace

// A scope within one of the same file starts from what the outer one knows; what the inner calls change is not
// followed back out, so the outer reads the status again after it.
HandleStatusScope::HandleStatusScope(HANDLE file) : fd(fdFromHandle(file)), outer_(tStatusScope)
{
    if (outer_ && outer_->fd == fd && fd >= 0) {
        hasStatus = outer_->hasStatus;
        status = outer_->status;
    }
    tStatusScope = this;
}

HandleStatusScope::~HandleStatusScope()
{
    tStatusScope = outer_;
    if (outer_ && outer_->fd == fd)
        outer_->hasStatus = false;
}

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
