/*
 * Builds an Oracle instance from the stored values, gives it the service name and policy options
 * before processEnv, and returns its isCurrentBackupNode answer.
 */
#include "hostagents/zurozira/jobs/aux/oracle_rac_node_validator.h"

#include "hostagents/zurozira/oracle/oracle_instance.h"

bool OracleRACNodeValidator::isAvailableForBackup(std::string& /*nodeState*/)
{
    OracleInstance instance(appName_, userName_, password_, userRole_, namedListener_);
    instance.setServiceName(serviceName_);
    applyOracleOptions(instance, policyOptions_);
    instance.processEnv();
    return instance.isCurrentBackupNode();
}
