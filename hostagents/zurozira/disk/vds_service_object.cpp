/*
 * Loads the Virtual Disk Service through a loader object, holds the one interface to it and
 * replaces that interface after a service restart. Both reinitialize and
 * initializeVdsServiceIfNeeded end in initialize, which takes no lock itself and relies on theirs.
 * The mutex is recursive, so a thread already holding it can call in.
 */
#include "hostagents/zurozira/disk/vds_service_object.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

VdsServiceObject::~VdsServiceObject() { shutdown(); }

platform::HRESULT VdsServiceObject::initialize()
{
    std::unique_ptr<platform::VdsServiceLoader> loader;
    platform::HRESULT hr =
        platform::createVdsServiceLoader(platform::kVdsLoaderClassId, platform::kVdsLoaderInterfaceId, loader);
    // Success without a loader is turned into E_FAIL below, so callers cannot mistake it for a
    // loaded service.
    if (hr < 0 || !loader) {
        LOG_WARN("VdsServiceObject::initialize - CoCreateInstance of Vds loaded failed with error 0x%x\n",
                 static_cast<uint32_t>(hr));
        return hr < 0 ? hr : platform::E_FAIL;
    }
    service_.reset();
    hr = loader->loadService(std::wstring(), service_);
    // Stricter than the loader check: a positive code such as S_FALSE (1) also fails here.
    if (hr != 0) {
        service_.reset();
        LOG_WARN("VdsServiceObject::initialize - LoadService for Vds failed with error 0x%x\n",
                 static_cast<uint32_t>(hr));
        return hr;
    }
    hr = service_->waitForServiceReady();
    if (hr != 0) {
        LOG_WARN("VdsServiceObject::initialize - WaitForServiceReady for Vds failed with error 0x%x\n",
                 static_cast<uint32_t>(hr));
        return hr;
    }
    return 0;
}

platform::HRESULT VdsServiceObject::reinitialize()
{
    std::lock_guard<std::recursive_mutex> hold(criticalSection_);
    if (!service_)
        return initialize();
    platform::HRESULT hr = service_->isServiceReady();
    // Only this answer causes a reload; any other, 0 or an error, is returned with the held
    // interface kept.
    if (hr == platform::kRpcServerUnavailable) {
        LOG_INFO("VdsServiceObject::reinitialize - RPC Server not available( a VDS restart). Reinitialing VDS\n");
        return initialize();
    }
    return hr;
}

platform::HRESULT VdsServiceObject::initializeVdsServiceIfNeeded()
{
    std::lock_guard<std::recursive_mutex> hold(criticalSection_);
    if (service_)
        return 0;
    LOG_INFO("Initializing VDS interface\n");
    return initialize();
}

void VdsServiceObject::shutdown()
{
    std::lock_guard<std::recursive_mutex> hold(criticalSection_);
    if (service_) {
        service_.reset();
        LOG_INFO("shutdown - Microsoft Virtual Disk Management interfaces shutdown successfully.\n");
    }
}

bool VdsServiceObject::hasService()
{
    std::lock_guard<std::recursive_mutex> hold(criticalSection_);
    // The answer can be outdated on return unless the caller holds the critical section.
    return service_ != nullptr;
}
