#include "hostagents/zurozira/hyperv/cluster_shared_volume_lookup.h"

#include "hostagents/platform/module_table.h"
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
        SystemError error;
        LOG_WARN("Failed to locate ClusterIsPathOnSharedVolume in ResUtils.dll: %s", error);
        platform::freeLibrary(library);
        return nullptr;
    }
    gFunction = reinterpret_cast<platform::ClusterIsPathOnSharedVolumeFn>(entry);
    return gFunction;
}

void resetClusterIsPathOnSharedVolumeForTesting()
{
    std::lock_guard<std::mutex> hold(gLookupLock);
    gLookedUp = false;
    gFunction = nullptr;
}
