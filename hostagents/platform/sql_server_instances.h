#pragma once
// The host's SQL Server instances, as the stand-in of sqlcmd serves them: one file per instance,
// "<root>/sqlserver/<INSTANCE>.xml" (the default instance is MSSQLSERVER), that a test or a person writes and the
// stand-in changes. Root element `instance` (attributes `version`, `errorlog`, `networkname`: the cluster network
// name of a clustered instance, `binary`: the Windows path of its server executable, `servicestate`: its service's
// state, "Running" when not given, `serviceaccount`: the platform account it runs as) holding `login` elements (`name`, `sid`, `hash`: the SHA-256 of a SQL Server
// login's password in lower-case hexadecimal, `windows` and `sysadmin`: true or false) and `database` elements
// (`name`, `state` and `recovery` as sys.databases shows them, `readonly`, `fullbackup`: whether it ever had a
// full backup, `logtime`: milliseconds since 1970 where its log chain stands, the end of its last full or log
// backup, or for one in RESTORING the point it is restored to) holding `file` (`logical`, `physical`: a
// Windows path) and `user` (`name`, `sid`) elements. A change is written atomically while the instance's lock is
// held, so two runs never lose each other's work.
#include "hostagents/platform/file_lock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SqlServerLogin {
    std::string name;
    std::string sid;
    std::string hash;
    bool windows = false;
    bool sysadmin = false;
};

struct SqlServerFile {
    std::string logical;
    std::string physical;
};

struct SqlServerUser {
    std::string name;
    std::string sid;
};

struct SqlServerDatabase {
    std::string name;
    std::string state = "ONLINE";
    std::string recovery = "FULL";
    bool readOnly = false;
    bool fullBackup = false;
    int64_t logTime = 0;
    std::vector<SqlServerFile> files;
    std::vector<SqlServerUser> users;
};

struct SqlServerInstance {
    std::string name; // the file's name, not stored in it
    std::string version;
    std::string errorLog;
    std::string networkName;
    std::string binary;
    std::string serviceState = "Running";
    std::string serviceAccount; // the platform account ("DOMAIN\name") its service runs as
    std::vector<SqlServerLogin> logins;
    std::vector<SqlServerDatabase> databases;
};

// Instance names as SQL Server takes them: 1 to 16 letters, digits, "_" and "$", beginning with a letter or "_".
// Nothing else ever names a file.
bool isValidSqlServerInstanceName(const std::string& name);

// The instances that have a file, by name in byte order.
std::vector<std::string> listSqlServerInstances();
// False with a reason when the file is missing or not such a document.
bool readSqlServerInstance(const std::string& name, SqlServerInstance& instance, std::string& error);
class SqlServerInstanceLock;
// Writes the instance's file, only while `lock` (the instance's own) is held: 0 or the errno of the failed step, the
// lock's when it is not held (the file is then untouched).
int writeSqlServerInstance(const SqlServerInstanceLock& lock, const SqlServerInstance& instance);

// The four numbers of the instance's product version: the text inside the last "(...)" of `version`, or the whole
// text ("SQL Server 2019 (15.0.2000.5)" and "15.0.2000.5" both give 15.0.2000.5); false when it holds none.
bool sqlServerProductVersion(const SqlServerInstance& instance, uint16_t parts[4]);

// The state of SQL Server's VSS writer service: the "state=" line of "<root>/sqlserver/writer.conf"; none when
// the file is missing (the host then has no such service).
bool readSqlWriterState(std::string& state);

// The hash of a SQL Server login's password, as `hash` holds it.
std::string sqlServerPasswordHash(const std::string& password);

// Holds the instance's lock (an exclusive lock of "<root>/sqlserver/<INSTANCE>.lock") for its life; an invalid
// instance name gets none.
class SqlServerInstanceLock : public ExclusiveFileLock {
public:
    explicit SqlServerInstanceLock(const std::string& name);
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

} // namespace platform
