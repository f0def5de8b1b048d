// What an in-place restore asks of SQL Server before the writers see the backup components document: the server
// the databases come back to. Until this host offers SQL Server and its cluster names, no server is known: the
// name is empty and the document stays as the backup saved it, which the restore handler takes as "leave alone".
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

std::string SQLAppService::modifyBackupMetadata(const std::string& document, const ApplicationList&,
                                                const std::string&)
{
    return document;
}

std::string getClusterNameForApplication(const std::shared_ptr<Application>&) { return std::string(); }
