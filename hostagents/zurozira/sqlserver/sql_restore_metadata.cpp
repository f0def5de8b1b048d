// What an in-place restore asks of SQL Server before the writers see the backup components document: the server
// the databases come back to. Until the components can be moved to another server here, the document stays as the
// backup saved it, which the restore handler takes as "leave alone".
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

std::string SQLAppService::modifyBackupMetadata(const std::string& document, const ApplicationList&,
                                                const std::string&)
{
    return document;
}
