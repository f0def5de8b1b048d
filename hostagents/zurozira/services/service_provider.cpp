/*
 * Supplies what a connector inherits: framework hooks that succeed without doing anything, and
 * create operations for four optional service kinds. These answer 0 with a null service, so a
 * caller must test the pointer as well as the code.
 */
#include "hostagents/zurozira/services/service_provider.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

const char* serviceTypeText(unsigned type)
{
    // Each text sits at the index of its ServiceType value, so the order must follow the enum: 2
    // gives RESTORE, while 8 is past the last entry and gives the empty string.
    static const char* const texts[] = {"DISCOVERY",       "BACKUP",      "RESTORE",   "TRUNCATE_APPLOGS",
                                        "HYPERVISORMOUNT", "STORAGEMGMT", "PREFLIGHT", "GATHER_APPLOGS"};
    return type < sizeof texts / sizeof texts[0] ? texts[type] : "";
}

ServiceProvider::ServiceProvider(const std::string& name, const std::string& description)
    : name_(name), description_(description)
{}

ServiceProvider::~ServiceProvider() = default;

int ServiceProvider::init(int, ACE_TCHAR*[]) { return 0; }

int ServiceProvider::fini() { return 0; }

int ServiceProvider::info(ACE_TCHAR**, size_t) const { return 0; }

std::string ServiceProvider::getName() const { return name_; }

std::string ServiceProvider::getDescription() const { return description_; }

namespace {

template <typename Service>
int nothingCreated(Service** service)
{
    // Clearing the caller's pointer keeps an old value from passing for a new service.
    if (service)
        *service = nullptr;
    return 0;
}

} // namespace

int ServiceProvider::createHypervisorMountService(HypervisorMountService** service, SessionContext*)
{
    return nothingCreated(service);
}

int ServiceProvider::createStorageMgmtService(StorageMgmtService** service, SessionContext*)
{
    return nothingCreated(service);
}

int ServiceProvider::createPreflightCheckService(PreflightCheckService** service, SessionContext*)
{
    return nothingCreated(service);
}

int ServiceProvider::createGatherAppLogsService(GatherAppLogsService** service, SessionContext*)
{
    return nothingCreated(service);
}

// Cannot reach the caller's service pointer, which keeps its value unless the create operation
// clears it.
int ServiceProvider::serviceNotBuilt(const char* serviceName) const
{
    LOG_WARN("%s: the %s is not available in this agent yet; no service created\n", name_, std::string(serviceName));
    return -1;
}
