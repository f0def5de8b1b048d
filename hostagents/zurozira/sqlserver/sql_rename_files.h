#pragma once
// Renaming the files of databases mounted from a backup image: the databases go offline, each file moves from
// where the mount staged it to its final folder under a name that carries the new database name, SQL Server is
// pointed at the new paths (ALTER DATABASE ... MODIFY FILE) and the databases come online again; the result is
// checked against the files SQL Server then lists. SQLAppService::renameSqlDatabaseFiles works out the names and
// paths.
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <string>
#include <vector>

class SQLAppService;

// Takes the databases (the new names of the SQL Server applications, in the same order) offline WITH ROLLBACK
// IMMEDIATE by one script: 0; -1 when the script cannot be written or its output shows an error; the runner's
// code (-2: log-on refused) when sqlcmd fails.
int offlineDatabases(SQLAppService& service, const AppService::ApplicationList& applications,
                     const std::vector<std::string>& newNames, const std::string& server, const std::string& userName,
                     const std::string& password);

// Takes the databases offline, then for each SQL Server application and each of its final paths (its target
// file list) takes the next staged path of the restore service's list of target files: the file moves there
// under a name whose first occurrence of the old database name is the new one, its final folder made first,
// and SQL Server learns the new path; the databases then come online. A "*" entry (a FILESTREAM container) is
// expected at its folder and not moved. The staged list holds the final paths as files move. 0 when SQL Server
// lists every expected path afterwards; -1 when one is missing, a file cannot be moved or a logical name is
// unknown; -2 for a refused log-on; the listing's code; a failed folder creation's system error.
int renameDatabaseFiles(SQLAppService& service, const AppService::ApplicationList& applications,
                        const std::vector<std::string>& newNames, const std::string& server,
                        const std::string& userName, const std::string& password);
