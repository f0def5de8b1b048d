#pragma once
// The host's Oracle databases, as the stand-in of SQL*Plus and RMAN (zur-oracle) serves them: one file per database,
// "<root>/oracle/<SID>.xml", that a test or a person writes and the stand-in reads. Root element `database`
// (attributes `sid`, `services`: the service names it answers to besides its SID, separated by blanks or commas,
// `version`, `status`: OPEN, MOUNTED or SHUTDOWN, OPEN when not given, `osauth`: whether "/" logs on, true or false)
// holding `user` elements (`name`, `password`, `role`: the administrative privileges it may connect with, such as
// sysdba, separated by blanks or commas). A change is written atomically while the database's lock is held.
//
// What the database's own views answer: attributes `dbid`, `dbname`, `logmode` (ARCHIVELOG or NOARCHIVELOG),
// `openmode` (READ WRITE, READ ONLY, MOUNTED), `role` (PRIMARY, PHYSICAL STANDBY, ...), `incarnation`, `bct` (block
// change tracking: ENABLED or DISABLED), `recoverydest`, `spfile`, `compatible`, `omf` (DB_CREATE_FILE_DEST) and `cfautobackup` (ON or OFF), and
// the children `datafile` (`file` number, `tablespace`, `path`: a Windows path of a real file, whose size is the data
// file's, `status`, `readonly`, `backup`: ACTIVE in hot-backup mode, NOT ACTIVE when not given), `tempfile` (`path`, `bytes`), `redo` (`group`, `bytes`), `archivelog` (`thread`,
// `sequence`, `first` and `next` times "YYYY-MM-DD HH24:MI:SS", `bytes`, `backups`: how many times RMAN backed it up, 0 when not given), `rmanjob` (`type`, `start`, `end`,
// `input`, `output`, `status`: its V$RMAN_STATUS status, COMPLETED when not given, `errors`: how many error and
// warning lines its output held, 0 when not given) and `session` (`id` "<sid>,<serial#>", `program`).
//
// Every run of the stand-in appends what it was asked (arguments, account, statements; never a password) to
// "<root>/oracle/record.txt" under "<root>/oracle/record.lock".
#include "hostagents/platform/file_lock.h"

#include <string>
#include <vector>

namespace platform {

struct OracleUser {
    std::string name;
    std::string password;
    std::string role;
};

struct OracleDatafile {
    std::string file;
    std::string tablespace;
    std::string path;
    std::string status = "ONLINE";
    bool readonly = false;
    // ACTIVE while the database is in hot-backup mode, else NOT ACTIVE (V$BACKUP's status).
    std::string backup = "NOT ACTIVE";
};

struct OracleArchivelog {
    std::string thread = "1";
    std::string sequence;
    std::string first;
    std::string next;
    std::string bytes;
    // How many backups of the log RMAN has made to disk.
    std::string backups = "0";
};

struct OracleRmanJob {
    std::string type;
    std::string start;
    std::string end;
    std::string input;
    std::string output;
    std::string status = "COMPLETED";
    std::string errors = "0";
};

// The RMAN repository as the RMAN stand-in keeps it: the datafile image copies it made or cataloged (`imagecopy`:
// `key`, datafile `file`, `tag`, Windows `path`, `cataloged` true or false, `status` AVAILABLE or EXPIRED) and its
// level-1 sets (`backupset`: `key`, `file`, `tag`, `path`, `applied` true once merged into the tag's copy), and the
// retention policy (attribute `retention`: "REDUNDANCY <n>", "RECOVERY WINDOW OF <n> DAYS" or "NONE").
struct OracleImageCopy {
    std::string key;
    std::string file;
    std::string tag;
    std::string path;
    bool cataloged = true;
    std::string status = "AVAILABLE";
};

struct OracleBackupSet {
    std::string key;
    std::string file;
    std::string tag;
    std::string path;
    bool applied = false;
};

struct OracleDatabase {
    std::string sid;
    std::string services;
    std::string version = "19.0.0.0.0";
    std::string status = "OPEN";
    bool osAuthentication = false;
    // A shutdown leaves the instance running (as one waiting for a session that never ends); attribute `keepopen`.
    bool keepOpen = false;
    std::vector<OracleUser> users;
    std::string dbid;
    std::string dbname;
    std::string logmode = "NOARCHIVELOG";
    std::string openmode = "READ WRITE";
    std::string role = "PRIMARY";
    std::string incarnation = "1";
    std::string bct = "DISABLED";
    std::string recoverydest;
    std::string spfile;
    std::string compatible = "19.0.0";
    std::string omf;
    // RMAN's control-file autobackup setting: ON or OFF.
    std::string cfautobackup = "OFF";
    std::vector<OracleDatafile> datafiles;
    std::vector<std::pair<std::string, std::string>> tempfiles; // path, bytes
    std::vector<std::pair<std::string, std::string>> redo;      // group, bytes
    std::vector<OracleArchivelog> archivelogs;
    std::vector<OracleRmanJob> rmanjobs;
    std::vector<std::pair<std::string, std::string>> sessions; // id, program
    std::vector<OracleImageCopy> imagecopies;
    std::vector<OracleBackupSet> backupsets;
    std::string retention = "REDUNDANCY 1";
};

// SIDs as Oracle takes them: 1 to 12 letters, digits, "_", "$" and "#", beginning with a letter. Nothing else ever
// names a file.
bool isValidOracleSid(const std::string& sid);

// The databases that have a file, by SID in byte order.
std::vector<std::string> listOracleDatabases();
// False with a reason when the file is missing or not such a document.
bool readOracleDatabase(const std::string& sid, OracleDatabase& database, std::string& error);
class OracleDatabaseLock;
// Writes the database's file, only while `lock` (the database's own) is held: 0 or the errno of the failed step,
// the lock's when it is not held (the file is then untouched). The file is 0600: it holds passwords.
int writeOracleDatabase(const OracleDatabaseLock& lock, const OracleDatabase& database);

// The database that answers to a connect identifier: its SID or one of its services, without regard to case.
// False when none does.
bool findOracleDatabase(const std::string& identifier, OracleDatabase& database);

// Appends lines to the record of runs (each ends with a line feed), under its lock. 0 or errno.
int appendOracleRecord(const std::string& lines);

// Holds the database's lock ("<root>/oracle/<SID>.lock") for its life; an invalid SID gets none.
class OracleDatabaseLock : public ExclusiveFileLock {
public:
    explicit OracleDatabaseLock(const std::string& sid);
    const std::string& sid() const { return sid_; }

private:
    std::string sid_;
};

} // namespace platform
