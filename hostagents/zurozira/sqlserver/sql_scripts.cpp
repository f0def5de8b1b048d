/*
 * Supplies two settings for running SQL Server scripts: a folder taken from the registry and a
 * time limit taken from the connector configuration. Neither function caches its value or reports
 * an error code. A failed read shows up as an empty string or as the default limit, so a caller
 * has to test the folder before building a path on it.
 */
#include "hostagents/zurozira/sqlserver/sql_scripts.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdint>
#include <limits>

namespace {
constexpr int kDefaultTimeoutSeconds = 3600;
}

std::string sqlScriptInstallFolder()
{
    std::wstring folder;
    if (!RegistryExplorer().readRegistryString(InstallationPaths::kRegistryKey, InstallationPaths::kRegistryValue,
                                               folder))
        return std::string();
    return platform::toUtf8(folder);
}

int sqlScriptTimeoutSeconds()
{
    const std::string value = ConnectorConfig::instance()->getValue(kConfigSqlLogBackupTimeout);
    int64_t seconds = 0;
    // The upper bound keeps the cast to int from changing the value: "7200" gives 7200, while "0",
    // "-5" and "3000000000" give 3600.
    if (parseDecimal(value, seconds) && seconds >= 1 && seconds <= std::numeric_limits<int32_t>::max())
        return static_cast<int>(seconds);
    LOG_WARN("SqlLogBackupTimeout \"%s\" is not a number of seconds; using %d\n", value, kDefaultTimeoutSeconds);
    return kDefaultTimeoutSeconds;
}
