// Stopping a database before the appliance writes its image back under it.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"

bool OracleInstance::shutdownImmediate()
{
    std::string output;
    runStatement("shutdown immediate", output);
    LOG_INFO("OracleInstance: shutdown immediate of %s: %s", getName(), output);
    output.clear();
    runStatement("select status from v$instance;", output);
    // An idle instance refuses every query with ORA-01034; any other answer means it may still run.
    if (output.find("ORA-01034") != std::string::npos)
        return true;
    LOG_WARN("OracleInstance: %s is still running after shutdown immediate: %s", getName(), output);
    return false;
}
