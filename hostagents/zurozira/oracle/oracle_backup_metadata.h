#pragma once
// The metadata of one Oracle backup image: which database it holds, from which host, with which RMAN tag and log,
// the times and log sequences it covers, and what a restore needs to know (ASM, RAC, Oracle-managed files,
// recovery destination, catalog). The backup manager fills it and stores its XML text with the image's
// configuration files; the restore side loads that text back. Passwords are clear in memory and protected
// (encryptString) in the text. A plain record: no lock of its own.
#include "hostagents/zurozira/model/log_seq.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A point in time: seconds and microseconds since 1970-01-01 UTC. The XML text keeps milliseconds.
struct OracleBackupTime {
    uint64_t seconds = 0;
    uint64_t microseconds = 0;
};

class OracleBackupMetadata {
public:
    void setSid(const std::string& value) { sid = value; }
    void setPrimarySid(const std::string& value) { primarySid = value; }
    void setRmanLogLocation(const std::string& value) { rmanLogLocation = value; }
    void setStartTime(const OracleBackupTime& value) { startTime = value; }
    void setUserName(const std::string& value) { userName = value; }
    void setCatalog(std::shared_ptr<CatalogDBInfo> value) { catalog = std::move(value); }
    void setSpfilePath(const std::string& value) { spfilePath = value; }
    void addLogSequence(std::shared_ptr<LogSeq> sequence) { logSequences.push_back(std::move(sequence)); }

    // The "oraclebackupmetadata" document on one line, into `out` (replacing it). 0.
    int32_t toXml(std::string& out) const;
    // Fills the fields that the text's root element carries (whatever its name); archivecompletiontime and the log
    // sequences are not read back. An empty text or one that does not parse changes nothing. 0.
    int32_t load(const std::string& xml);

    // The database's entity name.
    std::string sid;
    // For a Data Guard standby: the primary database's name.
    std::string primarySid;
    std::string instanceName;
    std::string hostName;
    std::string backupType;
    std::string startLogSequence;
    std::string endLogSequence;
    std::string rmanTag;
    // The RMAN log file of the backup.
    std::string rmanLogLocation;
    OracleBackupTime startTime;
    OracleBackupTime completionTime;
    std::shared_ptr<CatalogDBInfo> catalog;
    // The database user of the backup and its password.
    std::string userName;
    std::string password;
    uint64_t stagingDiskSize = 0;
    int32_t incarnation = 0;
    std::vector<std::shared_ptr<LogSeq>> logSequences;
    std::string spfilePath;
    std::string dbid;
    bool isRac = false;
    bool useAsm = false;
    // Milliseconds since 1970.
    uint64_t archiveCompletionTime = 0;
    bool childBackup = false;
    uint64_t existingLogStagingSize = 0;
    uint64_t freeLogStagingSize = 0;
    uint64_t availableLogStagingSize = 0;
    // Block change tracking.
    bool bct = false;
    // The database's DB_RECOVERY_FILE_DEST.
    std::string recoveryFileDest;
    bool isAsmInstance = false;
    // Oracle-managed files.
    bool useOmf = false;
};
