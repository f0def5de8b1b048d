#pragma once
// Runs a test's body on a thread whose file-system identity is another user's: the kernel then checks every file
// access of that thread as that user's, without the root's file capabilities (CAP_CHOWN, CAP_DAC_OVERRIDE,
// CAP_FOWNER ...), while the rest of the process stays root. Tests that use it skip when not run as root.
#include <functional>
#include <sys/fsuid.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace platform::testing {

constexpr uid_t kNobody = 65534;

inline void runWithFileSystemIdentity(uid_t uid, gid_t gid, const std::function<void()>& body)
{
    std::thread worker([&] {
        ::setfsgid(gid);
        ::setfsuid(uid);
        body();
    });
    worker.join();
}

} // namespace platform::testing
