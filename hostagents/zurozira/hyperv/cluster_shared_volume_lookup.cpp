#include "hostagents/zurozira/hyperv/cluster_shared_volume_lookup.h"

#include "hostagents/platform/module_table.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>

namespace {

std::mutex gLookupLock;
bool gLookedUp = false;
platform::ClusterIsPathOnSharedVolumeFn gFunction = nullptr;

} // namespace

platform::ClusterIsPathOnSharedVolumeFn loadClusterIsPathOnSharedVolume()
{
    std::lock_guard<std::mutex> hold(gLookupLock);
    if (gLookedUp)
        return gFunction;
    gLookedUp = true;
    // The library stays loaded for the process: the function is handed out for as long as it runs.
    platform::HMODULE library = platform::loadLibraryW(L"ResUtils.dll");
    if (!library) {
        SystemError error;
        LOG_WARN("ResUtils: LoadLibrary ResUtils.dll failed: %s", error);
        return nullptr;
    }
    void* entry = platform::getProcAddress(library, "ClusterIsPathOnSharedVolume");
    if (!entry) {
        // A library of a system without the function is expected (no cluster feature): that is not worth a warning.
        SystemError error;
        if (error.code() != static_cast<int32_t>(platform::ERROR_PROC_NOT_FOUND))
            LOG_WARN("Failed to locate ClusterIsPathOnSharedVolume in ResUtils.dll: %s", error);
        platform::freeLibrary(library);
        return nullptr;
    }
    gFunction = reinterpret_cast<platform::ClusterIsPathOnSharedVolumeFn>(entry);
    return gFunction;
}

bool isPathOnClusterSharedVolume(const std::string& path)
{
    platform::ClusterIsPathOnSharedVolumeFn isShared = loadClusterIsPathOnSharedVolume();
    return isShared && isShared(platform::fromUtf8(path));
}

void resetClusterIsPathOnSharedVolumeForTesting()
{
    std::lock_guard<std::mutex> hold(gLookupLock);
    gLookedUp = false;
    gFunction = nullptr;
}
