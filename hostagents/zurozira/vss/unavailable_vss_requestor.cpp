#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

int notAvailable(const char* call)
{
    LOG_WARN("VssRequestor::%s - the Volume Shadow Copy Service is not available on this host\n", std::string(call));
    return UnavailableVssRequestor::kNotAvailable;
}

} // namespace

std::unique_ptr<VssRequestor> createVssRequestor() { return std::make_unique<UnavailableVssRequestor>(); }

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
