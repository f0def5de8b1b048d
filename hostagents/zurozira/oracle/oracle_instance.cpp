#include "hostagents/zurozira/oracle/oracle_instance.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

OracleInstance::OracleInstance(const std::string& name, const std::string& userName, const std::string& password,
                               const std::string& userRole, const std::string& namedListener)
    : name_(name), userName_(userName), password_(password), userRole_(userRole), namedListener_(namedListener)
{}

bool OracleInstance::processEnv()
{
    // No Oracle installation is known to this agent: the instance has no home here.
    LOG_INFO("OracleInstance::processEnv: no Oracle home found for %s", name_);
    oracleHome_.clear();
    return false;
}

bool OracleInstance::isCurrentBackupNode()
{
    // The credentials are validated by a SQL*Plus query, and there is no SQL*Plus to run it with.
    LOG_WARN("isCurrentBackupNode: Oracle credentials validation failed: %s ", name_);
    return false;
}

void applyOracleOptions(OracleInstance& instance, const std::string& options) { instance.setOptions(options); }
