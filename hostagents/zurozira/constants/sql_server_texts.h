#pragma once
// SQL Server: the WQL query for its database-engine services, the result texts looked for in the output of backup
// and restore commands, and the version table.
#include "hostagents/zurozira/constants/version_table.h"

#include <string>

namespace SqlServerTexts {

inline constexpr const char* kServiceQuery = "Select * from SqlService where SQLServiceType=1";
inline constexpr const char* kBackupLogSucceeded = "BACKUP LOG successfully processed";
inline constexpr const char* kBackupDatabaseSucceeded = "BACKUP DATABASE successfully processed";
inline constexpr const char* kBackupLogNoDatabaseBackup =
    "BACKUP LOG cannot be performed because there is no current database backup";
inline constexpr const char* kBackupLogSimpleRecovery = "is not allowed while the recovery model is SIMPLE";
inline constexpr const char* kRestoreLogSucceeded = "RESTORE LOG successfully processed";
inline constexpr const char* kStopAtTooEarly = "The specified STOPAT time is too early. All or part of the database "
                                               "is already rolled forward beyond that point";
inline constexpr const char* kRestoreDatabaseSucceeded = "RESTORE DATABASE successfully processed";

// Tried in this order; the newer versions stand at the end. There is no "10.0." row, so 10.0.x is unknown.
inline constexpr VersionTableRow kVersions[] = {
    {"12.0.", "SQL Server 2014"},  {"11.0.", "SQL Server 2012"}, {"10.50.", "SQL Server 2008 R2"},
    {"10.00.", "SQL Server 2008"}, {"9.00.", "SQL Server 2005"}, {"8.00.", "SQL Server 2000"},
    {"13.0.", "SQL Server 2016"},  {"14.0.", "SQL Server 2017"}, {"15.0.", "SQL Server 2019"},
};

} // namespace SqlServerTexts

// The SQL Server product of a version text ("10.50.6000.34" gives "SQL Server 2008 R2"), or "Unknown".
std::string sqlServerProductName(const std::string& version);
