#pragma once
// While one lasts, the calls of this thread that set one open file's metadata in turn (ntSetEndOfFile,
// setUserObjectSecurity, then setFileBasicInfo or setFreshFileBasicInfo) read its status once, where each read it
// again before. Data written through the handle meanwhile is not followed: the scope begins after the last write. The status is
// kept true to what these calls do: a call that sets the permission bits keeps the bits it set, and a change whose
// outcome only the kernel knows (a new owner, which clears set-id bits; an ACL written, which sets the group bits)
// is followed by a fresh read, as before. Closing the handle ends what the scope knows of it. For a writer that
// holds the file for the while (a copy setting its target's metadata): a change another process makes in between
// is no more seen than one it makes just after the read each call used to make.
#include "hostagents/platform/handle.h"

#include <sys/stat.h>

namespace platform {

class HandleStatusScope {
public:
    explicit HandleStatusScope(HANDLE file);
    ~HandleStatusScope();
    HandleStatusScope(const HandleStatusScope&) = delete;
    HandleStatusScope& operator=(const HandleStatusScope&) = delete;

    const int fd;
    bool hasStatus = false;
    struct stat status {};

private:
    HandleStatusScope* outer_;
};

// fstat, or the status this thread's scope of fd holds (which then keeps what fstat read). False with errno.
bool scopedStatus(int fd, struct stat& st);
// After the caller set fd's permission bits to mode (07777) itself.
void keepScopedMode(int fd, mode_t mode);
// After a change to fd whose outcome on its status only a new read tells (and before fd is closed).
void forgetScopedStatus(int fd);

} // namespace platform
