/*
 * Decides which VssRequestor callers get: createVssRequestor asks the factory installed through
 * setVssRequestorFactory and falls back to UnavailableVssRequestor, whose overrides log the call's
 * name and return kNotAvailable. The installed factory is one object for the whole process, read
 * and replaced only under factoryLock.
 */
#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>

namespace {

int notAvailable(const char* call)
{
    LOG_WARN("VssRequestor::%s - the Volume Shadow Copy Service is not available on this host\n", std::string(call));
    return UnavailableVssRequestor::kNotAvailable;
}

std::mutex factoryLock;
VssRequestorFactory& installedFactory()
{
    // Being local to the function, it is constructed on first use, so a static initialiser
    // elsewhere can install a factory at any time.
    static VssRequestorFactory factory;
    return factory;
}

} // namespace

std::unique_ptr<VssRequestor> createVssRequestor()
{
    VssRequestorFactory factory;
    {
        std::lock_guard<std::mutex> hold(factoryLock);
        // Copied under the lock and called after it is released: a factory that itself calls
        // setVssRequestorFactory would otherwise lock the same non-recursive mutex twice.
        factory = installedFactory();
    }
    if (factory)
        if (std::unique_ptr<VssRequestor> requestor = factory())
            return requestor;
    return std::make_unique<UnavailableVssRequestor>();
}

void setVssRequestorFactory(VssRequestorFactory factory)
{
    std::lock_guard<std::mutex> hold(factoryLock);
    installedFactory() = std::move(factory);
}

int UnavailableVssRequestor::discoverApplications(ApplicationList&, int, bool, bool)
{
    return notAvailable("discoverApplications");
}

int UnavailableVssRequestor::initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int)
{
    return notAvailable("initializeComponentsForBackup");
}

int UnavailableVssRequestor::CreateVssSnapshotSet(GUID&, bool) { return notAvailable("CreateVssSnapshotSet"); }

int UnavailableVssRequestor::prepareSnapshotSet() { return notAvailable("prepareSnapshotSet"); }

int UnavailableVssRequestor::activateSnapshotSet() { return notAvailable("activateSnapshotSet"); }

int UnavailableVssRequestor::completeBackup(bool) { return notAvailable("completeBackup"); }
