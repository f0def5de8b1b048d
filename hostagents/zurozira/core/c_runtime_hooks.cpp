#include "hostagents/zurozira/core/c_runtime_hooks.h"

#include "hostagents/platform/crt_file_streams.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/zurozira/core/code_hook.h"

int32_t PatchFopen()
{
    // The C library lives in a shared object far beyond the reach of a 5-byte jump from the program, so its
    // functions are not patched in place: the program's own definitions of them take the calls (see
    // crt_file_streams.h) and add the close-on-exec flag once switched on here.
    return platform::closeCrtStreamsOnExec() == 0 ? 0 : kCodeHookUnknownInstruction;
}

int32_t PatchStat()
{
    if (platform::verifyVersionAtLeast(6, 0, 0))
        return 0;
    return kCodeHookUnknownInstruction;
}
