#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

const int32_t VssProviderInitializer::kVssNotAvailable = platform::hresultFromWin32(platform::ERROR_NOT_SUPPORTED);

VssProviderInitializer::~VssProviderInitializer() { shutdown(); }

int32_t VssProviderInitializer::initialize()
{
    int32_t hr = com_.initialize();
    if (!platform::succeeded(hr)) {
        LOG_WARN("VssProviderInitializer::initialize - CoInitializeEx failed: 0x%08x\n", static_cast<uint32_t>(hr));
        return hr;
    }
    LOG_INFO("VssProviderInitializer::initialize - the VSS service is not available on this platform; the agent's "
             "provider is not registered (0x%08x)\n",
             static_cast<uint32_t>(kVssNotAvailable));
    return kVssNotAvailable;
}

int32_t VssProviderInitializer::shutdown()
{
    registered_ = false;
    com_.uninitialize();
    return platform::S_OK;
}
