/*
 * Fills an image's metadata from the instance, asking for the incarnation first if needed and
 * overwriting a field only with a usable value.
 */
#include "hostagents/zurozira/oracle/oracle_backup_identity.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"

void recordDatabaseIdentity(OracleInstance& instance, OracleBackupMetadata& metadata)
{
    if (instance.incarnation <= 0)
        instance.processIncarnation();
    // Tested again because processIncarnation may leave it at 0 or below, which counts as not
    // known.
    if (instance.incarnation > 0)
        metadata.incarnation = instance.incarnation;
    if (const std::string dbid = instance.getDbid(); !dbid.empty())
        metadata.dbid = dbid;
    LOG_INFO("OracleBackupMgr: image of %s holds DBID %s, incarnation %d", instance.getName(), metadata.dbid,
             metadata.incarnation);
}
