/*
 * Brings both discovery requests down to one call of the subclass's discover: a request for the
 * whole host passes no type, name or path, while a request for one instance passes all three, but
 * only for a type this connector serves. The log gets the options through discoveryOptionsForLog,
 * and discover gets them as they came.
 */
#include "hostagents/zurozira/das/das_discovery_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/request_masking.h"

namespace {

// The instance types this connector discovers (exact comparison).
const char* const kServedTypes[] = {"FileSystem", "CIFS", "NFS"};

} // namespace

std::string discoveryOptionsForLog(const char* options)
{
    if (!options)
        return "null";
    // A password may hold blanks: the whole quoted value is hidden, not only up to its first blank.
    return maskSecretsKeepingLength(options);
}

DasDiscoveryService::DasDiscoveryService(ServiceProvider* provider, SessionContext* session)
    : DiscoveryService(provider, session)
{}

DasDiscoveryService::~DasDiscoveryService() = default;

int DasDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const char* options)
{
    // The log shows 1 only for a deepDiscovery of exactly 1: a value of 2 is logged as 0, yet
    // discover receives the 2.
    LOG_INFO("DasDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d options %s\n",
             deepDiscovery == 1 ? 1 : 0, discoveryOptionsForLog(options));
    int result = discover(std::nullopt, std::nullopt, std::nullopt, deepDiscovery, options);
    LOG_INFO("DasDiscoveryService::doDiscovery_Impl: End processing\n");
    return result;
}

int DasDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const std::string& instanceName,
                                          const std::string& instanceType, const std::string& instancePath,
                                          const char* options)
{
    LOG_INFO("DasDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d instanceName %s instanceType "
             "%s instancePath '%s' options %s\n",
             deepDiscovery == 1 ? 1 : 0, instanceName, instanceType, instancePath, discoveryOptionsForLog(options));
    bool served = false;
    for (const char* type : kServedTypes)
        served = served || instanceType == type;
    // An instance of another type is no error: "cifs" in lower case, say, ends here with 0.
    if (!served)
        return 0;
    // The type goes before the name here, the reverse of this method's own parameters; both are
    // strings, so the compiler would accept a swap.
    int result = discover(instanceType, instanceName, instancePath, deepDiscovery, options);
    LOG_INFO("DasDiscoveryService::doDiscovery_Impl: End processing\n");
    return result;
}
