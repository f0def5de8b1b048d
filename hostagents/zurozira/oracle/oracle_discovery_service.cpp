/*
 * Finds Oracle instances on a host and hands them on through the service's application list. One
 * entry point takes no instance name and, at the wide level, adds an instance for each SID the
 * host probe reports. The other takes a named instance, sets its credentials and options from the
 * request text, prepares its environment and, except at the deep level, runs the protection
 * pre-check before reading its basics. Both return 0 on success and log the request only in masked
 * form.
 */
#include "hostagents/zurozira/oracle/oracle_discovery_service.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/request_masking.h"

#include <memory>
#include <vector>

namespace {

constexpr int kWideLevel = 0;
constexpr int kDeepLevel = 1;
constexpr const char* kServedType = "Oracle";
constexpr const char* kCredentialKind = "dp";

// The options as the log shows them: every secret hidden whole, whatever it holds.
std::string oracleDiscoveryOptionsForLog(const char* options)
{
    return options ? maskRequestForLog(options) : std::string("N/A");
}

bool isDatabaseAuthentication(const std::string& authType)
{
    // The length test comes first, so both index reads stay in range. "DB", "db" and "Db" match;
    // an empty string or "DBA" does not.
    return authType.size() == 2 && (authType[0] == 'D' || authType[0] == 'd') &&
           (authType[1] == 'B' || authType[1] == 'b');
}

} // namespace

OracleDiscoveryService::OracleDiscoveryService(ServiceProvider* provider, SessionContext* session)
    : DiscoveryService(provider, session)
{}

OracleDiscoveryService::~OracleDiscoveryService() = default;

int OracleDiscoveryService::doDiscovery_Impl(ExecutionResult&, int level, const char* options)
{
    LOG_INFO("OracleDiscoveryService::doDiscovery_Impl: Begin processing: level %d options %s\n", level,
             oracleDiscoveryOptionsForLog(options));
    // Levels other than the wide one list nothing here and still return 0.
    const int result = level == kWideLevel ? discoverInstances() : 0;
    LOG_INFO("OracleDiscoveryService::doDiscovery_Impl: End processing\n");
    return result;
}

int OracleDiscoveryService::discoverInstances()
{
    std::vector<std::string> sids;
    const int code = listOracleServices(sids);
    if (code != 0)
        return code;
    for (const std::string& sid : sids) {
        auto instance = std::make_shared<OracleInstance>(sid);
        std::string version;
        // The version query takes no SID, so it doesn't tell one instance from another. When it
        // fails, the instance is still added, just without a version.
        if (getSqlplusVersion(version) == 0)
            instance->setVersion(version);
        getApplications().push_back(instance);
    }
    return code;
}

int OracleDiscoveryService::doDiscovery_Impl(ExecutionResult&, int level, const std::string& instanceName,
                                             const std::string& instanceType, const std::string&,
                                             const char* options)
{
    LOG_INFO("OracleDiscoveryService::doDiscovery_Impl: Begin processing: level %d instanceName %s instanceType %s "
             "options %s\n",
             level, instanceName, instanceType, oracleDiscoveryOptionsForLog(options));
    int result = 0;
    // Another type or an empty name adds no application and still returns 0, so a result of 0
    // alone doesn't prove that an instance was found.
    if (instanceType == kServedType && !instanceName.empty()) {
        const std::string optionText = options ? options : "";
        auto instance = std::make_shared<OracleInstance>(instanceName);
        XmlCommand request;
        request.parse(optionText);
        const std::string authType = request.getAttribute("authtype");
        LOG_INFO("OracleDiscoveryService::doDiscovery_Impl authtype = %s", authType);
        if (isDatabaseAuthentication(authType)) {
            std::string user;
            std::string password;
            result = OracleUtil::getCredentials(optionText, user, password);
            if (result == 0) {
                OracleUtil::storeCredentialFile(password, instanceName, kCredentialKind);
                instance->setCredentials(user, password);
                instance->setUserRole(OracleUtil::getUserRole(optionText));
                const std::string serviceName = OracleUtil::getNodeServiceName(optionText);
                // An empty name must not overwrite the service name the instance already has.
                if (!serviceName.empty())
                    instance->serviceName = serviceName;
                instance->setNamedListener(OracleUtil::getNamedListener(optionText));
            }
        } else {
            // Every other authentication type, a missing one included, ends here with blank user
            // and password.
            instance->setCredentials("", "");
        }
        applyOracleOptions(*instance, optionText);
        instance->processEnv();
        // Only level 1 skips the pre-check; level 0 and any other value run it.
        if (level == kDeepLevel) {
            LOG_INFO("OracleDiscoveryService::doDiscovery_Impl: No OP on loading tablespaces.\n");
        } else {
            std::string report;
            if (instance->protectionPreCheck(report)) {
                instance->processBasics();
            } else {
                // The report goes out as the discovery text, so the caller gets the reason along
                // with the code.
                setDiscoveryText(report);
                result = kPreCheckFailed;
            }
            LOG_INFO("OracleDiscoveryService::doDiscovery_Impl: Pre-Protection Check %s\n", report);
        }
        // The instance is listed even after a failed pre-check, so callers must look at the result
        // as well as the list.
        getApplications().push_back(instance);
    }
    LOG_INFO("OracleDiscoveryService::doDiscovery_Impl: End processing\n");
    return result;
}
